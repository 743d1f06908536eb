#pragma once
// The temporary-folder facility: a uniquely named folder (mode 0700) inside the system's temporary
// folder or a chosen parent, removed with everything in it when the object is dropped.
#include <filesystem>
#include <string_view>

#include "support/result.h"

namespace platform {

class TempFolder {
public:
    // "<parent>/<prefix>" followed by 6 random characters; without a parent, in the system's
    // temporary folder. The error is the system's text.
    static Result<TempFolder> create(std::string_view prefix, const std::filesystem::path &parent = {});

    TempFolder(TempFolder &&other) noexcept;
    TempFolder &operator=(TempFolder &&) = delete;
    ~TempFolder();

    const std::filesystem::path &path() const { return path_; }

private:
    explicit TempFolder(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

} // namespace platform
