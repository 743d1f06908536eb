// The menu bar: the shell's standard bar with the editor's own items added, some standard items
// replaced, and the Close Window shortcut handed to Close Tab.
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "context/build_info.h"
#include "maintenance/updater.h"
#include "menus/project_menu.h"
#include "platform/menu_standard.h"
#include "platform/shell.h"
#include "support/json.h"

namespace project_menu {

namespace {

using shell::Menu;
using shell::MenuItem;
using shell::StandardItem;

// The Transform catalogue, part of the program.
constexpr std::string_view SOURCE_TRANSFORM_CATALOG = R"json([
  {"id":"inlineCss","feature":"email.sourceTools.transforms.inlineCss","en":"Inline CSS","es":"Insertar CSS en línea"},
  {"id":"cleanupCss","feature":"email.sourceTools.transforms.cleanupCss","en":"Remove unused CSS","es":"Eliminar CSS sin usar"},
  {"id":"cssVariables","feature":"email.sourceTools.transforms.cssVariables","en":"Resolve static CSS variables","es":"Resolver variables CSS estáticas"},
  {"id":"minify","feature":"email.sourceTools.transforms.minify","en":"Minify HTML","es":"Minificar HTML"},
  {"id":"urlParameters","feature":"email.sourceTools.transforms.urlParameters","en":"Add URL parameters…","es":"Añadir parámetros de URL…"}
]
)json";

// Reads the catalogue all or nothing: the first row that is not an object, or that lacks one of
// the four string fields, fails the whole read, so a caller is never handed a partial list. Row
// order is kept, and it later becomes the order of the Transform submenu.
Result<std::vector<SourceTransformAction>> read_catalog(std::string_view text) {
    auto json = LX_TRY(support::parse_json(text, {.refuse_duplicate_keys = true}));
    if (!json.is_array())
        return fail("expected an array");
    std::vector<SourceTransformAction> actions;
    for (const auto &row : json) {
        if (!row.is_object())
            return fail("expected an object");
        // Requires the value to be a JSON string, so a number or null under the key is reported as
        // missing too. Keys other than the four read below are ignored.
        auto field = [&](const char *key) -> Result<std::string> {
            if (!row.contains(key) || !row[key].is_string())
                return fail(std::string("missing field `") + key + "`");
            return row[key].get<std::string>();
        };
        SourceTransformAction action;
        action.id = LX_TRY(field("id"));
        action.feature = LX_TRY(field("feature"));
        action.en = LX_TRY(field("en"));
        action.es = LX_TRY(field("es"));
        actions.push_back(std::move(action));
    }
    return actions;
}

// The function-local static is filled once, on the first call, and is const from then on.
// source_transform_items hands out pointers into this vector, so it must not be rebuilt or grown
// while the program runs.
const std::vector<SourceTransformAction> &actions() {
    static const std::vector<SourceTransformAction> ACTIONS = [] {
        auto read = read_catalog(SOURCE_TRANSFORM_CATALOG);
        if (!read) {
            // A catalogue that does not read is a defect of the build itself.
            std::fputs("valid source transform catalog\n", stderr);
            std::abort();
        }
        return std::move(*read);
    }();
    return ACTIONS;
}

bool on(std::string_view key) {
    return build_info::enabled(key);
}

bool is_standard(const MenuItem &item, StandardItem which) {
    return item.kind == MenuItem::Kind::Standard && item.standard == which;
}

// The index of the top-level item with this id, or the end of the bar.
std::size_t index_of_id(const Menu &bar, std::string_view id) {
    for (std::size_t i = 0; i < bar.items.size(); ++i)
        if (bar.items[i].id == id)
            return i;
    return bar.items.size();
}

// The pointer goes into bar.items, so an insertion into or removal from the bar itself invalidates
// it. The callers here use it at once and do not keep it.
MenuItem *submenu_titled(Menu &bar, std::string_view title) {
    for (auto &item : bar.items)
        if (item.kind == MenuItem::Kind::Submenu && item.text == title)
            return &item;
    return nullptr;
}

// Appends to the named menu, or creates that menu with this single item just before the Window
// menu. When the bar has no Window menu, index_of_id gives the size of the bar and the new menu
// lands at the end.
void add_to_named(Menu &bar, std::string_view title, MenuItem item) {
    if (auto *menu = submenu_titled(bar, title)) {
        menu->items.push_back(std::move(item));
        return;
    }
    const auto at = index_of_id(bar, shell::WINDOW_MENU_ID);
    bar.items.insert(bar.items.begin() + static_cast<std::ptrdiff_t>(at),
                     MenuItem::submenu(std::string(title), {std::move(item)}));
}

// The own Paste item takes the place of the first standard item titled as a fresh Paste item.
void replace_paste(Menu &bar) {
    // Leading ampersands are cut from the wanted title before it is compared with the item titles.
    // The title comes from the shell, not from a literal, so the match follows whatever wording
    // the shell gives its Paste item.
    auto title = shell::standard_title(StandardItem::Paste);
    while (title.starts_with('&'))
        title.erase(0, 1);
    for (auto &menu : bar.items) {
        if (menu.kind != MenuItem::Kind::Submenu)
            continue;
        for (std::size_t i = 0; i < menu.items.size(); ++i) {
            const auto &child = menu.items[i];
            if (child.kind == MenuItem::Kind::Standard && shell::item_title(child) == title) {
                // The assignment overwrites what `child` refers to, and the return right after it
                // ends the search. Only one item in the whole bar is replaced; a bar without a
                // match stays as it was.
                menu.items[i] = MenuItem::item("paste-image-or-text", "Paste", "CmdOrCtrl+V");
                return;
            }
        }
    }
}

MenuItem tools_menu() {
    // The shortcut has its own feature key, apart from the item's. With the item on and the
    // shortcut off, the entry still appears, but without an accelerator.
    const std::optional<std::string> ask_ai = on("workspace.liquidInput.shortcut")
                                                  ? std::optional<std::string>("CmdOrCtrl+Shift+Enter")
                                                  : std::nullopt;
    const std::optional<std::string> terminal =
        on("workspace.terminal.shortcut") ? std::optional<std::string>("Ctrl+Backquote") : std::nullopt;
    struct Row {
        std::string_view key;
        MenuItem item;
    };
    // The rows are in display order. Every item is constructed here, and the loop below copies out
    // those whose feature is on.
    const Row rows[] = {
        {"integrations.chat.floatingInput", MenuItem::item("liquid-input", "Ask AI", ask_ai)},
        {"workspace.terminal.enabled", MenuItem::item("toggle-terminal", "Toggle Terminal", terminal)},
        {"workspace.keyBindings", MenuItem::item("key-bindings", "Keyboard Shortcuts")},
        {"editor.commandPalette", MenuItem::item("command-palette", "Command Palette", "CmdOrCtrl+Shift+P")},
        {"editor.snippets.menuShortcut",
         MenuItem::item("insert-snippet", "Insert Snippet", "CmdOrCtrl+Shift+I")},
        {"integrations.cloud.screenshotShortcut",
         MenuItem::item("start-screenshots", "Start Screenshots", "CmdOrCtrl+Alt+S")},
        {"workspace.commandLine.install",
         MenuItem::item("install-command-line-tool", "Install Command Line Tool…")},
    };
    MenuItem tools = MenuItem::submenu("Tools", {});
    for (const auto &row : rows) {
        if (!on(row.key))
            continue;
        // The separator sets the installer entry apart from the tools above it. When that entry is
        // the only one enabled, no separator is added, so the menu does not begin with one.
        if (row.item.id == "install-command-line-tool" && !tools.items.empty())
            tools.items.push_back(MenuItem::separator());
        tools.items.push_back(row.item);
    }
    // With all features off this is a submenu without items, which build() checks for and leaves
    // out of the bar.
    return tools;
}

} // namespace

// Two levels of switches decide: every gate in the list must be on, and then each action's own
// feature. With all gates on and only the minify feature on, the result is one pointer. The locale
// pass calls this as well, so both work from the same set of actions.
std::vector<const SourceTransformAction *> source_transform_items() {
    for (auto gate : {"email.enabled", "email.sourceTools.enabled", "email.sourceTools.transforms.enabled",
                      "email.sourceTools.transforms.menu", "workspace.editing", "editor.enabled"})
        if (!on(gate))
            return {};
    std::vector<const SourceTransformAction *> offered;
    for (const auto &action : actions())
        if (on(action.feature))
            offered.push_back(&action);
    return offered;
}

// Puts an own item with its own id in the position of the standard Quit, so that choosing it
// arrives as a menu event. Without a standard Quit in the menu, the item is appended at the end.
void replace_quit(shell::App &, MenuItem &application_menu) {
    const auto title = shell::standard_title(StandardItem::Quit);
    auto quit = MenuItem::item("quit-lanternix", "Quit Lanternix", "CmdOrCtrl+Q");
    for (auto &child : application_menu.items)
        if (child.kind == MenuItem::Kind::Standard && shell::item_title(child) == title) {
            // The item is moved from here, which is sound only because the function returns
            // straight away and `quit` is not used again.
            child = std::move(quit);
            return;
        }
    application_menu.items.push_back(std::move(quit));
}

// Drops every standard Close Window item from all submenus, not just from the Window menu.
// Otherwise its shortcut would compete with the Close Tab item that build() adds with CmdOrCtrl+W.
void release_close_window_shortcut(shell::App &, Menu &bar) {
    const auto close = shell::standard_title(StandardItem::CloseWindow);
    const auto separator = shell::standard_title(StandardItem::Separator);
    for (auto &menu : bar.items) {
        if (menu.kind != MenuItem::Kind::Submenu)
            continue;
        const bool window_menu = menu.id == shell::WINDOW_MENU_ID;
        // Each menu is rebuilt into a new list instead of being erased from in place, so the
        // previous kept item can be looked at and taken back. In the Window menu, an item, a
        // separator and Close Window become just the item.
        std::vector<MenuItem> kept;
        for (auto &child : menu.items) {
            if (child.kind == MenuItem::Kind::Standard && shell::item_title(child) == close) {
                // The Window menu's separator before Close Window would otherwise end the menu.
                if (window_menu && !kept.empty() && kept.back().kind == MenuItem::Kind::Standard &&
                    shell::item_title(kept.back()) == separator)
                    kept.pop_back();
                continue;
            }
            kept.push_back(std::move(child));
        }
        menu.items = std::move(kept);
    }
}

// The position is clamped to the menu's length: asking for 3 in a File menu with 2 items inserts
// at 2. A bar without a File menu gets one at its very front, holding only this item.
void add_file_action(shell::App &, Menu &bar, MenuItem item, std::size_t position) {
    if (auto *file = submenu_titled(bar, "File")) {
        position = std::min(position, file->items.size());
        file->items.insert(file->items.begin() + static_cast<std::ptrdiff_t>(position), std::move(item));
        return;
    }
    bar.items.insert(bar.items.begin(), MenuItem::submenu("File", {std::move(item)}));
}

void add_edit_action(shell::App &, Menu &bar, MenuItem item) {
    add_to_named(bar, "Edit", std::move(item));
}

void add_sidebar_action(shell::App &, Menu &bar) {
    add_to_named(bar, "View", MenuItem::item("toggle-sidebar", "Toggle Sidebar", "CmdOrCtrl+Shift+S"));
}

Result<Menu> build(shell::App &app) {
    Menu bar = shell::default_menu("Lanternix");

    if (on("workspace.assetPreview.import.clipboard"))
        replace_paste(bar);

    // Removes the whole standard View menu, so this has to come before add_sidebar_action. That
    // call then creates a new View menu holding only the sidebar item. Subtracting the data
    // pointer turns the found pointer into the index to erase.
    if (!on("workspace.fullScreen"))
        if (auto *view = submenu_titled(bar, "View"))
            bar.items.erase(bar.items.begin() + (view - bar.items.data()));

    // The first submenu is taken to be the application menu. This must run before the File
    // actions, because add_file_action may insert a new File menu at the front of the bar.
    if (!bar.items.empty() && bar.items.front().kind == MenuItem::Kind::Submenu) {
        auto &application = bar.items.front();
        application.text = "Lanternix";
        if (on("workspace.about.enabled")) {
            // Only a standard item is removed from the first position, and the own About item goes
            // there in its place. If something else comes first, it is kept and moves down by one.
            if (!application.items.empty() && application.items.front().kind == MenuItem::Kind::Standard)
                application.items.erase(application.items.begin());
            application.items.insert(application.items.begin(),
                                     MenuItem::item("about-lanternix", "About Lanternix"));
        }
        // Inserts right behind the first entry, or at 0 when the menu is empty. Since each call
        // uses the same place, later calls end up higher: Settings goes to 1, then Check for
        // Updates takes 1 and pushes Settings to 2.
        auto insert_at_one = [&](MenuItem item) {
            const auto at = std::min<std::size_t>(1, application.items.size());
            application.items.insert(application.items.begin() + static_cast<std::ptrdiff_t>(at),
                                     std::move(item));
        };
        if (on("workspace.settingsMenu"))
            insert_at_one(MenuItem::item("open-settings", "Settings", "CmdOrCtrl+,"));
        if (updater::available())
            insert_at_one(MenuItem::item("check-for-updates", "Check for Updates…"));
        if (on("workspace.session.restore"))
            replace_quit(app, application);
    }

    if (on("workspace.reportBugMenu")) {
        const auto at = index_of_id(bar, shell::HELP_MENU_ID);
        if (at < bar.items.size() && bar.items[at].kind == MenuItem::Kind::Submenu)
            bar.items[at].items.push_back(MenuItem::item("report-bug", "Report a bug"));
    }

    // Counts only the entries really added, so the own items form an unbroken block at the top of
    // File in the order of the calls below. With New File and New Window off, Open gets 0 and Open
    // Recent 1.
    std::size_t position = 0;
    auto file_action = [&](std::string_view key, MenuItem item) {
        if (!on(key))
            return;
        add_file_action(app, bar, std::move(item), position++);
    };
    file_action("workspace.newFiles", MenuItem::item("new-file", "New File", "CmdOrCtrl+N"));
    file_action("workspace.newWindow", MenuItem::item("new-window", "New Window", "CmdOrCtrl+Shift+N"));
    file_action("workspace.fileMenuOpenProject", MenuItem::item("open-project", "Open", "CmdOrCtrl+O"));
    if (recent_available())
        add_file_action(app, bar, MenuItem::submenu("Open Recent", {}, "open-recent", false), position++);
    // The standard Close Window item goes first, and only when Close Tab is there to take over its
    // shortcut. With the feature off, the standard item stays.
    if (on("workspace.closeTabs.shortcut")) {
        release_close_window_shortcut(app, bar);
        add_file_action(app, bar, MenuItem::item("close-tab", "Close Tab", "CmdOrCtrl+W"), position++);
    }
    file_action("workspace.session.closeWindow",
                MenuItem::item("close-window", "Close Window", "CmdOrCtrl+Shift+W"));
    file_action("workspace.session.closeProject", MenuItem::item("close-project", "Close Project"));

    if (on("workspace.sidebarToggle"))
        add_sidebar_action(app, bar);

    if (on("editor.formatting.menu"))
        add_edit_action(app, bar,
                        MenuItem::item("format-document", "Format Document",
                                       on("editor.formatting.shortcut")
                                           ? std::optional<std::string>("Ctrl+Shift+I")
                                           : std::nullopt));

    // Each item id is the prefix plus the catalogue id, for example "source-transform:minify". The
    // locale pass finds the submenu and its items by these same ids, so a change here must be made
    // there too.
    if (auto offered = source_transform_items(); !offered.empty()) {
        MenuItem transform = MenuItem::submenu("Transform", {}, "source-transforms");
        for (const auto *action : offered)
            transform.items.push_back(MenuItem::item("source-transform:" + action->id, action->en));
        add_edit_action(app, bar, std::move(transform));
    }

    // Inserted last, so Tools stands directly before the Window menu, behind an Edit or View menu
    // that add_to_named may have created at the same place.
    if (auto tools = tools_menu(); !tools.items.empty()) {
        const auto at = index_of_id(bar, shell::WINDOW_MENU_ID);
        bar.items.insert(bar.items.begin() + static_cast<std::ptrdiff_t>(at), std::move(tools));
    }
    return bar;
}

} // namespace project_menu
