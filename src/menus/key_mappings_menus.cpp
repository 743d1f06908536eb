// The effective key mappings on the menu bar: accelerators of the own items by their catalogue
// ids, and the platform's Undo and Redo items, found by what they do.
#include <charconv>

#include "menus/key_mappings.h"
#include "platform/menu_standard.h"
#include "platform/shell.h"

namespace key_mappings {

namespace {

using shell::MenuItem;

// Each row pairs a catalogue id with the id of the menu item that shows its key. A new item whose
// accelerator should follow the mappings needs a row here; without one it keeps the accelerator it
// was built with.
constexpr std::pair<std::string_view, std::string_view> MENU_ITEMS[] = {{"newFile", "new-file"},
                                                                        {"newWindow", "new-window"},
                                                                        {"openProject", "open-project"},
                                                                        {"closeTab", "close-tab"},
                                                                        {"closeWindow", "close-window"},
                                                                        {"settings", "open-settings"},
                                                                        {"palette", "command-palette"},
                                                                        {"snippet", "insert-snippet"},
                                                                        {"screenshots", "start-screenshots"},
                                                                        {"liquidInput", "liquid-input"},
                                                                        {"terminal", "toggle-terminal"},
                                                                        {"format", "format-document"},
                                                                        {"projectSidebar", "toggle-sidebar"}};

// Edits the tree in place. Submenus are only descended into, and kinds other than plain items are
// skipped, so Undo and Redo are left to walk_history.
void walk(std::vector<MenuItem> &items, const Effective &mappings) {
    for (auto &item : items) {
        if (item.kind == MenuItem::Kind::Submenu) {
            walk(item.items, mappings);
            continue;
        }
        if (item.kind != MenuItem::Kind::Item)
            continue;
        for (const auto &[catalog_id, menu_id] : MENU_ITEMS) {
            if (item.id != menu_id)
                continue;
            auto it = mappings.find(std::string(catalog_id));
            // An id absent from the mappings leaves the accelerator as it was, unlike an id with
            // an empty list, which clears it below.
            if (it == mappings.end())
                break;
            // Clearing comes first, so that an empty list or a key the shell cannot express leaves
            // no accelerator instead of a stale one. Only the first key of the list reaches the
            // menu.
            item.accelerator.reset();
            if (!it->second.empty())
                if (auto text = accelerator(it->second.front()); shell::valid_accelerator(text))
                    item.accelerator = std::move(text);
            break;
        }
    }
}

// The Undo or Redo key as an accelerator of the shell: none when the list is empty.
std::optional<std::string> history_accelerator(const std::vector<std::string> &keys) {
    if (keys.empty())
        return std::nullopt;
    std::string_view spec = keys.front();
    std::string text;
    // Prefixes are taken in whatever order they come and written out in that same order:
    // "Shift-Mod-z" yields "Shift+CmdOrCtrl+" and leaves "z". A key that is itself a dash
    // survives, since "Mod--" leaves "-".
    for (;;) {
        if (spec.starts_with("Mod-") || spec.starts_with("Cmd-"))
            text += "CmdOrCtrl+", spec.remove_prefix(4);
        else if (spec.starts_with("Ctrl-"))
            text += "Ctrl+", spec.remove_prefix(5);
        else if (spec.starts_with("Alt-"))
            text += "Alt+", spec.remove_prefix(4);
        else if (spec.starts_with("Shift-"))
            text += "Shift+", spec.remove_prefix(6);
        else
            break;
    }
    std::string key(spec);
    // Cuts the five letters of "Arrow", so "ArrowUp" becomes "Up".
    if (key == "ArrowUp" || key == "ArrowDown" || key == "ArrowLeft" || key == "ArrowRight")
        key = key.substr(5);
    else if (key.size() > 1 && key[0] == 'F') {
        // Rewrites the number in plain form, so "F05" and "F+5" both become "F5". The plus sign is
        // removed by hand because from_chars does not accept one. A name with anything but digits
        // here stays unchanged and is left to the check at the end.
        auto digits = std::string_view(key).substr(1);
        if (digits.starts_with('+'))
            digits.remove_prefix(1);
        unsigned n = 0;
        if (auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
            error == std::errc() && end == digits.data() + digits.size())
            key = "F" + std::to_string(n);
    } else if (key.size() == 1) {
        // The cast matters: tolower is undefined for a negative char other than EOF.
        key = static_cast<char>(std::tolower(static_cast<unsigned char>(key[0])));
    }
    text += key;
    if (!shell::valid_accelerator(text))
        return std::nullopt;
    return text;
}

// Descends into the children of every item whatever its kind; an item without children ends the
// recursion at once. Matching goes by the standard role, so the items' ids and labels play no
// part.
void walk_history(std::vector<MenuItem> &items, const Effective &mappings) {
    for (auto &item : items) {
        walk_history(item.items, mappings);
        if (item.kind != MenuItem::Kind::Standard ||
            (item.standard != shell::StandardItem::Undo && item.standard != shell::StandardItem::Redo))
            continue;
        // With no entry for the action, the item keeps the accelerator it has.
        auto it = mappings.find(item.standard == shell::StandardItem::Undo ? "undo" : "redo");
        if (it == mappings.end())
            continue;
        // An empty accelerator takes the platform's own key away.
        item.accelerator = history_accelerator(it->second).value_or("");
    }
}

} // namespace

// Works in two steps: the application's own items are set on the calling thread, then Undo and
// Redo on the main thread. The second step reads the menu again, so it has to come after set_menu
// here or it would work on the old accelerators.
Status apply(shell::App &app, const Effective &mappings) {
    auto bar = app.menu();
    if (!bar.items.empty()) {
        walk(bar.items, mappings);
        app.set_menu(std::move(bar));
    }
    if (app.is_main_thread()) {
        apply_history_menu(app, mappings);
    } else {
        // The mappings are copied because the caller's reference may be gone when the posted call
        // runs. The app is held by reference and has to outlive that call.
        app.post([&app, copy = mappings] { apply_history_menu(app, copy); });
    }
    return {};
}

void apply_history_menu(shell::App &app, const Effective &mappings) {
    // Off the main thread this does nothing and reports nothing, so callers elsewhere have to post
    // it, as apply does.
    if (!app.is_main_thread())
        return;
    auto bar = app.menu();
    if (bar.items.empty())
        return;
    walk_history(bar.items, mappings);
    app.set_menu(std::move(bar));
}

} // namespace key_mappings
