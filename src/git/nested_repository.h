#pragma once
// Paths of the working tree that lie in another repository: below a gitlink (a submodule, also one
// in merge conflict) or in a folder that is a repository of its own which the index holds nothing
// of. git's writers never reach into one: `git add` refuses a path below a gitlink and adds nothing
// inside a repository of its own. Private to the git module.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "git/impl.h"

namespace git {

struct IndexData;

// What an index holds at a folder (given without a trailing "/").
enum class HeldFolder { Nothing, Gitlink, Files };
// A gitlink at any stage counts: git refuses a path below a submodule in conflict too.
HeldFolder held_folder(git_index &index, std::string_view folder);
HeldFolder held_folder(const IndexData &index, std::string_view folder);

// Whether the folder `name` (relative to the open folder `fd`) is a repository of its own as git
// tells one: its ".git" is a git folder, or a file naming one, with or without a commit.
bool repository_folder(int fd, const std::string &name);

struct NestedFolder {
    std::string folder;
    bool gitlink = false; // else a repository of its own the index holds nothing of
};

// The outermost leading folder of `path` (relative, "/"-separated; the path itself not counted)
// that lies in another repository, as `held` (what the index holds at a folder) and the working
// tree at `root` tell; none where the path belongs to the repository itself.
std::optional<NestedFolder> nested_folder(std::string_view path, const std::filesystem::path &root,
                                          const std::function<HeldFolder(std::string_view)> &held);

// The refusal naming it, in git's words for a submodule.
std::string inside_nested(std::string_view path, const NestedFolder &nested);

// That refusal where `path` lies in another repository as `index` and the working tree tell.
Status outside_nested(git_index &index, const std::filesystem::path &root, std::string_view path);

} // namespace git
