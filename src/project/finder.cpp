#include "project/finder.h"

#include <sys/stat.h>

#include "context/build_info.h"
#include "platform/desktop.h"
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

// A file outside any project: one the window was given, or the file of its own detached tab.
Result<fs::path> standalone_target(std::string_view window, project::StandaloneFiles &standalone,
                                   tab_windows::TabWindows *tabs, std::string_view path, Origin origin) {
    fs::path requested{std::string(path)};
    if (origin != Origin::tabs || !requested.is_absolute())
        return fail(std::string(INVALID));
    auto chosen = project::chosen_source_path(requested);
    if (!chosen)
        return fail(std::string(INVALID));
    auto granted = standalone.contains(window, *chosen);
    if ((granted && *granted) || (tabs && tabs->owns_file(window, *chosen)))
        return *chosen;
    return fail(std::string(INVALID));
}

Result<fs::path> project_target(std::string_view window, project::Workspace &workspace,
                                const std::string &root, std::string_view path, Origin origin) {
    auto guard = LX_TRY(workspace.lock(window));
    auto selected = project::selected_for(guard.root(), fs::path(root));
    if (!selected)
        return fail("finder_workspace_changed");
    if (origin == Origin::projectTree && path.empty())
        return *selected;
    auto item = project::resolve(*selected, path);
    if (!item)
        return fail(std::string(INVALID));
    return *item;
}

} // namespace

Status view_in_finder(std::string_view window, project::Workspace &workspace,
                      project::StandaloneFiles &standalone, tab_windows::TabWindows *tabs,
                      const std::optional<std::string> &root, std::string_view path, Origin origin) {
    if (!enabled(origin))
        return fail("finder_disabled");
    // The workspace is released before the disk is looked at and the file manager is asked.
    auto target = root ? LX_TRY(project_target(window, workspace, *root, path, origin))
                       : LX_TRY(standalone_target(window, standalone, tabs, path, origin));
    struct stat st;
    if (::lstat(target.c_str(), &st) != 0)
        return fail("finder_missing");
    bool revealable = S_ISREG(st.st_mode) || (S_ISDIR(st.st_mode) && origin == Origin::projectTree);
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
