/*
 * Keeps the latest tab report of each editor window and turns the reports into one flat menu on
 * request. A report is checked and tidied before it replaces the window's earlier one under the
 * lock, so a refused report leaves the old one in place. Building needs the application handle
 * stored at installation and works on copies of the reports. Choosing an item checks its target
 * against the current reports before the window is touched.
 */
#include "menus/dock_menu.h"

#include <algorithm>

#include "context/build_info.h"
#include "platform/shell.h"
#include "support/unicode.h"
#include "windows/labels.h"

namespace dock_menu {

namespace {

// Text and id limits count bytes, not characters; the tab limit counts entries before duplicates
// are dropped.
constexpr std::size_t TEXT_LIMIT = 1024;
constexpr std::size_t TAB_LIMIT = 1000;
constexpr std::size_t ID_LIMIT = 8192;
constexpr const char *INVALID = "Invalid Dock tab metadata";

// Main-thread storage of the last build: the items' targets stay valid until the next build.
struct Native {
    shell::App *app = nullptr;
    std::vector<Target> targets;
};
Native &native() {
    static Native value;
    return value;
}

bool on() {
    return build_info::enabled("workspace.dockMenu");
}

// The main window always qualifies; the other kinds depend on their own build switch, and an
// unknown label is refused.
bool owns_editor_tabs(std::string_view label) {
    if (label == window_labels::MAIN)
        return true;
    if (window_labels::has_kind(label, window_labels::PROJECT_WINDOW))
        return build_info::enabled("workspace.projectWindows");
    if (window_labels::has_kind(label, window_labels::EML_WINDOW))
        return build_info::enabled("workspace.emlImport.dock");
    if (window_labels::has_kind(label, window_labels::DETACHED_TAB))
        return build_info::enabled("workspace.detachTabs");
    return false;
}

// Covers both control ranges, C0 and DEL through C1, so it must decode whole characters: a raw
// byte such as 0x80 also occurs inside ordinary UTF-8 text.
bool control_character(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        const char32_t c = support::next_char(text, at);
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
            return true;
    }
    return false;
}

bool valid_text(std::string_view text) {
    return text.size() <= TEXT_LIMIT && !support::trim_unicode(text).empty() && !control_character(text);
}

// Focus is read once per window and kept here, so the sort compares values that cannot change
// halfway through.
struct Window {
    std::string label;
    Snapshot snapshot;
    bool focused = false;
};

} // namespace

support::Json to_json(const Item &item) {
    // Indexed by the enum's value, so the order must match Item::Kind: Tab is 2 and gives "tab".
    static constexpr const char *KINDS[] = {"separator", "header", "tab"};
    support::Json json = {{"kind", KINDS[static_cast<int>(item.kind)]}};
    if (item.kind == Item::Kind::Separator)
        return json;
    json["title"] = item.title;
    json["enabled"] = item.enabled;
    json["checked"] = item.checked;
    json["indentation"] = item.indentation;
    if (item.target)
        json["target"] = {
            {"window", item.target->label}, {"id", item.target->id}, {"index", item.target->index}};
    return json;
}

Status set_dock_tabs(shell::App &app, const std::string &window, Snapshot snapshot) {
    if (!on())
        return fail("Dock menu is disabled");
    if (!owns_editor_tabs(window))
        return fail("This window does not own editor tabs");
    if (!valid_text(snapshot.title) || snapshot.tabs.size() > TAB_LIMIT)
        return fail(INVALID);
    for (const auto &tab : snapshot.tabs) {
        if (tab.id.empty() || tab.id.size() > ID_LIMIT || tab.id.find('\0') != std::string::npos)
            return fail(INVALID);
        if (!valid_text(tab.label))
            return fail(INVALID);
        if (tab.id.find("://") != std::string::npos && !tab.id.starts_with("untitled://"))
            return fail(INVALID);
    }
    // The first tab with an id wins, with its label and dirty mark: ids a, b, a become a, b.
    std::vector<Tab> unique;
    for (auto &tab : snapshot.tabs)
        if (std::none_of(unique.begin(), unique.end(), [&](const Tab &kept) { return kept.id == tab.id; }))
            unique.push_back(std::move(tab));
    snapshot.tabs = std::move(unique);
    // A selection that names no kept tab is cleared, and the report is still accepted.
    if (snapshot.selected && std::none_of(snapshot.tabs.begin(), snapshot.tabs.end(),
                                          [&](const Tab &tab) { return tab.id == *snapshot.selected; }))
        snapshot.selected.reset();
    auto *tabs = app.try_state<DockTabs>();
    auto lock = tabs ? tabs->reports.lock() : std::nullopt;
    if (!lock)
        return fail("Dock menu unavailable");
    (**lock)[window] = std::move(snapshot);
    return {};
}

void install(shell::App &app) {
    if (!on() || !app.is_main_thread())
        return;
    // Until this has run, the stored handle is null and build_menu answers with an empty menu.
    native() = Native{&app, {}};
}

std::vector<Item> build_menu(shell::App &app) {
    auto &stored = native();
    if (!app.is_main_thread() || !on() || stored.app != &app)
        return {};
    std::vector<Window> windows;
    {
        // Reports are copied out so that sorting and building run after the lock is released.
        // Windows without tabs or no longer open are left out.
        auto *tabs = app.try_state<DockTabs>();
        auto lock = tabs ? tabs->reports.lock() : std::nullopt;
        if (!lock)
            return {};
        for (const auto &[label, snapshot] : **lock) {
            if (snapshot.tabs.empty() || !app.has_window(label))
                continue;
            auto focused = app.is_focused(label);
            windows.push_back({label, snapshot, focused && *focused});
        }
    }
    // The focused window comes first, then titles regardless of case, so "Alpha" precedes "beta".
    // Labels are unique map keys and settle equal titles, which keeps the order the same from
    // build to build.
    std::sort(windows.begin(), windows.end(), [](const Window &a, const Window &b) {
        if (a.focused != b.focused)
            return a.focused;
        const auto la = support::unicode_lower(a.snapshot.title),
                   lb = support::unicode_lower(b.snapshot.title);
        if (la != lb)
            return la < lb;
        return a.label < b.label;
    });
    std::vector<Item> items;
    std::vector<Target> targets;
    for (const auto &window : windows) {
        // A default Item is a separator, placed between windows and never before the first.
        if (!items.empty())
            items.push_back(Item{});
        items.push_back(
            Item{Item::Kind::Header, window.snapshot.title, false, window.focused, 0, std::nullopt});
        for (const auto &tab : window.snapshot.tabs) {
            // The size is read before the tab is added, so index is the tab's own position in the
            // menu. With two tabs in the first window and one in the second, the tabs get 1, 2 and
            // 5, after header 0, separator 3 and header 4.
            Target target{window.label, tab.id, items.size()};
            targets.push_back(target);
            items.push_back(Item{Item::Kind::Tab, tab.dirty ? tab.label + " \u2022" : tab.label, true,
                                 window.snapshot.selected == tab.id, 1, target});
        }
    }
    stored.targets = std::move(targets);
    return items;
}

void activate(shell::App &app, const Target &target) {
    if (!on())
        return;
    {
        // The menu may be older than the latest report, so the tab must still be listed. It is
        // found by label and id, not by index, and reordered tabs still match.
        auto *tabs = app.try_state<DockTabs>();
        auto lock = tabs ? tabs->reports.lock() : std::nullopt;
        if (!lock)
            return;
        auto it = (*lock)->find(target.label);
        if (it == (*lock)->end() || std::none_of(it->second.tabs.begin(), it->second.tabs.end(),
                                                 [&](const Tab &tab) { return tab.id == target.id; }))
            return;
    }
    if (!app.has_window(target.label))
        return;
    (void)app.show(target.label);
    (void)app.unminimize(target.label);
    (void)app.focus(target.label);
    // Tab ids repeat across windows ("untitled://1" in each), so only the owner is told.
    (void)app.emit_to(target.label, "lanternix:dock-select-tab", target.id);
}

// Without this, a later window with the same label would show the old tabs until its first report.
void closed(shell::App &app, const std::string &label) {
    auto *tabs = app.try_state<DockTabs>();
    if (auto lock = tabs ? tabs->reports.lock() : std::nullopt)
        (*lock)->erase(label);
}

namespace testing {
void reset() {
    native() = Native{};
}
} // namespace testing

} // namespace dock_menu
