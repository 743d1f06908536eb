// Whether one project file is clean or changed, and the root checks of the status commands.
#include "context/build_info.h"
#include "git/git_impl.h"
#include "project/project.h"

namespace git {

Result<fs::path> status_root(project::Workspace &workspace, std::string_view window,
                             const std::optional<std::string> &root) {
    auto guard = LX_TRY(workspace.lock(window));
    return project::selected_for(guard.root(), root);
}

Result<fs::path> tree_changes_root(project::Workspace &workspace, std::string_view window,
                                   const std::string &root) {
    if (!build_info::enabled("git.projectTreeChanges"))
        return fail("operation_disabled");
    return status_root(workspace, window, root);
}

Result<std::optional<std::string>> git_file_status(project::Workspace &workspace, std::string_view window,
                                                   const std::optional<std::string> &root,
                                                   std::string_view path) {
    if (!build_info::enabled("git.fileStatus"))
        return fail("operation_disabled");
    // Held until the answer: the check is serialised with every other file operation.
    auto guard = LX_TRY(workspace.lock(window));
    auto selected = LX_TRY(project::selected_for(guard.root(), root));
    LX_TRY(project::resolve(selected, path));
    auto repo = LX_TRY(optional_repository(selected));
    if (!repo)
        return std::optional<std::string>{};
    unsigned int status = 0;
    LX_TRY_VOID(git(git_status_file(&status, repo->get(), std::string(path).c_str())));
    return std::optional<std::string>(status & ~unsigned(GIT_STATUS_IGNORED) ? "changed" : "clean");
}

} // namespace git
