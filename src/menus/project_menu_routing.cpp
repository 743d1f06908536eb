// What choosing a menu item does: a few items act in the core itself; every other item becomes an
// event for exactly one editor window, chosen here.
#include <cstdio>

#include "app/about.h"
#include "app/command_line.h"
#include "context/build_info.h"
#include "context/configuration.h"
#include "images/import.h"
#include "maintenance/updater.h"
#include "menus/project_menu.h"
#include "platform/desktop.h"
#include "platform/http_client.h"
#include "platform/input_monitor.h"
#include "platform/shell.h"
#include "windows/editor_window.h"
#include "windows/project_windows.h"
#include "windows/tools_windows.h"
#include "windows/labels.h"

namespace project_menu {

namespace {
namespace lx_menus_project_menu_routing {

// Named because `route` treats these two keys apart from the rest when a tools or terminal window
// is focused. The close-tab key also accepts windows that are ready but not yet menu-ready.
constexpr std::string_view CLOSE_TAB_KEY = "workspace.closeTabs.shortcut";
constexpr std::string_view SCREENSHOT_KEY = "integrations.cloud.screenshotShortcut";

bool on(std::string_view key) {
    return build_info::enabled(key);
}

// One row per plain item: the menu id, the build feature that must be on, and the event to send.
struct Routed {
    std::string_view id;
    std::string_view check;
    std::string_view event;
};

// The items that become an event for one window; the check is also the routing key.
constexpr Routed ROUTED[] = {
    {"new-file", "workspace.newFiles", "lanternix:new-file"},
    {"open-project", "workspace.fileMenuOpenProject", "lanternix:open-project"},
    {"close-tab", CLOSE_TAB_KEY, "lanternix:close-tab"},
    {"close-project", "workspace.session.closeProject", "lanternix:close-project"},
    {"open-settings", "workspace.settingsMenu", "lanternix:open-settings"},
    {"toggle-sidebar", "workspace.sidebarToggle", "lanternix:toggle-sidebar"},
    {"toggle-terminal", "workspace.terminal.enabled", "lanternix:toggle-terminal"},
    {"key-bindings", "workspace.keyBindings", "lanternix:open-key-bindings"},
    {"command-palette", "editor.commandPalette", "lanternix:command-palette"},
    {"liquid-input", "integrations.chat.floatingInput", "lanternix:liquid-input"},
    {"insert-snippet", "editor.snippets.menuShortcut", "lanternix:insert-snippet"},
    {"format-document", "editor.formatting.menu", "lanternix:format-document"},
    {"start-screenshots", SCREENSHOT_KEY, "lanternix:start-screenshots"},
};

// Keys that may wait for `main` to load when no window is ready.
constexpr std::string_view DEFERRABLE[] = {"check-for-updates",
                                           "workspace.newFiles",
                                           "workspace.keyBindings",
                                           "editor.commandPalette",
                                           "workspace.settingsMenu",
                                           "workspace.recentProjects",
                                           "editor.snippets.menuShortcut",
                                           "workspace.fileMenuOpenProject",
                                           "workspace.recentHistory.files",
                                           "integrations.chat.floatingInput"};

enum class Kind { Detached, Eml };

// Whether a detached-tab or .eml window that is not menu-ready takes the routing key.
bool takes(Kind kind, std::string_view key) {
    // These two need a window that can take a file, so a detached tab passes them on to the later
    // choices in `route` while an .eml window accepts them.
    if (key == "workspace.newFiles" || key == "workspace.recentHistory.files")
        return kind == Kind::Eml;
    if (key == "workspace.recentProjects" || key == "workspace.fileMenuOpenProject")
        return on("workspace.projectWindows");
    // Both kinds of window take these keys. Any other, such as "workspace.sidebarToggle", is
    // refused, and `route` moves on to `main` even though the window has focus.
    for (auto yes : {"check-for-updates", "workspace.keyBindings", "editor.commandPalette",
                     "workspace.settingsMenu", "editor.formatting.menu", "workspace.closeTabs.shortcut",
                     "editor.snippets.menuShortcut", "integrations.chat.floatingInput",
                     "email.sourceTools.transforms.menu", "integrations.cloud.screenshotShortcut"})
        if (key == yes)
            return true;
    return false;
}

// A failed focus query counts as not focused, so `route` tries the next window.
bool focused(shell::App &app, const std::string &label) {
    auto answer = app.is_focused(label);
    return answer && *answer;
}

// No payload becomes JSON null, which the receiving page can tell apart from an empty string.
support::Json payload_of(const std::optional<std::string> &payload) {
    return payload ? support::Json(*payload) : support::Json(nullptr);
}

void open_bug_report(bool spanish) {
    const auto url = bug_report_url(spanish, context::configuration().version);
    if (auto opened = platform::desktop::current().open(url); !opened)
        std::fprintf(stderr, "Could not open the bug report draft: %s\n", opened.error().c_str());
}

} // namespace lx_menus_project_menu_routing
} // namespace

// Returns a reference to one shared string, so assigning through it changes the address used by
// later bug report links.
std::string &support_address() {
    static std::string address = "support@lanternix.app";
    return address;
}

std::string bug_report_url(bool spanish, std::string_view version) {
    const std::string subject =
        spanish ? "Informe de error de Lanternix para Mac" : "Lanternix for Mac bug report";
    // Line breaks are CRLF, the form mailto bodies use.
    const std::string questions =
        spanish
            ? "¿Qué ocurrió?\r\n\r\n¿Cómo podemos reproducir el error?\r\n\r\n¿Qué esperabas que ocurriera?"
            : "What happened?\r\n\r\nHow can we reproduce it?\r\n\r\nWhat did you expect to happen?";
    const std::string body = questions + "\r\n\r\nLanternix " + std::string(version);
    // Form encoding writes a blank as "+"; mail clients read "%20" more reliably.
    std::string url = "mailto:" + support_address() + "?" +
                      platform::http_client::form_encode({{"subject", subject}, {"body", body}});
    // A literal plus in the subject or body is already "%2B" after form encoding, so a "+" there
    // stands for a blank: "What happened" goes from "What+happened" to "What%20happened". Stepping
    // by 3 jumps over the text just inserted.
    for (std::size_t at = 0; (at = url.find('+', at)) != std::string::npos; at += 3)
        url.replace(at, 1, "%20");
    return url;
}

// Sends the event to at most one window, taking the first of the numbered choices that fits.
// Delivery results are dropped, and when no choice fits the event is silently lost.
void route(shell::App &app, std::string_view key, std::string_view event,
           std::optional<std::string> payload) {
    using lx_menus_project_menu_routing::CLOSE_TAB_KEY, lx_menus_project_menu_routing::DEFERRABLE,
        lx_menus_project_menu_routing::Kind, lx_menus_project_menu_routing::SCREENSHOT_KEY,
        lx_menus_project_menu_routing::focused, lx_menus_project_menu_routing::on,
        lx_menus_project_menu_routing::payload_of, lx_menus_project_menu_routing::takes;
    // 1. A focused tools or terminal window hands the event to its owner.
    for (const auto &label : app.window_labels()) {
        auto is_focused = app.is_focused(label);
        if (!is_focused || !*is_focused)
            continue;
        // The focused window has no owner, so it is not a tools or terminal window; the search
        // stops and the general choices below decide.
        auto owner = tools_windows::child_owner(app, label);
        if (!owner)
            break;
        const auto &[owner_label, kind] = *owner;
        // Closing a tab means something else here: from a terminal window the owner closes a tab,
        // from the other kind it takes its tools back. Both replace the caller's event and carry
        // no payload.
        if (key == CLOSE_TAB_KEY) {
            const auto *replacement =
                kind == tools_windows::Kind::Terminal ? "lanternix:close-tab" : "lanternix:reattach-tools";
            (void)app.emit_to(owner_label, replacement, nullptr);
        } else if (key == SCREENSHOT_KEY) {
            (void)app.emit_to(owner_label, event, payload_of(payload));
        } else {
            // The owner comes to the front because the action happens there. The two keys handled
            // above leave focus where it is.
            if (app.has_window(owner_label))
                (void)app.focus(owner_label);
            (void)app.emit_to(owner_label, event, payload_of(payload));
        }
        return;
    }

    auto *lifecycle = app.try_state<WorkspaceLifecycle>();
    if (!lifecycle)
        return;
    const bool close_tab = key == CLOSE_TAB_KEY;
    const bool keep_running = on("workspace.keepRunning");
    std::optional<std::string> target;
    bool create_main = false;
    // The callback only picks a target or stores the event. Sending and window creation wait until
    // `visit` has returned, and the failure path further down calls `visit` again.
    bool visited = lifecycle->visit([&](WindowLifecycle &state) {
        auto ready_for_menu = [&](const std::string &label) {
            return state.menu_ready.contains(label) || (close_tab && state.ready.contains(label));
        };
        const auto labels = app.window_labels();
        // 2. The focused window that is ready, or a detached-tab or .eml window that takes the key.
        for (const auto &label : labels) {
            // Readiness is the normal ticket. Detached-tab and .eml windows can also qualify
            // before they are menu-ready, provided their feature is built in and `takes` accepts
            // the key.
            bool qualifies = ready_for_menu(label) ||
                             (window_labels::is_detached_tab(label) && on("workspace.detachTabs") &&
                              takes(Kind::Detached, key)) ||
                             (window_labels::is_eml_window(label) && on("workspace.emlImport.dock") &&
                              takes(Kind::Eml, key));
            if (qualifies && focused(app, label)) {
                target = label;
                return;
            }
        }
        // 3. `main`.
        const std::string main(window_labels::MAIN);
        // Without keepRunning, an existing `main` gets the event even if it is not ready, as
        // nothing would be deferred for it. With keepRunning, an unready `main` is passed over for
        // a ready window or for later delivery.
        if (app.has_window(main) && (ready_for_menu(main) || !keep_running)) {
            target = main;
            return;
        }
        // 4. Any ready window.
        for (const auto &label : labels)
            if (state.menu_ready.contains(label) || (close_tab && state.ready.contains(label))) {
                target = label;
                return;
            }
        // 5. Later delivery to `main` once its page has loaded.
        if (keep_running &&
            std::find(std::begin(DEFERRABLE), std::end(DEFERRABLE), key) != std::end(DEFERRABLE)) {
            // There is one slot, so a second deferred item replaces the first. For example,
            // "new-file" with no windows open is stored here and `main` is created;
            // "toggle-sidebar" is not deferrable and does nothing.
            state.deferred_event = DeferredEvent{std::string(event), payload};
            // If `main` exists but is still loading, the stored event is enough and no second
            // window is made.
            create_main = !app.has_window(main);
        }
    });
    if (!visited)
        return;
    if (target) {
        (void)app.emit_to(*target, event, payload_of(payload));
        return;
    }
    if (create_main) {
        if (auto created = create_editor_window(app, window_labels::MAIN); !created) {
            // Without this the event would stay behind and could reach a `main` opened later for
            // some other reason.
            lifecycle->visit([](WindowLifecycle &state) { state.deferred_event.reset(); });
            std::fprintf(stderr, "Could not open the Lanternix window: %s\n", created.error().c_str());
        }
    }
}

// Runs the chosen item, checking its build feature again rather than relying on the menu to have
// left it out. The order matters: the first three items work even during an update or a quit,
// while those after the two checks do not.
void handle(shell::App &app, const std::string &id) {
    using lx_menus_project_menu_routing::ROUTED, lx_menus_project_menu_routing::on,
        lx_menus_project_menu_routing::open_bug_report;
    if (id == "about-lanternix") {
        // The window is shown from a posted task, not from inside this call; the task holds `app`
        // by reference, so `app` must still exist when it runs.
        if (on("workspace.about.enabled"))
            app.post([&app] { about::show(app); });
        return;
    }
    if (id == "report-bug") {
        if (on("workspace.reportBugMenu"))
            open_bug_report(spanish_menu(app));
        return;
    }
    if (id == "install-command-line-tool") {
        if (on("workspace.commandLine.install"))
            command_line::install_dialog(app, spanish_menu(app));
        return;
    }
    // From here on an item could open windows or start work, so it is ignored while an update is
    // being prepared or, with install-on-quit built in, while the app is quitting.
    if (updater::preparing(app))
        return;
    if (on("workspace.updates.installOnQuit") && quitting(app))
        return;

    if (id == "new-window") {
        if (!on("workspace.newWindow"))
            return;
        if (auto created = project_windows::create_empty_window(app); !created)
            std::fprintf(stderr, "Could not open a new window: %s\n", created.error().c_str());
        return;
    }
    if (id == "close-window") {
        if (!on("workspace.session.closeWindow"))
            return;
        // With no focused window there is nothing to close. The close is requested from the
        // window, not forced.
        if (auto window = app.focused_window())
            (void)app.request_close(*window);
        return;
    }
    if (id == "quit-lanternix") {
        if (on("workspace.session.restore"))
            request_quit(app, std::nullopt);
        return;
    }
    if (id == "clear-recent-history") {
        // No feature check is needed here: `clear_recent_history` makes its own and its refusal is
        // only logged.
        if (auto cleared = clear_recent_history(app); !cleared)
            std::fprintf(stderr, "Could not clear recent history: %s\n", cleared.error().c_str());
        return;
    }
    if (id == "paste-image-or-text") {
        // An image on the clipboard becomes an import; anything else is pasted by the page.
        if (on("workspace.assetPreview.import.clipboard"))
            image_import::paste_for(app, std::nullopt);
        return;
    }
    if (id == "check-for-updates") {
        // This routing key is not a build feature; `updater::available` is the gate, and the key
        // serves only to look up which windows take it and whether it can wait.
        if (updater::available())
            route(app, "check-for-updates", "lanternix:check-for-updates", std::nullopt);
        return;
    }
    if (id.starts_with("recent-file:")) {
        // The rest of the id is the path as stored in the history: "recent-file:/Users/ana/a.txt"
        // sends "/Users/ana/a.txt".
        if (on("workspace.recentHistory.files"))
            route(app, "workspace.recentHistory.files", "lanternix:open-recent-file",
                  id.substr(std::string_view("recent-file:").size()));
        return;
    }
    if (id.starts_with("recent-project:")) {
        if (on("workspace.recentProjects"))
            route(app, "workspace.recentProjects", "lanternix:open-recent-project",
                  id.substr(std::string_view("recent-project:").size()));
        return;
    }
    if (id.starts_with("source-transform:")) {
        const auto transform = id.substr(std::string_view("source-transform:").size());
        // Only a transform found in the known list is forwarded; an unknown name after the prefix
        // ends here without an event.
        for (const auto *action : source_transform_items())
            if (action->id == transform) {
                route(app, "email.sourceTools.transforms.menu", "lanternix:source-transform", transform);
                return;
            }
        return;
    }
    // The remaining ids are looked up in the table. The first match ends the search whether or not
    // its feature is on, and an id with no row does nothing.
    for (const auto &row : ROUTED)
        if (row.id == id) {
            if (on(row.check))
                route(app, row.check, row.event, std::nullopt);
            return;
        }
}

} // namespace project_menu
