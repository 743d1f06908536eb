// Whether one project file is clean or changed, and the root checks of the status commands.
#include "context/build_info.h"
#include "git/impl.h"
#include "git/sparse_index.h"
#include "git/status_engine.h"
#include "git/status_road.h"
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
    auto file = LX_TRY(project::resolve(selected, path));
    // The file's entry of the status list, as the status view shows it: one answer for every path,
    // whichever reader serves the list.
    auto answer = LX_TRY(answer_status(selected));
    if (!answer)
        return std::optional<std::string>{};
    std::string folder = std::string(path) + "/"; // an untracked nested repository is listed so
    for (const auto &item : answer->items)
        if (item.path == path || item.path == folder)
            return std::optional<std::string>(item.status & ~unsigned(GIT_STATUS_IGNORED) ? "changed" : "clean");
    std::error_code ec;
    if (fs::symlink_status(file, ec).type() != fs::file_type::not_found)
        return std::optional<std::string>("clean");
    // Neither listed nor on disk: libgit2's answer, which is its error for a path it does not know.
    auto repo = std::move(answer->repository);
    if (!repo) {
        repo = LX_TRY(optional_repository(selected));
        if (!repo)
            return std::optional<std::string>{};
    }
    // git never looks at the working file of a skip-worktree entry (a file a sparse checkout leaves
    // out), where libgit2 takes its absence for a deletion; a staged change of it is listed above.
    if (auto index = LX_TRY(whole_index(**repo, path)); index && skips_worktree(*index, path))
        return std::optional<std::string>("clean");
    std::string_view paths[] = {path};
    LX_TRY_VOID(readable_index(**repo, paths, true));
    unsigned int status = 0;
    LX_TRY_VOID(git(git_status_file(&status, repo->get(), std::string(path).c_str())));
    return std::optional<std::string>(status & ~unsigned(GIT_STATUS_IGNORED) ? "changed" : "clean");
}

} // namespace git
