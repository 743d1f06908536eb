#pragma once
// Renaming an item of a window's project inside its folder, never over an existing item.
#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/result.h"

namespace project {
class Workspace;
class StandaloneFiles;
} // namespace project

namespace project_rename {

// What the interface believes the item is; a symbolic link is neither.
enum class Kind { file, folder };
inline constexpr std::array<std::string_view, 2> KIND_NAMES = {"file", "folder"};

// Renames the entry `from` of the opened folder `folder` to `to` in the same folder unless something
// exists there: `rename_exists`, `rename_invalid` (a name the system cannot take), `rename_failed`.
Status move_exclusive(int folder, const std::string &from, const std::string &to);

// The command (main thread): the item's new project-relative path.
Result<std::string> rename_project_item(std::string_view window, project::Workspace &workspace,
                                        project::StandaloneFiles &standalone, std::string_view root,
                                        std::string_view path, std::string_view name, Kind kind);

} // namespace project_rename
