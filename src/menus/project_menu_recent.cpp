// Open Recent: the remembered files and projects, their file, and the submenu rebuilt after every
// change. Every change runs under the RecentMenus lock from load to rendering, so two commands
// never interleave their read-modify-write.
#include <cstdlib>
#include <system_error>

#include "context/build_info.h"
#include "context/configuration.h"
#include "menus/project_menu.h"
#include "menus/recent_menus_impl.h"
#include "platform/app_paths.h"
#include "platform/shell.h"
#include "project/held_files.h"
#include "project/project.h"
#include "project/standalone_files.h"
#include "support/utf8.h"

namespace project_menu {

namespace {
using recent_history::History;
using shell::Menu;
using shell::MenuItem;
namespace lx_menus_project_menu_recent {

// Shared failure text for three cases: RecentMenus is not registered, its lock cannot be taken, or
// a record without a loaded history is handed to rendering.
constexpr const char *UNAVAILABLE = "Recent history is unavailable";

bool on(std::string_view key) {
    return build_info::enabled(key);
}

// The location is worked out afresh on each call, and a failure to find the app data folder goes
// straight back to the caller.
Result<std::filesystem::path> history_path() {
    auto folder = LX_TRY(platform::app_data_dir(context::IDENTIFIER));
    return folder / recent_history::FILE_NAME;
}

// "~/rest" for a path inside the home folder, "~" for the home folder, "&" doubled for the menu.
std::string menu_label(const std::string &path) {
    std::string label = path;
    // HOME unset or empty leaves the path unshortened. Only this display text changes; the menu
    // item's id keeps the full path.
    if (const char *home_env = std::getenv("HOME"); home_env && *home_env) {
        std::string home = home_env;
        // Trailing slashes go so that the comparisons below work on one spelling. With HOME
        // "/Users/ana/" the path "/Users/ana/R&D/x.md" becomes "~/R&D/x.md" and then, after
        // doubling, "~/R&&D/x.md". Stopping at size 1 keeps a bare "/" intact.
        while (home.size() > 1 && home.ends_with('/'))
            home.pop_back();
        if (path == home)
            label = "~";
        else if (home != "/" && path.starts_with(home + "/"))
            label = "~/" + path.substr(home.size() + 1);
    }
    std::string escaped;
    for (char c : label) {
        escaped += c;
        if (c == '&')
            escaped += '&';
    }
    return escaped;
}

// Load (when needed), change, save when changed, keep, render: one step under the lock.
Status update(shell::App &app, const std::function<void(History &)> &change) {
    // The lock lives inside `loaded` and is held until this function returns, so `change` runs
    // under it and must not call anything that takes the RecentMenus lock again.
    auto loaded = LX_TRY(loaded_recent(app));
    auto &record = *loaded.lock;
    // The change is made on a copy. If saving fails, the function returns early and the remembered
    // history still matches the last one loaded or saved.
    History next = *record.history;
    change(next);
    // An unchanged history skips the disk write but is still rendered, which is how the first call
    // fills the submenu even when there is nothing to import.
    if (next != *record.history)
        LX_TRY_VOID(next.save(loaded.file));
    // The new history is kept before rendering, so a failed render returns an error while the
    // change itself stays saved and remembered.
    record.history = std::move(next);
    return render_recent_menu(app, record);
}

} // namespace lx_menus_project_menu_recent
} // namespace

// Takes the lock, reads the file on first use and hands lock and path back together, so the caller
// goes on holding the lock for as long as it keeps the result. On success the history is set,
// which is why callers dereference it without a check.
Result<LoadedRecent> loaded_recent(shell::App &app) {
    using lx_menus_project_menu_recent::UNAVAILABLE, lx_menus_project_menu_recent::history_path;
    auto *menus = app.try_state<RecentMenus>();
    if (!menus)
        return fail(UNAVAILABLE);
    auto lock = menus->state.lock();
    if (!lock)
        return fail(UNAVAILABLE);
    auto file = LX_TRY(history_path());
    // A failed load returns before the assignment, so the history stays unset and the next call
    // tries the file again instead of working from an empty list.
    if (!(*lock)->history)
        (*lock)->history = LX_TRY(History::load(file));
    return LoadedRecent{std::move(*lock), std::move(file)};
}

bool recent_available() {
    using lx_menus_project_menu_recent::on;
    return on("workspace.recentProjects") || on("workspace.recentHistory.files");
}

// The returned pointers point into `bar` itself: they hold only while `bar` lives and its item
// lists are not resized or moved. The search looks at direct children of top-level submenus, no
// deeper.
Result<std::pair<MenuItem *, MenuItem *>> recent_submenu(Menu &bar) {
    for (auto &menu : bar.items) {
        if (menu.kind != MenuItem::Kind::Submenu)
            continue;
        for (auto &child : menu.items)
            if (child.kind == MenuItem::Kind::Submenu && child.id == "open-recent")
                return std::pair{&menu, &child};
    }
    return fail("Open Recent menu is unavailable");
}

// Rebuilds the submenu from `record` without taking the lock, so the caller must already hold it.
// The whole menu bar is fetched, edited and set again; an early failure leaves the installed menu
// as it was.
Status render_recent_menu(shell::App &app, const RecentMenu &record) {
    using lx_menus_project_menu_recent::UNAVAILABLE, lx_menus_project_menu_recent::menu_label,
        lx_menus_project_menu_recent::on;
    Menu bar = app.menu();
    if (bar.items.empty())
        return fail("Project menu is unavailable");
    auto [holder, submenu] = LX_TRY(recent_submenu(bar));
    (void)holder;
    if (!record.history)
        return fail(UNAVAILABLE);
    const auto &history = *record.history;
    submenu->items.clear();
    // An empty list that lives as long as the references below, so a switched-off list can be
    // bound to it and the code that follows needs no feature checks.
    const std::vector<std::string> none;
    const auto &files = on("workspace.recentHistory.files") ? history.files : none;
    const auto &projects = on("workspace.recentProjects") ? history.projects : none;
    // The id carries the exact path after its prefix, and `handle` cuts the prefix off again to
    // get the path back. The label cannot serve for that, as it is shortened and escaped.
    for (const auto &file : files)
        submenu->items.push_back(MenuItem::item("recent-file:" + file, menu_label(file)));
    if (!files.empty() && !projects.empty())
        submenu->items.push_back(MenuItem::separator());
    for (const auto &project : projects)
        submenu->items.push_back(MenuItem::item("recent-project:" + project, menu_label(project)));
    const bool entries = !files.empty() || !projects.empty();
    const bool clear = on("workspace.recentHistory.clearHistory");
    if (clear) {
        // The separator needs something above it; with no entries, the clear item stands alone.
        if (entries)
            submenu->items.push_back(MenuItem::separator());
        submenu->items.push_back(MenuItem::item("clear-recent-history",
                                                record.locale == "es" ? "Borrar historial" : "Clear History",
                                                std::nullopt, entries));
    }
    // With clearing built in, the submenu stays enabled even when both lists are empty; without
    // it, an empty submenu is disabled.
    submenu->enabled = entries || clear;
    app.set_menu(std::move(bar));
    return {};
}

// Answers false, and so English, when the state or its lock cannot be had. It takes the
// RecentMenus lock itself, so code already holding the lock should read the record's locale, as
// rendering does.
bool spanish_menu(shell::App &app) {
    auto *menus = app.try_state<RecentMenus>();
    if (!menus)
        return false;
    auto lock = menus->state.lock();
    return lock && (*lock)->locale == "es";
}

// The comparison is on exact text, so the path must be spelled as it was stored; a relative path
// or another spelling of the same file is not found.
Result<bool> is_recent_file(shell::App &app, std::string_view path) {
    using lx_menus_project_menu_recent::on;
    if (!on("workspace.recentHistory.files"))
        return fail("open_disabled");
    auto loaded = LX_TRY(loaded_recent(app));
    const auto &files = loaded.lock->history->files;
    return std::find(files.begin(), files.end(), path) != files.end();
}

Status initialize_recent_history(shell::App &app, const std::vector<std::string> &roots) {
    using lx_menus_project_menu_recent::on, lx_menus_project_menu_recent::update;
    if (!recent_available())
        return fail("Open Recent is disabled in this build");
    const bool projects = on("workspace.recentProjects");
    // The update runs even when projects are switched off, because it also loads the file and
    // renders the submenu.
    return update(app, [&](History &history) {
        if (projects)
            history.migrate(roots);
    });
}

Status set_recent_projects(shell::App &app, const std::vector<std::string> &roots,
                           const std::optional<std::string> &active) {
    using lx_menus_project_menu_recent::on, lx_menus_project_menu_recent::update;
    if (!on("workspace.recentProjects"))
        return fail("Open Recent is disabled in this build");
    return update(app, [&](History &history) {
        // Import comes first so that the active project ends up in front. With nothing stored,
        // roots /a and /b and active /b give /a, /b and then /b, /a. Once the import has happened,
        // `roots` has no further effect.
        history.migrate(roots);
        if (active)
            history.project(*active);
    });
}

Status record_recent_file(shell::App &app, const std::string &window, const std::string &path,
                          const std::optional<std::string> &root) {
    using lx_menus_project_menu_recent::on, lx_menus_project_menu_recent::update;
    if (!on("workspace.recentHistory.files"))
        return fail("Open Recent files is disabled in this build");
    // Only the resolved text leaves the block below, so the window's project lock is given up
    // before `update` takes the RecentMenus lock and the two are not held together.
    std::string resolved;
    {
        auto *workspace = app.try_state<project::Workspace>();
        if (!workspace)
            return fail("Workspace is unavailable");
        auto project = LX_TRY(workspace->lock(window));
        // A root that is not valid UTF-8 counts as no root here. The result must equal the root
        // the caller worked from, so a request begun before the window changed projects is
        // refused.
        std::optional<std::string> current;
        if (project.root() && support::is_utf8(project.root()->string()))
            current = project.root()->string();
        if (current != root)
            return fail("open_workspace_changed");
        std::filesystem::path file;
        bool regular = false;
        // An absolute path must be one this window is authorized to use as a standalone file; any
        // other path is taken relative to the open project.
        if (path.starts_with('/')) {
            auto *standalone = app.try_state<project::StandaloneFiles>();
            if (!standalone)
                return fail("Opened files are unavailable");
            file = LX_TRY(project::authorized_standalone_path(*standalone, window, path));
            // With an error code, a missing or unreadable file yields false rather than an
            // exception, and ends in the refusal below.
            std::error_code error;
            regular = std::filesystem::is_regular_file(file, error);
        } else {
            if (!project.root())
                return fail("Open a project first");
            file = LX_TRY(project::resolve(*project.root(), path));
            // Looked at beneath the opened project folder: a folder swapped for a link after the
            // check cannot make a file elsewhere count as the project's.
            auto type = project::item_type(*project.root(), path);
            // A held refusal keeps its own error text. Other failures leave `regular` false and
            // come out as "open_read_failed".
            if (!type && project::held_refusal(type.error()))
                return fail(type.error());
            regular = type && *type == project::ItemType::file;
        }
        if (!regular || !support::is_utf8(file.string()))
            return fail("open_read_failed");
        resolved = file.string();
    }
    return update(app, [&](History &history) { history.file(resolved); });
}

Status clear_recent_history(shell::App &app) {
    using lx_menus_project_menu_recent::on, lx_menus_project_menu_recent::update;
    if (!on("workspace.recentHistory.clearHistory"))
        return fail("Clearing history is disabled in this build");
    const bool files = on("workspace.recentHistory.files");
    const bool projects = on("workspace.recentProjects");
    LX_TRY_VOID(update(app, [&](History &history) {
        // Only lists whose feature is built in are emptied; entries of a switched-off list stay in
        // the file.
        if (files)
            history.files.clear();
        if (projects) {
            history.projects.clear();
            // Marks the import as done even if it never ran; otherwise a later `migrate` would put
            // the old projects back into the list just cleared.
            history.legacy_imported = true;
        }
    }));
    // Windows hear of it only after the cleared history has been saved and rendered, since a
    // failed update returns before this.
    return app.emit_all("lanternix:recent-history-cleared", nullptr);
}

} // namespace project_menu
