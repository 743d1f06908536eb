#pragma once
// Test-only: turns feature keys off inside the running process, so a test can check the path a
// build without that feature takes. Nothing outside the process (environment, files, commands)
// can reach this; production code never includes it.
#include <string_view>

namespace build_info::testing {

// Turns an on key off until restored; false when it was off already (not in the set, or disabled).
bool disable(std::string_view key) noexcept;
// Turns a key back to its built value.
void restore(std::string_view key) noexcept;
// Every key back to its built value.
void restore_all() noexcept;

// Keeps a key off for the life of the object.
class ScopedDisable {
public:
    explicit ScopedDisable(std::string_view key) noexcept : key_(key), changed_(disable(key)) {}
    ~ScopedDisable() {
        if (changed_)
            restore(key_);
    }
    ScopedDisable(const ScopedDisable&) = delete;
    ScopedDisable& operator=(const ScopedDisable&) = delete;

private:
    std::string_view key_;
    bool changed_;
};

} // namespace build_info::testing
