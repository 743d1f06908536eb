#pragma once
// A plain repository opened without libgit2: its configuration, objects and local references read
// by ourselves. Only the form whose reading matches libgit2's exactly is opened; anything else
// (redirecting environment, another owner, a bare git folder, a working tree elsewhere, extensions
// but per-worktree configuration) is declined,
// and libgit2 opens the repository instead, with its own results and errors. Private to the git
// module.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "git/config_files.h"
#include "git/objects.h"
#include "git/refs.h"

namespace git {

struct Plain {
    std::filesystem::path root;
    std::string git_dir; // with a trailing "/", as libgit2 names it
    // The folder holding what the repository's worktrees share (objects, branches, configuration,
    // "info"), with a trailing "/": the git folder itself but in a linked worktree.
    std::string common_dir;
    ConfigFiles config;
    ObjectStore objects;
    LocalRefs refs;
};

enum class Opened { NoRepository, Declined, Plain };

// Which layouts are opened: a ".git" folder alone, or also a ".git" file naming the git folder (a
// linked worktree, a submodule, a separate git folder), a "core.worktree" naming the root, and
// the worktree's own configuration ("extensions.worktreeConfig").
enum class Layouts { GitFolder, Any };

// A pointer file as git writes it (".git" naming the git folder, "commondir", a worktree's
// "gitdir"): `prefix`, a path and one line feed. None for anything else: libgit2 trims blanks and
// line ends that git keeps, so where they could differ neither is guessed.
std::optional<std::string> pointer_line(const std::filesystem::path &file, std::string_view prefix);

Opened open_plain(const std::filesystem::path &root, std::optional<Plain> &out,
                  Layouts layouts = Layouts::GitFolder);

} // namespace git
