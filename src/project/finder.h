#pragma once
// Showing an item of a window's project, or a file the window opened outside any project, in the
// file manager.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace project {
class Workspace;
class StandaloneFiles;
} // namespace project

namespace tab_windows {
class TabWindows;
}

namespace finder {

// Where the request comes from: the file tree, or an editor tab.
enum class Origin { projectTree, tabs };
inline constexpr std::array<std::string_view, 2> ORIGIN_NAMES = {"projectTree", "tabs"};

// The command (main thread). `tabs` lets a detached window reveal its own file; may be null.
Status view_in_finder(std::string_view window, project::Workspace &workspace,
                      project::StandaloneFiles &standalone, tab_windows::TabWindows *tabs,
                      const std::optional<std::string> &root, std::string_view path, Origin origin);

} // namespace finder
