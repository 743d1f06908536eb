#pragma once
// The first steps every panel command shares: the calling window's project lock, the root check
// and the repository. Private to the git module's .cpp files.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "git/git.h"
#include "project/project.h"

namespace git {

// The window's project lock (held as long as this lives), its checked root and, where asked, its
// repository.
struct WindowRepository {
    project::WindowProject guard;
    std::filesystem::path root;
    Repository repository;
};

// Lock, then `project::selected_for` (none: the window's own root), then git::repository.
Result<WindowRepository> window_repository(project::Workspace &workspace, std::string_view window,
                                           const std::optional<std::string> &root);
// Lock, then "Open a project first" for a window without one, then git::repository.
Result<WindowRepository> window_project_repository(project::Workspace &workspace, std::string_view window);

} // namespace git
