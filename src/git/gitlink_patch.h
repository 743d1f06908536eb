#pragma once
// The patch of a submodule's gitlink as git's diff prints it. Private to the git module.
#include <filesystem>
#include <optional>
#include <string>

#include "git/commands.h"
#include "git/impl.h"
#include "git/index.h"

namespace git {

// Whether `path` is a gitlink on the side the patch shows: a stage-0 gitlink of `index` (the
// repository's index as read for `path`), or for the staged patch HEAD's gitlink too.
bool gitlink_at(git_repository &repository, const std::optional<IndexData> &index, const std::string &path,
                bool staged);

// The staged or unstaged patch of the gitlink `path`, as git prints it: "Subproject commit" lines
// of the commits recorded and checked out ("-dirty" where the submodule's content differs and the
// settings weigh it), nothing where the settings ignore the submodule or nothing is checked out.
// None where libgit2 prints it instead: a configured form of the header lines, a change of type,
// settings or a submodule the engine does not model.
std::optional<Result<PrintedPatch>> gitlink_patch(git_repository &repository,
                                                  const std::filesystem::path &root, const std::string &path,
                                                  bool staged, const std::optional<IndexData> &index);

} // namespace git
