#pragma once
// What the shell's standard bar means beyond the tree itself: the identifiers of its Window and
// Help menus, the titles of its standard items, and one reading of accelerator strings that
// every backend shares.
//
// A standard item's `accelerator` replaces the platform's own key for it; an empty one leaves it
// without a key (the key mappings set the Undo and Redo keys this way).
#include <optional>
#include <string>
#include <string_view>

#include "platform/menu.h"

namespace shell {

// The identifiers the shell gives its Window and Help menus; the program finds those two menus by
// them (the other menus by their titles).
inline constexpr std::string_view WINDOW_MENU_ID = "lanternix-shell:window-menu";
inline constexpr std::string_view HELP_MENU_ID = "lanternix-shell:help-menu";

// The title the platform gives a freshly made standard item ("" for a separator).
std::string standard_title(StandardItem which);

// What the item shows: its text, or for a standard item without one the platform's title.
std::string item_title(const MenuItem &item);

// An accelerator string read once, for every backend: the modifiers and the key's name as
// written. Cmd, Command, CmdOrCtrl and the like stay `command` here; a renderer decides which key
// that is (Ctrl on Linux).
struct Accelerator {
    bool command = false; // Cmd, Command, CmdOrCtrl, CommandOrControl, ...
    bool control = false; // Ctrl, Control
    bool alt = false;     // Alt, Option, AltGr
    bool shift = false;
    bool super = false; // Super, Meta
    std::string key;    // "N", "Backquote", "F5", "+", "ArrowUp", "KeyW"

    bool operator==(const Accelerator &) const = default;
};

// Modifiers joined by "+" and one key (a letter, a digit, a punctuation character, F1-F24 or a
// named key such as "Backquote", "Enter", "Space", "ArrowUp"); none when the shell cannot read it.
std::optional<Accelerator> parse_accelerator(std::string_view accelerator);

} // namespace shell
