// A GTK module that the desktop test hands to the shipped executable through GTK_MODULES: every
// webview of the application gets its script turned off before its page loads, so that no page
// ever tells the application that it started. The window start-up watchdog then asks the user, as
// it does when a window's page never starts, and the test meets its dialog without betting on how
// long anything takes: each message dialog that appears is one line on standard error,
// "silent page: dialog: " and its text.
#include <cstdio>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

// A webview is put into its window before its page is asked for.
gboolean on_parent_set(GSignalInvocationHint *, guint count, const GValue *values, gpointer) {
    if (count < 1)
        return TRUE;
    GObject *widget = G_OBJECT(g_value_get_object(&values[0]));
    if (WEBKIT_IS_WEB_VIEW(widget))
        webkit_settings_set_enable_javascript(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(widget)), FALSE);
    return TRUE; // stay hooked for every later window
}

gboolean on_map(GSignalInvocationHint *, guint count, const GValue *values, gpointer) {
    if (count < 1)
        return TRUE;
    GObject *widget = G_OBJECT(g_value_get_object(&values[0]));
    if (GTK_IS_MESSAGE_DIALOG(widget)) {
        gchar *text = nullptr;
        g_object_get(widget, "secondary-text", &text, nullptr);
        std::fprintf(stderr, "silent page: dialog: %s\n", text ? text : "");
        std::fflush(stderr);
        g_free(text);
    }
    return TRUE;
}

} // namespace

extern "C" __attribute__((visibility("default"))) void gtk_module_init(gint *, gchar ***) {
    // A class's signals exist once the class does; the module comes before any widget.
    g_type_class_ref(GTK_TYPE_WIDGET);
    g_signal_add_emission_hook(g_signal_lookup("parent-set", GTK_TYPE_WIDGET), 0, on_parent_set, nullptr,
                               nullptr);
    g_signal_add_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), 0, on_map, nullptr, nullptr);
}
