#pragma once
// The project menu's window lifecycle: which editor windows can answer the quit and close
// handshake, which windows still owe an answer to a quit under way, and one menu event that waits
// for `main` to become ready.
//
// The lifecycle lock is never held while an event is emitted, while the workspace lock is held or
// while the quit is being ended: every operation changes the sets under the lock, releases it,
// and only then emits or calls out.
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "menus/recent_history.h"
#include "platform/menu.h"
#include "support/guarded.h"
#include "support/result.h"

namespace shell {
class App;
struct WindowEvent;
} // namespace shell

namespace project {
class Workspace;
}

namespace project_menu {

enum class WorkspaceAction { project, window, untitled_window, empty_window, quit };

// The names the interface sends, in declaration order.
inline constexpr std::string_view WORKSPACE_ACTION_NAMES[] = {"project", "window", "untitled_window",
                                                              "empty_window", "quit"};

struct DeferredEvent {
    std::string event;
    std::optional<std::string> payload;
};

struct WindowLifecycle {
    std::set<std::string> ready;
    std::set<std::string> menu_ready;
    // Absent: no quit. Present: the windows that still owe an answer. Present and empty: ending.
    std::optional<std::set<std::string>> pending_quit;
    std::optional<DeferredEvent> deferred_event;
};

// Managed state. The transitions below take the lock themselves; a poisoned lock makes each of
// them a no-op that answers as if nothing were under way.
class WorkspaceLifecycle {
public:
    // Adds to `ready` (and `menu_ready` unless menu_ready is false); for `main` when menu-ready,
    // takes out the deferred event to deliver.
    std::optional<DeferredEvent> mark_ready(const std::string &label, bool menu_ready);
    // Keeps one menu event for `main` until it is menu-ready; a newer one replaces an older one.
    void defer_event(DeferredEvent event);
    // Leaves `ready` and `menu_ready`.
    void forget(const std::string &label);
    bool is_ready(const std::string &label);
    std::vector<std::string> ready_labels();

    // Starts a quit that asks `asked`; none when a quit is already under way (nothing changes).
    std::optional<std::set<std::string>> begin_quit(std::set<std::string> asked);
    // Takes the label out of the pending quit; true when that answer emptied it.
    bool answer(const std::string &label);
    // Ends the quit under way; true when there was one.
    bool cancel();
    bool quitting();
    bool quit_ready();
    bool owes_answer(const std::string &label);

    // Runs `visit` under the lifecycle lock; false (and nothing runs) when the lock is poisoned.
    bool visit(const std::function<void(WindowLifecycle &)> &visit);

    // Tests simulate a holder that panicked.
    void poison_for_test() { state_.poison_for_test(); }

private:
    support::Guarded<WindowLifecycle> state_;
};

// ---- The menu bar (project_menu_bar.cpp) ----

// One entry of the Transform catalogue compiled into the program.
struct SourceTransformAction {
    std::string id;
    std::string feature;
    std::string en;
    std::string es;
};

// The offered Transform actions, in catalogue order; empty when a transform gate is off.
std::vector<const SourceTransformAction *> source_transform_items();

// The finished menu bar, built once while the application is built. Main thread.
Result<shell::Menu> build(shell::App &app);
void replace_quit(shell::App &app, shell::MenuItem &application_menu);
void release_close_window_shortcut(shell::App &app, shell::Menu &bar);
void add_file_action(shell::App &app, shell::Menu &bar, shell::MenuItem item, std::size_t position);
void add_edit_action(shell::App &app, shell::Menu &bar, shell::MenuItem item);
void add_sidebar_action(shell::App &app, shell::Menu &bar);

// ---- Routing (project_menu_routing.cpp) ----

// The menu-event handler: what choosing the item `id` does. Main thread.
void handle(shell::App &app, const std::string &id);
// Delivers one routed event to the editor window that should act on it, or keeps it for `main`.
void route(shell::App &app, std::string_view key, std::string_view event, std::optional<std::string> payload);
// The mailto: URL of the bug-report draft.
std::string bug_report_url(bool spanish, std::string_view version);
// Where the bug-report draft is addressed; tests and builds may change it.
std::string &support_address();

// ---- Open Recent (project_menu_recent.cpp) ----

struct RecentMenu {
    std::string locale;                             // "en", "es" or empty (English)
    std::optional<recent_history::History> history; // loaded on first need
};

// Managed state of the Open Recent menu and the menu language.
class RecentMenus {
public:
    support::Guarded<RecentMenu> state;
};

bool recent_available();
// The menu holding "open-recent" and that submenu: "Open Recent menu is unavailable".
Result<std::pair<shell::MenuItem *, shell::MenuItem *>> recent_submenu(shell::Menu &bar);
// Rebuilds Open Recent from the record's history and locale.
Status render_recent_menu(shell::App &app, const RecentMenu &record);
Result<bool> is_recent_file(shell::App &app, std::string_view path);
// The menu locale ("es" or not) as the routing reads it; English when unset or unavailable.
bool spanish_menu(shell::App &app);

Status initialize_recent_history(shell::App &app, const std::vector<std::string> &roots);
Status set_recent_projects(shell::App &app, const std::vector<std::string> &roots,
                           const std::optional<std::string> &active);
Status record_recent_file(shell::App &app, const std::string &window, const std::string &path,
                          const std::optional<std::string> &root);
Status clear_recent_history(shell::App &app);

// ---- Labels by locale (project_menu_locale.cpp) ----

Status set_project_menu_locale(shell::App &app, const std::string &locale);

// Operations for the rest of the core; main thread unless stated.
void request_quit(shell::App &app, std::optional<std::string> origin);
void finish_quit(shell::App &app, const std::string &label);
void cancel_quit(shell::App &app);
bool quitting(shell::App &app);   // any thread
bool quit_ready(shell::App &app); // any thread
void handle_window(shell::App &app, shell::WindowEvent &event);

// Commands.
Status workspace_lifecycle_ready(shell::App &app, const std::string &window, WorkspaceLifecycle &lifecycle,
                                 std::optional<bool> menu_ready);
Status finish_workspace_action(shell::App &app, const std::string &window, project::Workspace &workspace,
                               WorkspaceAction action, std::optional<std::string> root,
                               std::optional<bool> coordinated);
Status request_workspace_close(shell::App &app, const std::string &window);
void cancel_workspace_quit(shell::App &app, const std::string &window, WorkspaceLifecycle &lifecycle);

} // namespace project_menu
