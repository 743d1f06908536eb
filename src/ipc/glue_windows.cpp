// Arms of the window and session commands: the quit and close handshake, project windows and
// their roots. Each reads the calling window, its state objects and its arguments in parameter
// order and hands them to one operation.
#include "ipc/commands.h"
#include "menus/project_menu.h"
#include "project/project.h"
#include "windows/project_windows.h"

namespace ipc {

// State lookups come before arguments in each arm that needs both, which fixes the error returned
// when several things are wrong. Optional arguments are forwarded as optionals, so their defaults
// are chosen by the operations.
void register_windows_arms(Arms &arms) {
    arms.add("workspace_lifecycle_ready", [](Call &call) -> Result<Json> {
        auto &lifecycle = *LX_TRY(call.state<project_menu::WorkspaceLifecycle>("lifecycle"));
        // Kept as an optional so that workspace_lifecycle_ready can tell an absent menuReady from
        // one that is false.
        auto menu_ready = LX_TRY(call.args().get<std::optional<bool>>("menuReady"));
        return reply(
            project_menu::workspace_lifecycle_ready(call.app(), call.window(), lifecycle, menu_ready));
    });
    arms.add("finish_workspace_action", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("workspace"));
        // The choice is made by position in WORKSPACE_ACTION_NAMES and cast to WorkspaceAction
        // below. The order of the names must therefore match the enum values, or a name would run
        // another action.
        auto action = LX_TRY(call.args().choice("action", project_menu::WORKSPACE_ACTION_NAMES));
        auto root = LX_TRY(call.args().get<std::optional<std::string>>("root"));
        auto coordinated = LX_TRY(call.args().get<std::optional<bool>>("coordinated"));
        return reply(project_menu::finish_workspace_action(call.app(), call.window(), workspace,
                                                           static_cast<project_menu::WorkspaceAction>(action),
                                                           root, coordinated));
    });
    arms.add("request_workspace_close", [](Call &call) -> Result<Json> {
        return reply(project_menu::request_workspace_close(call.app(), call.window()));
    });
    arms.add("cancel_workspace_quit", [](Call &call) -> Result<Json> {
        auto &lifecycle = *LX_TRY(call.state<project_menu::WorkspaceLifecycle>("lifecycle"));
        project_menu::cancel_workspace_quit(call.app(), call.window(), lifecycle);
        // cancel_workspace_quit reports no result, so the arm answers null itself; only the
        // lifecycle lookup can make it fail.
        return Json(nullptr);
    });
    arms.add("project_window_root", [](Call &call) -> Result<Json> {
        return reply(project_windows::project_window_root(call.app(), call.window()));
    });
    arms.add("open_project_window", [](Call &call) -> Result<Json> {
        auto root = LX_TRY(call.args().get<std::string>("root"));
        auto recent = LX_TRY(call.args().get<bool>("recent"));
        // Unlike recent, which must be given, reuseEmpty may be missing and then arrives as none.
        auto reuse_empty = LX_TRY(call.args().get<std::optional<bool>>("reuseEmpty"));
        return reply(
            project_windows::open_project_window(call.app(), call.window(), root, recent, reuse_empty));
    });
    arms.add("new_editor_window", [](Call &call) -> Result<Json> {
        // Takes the app alone: the calling window is not passed on, so the new window cannot
        // depend on it.
        return reply(project_windows::new_editor_window(call.app()));
    });
}

} // namespace ipc
