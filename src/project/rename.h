#pragma once
// Renaming an item of a window's project inside its folder, never over an existing item.
#include <array>
#include <filesystem>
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

// Moves `from` to `to` unless something exists at `to`: `rename_exists`, `rename_invalid` (a path
// the system cannot take), `rename_failed`.
Status move_exclusive(const std::filesystem::path &from, const std::filesystem::path &to);

// The command (main thread): the item's new project-relative path.
Result<std::string> rename_project_item(std::string_view window, project::Workspace &workspace,
                                        project::StandaloneFiles &standalone, std::string_view root,
                                        std::string_view path, std::string_view name, Kind kind);

} // namespace project_rename
