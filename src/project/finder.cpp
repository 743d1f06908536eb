#include "project/finder.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "context/build_info.h"
#include "platform/desktop.h"
#include "project/paths_impl.h"
#include "project/project.h"
#include "project/standalone_files.h"
#include "support/utf8.h"
#include "windows/tab_windows.h"

namespace finder {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view INVALID = "finder_invalid";

bool enabled(Origin origin) {
    if (!build_info::enabled("workspace.enabled") || !build_info::enabled("workspace.finder.enabled"))
        return false;
    if (origin == Origin::projectTree)
        return build_info::enabled("workspace.finder.projectTree") &&
               build_info::enabled("workspace.fileTree.enabled");
    return build_info::enabled("workspace.finder.tabs") && build_info::enabled("editor.enabled");
}

// What is revealed: its path and its own metadata, a link not followed.
struct Target {
    fs::path path;
    mode_t mode = 0;
};

// A file outside any project: one the window was given, or the file of its own detached tab.
Result<Target> standalone_target(std::string_view window, project::StandaloneFiles &standalone,
                                 tab_windows::TabWindows *tabs, std::string_view path, Origin origin) {
    fs::path requested{std::string(path)};
    if (origin != Origin::tabs || !requested.is_absolute())
        return fail(std::string(INVALID));
    auto chosen = project::chosen_source_path(requested);
    if (!chosen)
        return fail(std::string(INVALID));
    auto granted = standalone.contains(window, *chosen);
    if (!(granted && *granted) && !(tabs && tabs->owns_file(window, *chosen)))
        return fail(std::string(INVALID));
    struct stat info;
    if (::lstat(chosen->c_str(), &info) != 0)
        return fail("finder_missing");
    return Target{*chosen, info.st_mode};
}

// An item of the window's project, looked at through the held root once the workspace is released:
// the folder now at the root's path must still be the one opened, and no link is followed on the way.
Result<Target> project_target(std::string_view window, project::Workspace &workspace, const std::string &root,
                              std::string_view path, Origin origin) {
    fs::path selected;
    {
        auto guard = LX_TRY(workspace.lock(window));
        auto checked = project::selected_for(guard.root(), fs::path(root));
        if (!checked)
            return fail("finder_workspace_changed");
        selected = std::move(*checked);
    }
    struct stat info;
    if (origin == Origin::projectTree && path.empty()) {
        auto folder = LX_TRY(project::open_root(selected));
        if (::fstat(folder.get(), &info) != 0)
            return fail("finder_missing");
        return Target{selected, info.st_mode};
    }
    auto file = project::open_project_file(selected, path, false);
    if (!file) {
        if (file.error() == project::ROOT_UNAVAILABLE)
            return fail(file.error());
        return fail(file.error() == "File does not exist" ? "finder_missing" : std::string(INVALID));
    }
    if (::fstatat(file->folder.get(), file->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return fail("finder_missing");
    return Target{selected / std::string(path), info.st_mode};
}

} // namespace

Status view_in_finder(std::string_view window, project::Workspace &workspace,
                      project::StandaloneFiles &standalone, tab_windows::TabWindows *tabs,
                      const std::optional<std::string> &root, std::string_view path, Origin origin) {
    if (!enabled(origin))
        return fail("finder_disabled");
    // The workspace is released before the disk is looked at and the file manager is asked.
    auto [target, mode] = root ? LX_TRY(project_target(window, workspace, *root, path, origin))
                               : LX_TRY(standalone_target(window, standalone, tabs, path, origin));
    bool revealable = S_ISREG(mode) || (S_ISDIR(mode) && origin == Origin::projectTree);
    if (!revealable)
        return fail(std::string(INVALID));
    fs::path folder = target.has_parent_path() ? target.parent_path() : target;
    if (!support::is_utf8(target.native()) || !support::is_utf8(folder.native()))
        return fail(std::string(INVALID));
    if (!platform::desktop::current().reveal(target, folder))
        return fail("finder_open_failed");
    return {};
}

} // namespace finder
