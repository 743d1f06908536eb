#pragma once
// The application's menu bar drawn as a GtkMenuBar in a window: own items deliver their id as a
// menu event, standard items do their platform work (editing commands go to the webview).
#include <optional>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/menu.h"

namespace shell {
class GtkApp;
}

namespace shell::gtk_menu {

GtkWidget *build(GtkApp &app, const std::string &label, const Menu &menu, GtkAccelGroup *accel,
                 WebKitWebView *view);

struct Accelerator {
    guint key = 0;
    GdkModifierType modifiers = GdkModifierType(0);
};
// "CmdOrCtrl+Shift+N" as a GTK key and modifiers (Cmd and CmdOrCtrl are Ctrl here); none when
// the text names no key GTK knows.
std::optional<Accelerator> parse_accelerator(std::string_view text);

} // namespace shell::gtk_menu
