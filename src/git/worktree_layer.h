#pragma once
// The worktree's own settings ("config.worktree", where "extensions.worktreeConfig" turns it on)
// layered into a repository's configuration above its own file, as git reads them. libgit2 1.5 has
// no such level, yet its checkout, its filters and its index read their settings (line ends, file
// modes, links) from that configuration alone: layered there, every reader and writer through the
// handle reads what git reads. Private to the git module.
#include <filesystem>

#include "support/result.h"

struct git_config;
struct git_repository;

namespace git {

// Reads the worktree's file beneath `root` (GitFolder) and layers it into the handle's
// configuration, read-only, so that libgit2 still writes its settings to the repository's own file
// as git does. Nothing where the repository keeps no such file. Runs before anything reads a
// setting through the handle: libgit2 keeps the first reading of each. A link in the file's place:
// "Symbolic links are outside the project file scope".
Status layer_worktree_settings(git_repository &repository, const std::filesystem::path &root);

// Whether `config` (a handle's configuration or a snapshot of it) holds that layer already.
bool holds_worktree_layer(const git_config &config);

} // namespace git
