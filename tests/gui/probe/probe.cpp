// A GTK module that the desktop test hands to the shipped executable through GTK_MODULES, GTK's own
// way of loading code into a program: nothing of the executable or its shell module changes. It
// drives the application as its page would, through the page bridge of the main window:
//   1. detach_workspace_tab: a worker thread creates a window, and destroys it again when its page
//      never reports ready (this probe keeps it from doing so);
//   2. choose_open_items: a task on the blocking pool opens a file dialog, which the probe cancels;
//   3. editor_fonts: a task lists the fixed-pitch fonts, sorted with ICU's case mapping (opened on
//      first use) when there is more than one to sort.
// Each outcome is one "probe: ..." line on standard output; at the end the probe asks the
// application to stop (SIGTERM), so a process that survived everything ends with status 0.
// It keeps every name of its own local (see the test's CMake rule): a module that exports nothing
// cannot change which copy of a function the application binds to.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

enum Stage { FIND_MAIN, DETACH, DIALOG, DONE };

struct Probe {
    Stage stage = FIND_MAIN;
    bool busy = false; // a script is running in the main window
    WebKitWebView *main = nullptr;
    WebKitWebView *detached = nullptr;
    bool detached_seen = false;
    bool dialog_seen = false;
    guint ticks = 0;
};
Probe probe;

void say(const char *what, const char *detail = "") {
    std::printf("probe: %s%s\n", what, detail);
    std::fflush(stdout);
}

WebKitWebView *view_in(GtkWidget *widget) {
    if (WEBKIT_IS_WEB_VIEW(widget))
        return WEBKIT_WEB_VIEW(widget);
    if (!GTK_IS_CONTAINER(widget))
        return nullptr;
    WebKitWebView *found = nullptr;
    GList *children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList *child = children; child && !found; child = child->next)
        found = view_in(GTK_WIDGET(child->data));
    g_list_free(children);
    return found;
}

// Runs an async function body in a page; `done` gets the string it returns (or the failure).
void run(WebKitWebView *view, const char *body, void (*done)(const char *)) {
    webkit_web_view_call_async_javascript_function(
        view, body, -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject *source, GAsyncResult *result, gpointer data) {
            auto done = reinterpret_cast<void (*)(const char *)>(data);
            GError *error = nullptr;
            JSCValue *value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (!value) {
                char buffer[512];
                std::snprintf(buffer, sizeof buffer, "script failed: %s", error ? error->message : "no value");
                if (error)
                    g_error_free(error);
                done(buffer);
                return;
            }
            char *text = jsc_value_to_string(value);
            done(text);
            g_free(text);
            g_object_unref(value);
        },
        reinterpret_cast<gpointer>(done));
}

// The body of a script that invokes one command and returns "ok <reply>" or "err <message>".
constexpr const char *BRIDGE_READY = "return typeof window.lanternix === 'object' ? 'yes' : 'no';";
constexpr const char *DETACH_SCRIPT =
    "try { const r = await window.lanternix.invoke('detach_workspace_tab', "
    "{ root: null, request: { kind: 'settings' } }); return 'ok ' + JSON.stringify(r ?? null); }"
    " catch (e) { return 'err ' + e; }";
constexpr const char *FONTS_SCRIPT =
    "try { const r = await window.lanternix.invoke('editor_fonts', {});"
    " return 'ok ' + (Array.isArray(r) ? r.length + ' fonts' : JSON.stringify(r)); }"
    " catch (e) { return 'err ' + e; }";
constexpr const char *DIALOG_SCRIPT =
    "try { const r = await window.lanternix.invoke('choose_open_items', { root: null, locale: 'en' });"
    " return 'ok ' + JSON.stringify(r ?? null); } catch (e) { return 'err ' + e; }";

void finish() {
    probe.stage = DONE;
    say("done");
    ::kill(::getpid(), SIGTERM);
}

gboolean tick(gpointer) {
    if (probe.stage == DONE)
        return G_SOURCE_REMOVE;
    if (++probe.ticks > 600) { // a minute: the test reports what is missing
        say("gave up");
        finish();
        return G_SOURCE_REMOVE;
    }
    GList *windows = gtk_window_list_toplevels();
    WebKitWebView *other = nullptr;
    GtkWidget *dialog = nullptr;
    for (GList *item = windows; item; item = item->next) {
        auto *window = GTK_WIDGET(item->data);
        if (GTK_IS_FILE_CHOOSER_DIALOG(window) && gtk_widget_get_visible(window))
            dialog = window;
        WebKitWebView *view = view_in(window);
        if (!view)
            continue;
        if (!probe.main && probe.stage == FIND_MAIN && gtk_widget_get_visible(window))
            probe.main = view;
        else if (view != probe.main)
            other = view;
    }
    g_list_free(windows);

    if (probe.stage == FIND_MAIN && probe.main && !probe.busy) {
        probe.busy = true;
        run(probe.main, BRIDGE_READY, [](const char *answer) {
            probe.busy = false;
            if (std::strcmp(answer, "yes") != 0)
                return;
            say("main window ready");
            probe.stage = DETACH;
            probe.busy = true;
            run(probe.main, DETACH_SCRIPT, [](const char *answer) {
                probe.busy = false;
                say("detach: ", answer);
                probe.stage = DIALOG;
                probe.busy = true;
                run(probe.main, DIALOG_SCRIPT, [](const char *answer) {
                    say("dialog: ", answer);
                    run(probe.main, FONTS_SCRIPT, [](const char *answer) {
                        probe.busy = false;
                        say("fonts: ", answer);
                        finish();
                    });
                });
            });
        });
    }
    if (probe.stage == DETACH && other && !probe.detached_seen) {
        probe.detached_seen = true;
        probe.detached = other;
        say("window created");
    }
    // The worker destroys the window before it answers, so this may first be seen at a later stage.
    if (probe.detached_seen && !other && probe.detached) {
        probe.detached = nullptr;
        say("window destroyed");
    }
    if (probe.stage == DIALOG && dialog && !probe.dialog_seen) {
        probe.dialog_seen = true;
        say("dialog shown");
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    }
    return G_SOURCE_CONTINUE;
}

} // namespace

extern "C" __attribute__((visibility("default"))) void gtk_module_init(gint *, gchar ***) {
    g_timeout_add(100, tick, nullptr);
}
