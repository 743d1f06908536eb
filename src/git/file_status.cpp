// Whether one project file is clean or changed, and the root checks of the status commands.
#include <fcntl.h>
#include <unistd.h>

#include "context/build_info.h"
#include "git/impl.h"
#include "git/index.h"
#include "git/nested_repository.h"
#include "git/plain_repository.h"
#include "git/sparse_index.h"
#include "git/status_engine.h"
#include "git/status_road.h"
#include "project/held_files.h"
#include "project/project.h"
#include "support/fd_io.h"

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

namespace {

// The other repository `path` lies in as the index of the repository at `root` (its git folder
// `git_dir`) and the working tree tell it, where one is there to ask.
std::optional<NestedFolder> nested_on_disk(const fs::path &root, const fs::path &git_dir,
                                           std::string_view path) {
    // Read the index only where a leading folder holds a repository: a gitlink whose folder holds
    // none has nothing to ask.
    support::Descriptor dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    bool any = false;
    for (auto slash = path.find('/'); dir.valid() && !any && slash != std::string_view::npos;
         slash = path.find('/', slash + 1))
        any = repository_folder(dir.get(), std::string(path.substr(0, slash)));
    if (!any)
        return std::nullopt;
    auto index = read_index(git_dir / "index");
    if (!index)
        return std::nullopt;
    auto nested =
        nested_folder(path, root, [&](std::string_view folder) { return held_folder(*index, folder); });
    if (nested && !repository_folder(dir.get(), nested->folder))
        return std::nullopt;
    return nested;
}

// Whether `path` changed in the repository at `root`.
Result<std::optional<std::string>> file_status(const fs::path &root, std::string_view path) {
    // The file's entry of the status list, as the status view shows it: one answer for every path,
    // whichever reader serves the list.
    auto answer = LX_TRY(answer_status(root));
    if (!answer)
        return std::optional<std::string>{};
    std::string folder = std::string(path) + "/"; // an untracked nested repository is listed so
    for (const auto &item : answer->items)
        if (item.path == path || item.path == folder)
            return std::optional<std::string>(item.status & ~unsigned(GIT_STATUS_IGNORED) ? "changed"
                                                                                          : "clean");
    // A path in a submodule or a repository of its own is that repository's, where this one lists
    // nothing of it: answered as git answers in there. Each step goes one folder deeper.
    auto git_dir = answer->repository ? std::optional(git_folder(**answer->repository))
                   : answer->plain    ? std::optional(fs::path(answer->plain->git_dir))
                                      : std::nullopt;
    if (auto nested = git_dir ? nested_on_disk(root, *git_dir, path) : std::nullopt)
        return file_status(root / nested->folder, path.substr(nested->folder.size() + 1));
    if (LX_TRY(project::item_type(root, path)) != project::ItemType::missing)
        return std::optional<std::string>("clean");
    // Neither listed nor on disk: libgit2's answer, which is its error for a path it does not know.
    auto repo = std::move(answer->repository);
    if (!repo) {
        repo = LX_TRY(optional_repository(root));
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

} // namespace

Result<std::optional<std::string>> git_file_status(project::Workspace &workspace, std::string_view window,
                                                   const std::optional<std::string> &root,
                                                   std::string_view path) {
    if (!build_info::enabled("git.fileStatus"))
        return fail("operation_disabled");
    // Held until the answer: the check is serialised with every other file operation.
    auto guard = LX_TRY(workspace.lock(window));
    auto selected = LX_TRY(project::selected_for(guard.root(), root));
    LX_TRY(project::resolve(selected, path));
    return file_status(selected, path);
}

} // namespace git
