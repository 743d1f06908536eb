#pragma once
// The project image watch: change events for the project images a window analyses.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace shell {
class App;
}
namespace project {
class Workspace;
}

namespace image_analysis {

inline constexpr std::size_t WATCH_PATHS_LIMIT = 100;

// With `root`: replaces the window's watch by one over `paths` and answers its new id. Without:
// stops the window's watch when `watch` names it, and answers the empty text.
Result<std::string> watch_project_images(shell::App &app, project::Workspace &workspace,
                                         const std::string &window, const std::optional<std::string> &root,
                                         const std::vector<std::string> &paths,
                                         const std::optional<std::string> &watch);

// The window is gone: its watch stops.
void closed(std::string_view window);

} // namespace image_analysis
