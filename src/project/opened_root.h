#pragma once
// The project folder as one request opened it. Every step of the request (the check, the read, the
// write, the working side of a patch) goes beneath this one descriptor, so a folder moved, replaced
// or exchanged with another at the project's path while the request works cannot split it between
// two folders. Where a window holds the project, the opening must be the folder the window holds;
// where none does, this opening is the project for the rest of the request.
#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "support/fd_io.h"
#include "support/result.h"

namespace project {

class OpenedRoot {
public:
    // The folder at `root`, opened without following a link: "Project folder is unavailable" when it
    // is gone, reached through a link now, or not the folder a window holds at that path, however
    // the path is spelled (a trailing or doubled separator, a "."); the system's text otherwise.
    static Result<OpenedRoot> open(const std::filesystem::path &root);

    int fd() const { return folder_.get(); }
    // The path it was opened at: for messages and for the steps that can only name it by path.
    const std::filesystem::path &path() const { return path_; }
    // A descriptor of its own on the same folder, for a value that outlives this one.
    Result<support::Descriptor> duplicate() const;
    // The same opening, through a descriptor of its own.
    Result<OpenedRoot> copy() const;
    // The descriptor alone, for a caller that has no later step to check.
    support::Descriptor take() && { return std::move(folder_); }

    // What a library that takes only paths reaches at `path` now, not following a link at its last
    // component, is the item `relative` beneath this folder ("" for the folder itself): a step that
    // cannot be handed the descriptor is checked against it. "Project folder is unavailable" when
    // they differ or either is missing.
    Status reached_at(const std::filesystem::path &path, std::string_view relative = {}) const;

private:
    OpenedRoot(support::Descriptor folder, std::filesystem::path path, dev_t device, ino_t inode)
        : folder_(std::move(folder)), path_(std::move(path)), device_(device), inode_(inode) {}
    support::Descriptor folder_;
    std::filesystem::path path_;
    dev_t device_;
    ino_t inode_;
};

} // namespace project
