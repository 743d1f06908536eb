#pragma once
// The native menu bar as data: standard items that the platform implements (no id of ours) and
// own items that carry a string id, delivered as a menu event when chosen. The shell renders
// whatever tree it is given; subsystems edit the tree and hand it back.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

enum class StandardItem {
    About, Services, Hide, HideOthers, Quit, CloseWindow, Undo, Redo, Cut, Copy, Paste, SelectAll, Fullscreen,
    Minimize, Maximize, Separator,
};

struct MenuItem {
    enum class Kind { Item, Submenu, Standard };

    Kind kind = Kind::Item;
    std::string id; // own items; optional for submenus; empty for standard items
    std::string text;
    bool enabled = true;
    std::optional<std::string> accelerator; // "CmdOrCtrl+Shift+N"; none when unreadable or absent
    StandardItem standard = StandardItem::Separator;
    std::vector<MenuItem> items; // submenus

    static MenuItem item(std::string id, std::string text, std::optional<std::string> accelerator = std::nullopt,
                         bool enabled = true);
    static MenuItem submenu(std::string text, std::vector<MenuItem> items, std::string id = "", bool enabled = true);
    static MenuItem standard_item(StandardItem which);
    static MenuItem separator() { return standard_item(StandardItem::Separator); }

    bool operator==(const MenuItem&) const = default;
};

struct Menu {
    std::vector<MenuItem> items; // the top-level submenus, in order

    // The item or submenu with this id anywhere in the tree; none when absent.
    MenuItem* find(std::string_view id);
    const MenuItem* find(std::string_view id) const;
    // Removes every item with this id; answers how many went.
    std::size_t remove(std::string_view id);

    bool operator==(const Menu&) const = default;
};

// The platform's standard bar (menu_standard.h): the application menu, File, Edit, View, Window, Help.
Menu default_menu(std::string app_name);

// Whether the shell can read an accelerator string: modifiers (Cmd, Ctrl, Alt/Option, Shift,
// Super, CmdOrCtrl, CommandOrControl) joined by "+" and one key (a letter, a digit, F1-F24 or a
// named key such as "Backquote", "Enter", "Space", "ArrowUp").
bool valid_accelerator(std::string_view accelerator);

} // namespace shell
