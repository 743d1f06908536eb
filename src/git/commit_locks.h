#pragma once
// git's locks that a commit on the checked-out branch takes, as they stand now: HEAD's and the
// index's in the git folder, the branch's in the common folder beside it, and libgit2's lock on the
// index's lock file (what a writer killed while it wrote the index into its lock leaves). Each is
// looked at beneath the folder opened once, never through a link. A refusal names them all at once,
// so that one round of removing them is enough. Private to the git module.
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "git/git_folder.h"

struct git_repository;

namespace git {

struct CommitLocks {
    struct Found {
        const GitFolder *folder;
        std::string name;
        struct stat info;
    };
    std::optional<GitFolder> refs; // the branch's folder, where it has one
    std::vector<Found> found;

    // `folder`: the repository's git folder, as GitFolder::open gives it; it must outlive this.
    CommitLocks(git_repository &repository, const std::filesystem::path &root, const GitFolder &folder);
    CommitLocks(const CommitLocks &) = delete;
    CommitLocks &operator=(const CommitLocks &) = delete;

    // The lock files found, as the refusals give paths.
    std::vector<std::string> shown() const;
};

} // namespace git
