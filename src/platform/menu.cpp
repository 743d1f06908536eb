/*
 * Builds menu trees, finds and removes entries by id, names items and reads accelerator strings.
 * Items nest by value, so lookup and removal are recursive walks over the same vectors, and both
 * pass over standard items and empty ids. parse_accelerator holds the one reading of key strings:
 * valid_accelerator asks only whether it succeeds, and MenuItem::item relies on that to decide
 * whether to keep a string. default_menu assembles its bar from the same factories that callers
 * use.
 */
#include "platform/menu.h"
#include "platform/menu_standard.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace shell {

namespace {

// Walks depth-first, testing an item before its children, so among duplicate ids the first in menu
// order wins. Item keeps the constness of the vector, which lets both Menu::find overloads share
// this. The pointer leads into the tree's own vectors, so adding or removing items can leave it
// dangling.
template <class Items> auto *find_in(Items &items, std::string_view id) {
    using Item = std::remove_reference_t<decltype(items.front())>;
    for (auto &item : items) {
        if (item.kind != MenuItem::Kind::Standard && !item.id.empty() && item.id == id)
            return &item;
        if (auto *found = find_in(item.items, id))
            return found;
    }
    return static_cast<Item *>(nullptr);
}

// Erases matches on this level first, then descends into what is left. A matching submenu goes
// with its whole content and counts as one, even if items inside it carry the same id.
std::size_t remove_in(std::vector<MenuItem> &items, std::string_view id) {
    auto removed = std::erase_if(items, [&](const MenuItem &item) {
        return item.kind != MenuItem::Kind::Standard && !item.id.empty() && item.id == id;
    });
    for (auto &item : items)
        removed += remove_in(item.items, id);
    return removed;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    // The sizes must be compared first, because std::equal reads as many characters of b as a has.
    // The casts keep negative char values away from std::tolower, where they are undefined.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

constexpr std::array<std::string_view, 52> NAMED_KEYS = {
    "backquote",  "backslash", "bracketleft", "bracketright", "comma",    "equal",    "minus",  "period",
    "quote",      "semicolon", "slash",       "backspace",    "capslock", "enter",    "return", "space",
    "tab",        "delete",    "end",         "home",         "insert",   "pagedown", "pageup", "printscreen",
    "scrolllock", "arrowdown", "arrowleft",   "arrowright",   "arrowup",  "down",     "left",   "right",
    "up",         "numlock",   "escape",      "esc",          "plus",     "num0",     "num1",   "num2",
    "num3",       "num4",      "num5",        "num6",         "num7",     "num8",     "num9",   "numadd",
    "numdecimal", "numdivide", "nummultiply", "numsubtract"};

bool valid_key(std::string_view key) {
    if (key.size() == 1)
        return std::isalnum(static_cast<unsigned char>(key[0])) ||
               std::string_view("`-=[]\\;',./").find(key[0]) != std::string_view::npos;
    for (auto named : NAMED_KEYS)
        if (equals_ignoring_case(key, named))
            return true;
    // "KeyA", "Digit1", "F1".."F24"
    if (key.size() == 4 && equals_ignoring_case(key.substr(0, 3), "key") &&
        std::isalpha(static_cast<unsigned char>(key[3])))
        return true;
    if (key.size() == 6 && equals_ignoring_case(key.substr(0, 5), "digit") &&
        std::isdigit(static_cast<unsigned char>(key[5])))
        return true;
    // The length cap leaves at most two digits, so n cannot overflow. "F12" gives 1, then 12, and
    // passes; "F0" and "F25" fail the range, "Fx" fails at the x. A lone "F" was accepted above as
    // a letter.
    if ((key[0] == 'F' || key[0] == 'f') && key.size() <= 3) {
        int n = 0;
        for (char c : key.substr(1)) {
            if (!std::isdigit(static_cast<unsigned char>(c)))
                return false;
            n = n * 10 + (c - '0');
        }
        return n >= 1 && n <= 24;
    }
    return false;
}

} // namespace

MenuItem MenuItem::item(std::string id, std::string text, std::optional<std::string> accelerator,
                        bool enabled) {
    MenuItem item;
    item.kind = Kind::Item;
    item.id = std::move(id);
    item.text = std::move(text);
    item.enabled = enabled;
    // An accelerator that cannot be read is dropped without an error: the item is still made, just
    // without a key.
    if (accelerator && valid_accelerator(*accelerator))
        item.accelerator = std::move(accelerator);
    return item;
}

MenuItem MenuItem::submenu(std::string text, std::vector<MenuItem> items, std::string id, bool enabled) {
    MenuItem item;
    item.kind = Kind::Submenu;
    item.id = std::move(id);
    item.text = std::move(text);
    item.enabled = enabled;
    item.items = std::move(items);
    return item;
}

MenuItem MenuItem::standard_item(StandardItem which) {
    MenuItem item;
    item.kind = Kind::Standard;
    item.standard = which;
    return item;
}

MenuItem *Menu::find(std::string_view id) {
    return find_in(items, id);
}
const MenuItem *Menu::find(std::string_view id) const {
    return find_in(items, id);
}
std::size_t Menu::remove(std::string_view id) {
    return remove_in(items, id);
}

std::string standard_title(StandardItem which) {
    switch (which) {
    case StandardItem::About:
        return "About";
    case StandardItem::Services:
        return "Services";
    case StandardItem::Hide:
        return "Hide";
    case StandardItem::HideOthers:
        return "Hide Others";
    case StandardItem::Quit:
        return "Quit";
    case StandardItem::CloseWindow:
        return "Close Window";
    case StandardItem::Undo:
        return "Undo";
    case StandardItem::Redo:
        return "Redo";
    case StandardItem::Cut:
        return "Cut";
    case StandardItem::Copy:
        return "Copy";
    case StandardItem::Paste:
        return "Paste";
    case StandardItem::SelectAll:
        return "Select All";
    case StandardItem::Fullscreen:
        return "Enter Full Screen";
    case StandardItem::Minimize:
        return "Minimize";
    case StandardItem::Maximize:
        return "Zoom";
    case StandardItem::Separator:
        return "";
    }
    // Reached only by a value outside the enumeration, as each enumerator returns above.
    return "";
}

std::string item_title(const MenuItem &item) {
    if (item.kind == MenuItem::Kind::Standard && item.text.empty())
        return standard_title(item.standard);
    return item.text;
}

Menu default_menu(std::string app_name) {
    using S = StandardItem;
    auto std_item = MenuItem::standard_item;
    Menu menu;
    menu.items.push_back(MenuItem::submenu(std::move(app_name),
                                           {std_item(S::About), MenuItem::separator(), std_item(S::Services),
                                            MenuItem::separator(), std_item(S::Hide), std_item(S::HideOthers),
                                            MenuItem::separator(), std_item(S::Quit)}));
    menu.items.push_back(MenuItem::submenu("File", {std_item(S::CloseWindow)}));
    menu.items.push_back(MenuItem::submenu(
        "Edit", {std_item(S::Undo), std_item(S::Redo), MenuItem::separator(), std_item(S::Cut),
                 std_item(S::Copy), std_item(S::Paste), std_item(S::SelectAll)}));
    menu.items.push_back(MenuItem::submenu("View", {std_item(S::Fullscreen)}));
    // Window and Help get ids, so Menu::find can reach them; the other top-level menus keep an
    // empty id, which it never matches.
    menu.items.push_back(MenuItem::submenu(
        "Window",
        {std_item(S::Minimize), std_item(S::Maximize), MenuItem::separator(), std_item(S::CloseWindow)},
        std::string(WINDOW_MENU_ID)));
    menu.items.push_back(MenuItem::submenu("Help", {}, std::string(HELP_MENU_ID)));
    return menu;
}

std::optional<Accelerator> parse_accelerator(std::string_view accelerator) {
    if (accelerator.empty())
        return std::nullopt;
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // Splits at each "+" and keeps empty parts. For "Ctrl++" the first pass takes "Ctrl" and moves
    // start to 5; the "+" found there is also the last character, so it becomes the key. A lone
    // "+" takes that branch at once.
    for (;;) {
        auto plus = accelerator.find('+', start);
        // A trailing "+" after a separator names the plus key itself ("Ctrl++").
        if (plus == start && plus + 1 == accelerator.size()) {
            parts.push_back(accelerator.substr(plus));
            break;
        }
        parts.push_back(accelerator.substr(start, plus == std::string_view::npos ? plus : plus - start));
        if (plus == std::string_view::npos)
            break;
        start = plus + 1;
    }
    Accelerator out;
    // Each part before the last must be a modifier, in any order; a repeated one sets its flag
    // again. Blanks are not trimmed, so "Ctrl + N" fails on "Ctrl ", and "Ctrl++N" fails on its
    // empty middle part.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        auto is = [&](std::initializer_list<std::string_view> names) {
            return std::any_of(names.begin(), names.end(),
                               [&](auto m) { return equals_ignoring_case(parts[i], m); });
        };
        if (is({"cmd", "command", "cmdorctrl", "commandorcontrol", "cmdorcontrol", "commandorctrl"}))
            out.command = true;
        else if (is({"ctrl", "control"}))
            out.control = true;
        else if (is({"alt", "option", "altgr"}))
            out.alt = true;
        else if (is({"shift"}))
            out.shift = true;
        else if (is({"super", "meta"}))
            out.super = true;
        else
            return std::nullopt;
    }
    // The "+" character needs its own test because valid_key accepts only the spelled-out "plus".
    if (parts.back() != "+" && !valid_key(parts.back()))
        return std::nullopt;
    // The parts are views into the caller's string, so the key is copied out. It keeps its case:
    // "n" and "N" give Accelerators that compare unequal.
    out.key = std::string(parts.back());
    return out;
}

bool valid_accelerator(std::string_view accelerator) { return parse_accelerator(accelerator).has_value(); }

} // namespace shell
