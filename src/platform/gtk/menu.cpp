/*
 * Builds a GTK menu bar from a Menu description. build runs fill, which walks the entries and
 * calls itself for submenus; make_item creates the clickable items, binds their shortcuts through
 * parse_accelerator and attaches an ItemData. When an item is activated, on_activate reads that
 * data and either reports the item's id to the app or carries out the standard action. One
 * accelerator group and one set of bound chords serve the whole bar, so order in the menu decides
 * who gets a shortcut.
 */
#include "platform/gtk/menu.h"

#include <cctype>
#include <map>
#include <set>
#include <vector>

#include "platform/gtk/shell_gtk.h"
#include "platform/menu_standard.h"

namespace shell::gtk_menu {

namespace {

// What on_activate needs to know about one item, deleted along with its signal connection. `own`
// selects which field counts: id when true, standard when false. app and view are plain pointers,
// so both must outlive the menu.
struct ItemData {
    GtkApp *app;
    std::string label; // the window
    std::string id;
    StandardItem standard = StandardItem::Separator;
    bool own = true;
    WebKitWebView *view = nullptr;
};

// Gives the GDK key value for a name, 0 when it is unknown. The table is tried first and is
// case-sensitive; the later forms are single characters, F1 to F24, and names like KeyA and
// Digit1, which are cut down to their last character.
guint named_key(std::string_view name) {
    static const std::map<std::string_view, guint> NAMES = {
        {"Backquote", GDK_KEY_grave},
        {"Enter", GDK_KEY_Return},
        {"Return", GDK_KEY_Return},
        {"Space", GDK_KEY_space},
        {"Tab", GDK_KEY_Tab},
        {"Escape", GDK_KEY_Escape},
        {"Esc", GDK_KEY_Escape},
        {"Backspace", GDK_KEY_BackSpace},
        {"Delete", GDK_KEY_Delete},
        {"Home", GDK_KEY_Home},
        {"End", GDK_KEY_End},
        {"PageUp", GDK_KEY_Page_Up},
        {"PageDown", GDK_KEY_Page_Down},
        {"ArrowUp", GDK_KEY_Up},
        {"ArrowDown", GDK_KEY_Down},
        {"ArrowLeft", GDK_KEY_Left},
        {"ArrowRight", GDK_KEY_Right},
        {"Up", GDK_KEY_Up},
        {"Down", GDK_KEY_Down},
        {"Left", GDK_KEY_Left},
        {"Right", GDK_KEY_Right},
        {"Minus", GDK_KEY_minus},
        {"Equal", GDK_KEY_equal},
        {"Plus", GDK_KEY_plus},
        {"Comma", GDK_KEY_comma},
        {"Period", GDK_KEY_period},
        {"Slash", GDK_KEY_slash},
        {"Backslash", GDK_KEY_backslash},
        {"BracketLeft", GDK_KEY_bracketleft},
        {"BracketRight", GDK_KEY_bracketright},
        {"Semicolon", GDK_KEY_semicolon},
        {"Quote", GDK_KEY_apostrophe},
    };
    if (auto it = NAMES.find(name); it != NAMES.end())
        return it->second;
    // Letters are lowered, so "I" and "i" give the same key; Shift is carried in the modifiers
    // instead. The inner cast keeps negative char values away from tolower.
    if (name.size() == 1)
        return gdk_unicode_to_keyval(
            static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(name[0]))));
    // "F12" builds 1, then 1 * 10 + 2 = 12, and returns GDK_KEY_F1 + 11, as the function keys have
    // consecutive values. "F0" and "F25" fall through to 0, and a lone "F" was already taken as
    // the letter.
    if (name.size() >= 2 && name.size() <= 3 && name[0] == 'F') {
        int number = 0;
        for (char c : name.substr(1)) {
            if (!std::isdigit(static_cast<unsigned char>(c)))
                return 0;
            number = number * 10 + (c - '0');
        }
        if (number >= 1 && number <= 24)
            return GDK_KEY_F1 + number - 1;
    }
    if (name.starts_with("Key") && name.size() == 4)
        return named_key(name.substr(3));
    if (name.starts_with("Digit") && name.size() == 6)
        return named_key(name.substr(5));
    return 0;
}

void on_activate(GtkMenuItem *, gpointer data) {
    auto *item = static_cast<ItemData *>(data);
    GtkApp &app = *item->app;
    if (item->own) {
        app.menu_item_chosen(item->id);
        return;
    }
    auto edit = [item](const char *command) {
        if (item->view)
            webkit_web_view_execute_editing_command(item->view, command);
    };
    switch (item->standard) {
    case StandardItem::Undo:
        return edit(WEBKIT_EDITING_COMMAND_UNDO);
    case StandardItem::Redo:
        return edit(WEBKIT_EDITING_COMMAND_REDO);
    case StandardItem::Cut:
        return edit(WEBKIT_EDITING_COMMAND_CUT);
    case StandardItem::Copy:
        return edit(WEBKIT_EDITING_COMMAND_COPY);
    case StandardItem::Paste:
        return edit(WEBKIT_EDITING_COMMAND_PASTE);
    case StandardItem::SelectAll:
        return edit(WEBKIT_EDITING_COMMAND_SELECT_ALL);
    case StandardItem::Quit:
        return app.request_exit();
    case StandardItem::CloseWindow:
        (void)app.request_close(item->label);
        return;
    case StandardItem::Minimize:
        (void)app.minimize(item->label);
        return;
    case StandardItem::Maximize:
        app.toggle_maximized(item->label);
        return;
    case StandardItem::Fullscreen:
        app.toggle_fullscreen(item->label);
        return;
    case StandardItem::About:
        return app.show_about_panel({});
    default:
        return;
    }
}

// Defaults for a standard item: fill uses the text when the entry has none, and a null accelerator
// means no default shortcut.
struct Standard {
    const char *text;
    const char *accelerator;
};

// Standard items that mean something here; Services, Hide and the like have no Linux counterpart.
std::optional<Standard> standard_of(StandardItem which) {
    // A case added here needs one in on_activate too, or the item will show and do nothing.
    switch (which) {
    case StandardItem::About:
        return Standard{"About Lanternix", nullptr};
    case StandardItem::Quit:
        return Standard{"Quit", "Ctrl+Q"};
    case StandardItem::CloseWindow:
        return Standard{"Close Window", "Ctrl+W"};
    case StandardItem::Undo:
        return Standard{"Undo", "Ctrl+Z"};
    case StandardItem::Redo:
        return Standard{"Redo", "Ctrl+Shift+Z"};
    case StandardItem::Cut:
        return Standard{"Cut", "Ctrl+X"};
    case StandardItem::Copy:
        return Standard{"Copy", "Ctrl+C"};
    case StandardItem::Paste:
        return Standard{"Paste", "Ctrl+V"};
    case StandardItem::SelectAll:
        return Standard{"Select All", "Ctrl+A"};
    case StandardItem::Minimize:
        return Standard{"Minimize", "Ctrl+M"};
    case StandardItem::Maximize:
        return Standard{"Zoom", nullptr};
    case StandardItem::Fullscreen:
        return Standard{"Enter Full Screen", "F11"};
    default:
        return std::nullopt;
    }
}

// The chords already bound in the bar being built: with Cmd rendered as Ctrl two items can name
// one chord (CmdOrCtrl+Shift+I and Ctrl+Shift+I); the first in the bar keeps it.
using Bound = std::set<std::pair<guint, int>>;

// An accelerator that cannot be parsed, or whose chord is taken, costs the item only its shortcut;
// the item is still made and can be clicked. emplace both tests and claims the chord, and a
// disabled item claims its chord as well.
GtkWidget *make_item(const std::string &text, std::unique_ptr<ItemData> data,
                     const std::optional<std::string> &accelerator, bool enabled, GtkAccelGroup *accel,
                     Bound &bound) {
    auto *item = gtk_menu_item_new_with_label(text.c_str());
    gtk_widget_set_sensitive(item, enabled);
    if (accelerator)
        if (auto parsed = parse_accelerator(*accelerator);
            parsed && bound.emplace(gdk_keyval_to_lower(parsed->key), parsed->modifiers).second)
            // Insensitive items never fire, so a disabled item's shortcut does nothing.
            gtk_widget_add_accelerator(item, "activate", accel, parsed->key, parsed->modifiers,
                                       GTK_ACCEL_VISIBLE);
    // From here the signal connection owns the data: the deleter runs when the closure is
    // destroyed with the item.
    auto *raw = data.release();
    g_signal_connect_data(
        item, "activate", G_CALLBACK(on_activate), raw,
        [](gpointer p, GClosure *) { delete static_cast<ItemData *>(p); }, GConnectFlags(0));
    return item;
}

void fill(GtkMenuShell *shell, const std::vector<MenuItem> &items, GtkApp &app, const std::string &label,
          GtkAccelGroup *accel, WebKitWebView *view, Bound &bound) {
    bool last_separator = true; // no separator first, none twice
    for (const auto &entry : items) {
        GtkWidget *widget = nullptr;
        switch (entry.kind) {
        case MenuItem::Kind::Submenu: {
            widget = gtk_menu_item_new_with_label(entry.text.c_str());
            gtk_widget_set_sensitive(widget, entry.enabled);
            auto *submenu = gtk_menu_new();
            gtk_menu_set_accel_group(GTK_MENU(submenu), accel);
            // The same `bound` goes down, so a submenu's items claim chords before the entries
            // that follow it in this menu.
            fill(GTK_MENU_SHELL(submenu), entry.items, app, label, accel, view, bound);
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);
            break;
        }
        case MenuItem::Kind::Item:
            widget = make_item(entry.text,
                               std::make_unique<ItemData>(
                                   ItemData{&app, label, entry.id, StandardItem::Separator, true, view}),
                               entry.accelerator, entry.enabled, accel, bound);
            break;
        case MenuItem::Kind::Standard: {
            if (entry.standard == StandardItem::Separator) {
                if (last_separator)
                    continue;
                widget = gtk_separator_menu_item_new();
                break;
            }
            auto standard = standard_of(entry.standard);
            // continue also skips the update of last_separator below, so a dropped entry leaves no
            // trace: a separator, an item without a counterpart and another separator give one
            // separator.
            if (!standard)
                continue;
            // The key mappings may give Undo and Redo keys of their own, or none.
            std::optional<std::string> accelerator;
            // Set but empty means no shortcut, set means that one, unset means the default: for
            // Undo, "" gives none, "Ctrl+U" gives Ctrl+U, and no value gives Ctrl+Z.
            if (entry.accelerator) {
                if (!entry.accelerator->empty())
                    accelerator = entry.accelerator;
            } else if (standard->accelerator) {
                accelerator = standard->accelerator;
            }
            widget =
                make_item(entry.text.empty() ? std::string(standard->text) : entry.text,
                          std::make_unique<ItemData>(ItemData{&app, label, "", entry.standard, false, view}),
                          accelerator, true, accel, bound);
            break;
        }
        }
        last_separator = entry.kind == MenuItem::Kind::Standard && entry.standard == StandardItem::Separator;
        gtk_menu_shell_append(shell, widget);
    }
}

} // namespace

// Turns accelerator text into a GDK key and modifier mask, or none when the text or its key name
// is not understood. The inner call is qualified because a plain parse_accelerator would name this
// function again.
std::optional<Accelerator> parse_accelerator(std::string_view text) {
    auto parsed = shell::parse_accelerator(text);
    if (!parsed)
        return std::nullopt;
    // The platform's command key is Ctrl here, so CmdOrCtrl+Shift+I and Ctrl+Shift+I are one chord.
    int modifiers = 0;
    if (parsed->command || parsed->control)
        modifiers |= GDK_CONTROL_MASK;
    if (parsed->shift)
        modifiers |= GDK_SHIFT_MASK;
    if (parsed->alt)
        modifiers |= GDK_MOD1_MASK;
    if (parsed->super)
        modifiers |= GDK_SUPER_MASK;
    Accelerator out;
    out.modifiers = GdkModifierType(modifiers);
    out.key = parsed->key == "+" ? GDK_KEY_plus : named_key(parsed->key);
    if (out.key == 0)
        return std::nullopt;
    return out;
}

// The bar comes back with a floating reference, for the container it is added to. The shortcuts
// fire only while `accel` is attached to a window, which is left to the caller.
GtkWidget *build(GtkApp &app, const std::string &label, const Menu &menu, GtkAccelGroup *accel,
                 WebKitWebView *view) {
    auto *bar = gtk_menu_bar_new();
    // Fresh for each bar, so a rebuilt menu does not find its own chords already taken.
    Bound bound;
    fill(GTK_MENU_SHELL(bar), menu.items, app, label, accel, view, bound);
    return bar;
}

} // namespace shell::gtk_menu
