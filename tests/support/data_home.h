#pragma once
// Points the application data folder ($XDG_DATA_HOME) at a test's own folder for the fixture's
// life, so that records and recovery files never touch the user's.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

class ScopedDataHome {
public:
    explicit ScopedDataHome(const std::filesystem::path &folder) {
        if (const char *old = std::getenv("XDG_DATA_HOME"))
            old_ = old;
        ::setenv("XDG_DATA_HOME", folder.c_str(), 1);
    }
    ~ScopedDataHome() {
        if (old_)
            ::setenv("XDG_DATA_HOME", old_->c_str(), 1);
        else
            ::unsetenv("XDG_DATA_HOME");
    }
    ScopedDataHome(const ScopedDataHome &) = delete;
    ScopedDataHome &operator=(const ScopedDataHome &) = delete;

private:
    std::optional<std::string> old_;
};
