#pragma once
// The repository's index as git reads it for the commands that need every entry: a sparse index's
// folder entries expanded, in memory, into the files of their trees. Private to the git module.
#include <optional>
#include <string_view>

#include "git/index.h"
#include "support/result.h"

struct git_repository;

namespace git {

// Replaces every folder entry of a sparse index by the files of its tree, each marked
// skip-worktree with no stat data, as git expands it. With `only`, just that path is looked up
// below the folder holding it and every other folder entry is dropped. libgit2's text when a tree
// cannot be read.
Status expand_sparse(IndexData &index, git_repository &repository,
                     std::optional<std::string_view> only = std::nullopt);

// The repository's index file read by ourselves (a split index merged) and expanded; none when it
// cannot be read or a folder's tree is missing.
std::optional<IndexData> whole_index(git_repository &repository,
                                     std::optional<std::string_view> only = std::nullopt);

// Whether git leaves the working file of `path` alone: its entry is marked skip-worktree (a file
// a sparse checkout leaves out).
bool skips_worktree(const IndexData &index, std::string_view path);

} // namespace git
