#pragma once
// What git does to a working file's bytes on the way into a blob that libgit2 does not: a filter
// driver's clean command (a "filter" attribute naming a driver the configuration sets up) and a
// working-tree encoding. libgit2 runs only its own end-of-line and ident filters, so a blob made
// through it would silently differ from git's. Private to the git module.
#include <optional>
#include <string>

#include "support/result.h"

struct git_repository;

namespace git {

// The attribute of `path` ("filter=up", "working-tree-encoding=UTF-16LE") by which git stores
// other bytes than libgit2's filters make of it, or refuses the file (a required driver without a
// command); none where libgit2's filters do all that git does. Attributes are read as the filters
// read them, the settings through the handle's configuration.
Result<std::optional<std::string>> unrun_filter(git_repository &repository, const std::string &path);

} // namespace git
