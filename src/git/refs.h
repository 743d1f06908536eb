#pragma once
// HEAD and the local branches read from the git folder by ourselves (loose references and the
// packed-references file), for the status view of a fresh process, which must not pay libgit2's
// set-up. Anything unusual (a symbolic branch, a lock file, a name git would refuse, a line of the
// packed file this reader does not know) makes it answer none; libgit2 then reads the references.
// Private to the git module.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "git/index.h"

namespace git {

struct LocalRefs {
    std::optional<std::string> branch; // HEAD's branch, short name; none when HEAD is detached
    std::optional<ObjectId> head;      // none on an unborn branch
    // UTF-8 names in the order libgit2's branch iterator gives: the loose ones sorted by name, then
    // the packed ones that no loose file shadows, sorted by name.
    std::vector<std::string> branches;
};

std::optional<LocalRefs> read_local_refs(const std::filesystem::path &git_dir);
// The same for a linked worktree: its own HEAD in `git_dir`, the branches it shares with the
// repository's other worktrees in `common_dir`.
std::optional<LocalRefs> read_local_refs(const std::filesystem::path &git_dir,
                                         const std::filesystem::path &common_dir);

} // namespace git
