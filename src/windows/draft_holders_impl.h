#pragma once
// Shared by the files that hold image-draft ids (untitled recovery, detached-tab records).
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

namespace windows_impl {

// Nothing is at `path` (or a folder on the way is missing). Any other failure to look is not
// "absent": a holder that cannot be examined may still hold drafts.
inline bool absent(const std::filesystem::path &path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

} // namespace windows_impl
