// The quit and close handshake with the interface: the core never closes an editor window, nor
// ends the process, while the window's interface can still answer; it asks through an event and
// the interface answers with a command once its work is saved.
#include "context/build_info.h"
#include "maintenance/updater.h"
#include "menus/project_menu.h"
#include "platform/shell.h"
#include "project/project.h"
#include "project/standalone_files.h"
#include "windows/project_windows.h"
#include "windows/labels.h"

namespace project_menu {

namespace {

constexpr std::string_view ACTION_DISABLED = "Workspace action is disabled in this build";

bool any_enabled(std::initializer_list<std::string_view> keys) {
    for (auto key : keys)
        if (build_info::enabled(key))
            return true;
    return false;
}

bool main_or_project(std::string_view label) {
    return label == window_labels::MAIN || window_labels::is_project_window(label);
}

// A detached-tab window is recognised by its label alone here; its feature key is its own Part's.
bool detached_tab(std::string_view label) {
    return window_labels::has_kind(label, window_labels::DETACHED_TAB);
}

// Null when no lifecycle is managed by the application. The functions below then act as if no quit
// were under way.
WorkspaceLifecycle *lifecycle_of(shell::App &app) {
    return app.try_state<WorkspaceLifecycle>();
}

// Quit is accepted from detached-tab and .eml windows as well, since they can also owe an answer;
// the other actions belong to main and project windows only.
bool action_allowed(std::string_view window, WorkspaceAction action) {
    if (action == WorkspaceAction::quit)
        return (main_or_project(window) || detached_tab(window) || window_labels::is_eml_window(window)) &&
               build_info::enabled("workspace.session.restore");
    if (!main_or_project(window))
        return false;
    switch (action) {
    case WorkspaceAction::project:
        return build_info::enabled("workspace.session.closeProject");
    case WorkspaceAction::window:
        // A project window may always close itself. Main needs at least one of the three session
        // features, so with all three off `window` is refused for main and accepted for a project
        // window.
        return window != window_labels::MAIN ||
               any_enabled({"workspace.session.closeProject", "workspace.session.restore",
                            "workspace.session.closeWindow"});
    case WorkspaceAction::untitled_window:
        return build_info::enabled("workspace.closeTabs.closeUntitledWindow");
    case WorkspaceAction::empty_window:
        return build_info::enabled("workspace.closeTabs.closeEmptyWindow");
    case WorkspaceAction::quit:
        break;
    }
    return false;
}

} // namespace

// Asks every ready window except the one that started the quit. Without an origin the comparison
// below excludes nobody, so all ready windows are asked.
void request_quit(shell::App &app, std::optional<std::string> origin) {
    auto *lifecycle = lifecycle_of(app);
    if (!lifecycle)
        return;
    std::set<std::string> asked;
    for (auto &label : lifecycle->ready_labels())
        if (label != origin && app.has_window(label))
            asked.insert(std::move(label));
    // No value means a quit is already under way, so a second request asks nobody again and leaves
    // the owed answers as they are.
    auto started = lifecycle->begin_quit(std::move(asked));
    if (!started)
        return;
    // With nobody to ask, no answer would ever arrive to end the quit, so it ends here.
    if (started->empty()) {
        updater::exit_after_update(app);
        return;
    }
    // The loop walks its own copy of the set, because finish_quit takes labels out of the
    // lifecycle's set meanwhile. With two windows asked and the first unreachable, the quit still
    // waits for the second; if both are unreachable, the second failure ends it.
    for (const auto &label : *started)
        if (!app.emit_to(label, "lanternix:quit", true))
            finish_quit(app, label); // an unreachable window counts as answered
}

// Ends the process only on the answer that empties the pending set. With main and one project
// window asked, the first answer just removes its label and the second one exits.
void finish_quit(shell::App &app, const std::string &label) {
    auto *lifecycle = lifecycle_of(app);
    if (lifecycle && lifecycle->answer(label))
        updater::exit_after_update(app);
}

// Windows are told only when a quit was really ended, so a cancel without a quit emits nothing.
void cancel_quit(shell::App &app) {
    auto *lifecycle = lifecycle_of(app);
    if (lifecycle && lifecycle->cancel())
        (void)app.emit_all("lanternix:quit-cancelled", nullptr);
}

bool quitting(shell::App &app) {
    auto *lifecycle = lifecycle_of(app);
    return lifecycle && lifecycle->quitting();
}

bool quit_ready(shell::App &app) {
    auto *lifecycle = lifecycle_of(app);
    return lifecycle && lifecycle->quit_ready();
}

void handle_window(shell::App &app, shell::WindowEvent &event) {
    const std::string &label = event.label;
    if (!main_or_project(label)) {
        // Detached-tab and .eml windows are released by their own handling, which does not answer
        // a quit; a window that is gone can no longer answer, so it counts as answered here, or the
        // quit would wait for it forever.
        if (event.kind == shell::WindowEvent::Kind::Destroyed)
            finish_quit(app, label);
        return;
    }
    auto *lifecycle = lifecycle_of(app);
    switch (event.kind) {
    case shell::WindowEvent::Kind::CloseRequested: {
        bool handshake = window_labels::is_project_window(label) ||
                         any_enabled({"workspace.session.closeProject", "workspace.session.restore",
                                      "workspace.session.closeWindow"});
        // The order of the tests matters: the close is held back only after the event has gone out
        // to a ready window. If the interface is not ready or cannot be reached, nobody would
        // answer, so the window closes normally.
        if (handshake && lifecycle && lifecycle->is_ready(label) &&
            app.emit_to(label, "lanternix:close-project-window", nullptr))
            event.prevent_close();
        break;
    }
    // The window's own state is released first and finish_quit comes last, because that call may
    // end the process. forget() does not touch the pending quit, so the answer has to be given
    // separately.
    case shell::WindowEvent::Kind::Destroyed:
        if (lifecycle)
            lifecycle->forget(label);
        if (auto *workspace = app.try_state<project::Workspace>())
            workspace->remove(label);
        if (auto *standalone = app.try_state<project::StandaloneFiles>())
            standalone->clear(label);
        finish_quit(app, label);
        break;
    default:
        break;
    }
}

Status workspace_lifecycle_ready(shell::App &app, const std::string &window, WorkspaceLifecycle &lifecycle,
                                 std::optional<bool> menu_ready) {
    bool accepted =
        detached_tab(window) || window_labels::is_eml_window(window) ||
        (main_or_project(window) &&
         any_enabled({"workspace.session.closeProject", "workspace.session.restore",
                      "workspace.session.closeWindow", "workspace.keepRunning", "workspace.projectWindows"}));
    if (!accepted)
        return fail("Workspace lifecycle is disabled in this build");
    // A missing menu_ready counts as true. Only main can receive a deferred event back, which is
    // why the event below is sent to main without looking at `window`.
    auto deferred = lifecycle.mark_ready(window, menu_ready.value_or(true));
    if (!deferred)
        return {};
    support::Json payload = deferred->payload ? support::Json(*deferred->payload) : support::Json(nullptr);
    return app.emit_to(window_labels::MAIN, deferred->event, payload);
}

Status finish_workspace_action(shell::App &app, const std::string &window, project::Workspace &workspace,
                               WorkspaceAction action, std::optional<std::string> root,
                               std::optional<bool> coordinated) {
    if (!action_allowed(window, action))
        return fail(std::string(ACTION_DISABLED));
    // Filled under the workspace lock and used after it is released, to restore the window's
    // record if destroying the window fails.
    std::optional<std::filesystem::path> kept;
    {
        // The block ends the lock before a window is destroyed or a quit is started; the Destroyed
        // handling above calls into the same workspace.
        auto guard = LX_TRY(workspace.lock(window));
        // The caller states which project it believes is open, and a mismatch refuses the action.
        // An untitled window must have no root on either side; for the other actions, leaving out
        // the root is accepted only when none is open.
        if (action == WorkspaceAction::untitled_window) {
            if (root || guard.root())
                return fail("The active project changed");
        } else if (root) {
            LX_TRY_VOID(project::selected_for(guard.root(), std::filesystem::path(*root)));
        } else if (guard.root()) {
            return fail("The active project changed");
        }
        if (action == WorkspaceAction::project && window == window_labels::MAIN)
            guard.set(std::nullopt);
        kept = guard.root();
    }
    switch (action) {
    case WorkspaceAction::project:
        // Main stays open with its project cleared. For a project window, closing the project
        // means closing the window, hence the fall-through.
        if (window == window_labels::MAIN)
            return {};
        [[fallthrough]];
    case WorkspaceAction::window:
    case WorkspaceAction::untitled_window:
    case WorkspaceAction::empty_window:
        // The record goes before the window does. If destroying then fails, a project window gets
        // its record back with the root saved above, and the failure is returned.
        LX_TRY_VOID(project_windows::forget(app, window));
        if (auto destroyed = app.destroy(window); !destroyed) {
            if (window_labels::is_project_window(window))
                (void)project_windows::retain_record(app, window, kept);
            return destroyed;
        }
        return {};
    case WorkspaceAction::quit:
        // A coordinated answer belongs to a quit already under way. Otherwise this window starts
        // the quit and is passed as its origin, so it is not asked about work it has just
        // finished.
        if (coordinated.value_or(false))
            finish_quit(app, window);
        else
            request_quit(app, window);
        return {};
    }
    return {};
}

Status request_workspace_close(shell::App &app, const std::string &window) {
    bool allowed = build_info::enabled("workspace.session.closeWindow") &&
                   (main_or_project(window) || window_labels::is_eml_window(window) ||
                    window_labels::is_detached_tab(window));
    if (!allowed)
        return fail(std::string(ACTION_DISABLED));
    // Posted, so that the window's own close handling runs after this command has answered, as
    // for a click on the close button.
    app.post([&app, window] { (void)app.request_close(window); });
    // Success means only that the close was posted; its later result is dropped, as the command
    // has answered by then.
    return {};
}

// Only a window that still owes an answer may cancel. A cancel from one that has already answered,
// or that was never asked, leaves the quit running.
void cancel_workspace_quit(shell::App &app, const std::string &window, WorkspaceLifecycle &lifecycle) {
    if (main_or_project(window) && build_info::enabled("workspace.session.restore") &&
        lifecycle.owes_answer(window))
        cancel_quit(app);
}

} // namespace project_menu
