/*
 * Runs the application's windows on GTK and WebKitGTK. Work meant for the main thread goes into a
 * task queue that idle callbacks drain one task at a time; a caller on another thread posts there
 * and waits. A window exists twice: as widgets in a map for the main thread, and as a record under
 * the App's lock, which signal handlers and change requests update for queries from other threads.
 * A page's call arrives as a script message and its answer goes back to the same document, while
 * events reach pages as evaluated scripts. Destroying the GTK window is what takes a window out of
 * both places.
 */
#include "platform/gtk/shell_gtk.h"
#include "platform/gtk/clipboard.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <deque>
#include <future>
#include <map>
#include <mutex>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
// Xlib's macros would shadow our own names.
#undef Status
#undef None
#undef Bool

#include "platform/gtk/bridge.h"
#include "platform/gtk/menu.h"
#include "platform/icon_theme.h"
#include "platform/input_monitor.h"
#include "support/json.h"

namespace shell {

namespace {

// The signal detail in create_window ("script-message-with-reply-received::lanternix") spells this
// name out again, so the two have to change together or messages stop arriving.
constexpr const char *HANDLER = "lanternix";

// Rounds to the nearest whole pixel, so 1023.5 gives 1024. Negative values become 0 first, because
// converting a negative double to an unsigned type is undefined.
std::uint32_t to_pixels(double value) {
    return static_cast<std::uint32_t>(std::max(0.0, std::round(value)));
}

// "index.html" is a page of the application's scheme; an address with a scheme of its own stays.
std::string page_address(std::string_view url) {
    // The last three schemes are named one by one because their addresses need not contain "://".
    if (url.find("://") != std::string_view::npos || url.starts_with("about:") || url.starts_with("data:") ||
        url.starts_with("blob:"))
        return std::string(url);
    // Leading slashes go, so "index.html", "/index.html" and "//index.html" end in the same
    // address. An empty address becomes the origin followed by "/".
    while (url.starts_with('/'))
        url.remove_prefix(1);
    return std::string(APP_ORIGIN) + "/" + std::string(url);
}

// GDK measures monitors in logical units, while the result is in device pixels: a monitor of 1280
// x 720 at scale 2 comes out as 2560 x 1440, and its corner is scaled the same way.
Monitor monitor_of(GdkMonitor *monitor) {
    GdkRectangle geometry, work;
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &work);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    // GDK may know no model; constructing a std::string from that null pointer would be undefined,
    // hence the empty name.
    const char *model = gdk_monitor_get_model(monitor);
    Monitor out;
    out.name = model ? model : "";
    out.scale = scale;
    out.position = {geometry.x * scale, geometry.y * scale};
    out.size = {static_cast<std::uint32_t>(geometry.width * scale),
                static_cast<std::uint32_t>(geometry.height * scale)};
    out.work_area = {work.x * scale, work.y * scale, static_cast<std::uint32_t>(work.width * scale),
                     static_cast<std::uint32_t>(work.height * scale)};
    return out;
}

} // namespace

// --- State ---------------------------------------------------------------------------------------

struct Win {
    GtkApp *app = nullptr;
    std::string label;
    // Destroying this widget runs on_destroy, which frees the Win itself. After a
    // gtk_widget_destroy on it, the Win pointer must not be used again.
    GtkWidget *window = nullptr;
    GtkWidget *box = nullptr;
    GtkWidget *menubar = nullptr;
    GtkWidget *overlay = nullptr; // holds the webview and, while the page starts, its cover
    GtkWidget *cover = nullptr;
    // A reference of our own beside the window's; on_destroy releases it and menu_changed replaces
    // it. Null for child windows and the About panel, which carry no menu bar.
    GtkAccelGroup *accel = nullptr;
    WebKitWebView *view = nullptr; // none for the About panel
    // Owned here and released in on_destroy. Null for the About panel and for a webview made for
    // window.open, which uses its opener's manager.
    WebKitUserContentManager *content = nullptr;
    // Bumped when a new document commits: replies to an older document are dropped.
    std::uint64_t document = 0;
    // The title the window was given (its configuration, set_title) and its page's document title;
    // the title bar shows the first that is not empty, else the application's name.
    std::string own_title;
    std::string page_title;
    // Tells the first motion of a drag, reported as Enter, from the later ones, reported as Over.
    // A leave or a finished drop clears it.
    bool drag_inside = false;
    // True from an accepted drop until its last answer is in. Meanwhile on_drag_leave reports
    // nothing; on_drag_data ignores data that comes while this is false.
    bool drop_pending = false;
    bool destroyed = false;
    // While a drop's data arrives: how many answers are awaited, and what came so far.
    int drop_answers = 0;
    // None means the drag offered no file list, which receive_drop keeps apart from a list that
    // arrived empty.
    std::optional<std::string> drop_uris;
    std::vector<platform::clipboard::Data> drop_data;
};

struct Task {
    // Set for work queued by schedule_invocation. Such tasks stay in the queue while a dialog of
    // GtkDialogs is open; the others keep running.
    bool invocation = false;
    std::function<void()> run;
};

// The GTK side of GtkApp. Signal handlers are static members that get the window's Win as their
// data and reach the application and this object through it; drain gets this object directly.
struct GtkApp::Impl {
    GtkApp *app = nullptr;

    // Under the App's lock, beside the window records (which GTK's signals keep current on the main
    // thread, for queries from any thread).
    std::deque<Task> tasks;
    // True while a drain source is waiting in the main loop. Changed under the lock together with
    // the queue, so two threads that push at once do not add two sources.
    bool drain_scheduled = false;
    // The answers given to pages' confirm() calls, oldest first; confirm_answers hands out a copy.
    std::vector<bool> confirms;
    // How many dialogs opened through GtkDialogs are up. A count rather than a flag, because a
    // task run inside one dialog's loop may open another. Dialogs for a page's confirm() and
    // alert() are not counted.
    std::atomic<int> modal_depth{0};

    // Main thread only.
    std::map<std::string, std::unique_ptr<Win>, std::less<>> windows;
    GMainLoop *loop = nullptr;
    // Set by the destructor before it destroys the windows, whose signals still fire. Handlers
    // read it to keep from reporting events to an application that is going away.
    bool tearing_down = false;
    WebKitWebView *related = nullptr; // the opener while a window.open request is answered
    std::unique_ptr<Dialogs> dialogs;
    GtkSystemClipboard clipboard;

    // Null when no window has this label. Work that crosses threads or runs handlers keeps the
    // label and looks the window up again here, since on_destroy may have freed the Win in
    // between.
    Win *win(std::string_view label) {
        auto it = windows.find(label);
        return it == windows.end() ? nullptr : it->second.get();
    }

    // Runs `fn` on the main thread and waits for it; inline when already there.
    Status on_main_wait(std::function<Status()> fn) {
        // On the main thread the task has to run at once: waiting there for the queue would block
        // the very loop that drains it.
        if (app->is_main_thread())
            return fn();
        // Shared because std::function needs a copyable callable and a std::promise can only be
        // moved.
        auto promise = std::make_shared<std::promise<Status>>();
        auto future = promise->get_future();
        app->post([promise, fn = std::move(fn)] { promise->set_value(fn()); });
        try {
            return future.get();
        } catch (const std::future_error &) {
            return fail("the application is exiting");
        }
    }

    // G_PRIORITY_DEFAULT puts tasks level with ordinary events. At the usual idle priority they
    // would wait behind GTK's layout and redrawing, and a busy page could hold them up.
    void schedule_drain() {
        // One drain source at a time keeps tasks in order; each run task schedules the next first,
        // so a nested loop (a modal dialog) still runs the tasks queued behind it.
        g_idle_add_full(G_PRIORITY_DEFAULT, &Impl::drain, this, nullptr);
    }
    // Callable from any thread: the lock covers the queue, and adding a source to the default main
    // context wakes the loop if it sleeps.
    void push(Task task) {
        std::lock_guard lock(app->mutex_);
        tasks.push_back(std::move(task));
        // Three pushes before the loop turns add one source, not three; drain adds the following
        // ones as it goes.
        if (!drain_scheduled) {
            drain_scheduled = true;
            schedule_drain();
        }
    }
    // Runs the first task that may run now and leaves the rest. With a dialog open and the queue
    // [invocation A, posted B], B runs and A stays. The next drain finds nothing it may run and
    // clears drain_scheduled, after which a push or modal_ended has to start draining again.
    static gboolean drain(gpointer data) {
        auto *self = static_cast<Impl *>(data);
        Task task;
        {
            std::lock_guard lock(self->app->mutex_);
            const bool hold = self->modal_depth.load() > 0;
            auto it = std::find_if(self->tasks.begin(), self->tasks.end(),
                                   [hold](const Task &t) { return !hold || !t.invocation; });
            if (it == self->tasks.end()) {
                self->drain_scheduled = false;
                return G_SOURCE_REMOVE;
            }
            task = std::move(*it);
            self->tasks.erase(it);
            self->schedule_drain();
        }
        // Runs after the lock is released, because a task may itself post another one and push
        // takes the same lock.
        task.run();
        return G_SOURCE_REMOVE;
    }
    // The dialogs whose nested loops run now, innermost last (main thread only). The main loop
    // cannot end under them: an exit closes them as dismissed.
    std::vector<GtkDialog *> running_dialogs;
    // gtk_dialog_run, but answered as dismissed at once while the application ends, and closed as
    // dismissed when it comes to end while the dialog is open.
    int run_dialog(GtkDialog *dialog) {
        // close_dialogs reaches only dialogs already in the list, so one opened after the exit
        // began would otherwise wait for the user.
        if (app->exiting())
            return GTK_RESPONSE_DELETE_EVENT;
        running_dialogs.push_back(dialog);
        const int response = gtk_dialog_run(dialog);
        std::erase(running_dialogs, dialog);
        return response;
    }
    // A response makes a dialog's loop quit but does not unwind it here; run_dialog erases its
    // entry only after gtk_dialog_run has returned. The list therefore does not change during this
    // walk.
    void close_dialogs() {
        // Each answer ends its dialog's loop; the inner ones return first and the outer follow.
        for (auto it = running_dialogs.rbegin(); it != running_dialogs.rend(); ++it)
            gtk_dialog_response(*it, GTK_RESPONSE_DELETE_EVENT);
    }
    // Restarts draining after a dialog, since drain may have given up with only held invocations
    // left. It has to follow the decrement of modal_depth, or drain would hold them back again. If
    // an outer dialog is still open, drain simply finds nothing and stops once more.
    void modal_ended() {
        std::lock_guard lock(app->mutex_);
        if (!tasks.empty() && !drain_scheduled) {
            drain_scheduled = true;
            schedule_drain();
        }
    }

    // --- Window signals.
    void update_geometry(Win &w) {
        // An unrealized window has no GDK window to measure; its record keeps the values
        // create_window worked out from the configuration.
        if (!gtk_widget_get_realized(w.window))
            return;
        int x = 0, y = 0, width = 0, height = 0;
        gtk_window_get_position(GTK_WINDOW(w.window), &x, &y);
        gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
        const double scale = gtk_widget_get_scale_factor(w.window);
        // Starts as the client area, which stands if there is no GDK window; otherwise it becomes
        // the area including the window manager's frame.
        GdkRectangle frame{x, y, width, height};
        if (auto *gdk = gtk_widget_get_window(w.window))
            gdk_window_get_frame_extents(gdk, &frame);
        // The record holds device pixels, and its position is the frame's corner. A frame at (100,
        // 50) of 800 x 630 at scale 2 is stored as position (200, 100) and outer size 1600 x 1260.
        app->write(w.label, [&](Record &r) {
            r.scale = scale;
            r.position = {static_cast<std::int32_t>(frame.x * scale),
                          static_cast<std::int32_t>(frame.y * scale)};
            r.inner = {to_pixels(width * scale), to_pixels(height * scale)};
            r.outer = {to_pixels(frame.width * scale), to_pixels(frame.height * scale)};
        });
    }

    // A configure event does not say what changed, so the record is compared before and after the
    // update. A move and a resize in one event give two window events, and no change gives none.
    static gboolean on_configure(GtkWidget *, GdkEventConfigure *, gpointer data) {
        auto *w = static_cast<Win *>(data);
        auto *impl = w->app->impl_.get();
        auto before =
            w->app->read(w->label, [](const Record &r) { return std::make_pair(r.position, r.inner); });
        impl->update_geometry(*w);
        auto after =
            w->app->read(w->label, [](const Record &r) { return std::make_pair(r.position, r.inner); });
        if (before && after && !impl->tearing_down) {
            if (before->first != after->first) {
                auto event = window_event(w->label, WindowEvent::Kind::Moved);
                event.position = after->first;
                w->app->dispatch_window_event(event);
            }
            if (before->second != after->second) {
                auto event = window_event(w->label, WindowEvent::Kind::Resized);
                event.size = after->second;
                w->app->dispatch_window_event(event);
            }
        }
        // FALSE lets GTK's own handler run too, which the window needs to lay out its content at
        // the new size.
        return FALSE;
    }
    // Serves both focus-in-event and focus-out-event; the event's `in` field tells them apart.
    static gboolean on_focus(GtkWidget *, GdkEventFocus *focus, gpointer data) {
        auto *w = static_cast<Win *>(data);
        const bool gained = focus->in != 0;
        w->app->write(w->label, [&](Record &r) { r.focused = gained; });
        if (!w->app->impl_->tearing_down) {
            auto event = window_event(w->label, WindowEvent::Kind::Focused);
            event.focused = gained;
            w->app->dispatch_window_event(event);
        }
        return FALSE;
    }
    // The application's input monitor sees key presses before the window's accelerators and its
    // focused webview do.
    static gboolean on_key_press(GtkWidget *, GdkEventKey *key, gpointer data) {
        auto *w = static_cast<Win *>(data);
        // Without a monitor the event goes on untouched, so keys cost nothing extra in the usual
        // case.
        if (w->app->impl_->tearing_down || !has_input_monitor(*w->app))
            return FALSE;
        KeyStroke press;
        press.label = w->label;
        press.meta = (key->state & GDK_SUPER_MASK) != 0;
        press.ctrl = (key->state & GDK_CONTROL_MASK) != 0;
        press.alt = (key->state & GDK_MOD1_MASK) != 0;
        press.shift = (key->state & GDK_SHIFT_MASK) != 0;
        press.key = key_name(key->keyval);
        if (!press.key)
            return FALSE;
        // TRUE ends the event here: neither a menu accelerator nor the page sees a key the monitor
        // has taken.
        return monitor_key(*w->app, press) ? TRUE : FALSE;
    }
    static gboolean on_button_press(GtkWidget *, GdkEventButton *button, gpointer data) {
        auto *w = static_cast<Win *>(data);
        // GDK reports a double click as extra events of other types beside the plain presses; this
        // check passes each physical press on once.
        if (button->type != GDK_BUTTON_PRESS || w->app->impl_->tearing_down || !has_input_monitor(*w->app))
            return FALSE;
        PointerPress press;
        press.label = w->label;
        press.secondary = button->button == GDK_BUTTON_SECONDARY;
        press.ctrl = (button->state & GDK_CONTROL_MASK) != 0;
        // Left in logical units as GDK gives them, unlike the position of a drop, which scaled()
        // turns into device pixels.
        press.x = button->x;
        press.y = button->y;
        // Middle and further buttons are not offered to the monitor and go straight to the page.
        if (button->button != GDK_BUTTON_PRIMARY && !press.secondary)
            return FALSE;
        return monitor_pointer(*w->app, press) ? TRUE : FALSE;
    }
    // The key's name as pages name keys; none for Tab, which always reaches the page.
    static std::optional<std::string> key_name(guint keyval) {
        switch (keyval) {
        case GDK_KEY_Return:
        case GDK_KEY_KP_Enter:
            return "Enter";
        case GDK_KEY_Tab:
        case GDK_KEY_ISO_Left_Tab:
            return std::nullopt;
        case GDK_KEY_Escape:
            return "Escape";
        case GDK_KEY_Left:
            return "ArrowLeft";
        case GDK_KEY_Right:
            return "ArrowRight";
        case GDK_KEY_Up:
            return "ArrowUp";
        case GDK_KEY_Down:
            return "ArrowDown";
        default:
            break;
        }
        // The function keys have consecutive key values, so F5 is GDK_KEY_F1 + 4 and comes out as
        // "F5".
        if (keyval >= GDK_KEY_F1 && keyval <= GDK_KEY_F20)
            return "F" + std::to_string(keyval - GDK_KEY_F1 + 1);
        // The character the key types with Shift but without the other modifiers.
        const gunichar c = gdk_keyval_to_unicode(keyval);
        // A key that types no character, such as Shift alone, gets an empty name. Unlike the
        // missing name of Tab, an empty one still goes to the input monitor.
        if (c == 0 || g_unichar_iscntrl(c))
            return std::string();
        // g_unichar_to_utf8 writes up to six bytes and no terminator, so the string is built from
        // the length it returns.
        char utf8[8] = {};
        const int n = g_unichar_to_utf8(c, utf8);
        return std::string(utf8, static_cast<std::size_t>(n));
    }
    static gboolean on_window_state(GtkWidget *, GdkEventWindowState *state, gpointer data) {
        auto *w = static_cast<Win *>(data);
        // Only the minimized state is kept in the record. The maximized and fullscreen states are
        // asked of GTK and GDK when they are toggled.
        const bool minimized = (state->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
        w->app->write(w->label, [&](Record &r) { r.minimized = minimized; });
        return FALSE;
    }
    // A new scale changes every size in device pixels although the logical size stays, so the
    // geometry is measured again before the event goes out.
    static void on_scale(GObject *, GParamSpec *, gpointer data) {
        auto *w = static_cast<Win *>(data);
        w->app->impl_->update_geometry(*w);
        const double scale = gtk_widget_get_scale_factor(w->window);
        // Written again here because update_geometry returns early, without touching the scale,
        // for a window that is not realized.
        w->app->write(w->label, [&](Record &r) { r.scale = scale; });
        if (!w->app->impl_->tearing_down) {
            auto event = window_event(w->label, WindowEvent::Kind::ScaleFactorChanged);
            event.scale_factor = scale;
            w->app->dispatch_window_event(event);
        }
    }
    static gboolean on_delete(GtkWidget *, GdkEvent *, gpointer data) {
        auto *w = static_cast<Win *>(data);
        // The close button asks; the window goes only when no handler keeps it.
        (void)w->app->request_close(w->label);
        // TRUE keeps GTK from destroying the window by itself. By now request_close has either
        // destroyed it or left it open for a handler that prevented the close.
        return TRUE;
    }
    // The single way out for a window, whoever destroyed it: map entry, record, own references and
    // hooks go first, then the Destroyed event is sent. Handlers of that event therefore no longer
    // find the label.
    static void on_destroy(GtkWidget *, gpointer data) {
        auto *w = static_cast<Win *>(data);
        auto *impl = w->app->impl_.get();
        if (w->destroyed)
            return;
        w->destroyed = true;
        // Takes the Win out of the map without freeing it, since the rest of this function still
        // reads it through `w`.
        std::unique_ptr<Win> owned;
        if (auto it = impl->windows.find(w->label); it != impl->windows.end()) {
            owned = std::move(it->second);
            impl->windows.erase(it);
        }
        {
            std::lock_guard lock(w->app->mutex_);
            w->app->remove(w->label);
        }
        // The widgets hold references of their own to these two; what is released here is only the
        // share of the Win.
        if (w->content)
            g_object_unref(w->content);
        if (w->accel)
            g_object_unref(w->accel);
        w->app->forget_window_hooks(w->label);
        if (!impl->tearing_down) {
            auto event = window_event(w->label, WindowEvent::Kind::Destroyed);
            w->app->dispatch_window_event(event);
        }
        // `owned` (w) goes here, after every handler saw the event.
    }

    // --- Webview signals.
    static void on_load_changed(WebKitWebView *view, WebKitLoadEvent load, gpointer data) {
        auto *w = static_cast<Win *>(data);
        // The commit is when the new document replaces the old. A call made under document 3 whose
        // answer comes after the next commit finds 4 here, and on_message drops the answer.
        if (load == WEBKIT_LOAD_COMMITTED)
            ++w->document;
        const char *uri = webkit_web_view_get_uri(view);
        w->app->write(w->label, [&](Record &r) { r.url = uri ? uri : ""; });
    }
    // The title bar keeps a title given by the application, but document_title_changed is told the
    // page's title in either case. WebKit has no title until the page sets one, and null counts as
    // empty.
    static void on_title(GObject *, GParamSpec *, gpointer data) {
        auto *w = static_cast<Win *>(data);
        const char *title = webkit_web_view_get_title(w->view);
        w->page_title = title ? title : "";
        show_title(w);
        w->app->document_title_changed(w->label, w->page_title);
    }
    // Task switchers and window lists name a window by its title bar's text, never an empty one: the
    // last resort is the application's name, the program class its windows carry.
    static void show_title(Win *w) {
        const char *shown = !w->own_title.empty()    ? w->own_title.c_str()
                            : !w->page_title.empty() ? w->page_title.c_str()
                                                     : gdk_get_program_class();
        gtk_window_set_title(GTK_WINDOW(w->window), shown ? shown : "");
    }
    static gboolean on_decide_policy(WebKitWebView *, WebKitPolicyDecision *decision,
                                     WebKitPolicyDecisionType type, gpointer data) {
        auto *w = static_cast<Win *>(data);
        // Other decisions, such as those on responses and on new windows, stay with WebKit;
        // windows are dealt with in on_create.
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
            return FALSE;
        auto *action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char *uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (!w->app->allow_navigation(w->label, uri ? uri : "")) {
            webkit_policy_decision_ignore(decision);
            // TRUE tells WebKit that the decision has been made. After FALSE its default handler
            // would go on to decide the navigation itself.
            return TRUE;
        }
        return FALSE;
    }
    // Answers window.open. handle_new_window may create a window through create_window, which sees
    // `related` and builds the new webview tied to the opener. Returning that webview makes WebKit
    // load the requested address into it; returning null refuses the window.
    static GtkWidget *on_create(WebKitWebView *view, WebKitNavigationAction *action, gpointer data) {
        auto *w = static_cast<Win *>(data);
        auto *impl = w->app->impl_.get();
        const char *uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        NewWindowRequest request{.opener = w->label, .url = uri ? uri : "", .size = std::nullopt};
        // The new webview must be related to the opener, or the opener cannot reach its document.
        impl->related = view;
        auto label = w->app->handle_new_window(request);
        // Cleared at once: while it is set, create_window builds a related webview and loads no
        // address into it, which would be wrong for an ordinary window.
        impl->related = nullptr;

        if (!label)
            return nullptr;
        auto *created = impl->win(*label);
        return created && created->view ? GTK_WIDGET(created->view) : nullptr;
    }
    static gboolean on_script_dialog(WebKitWebView *, WebKitScriptDialog *dialog, gpointer data);

    // --- Drops of files, and of data of the types the window takes, go to the drop handler, not to
    // the page.
    static bool offers(GdkDragContext *context, GdkAtom wanted) {
        // The target list carries atoms packed into its data pointers. An interned atom has one
        // value per name, so comparing values compares names.
        for (GList *t = gdk_drag_context_list_targets(context); t; t = t->next)
            if (GDK_POINTER_TO_ATOM(t->data) == wanted)
                return true;
        return false;
    }
    static bool offers_uris(GdkDragContext *context) {
        return offers(context, gdk_atom_intern_static_string("text/uri-list"));
    }
    // The first of the window's drag types that the drag offers.
    static std::optional<std::string> offered_type(const Win &w, GdkDragContext *context) {
        // The window's order decides, not the drag's: a window taking [A, B] gets A from a drag
        // that offers B first. The list is copied out under the lock and is empty when the record
        // is gone.
        auto types = w.app->read(w.label, [](const Record &r) { return r.drag_types; });
        for (const auto &type : types.value_or(std::vector<std::string>{}))
            if (offers(context, gdk_atom_intern(type.c_str(), FALSE)))
                return type;
        return std::nullopt;
    }
    // Decides for the drag handlers whether a drag is the application's. If not, they return
    // without stopping the signal, and WebKit handles the drag for the page.
    static bool taken(const Win &w, GdkDragContext *context) {
        return offers_uris(context) || offered_type(w, context).has_value();
    }
    static PhysicalPosition scaled(Win &w, int x, int y) {
        const int scale = gtk_widget_get_scale_factor(w.window);
        return {x * scale, y * scale};
    }
    static gboolean on_drag_motion(GtkWidget *widget, GdkDragContext *context, gint x, gint y, guint time,
                                   gpointer data) {
        auto *w = static_cast<Win *>(data);
        if (!taken(*w, context))
            return FALSE;
        // Tells the drag's source that a drop would be copied here. It has to be said in this
        // handler because the signal is stopped below, before WebKit's handler could answer.
        gdk_drag_status(context, GDK_ACTION_COPY, time);
        auto event = window_event(w->label, WindowEvent::Kind::DragDrop);
        event.position = scaled(*w, x, y);
        event.drag = w->drag_inside ? DragDropKind::Over : DragDropKind::Enter;
        w->drag_inside = true;
        w->app->dispatch_window_event(event);
        // Keeps the signal from WebKit's own handler, which would show the same drag to the page
        // as well.
        g_signal_stop_emission_by_name(widget, "drag-motion");
        return TRUE;
    }
    static void on_drag_leave(GtkWidget *widget, GdkDragContext *context, guint, gpointer data) {
        auto *w = static_cast<Win *>(data);
        if (!taken(*w, context) || w->drop_pending)
            return;
        w->drag_inside = false;
        auto event = window_event(w->label, WindowEvent::Kind::DragDrop);
        event.drag = DragDropKind::Leave;
        w->app->dispatch_window_event(event);
        g_signal_stop_emission_by_name(widget, "drag-leave");
    }
    // Asks the drag for its file list and for the data of the first type the window takes; the
    // drop is handed on once both have arrived.
    static gboolean on_drag_drop(GtkWidget *widget, GdkDragContext *context, gint, gint, guint time,
                                 gpointer data) {
        auto *w = static_cast<Win *>(data);
        if (!taken(*w, context))
            return FALSE;
        // Holds one or two entries, as `taken` has just found a file list or a type the window
        // takes.
        std::vector<GdkAtom> wanted;
        if (offers_uris(context))
            wanted.push_back(gdk_atom_intern_static_string("text/uri-list"));
        if (auto type = offered_type(*w, context))
            wanted.push_back(gdk_atom_intern(type->c_str(), FALSE));
        // The state is set before the requests because, when the drag began in this process, an
        // answer may come from within gtk_drag_get_data itself.
        w->drop_pending = true;
        w->drop_answers = static_cast<int>(wanted.size());
        w->drop_uris.reset();
        w->drop_data.clear();
        for (auto atom : wanted)
            gtk_drag_get_data(widget, context, atom, time);
        g_signal_stop_emission_by_name(widget, "drag-drop");
        return TRUE;
    }
    static void on_drag_data(GtkWidget *widget, GdkDragContext *context, gint x, gint y,
                             GtkSelectionData *selection, guint, guint time, gpointer data) {
        auto *w = static_cast<Win *>(data);
        // Data that no drop handled here has asked for is left to WebKit, with the signal still
        // running.
        if (!w->drop_pending)
            return;
        const guchar *bytes = gtk_selection_data_get_data(selection);
        const gint length = gtk_selection_data_get_length(selection);
        // The length is negative when the source could not supply the data; the text is then
        // empty.
        std::string text =
            bytes && length > 0 ? std::string(reinterpret_cast<const char *>(bytes), length) : "";
        g_signal_stop_emission_by_name(widget, "drag-data-received");
        const GdkAtom target = gtk_selection_data_get_target(selection);
        // A file list that failed to arrive is kept as an empty one, while failed data of another
        // type adds no entry. Both count as answers, so a failure does not leave the drop waiting.
        if (target == gdk_atom_intern_static_string("text/uri-list")) {
            w->drop_uris = std::move(text);
        } else if (length >= 0) {
            gchar *name = gdk_atom_name(target);
            w->drop_data.push_back(platform::clipboard::Data{name ? name : "", std::move(text)});
            g_free(name);
        }
        // With files and one more type on offer the count starts at 2: the first answer brings it
        // to 1 and returns, the second to 0 and delivers the drop.
        if (--w->drop_answers > 0)
            return;
        w->drop_pending = false;
        w->drag_inside = false;
        // Reports success without asking the source to delete its data, which fits the copy action
        // announced in on_drag_motion.
        gtk_drag_finish(context, TRUE, FALSE, time);
        // The exchanges hand the collected data over and leave the fields empty for the next drop.
        w->app->receive_drop(w->label, std::exchange(w->drop_uris, std::nullopt),
                             std::exchange(w->drop_data, {}), scaled(*w, x, y));
    }

    // --- The page bridge.
    static gboolean on_message(WebKitUserContentManager *, JSCValue *value, WebKitScriptMessageReply *reply,
                               gpointer data);
};

// --- The bridge: page to core ------------------------------------------------------------------------

gboolean GtkApp::Impl::on_message(WebKitUserContentManager *, JSCValue *value,
                                  WebKitScriptMessageReply *reply, gpointer data) {
    // Takes one call from a page: parse it, hold on to the reply, check the page's address, then
    // pass the command to invoke. Each way out goes through `answer`, so the page's promise
    // settles even for a call that is turned down.
    auto *w = static_cast<Win *>(data);
    GtkApp *app = w->app;
    // The page sends its call as JSON text: {"cmd": ..., "args": ...}.
    char *text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
    // Text that is not a string, or is missing, becomes empty and ends as "invalid invocation"
    // below. The raw text is shared because invoke gets it along with the parsed arguments.
    auto message = std::make_shared<const std::string>(text ? text : "");
    g_free(text);
    auto call = support::parse_json(*message);
    std::string command;
    Json args = Json::object();
    // Without a string "cmd" the command stays empty, which marks the call as invalid. Missing
    // "args" are no error and leave an empty object.
    if (call && call->is_object() && call->contains("cmd") && (*call)["cmd"].is_string()) {
        command = (*call)["cmd"].get<std::string>();
        if (call->contains("args"))
            args = (*call)["args"];
    }

    // The answer may come long after this handler returns, so the reply and the value are kept
    // alive by references. The task made by `answer` releases them, which is why `answer` must be
    // called once per message: a second call would release them twice.
    webkit_script_message_reply_ref(reply);
    g_object_ref(value);
    const std::uint64_t document = w->document;
    const std::string label = w->label;
    // Errors go back as values: the page rejects with the error string itself.
    auto answer = [app, label, document, reply, value](Result<Json> result) {
        // A command may finish on another thread, while the reply and the JavaScript objects
        // belong to the main one.
        app->on_main([app, label, document, reply, value, result = std::move(result)]() mutable {
            auto *current = app->impl_->win(label);
            // The window is looked up by label because it may be gone, and the count tells whether
            // its page has changed since the call. In both cases nothing is sent, but the
            // references below are still released.
            if (current && current->document == document) {
                Json envelope = Json::object();
                // Moved, not copied: an answer may hold a message's source of tens of megabytes.
                if (result)
                    envelope["ok"] = std::move(*result);
                else
                    envelope["err"] = result.error();
                // The envelope goes back as JSON text, {"ok": ...} or {"err": "..."}, in a string
                // made in the context that the page's message came from.
                auto *context = jsc_value_get_context(value);
                auto *reply_value = jsc_value_new_string(context, support::dump(envelope).c_str());
                webkit_script_message_reply_return_value(reply, reply_value);
                g_object_unref(reply_value);
            }
            webkit_script_message_reply_unref(reply);
            g_object_unref(value);
        });
    };
    if (command.empty()) {
        answer(fail("invalid invocation"));
        return TRUE;
    }
    // Only the application's own pages may call commands.
    const char *uri = webkit_web_view_get_uri(w->view);
    if (!bridge::is_app_page(uri ? uri : "")) {
        answer(fail("Command " + command + " not allowed by ACL"));
        return TRUE;
    }
    app->invoke(label, command, std::move(args), std::move(answer), std::move(message));
    return TRUE;
}

// --- confirm() and alert() answered by native dialogs ----------------------------------------------

namespace {

// The state of one native dialog standing in for a page's confirm() or alert(). It is attached to
// the native dialog, and deleted when that goes.
struct ScriptDialog {
    GtkApp *app;
    WebKitScriptDialog *dialog;
    bool confirm;
    // The response handler answers and then destroys the dialog, which runs the cleanup below as
    // well. This flag leaves the cleanup only the state to free.
    bool answered = false;
};

} // namespace

// Returns without waiting for the user. WebKit's dialog is kept by a reference, and the page's
// script stays paused until webkit_script_dialog_close is called, while the main loop runs on.
gboolean GtkApp::Impl::on_script_dialog(WebKitWebView *, WebKitScriptDialog *dialog, gpointer data) {
    auto *w = static_cast<Win *>(data);
    const auto type = webkit_script_dialog_get_dialog_type(dialog);
    if (type != WEBKIT_SCRIPT_DIALOG_CONFIRM && type != WEBKIT_SCRIPT_DIALOG_ALERT)
        return FALSE; // prompt and leave-page questions keep WebKit's own dialogs
    const bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
    // The page's text is passed as an argument for "%s" since the function takes a printf format:
    // a message like "100% done" must not be read as one.
    auto *native = gtk_message_dialog_new(GTK_WINDOW(w->window),
                                          GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                          confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, GTK_BUTTONS_NONE,
                                          "%s", webkit_script_dialog_get_message(dialog));
    GtkWidget *cancel = nullptr;
    if (confirm) {
        cancel = gtk_dialog_add_button(GTK_DIALOG(native), "_Cancel", GTK_RESPONSE_CANCEL);
        gtk_dialog_add_button(GTK_DIALOG(native), "_OK", GTK_RESPONSE_OK);
        // A stray Enter must not approve losing work: Cancel is the default and has the focus.
        gtk_dialog_set_default_response(GTK_DIALOG(native), GTK_RESPONSE_CANCEL);
    } else {
        gtk_dialog_add_button(GTK_DIALOG(native), "_OK", GTK_RESPONSE_OK);
    }
    auto *state = new ScriptDialog{w->app, webkit_script_dialog_ref(dialog), confirm};
    // Answered once: by a button, by Escape (delete event) or by the dialog going with its window.
    auto settle = [](ScriptDialog *s, bool yes) {
        if (s->answered)
            return;
        s->answered = true;
        if (s->confirm) {
            // The result is set before the dialog is closed, because closing is what sends the
            // answer to the page.
            webkit_script_dialog_confirm_set_confirmed(s->dialog, yes);
            std::lock_guard lock(s->app->mutex_);
            s->app->impl_->confirms.push_back(yes);
        }
        webkit_script_dialog_close(s->dialog);
        webkit_script_dialog_unref(s->dialog);
    };
    // Runs when the native dialog goes away. If it went with its window, with no response given,
    // the page still gets an answer, which for confirm() is no.
    g_object_set_data_full(G_OBJECT(native), "lx-script-dialog", state, [](gpointer p) {
        auto *s = static_cast<ScriptDialog *>(p);
        if (!s->answered) {
            s->answered = true;
            if (s->confirm) {
                webkit_script_dialog_confirm_set_confirmed(s->dialog, FALSE);
                std::lock_guard lock(s->app->mutex_);
                s->app->impl_->confirms.push_back(false);
            }
            webkit_script_dialog_close(s->dialog);
            webkit_script_dialog_unref(s->dialog);
        }
        delete s;
    });
    // Static so that the response handler can use it without a capture: only a lambda that
    // captures nothing converts to the plain function pointer GTK needs.
    static decltype(settle) settle_fn = settle;
    g_signal_connect(native, "response", G_CALLBACK(+[](GtkDialog *d, gint response, gpointer) {
                         auto *s =
                             static_cast<ScriptDialog *>(g_object_get_data(G_OBJECT(d), "lx-script-dialog"));
                         // Only the OK button means yes. Cancel and the delete event sent by
                         // Escape or the close button come out as no; for an alert the value is
                         // not used.
                         settle_fn(s, response == GTK_RESPONSE_OK);
                         gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     nullptr);
    gtk_widget_show_all(native);
    if (cancel)
        gtk_widget_grab_focus(cancel);
    return TRUE;
}

// --- Dialogs -------------------------------------------------------------------------------------------

namespace {

// Shows native dialogs and returns their answers as plain values. The caller is blocked until the
// dialog closes; on the main thread a nested loop keeps events and posted tasks running, and
// another thread waits for the main one. Results are written into the caller's variables through
// captured references.
class GtkDialogs final : public Dialogs {
public:
    explicit GtkDialogs(GtkApp &app, GtkApp::Impl &impl) : app_(app), impl_(impl) {}

    std::vector<std::filesystem::path> open_file(const FileDialog &dialog) override {
        return choose(dialog, GTK_FILE_CHOOSER_ACTION_OPEN);
    }
    std::optional<std::filesystem::path> open_folder(const FileDialog &dialog) override {
        auto chosen = choose(dialog, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
        // An empty list means the dialog was dismissed. A folder chooser and a save dialog select
        // one entry at most, so the first is the answer.
        return chosen.empty() ? std::nullopt : std::optional(chosen.front());
    }
    std::optional<std::filesystem::path> save_file(const FileDialog &dialog) override {
        auto chosen = choose(dialog, GTK_FILE_CHOOSER_ACTION_SAVE);
        return chosen.empty() ? std::nullopt : std::optional(chosen.front());
    }
    bool message(const MessageDialog &dialog) override {
        bool yes = false;
        modal([&] {
            GtkMessageType type = dialog.level == MessageLevel::Error     ? GTK_MESSAGE_ERROR
                                  : dialog.level == MessageLevel::Warning ? GTK_MESSAGE_WARNING
                                                                          : GTK_MESSAGE_INFO;
            // With a title, the title is the headline and the message the smaller text under it;
            // without one the message takes the headline. Both go through "%s" so that a percent
            // sign in them stays text.
            auto *native =
                gtk_message_dialog_new(parent(dialog.parent), GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s",
                                       dialog.title.empty() ? dialog.message.c_str() : dialog.title.c_str());
            if (!dialog.title.empty())
                gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(native), "%s",
                                                         dialog.message.c_str());
            switch (dialog.buttons) {
            case MessageButtons::Ok:
                gtk_dialog_add_button(GTK_DIALOG(native), "_OK", GTK_RESPONSE_OK);
                break;
            case MessageButtons::OkCancel:
                gtk_dialog_add_button(GTK_DIALOG(native), "_Cancel", GTK_RESPONSE_CANCEL);
                gtk_dialog_add_button(GTK_DIALOG(native), "_OK", GTK_RESPONSE_OK);
                break;
            // No answers with the same response as Cancel and Yes with that of OK, so one
            // comparison below serves all button sets. A dismissed dialog counts as no.
            case MessageButtons::YesNo:
                gtk_dialog_add_button(GTK_DIALOG(native), "_No", GTK_RESPONSE_CANCEL);
                gtk_dialog_add_button(GTK_DIALOG(native), "_Yes", GTK_RESPONSE_OK);
                break;
            case MessageButtons::Custom:
                gtk_dialog_add_button(GTK_DIALOG(native), dialog.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
                gtk_dialog_add_button(GTK_DIALOG(native), dialog.ok_label.c_str(), GTK_RESPONSE_OK);
                break;
            }
            yes = impl_.run_dialog(GTK_DIALOG(native)) == GTK_RESPONSE_OK;
            gtk_widget_destroy(native);
        });
        return yes;
    }

private:
    // Null for no label and for a window that has closed meanwhile; the dialog then opens without
    // a parent. It reads the main thread's map, so it is called from inside the `modal` body.
    GtkWindow *parent(const std::optional<std::string> &label) {
        if (!label)
            return nullptr;
        auto *w = impl_.win(*label);
        return w ? GTK_WINDOW(w->window) : nullptr;
    }

    // Runs a modal dialog on the main thread; another thread waits for it.
    void modal(const std::function<void()> &body) {
        auto run = [this, &body]() -> Status {
            // Raised before the dialog's loop starts, as drain reads it to hold page invocations
            // back, and lowered before modal_ended, which sets them going again.
            ++impl_.modal_depth;
            body();
            --impl_.modal_depth;
            impl_.modal_ended();
            return {};
        };
        (void)impl_.on_main_wait(run);
    }

    // The common path of the three file dialogs. An empty result means the dialog was dismissed or
    // the application is ending.
    std::vector<std::filesystem::path> choose(const FileDialog &dialog, GtkFileChooserAction action) {
        std::vector<std::filesystem::path> chosen;
        modal([&] {
            const bool save = action == GTK_FILE_CHOOSER_ACTION_SAVE;
            auto *native = gtk_file_chooser_dialog_new(
                dialog.title.empty() ? nullptr : dialog.title.c_str(), parent(dialog.parent), action,
                "_Cancel", GTK_RESPONSE_CANCEL, save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
            auto *chooser = GTK_FILE_CHOOSER(native);
            // Restricts the choice to files with a local path, since the result is read as file
            // names below.
            gtk_file_chooser_set_local_only(chooser, TRUE);
            // Only the open action may select several files, whatever the request says.
            gtk_file_chooser_set_select_multiple(chooser,
                                                 dialog.multiple && action == GTK_FILE_CHOOSER_ACTION_OPEN);
            if (save) {
                // GTK asks before an existing file is picked, so a returned path already has the
                // user's consent to overwrite it.
                gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
                if (!dialog.file_name.empty())
                    gtk_file_chooser_set_current_name(chooser, dialog.file_name.c_str());
            }
            if (dialog.directory)
                gtk_file_chooser_set_current_folder(chooser, dialog.directory->c_str());
            for (const auto &filter : dialog.filters) {
                // The chooser takes over the new filter's floating reference, so nothing is
                // released here. An extension "png" becomes the pattern "*.png".
                auto *native_filter = gtk_file_filter_new();
                gtk_file_filter_set_name(native_filter, filter.name.c_str());
                for (const auto &extension : filter.extensions)
                    gtk_file_filter_add_pattern(native_filter, ("*." + extension).c_str());
                gtk_file_chooser_add_filter(chooser, native_filter);
            }
            if (impl_.run_dialog(GTK_DIALOG(native)) == GTK_RESPONSE_ACCEPT) {
                // The list and its strings belong to the caller: each name is copied into a path
                // and freed, then the list itself.
                GSList *files = gtk_file_chooser_get_filenames(chooser);
                for (GSList *f = files; f; f = f->next) {
                    chosen.emplace_back(static_cast<char *>(f->data));
                    g_free(f->data);
                }
                g_slist_free(files);
            }
            gtk_widget_destroy(native);
        });
        return chosen;
    }

    [[maybe_unused]] GtkApp &app_;
    GtkApp::Impl &impl_;
};

// The scheme is registered once per process, while a GtkApp can end and another begin. Requests
// therefore go to whichever application this points at; the constructor sets it and the destructor
// clears it if it is still its own.
GtkApp *g_scheme_app = nullptr;

void serve_request(WebKitURISchemeRequest *request, gpointer) {
    const char *path = webkit_uri_scheme_request_get_path(request);
    Result<SchemeResponse> answer = fail("not found");
    // With no application alive the request keeps the "not found" it started with.
    if (g_scheme_app)
        answer = g_scheme_app->serve_scheme(path ? path : "/");
    if (!answer) {
        GError *error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, answer.error().c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The body moves to the heap and GBytes uses it in place, so a large file is not copied again.
    // The string is deleted when the last user of the bytes lets go, which can be well after this
    // function returns.
    auto *body = new std::string(std::move(answer->body));
    GBytes *bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::string *>(p); }, body);
    GInputStream *stream = g_memory_input_stream_new_from_bytes(bytes);
    auto *response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_content_type(response, answer->content_type.c_str());
    SoupMessageHeaders *headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (answer->content_security_policy)
        soup_message_headers_append(headers, "Content-Security-Policy",
                                    answer->content_security_policy->c_str());
    // The response takes ownership of the headers, which is why they are not released below. They
    // are set even when no policy was added.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    // These drop only our references; the request keeps what it needs until WebKit has read the
    // body.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

} // namespace

// --- GtkApp ------------------------------------------------------------------------------------------

std::unique_ptr<GtkApp> GtkApp::open(std::string *why) {
    // Set only after GTK has started, so a call that found no display can be repeated later. After
    // a success the setup is skipped, because the default web context outlives a single GtkApp and
    // takes the scheme once.
    static bool initialised = false;
    if (!initialised) {
        // WM_CLASS "lanternix", "Lanternix".
        g_set_prgname("lanternix");
        gdk_set_program_class("Lanternix");
        if (!gtk_init_check(nullptr, nullptr)) {
            if (why)
                *why = "no display found";
            return nullptr;
        }
        initialised = true;
        auto *context = webkit_web_context_get_default();
        webkit_web_context_register_uri_scheme(context, std::string(APP_SCHEME).c_str(), serve_request,
                                               nullptr, nullptr);
        auto *security = webkit_web_context_get_security_manager(context);
        // Secure keeps WebKit from treating the scheme's resources as mixed content in an https
        // page, and the CORS registration allows cross-origin requests to the scheme.
        webkit_security_manager_register_uri_scheme_as_secure(security, std::string(APP_SCHEME).c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                                    std::string(APP_SCHEME).c_str());
    }
    return std::unique_ptr<GtkApp>(new GtkApp());
}

GtkApp::GtkApp() : impl_(std::make_unique<Impl>()) {
    impl_->app = this;
    impl_->loop = g_main_loop_new(nullptr, FALSE);
    impl_->dialogs = std::make_unique<GtkDialogs>(*this, *impl_);
    g_scheme_app = this;
    set_edit_commands(
        *this, [this](std::string_view label, StandardItem command) { return edit_command(label, command); });
}

// Shuts down in a fixed order: mark the teardown, destroy the windows, let pending sources run,
// drop the queued tasks, let sources run again. Handlers and drain sources hold pointers into this
// object, so they have to finish while it still exists.
GtkApp::~GtkApp() {
    end_holds();
    impl_->tearing_down = true;
    // The widgets are collected first because each destroy runs on_destroy, which erases its entry
    // from the map and would invalidate a loop over it.
    std::vector<GtkWidget *> windows;
    for (auto &[label, w] : impl_->windows)
        windows.push_back(w->window);
    for (auto *window : windows)
        gtk_widget_destroy(window);
    // Let WebKit finish with the destroyed views before the loop goes.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    // Swapped out under the lock but destroyed after it is released, since destroying a task also
    // runs the destructors of whatever it captured.
    std::deque<Task> tasks;
    {
        std::lock_guard lock(mutex_);
        tasks.swap(impl_->tasks);
    }
    tasks.clear();
    // Clearing the tasks can queue more work, and a waiting drain source still points at the Impl.
    // Both have to run out before the members go.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (g_scheme_app == this)
        g_scheme_app = nullptr;
    g_main_loop_unref(impl_->loop);
}

Dialogs &GtkApp::dialogs() {
    return *impl_->dialogs;
}

// Builds the window in an order later steps rely on: admission, widgets, signals, record and map
// entry, then menu, page load and showing. The configuration is copied when the call moves to the
// main thread.
Status GtkApp::create_window(const WindowConfig &config) {
    if (!is_main_thread())
        return impl_->on_main_wait([this, config] { return create_window(config); });
    {
        std::lock_guard lock(mutex_);
        // Checked before a widget exists, so a refused window leaves nothing to undo.
        if (auto admitted = admit(config); !admitted)
            return admitted;
    }
    Win *parent = config.parent ? impl_->win(*config.parent) : nullptr;

    auto owned = std::make_unique<Win>();
    // The raw pointer stays good after `owned` moves into the map, as moving a unique_ptr does not
    // move the Win. The signal handlers below depend on that.
    Win *w = owned.get();
    w->app = this;
    w->label = config.label;
    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    auto *window = GTK_WINDOW(w->window);
    w->own_title = config.title;
    Impl::show_title(w);
    // Ahead of the icon image (the default icon list): where the theme has no icon by this name the
    // window falls back to the image.
    if (auto name = platform::icon_theme::name(); !name.empty())
        gtk_window_set_icon_name(window, name.c_str());
    // Keeps the starting size within the configured minimum and maximum. Sizes and positions here
    // are logical; the record below holds them in device pixels.
    const auto size = clamp(config, {config.width, config.height});
    gtk_window_set_default_size(window, static_cast<int>(size.width), static_cast<int>(size.height));
    GdkGeometry hints{};
    int mask = 0;
    // One given side is enough to set the hint, and the other gets a value that does not limit: 0
    // for a minimum, G_MAXSHORT for a maximum. With only min_width 400 the minimum is 400 x 0.
    if (config.min_width || config.min_height) {
        hints.min_width = static_cast<int>(config.min_width.value_or(0));
        hints.min_height = static_cast<int>(config.min_height.value_or(0));
        mask |= GDK_HINT_MIN_SIZE;
    }
    if (config.max_width || config.max_height) {
        hints.max_width = static_cast<int>(config.max_width.value_or(G_MAXSHORT));
        hints.max_height = static_cast<int>(config.max_height.value_or(G_MAXSHORT));
        mask |= GDK_HINT_MAX_SIZE;
    }
    if (mask)
        gtk_window_set_geometry_hints(window, nullptr, &hints, static_cast<GdkWindowHints>(mask));
    gtk_window_set_resizable(window, config.resizable);
    gtk_window_set_decorated(window, config.decorations);
    gtk_window_set_deletable(window, config.closable);
    gtk_window_set_keep_above(window, config.always_on_top);
    gtk_window_set_keep_below(window, config.always_on_bottom);
    gtk_window_set_skip_taskbar_hint(window, config.skip_taskbar);
    gtk_window_set_accept_focus(window, config.focusable);
    gtk_window_set_focus_on_map(window, config.focus);
    // Both coordinates are needed; x alone is ignored, and `center` then applies if it is set.
    if (config.x && config.y)
        gtk_window_move(window, static_cast<int>(*config.x), static_cast<int>(*config.y));
    else if (config.center)
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    if (parent)
        gtk_window_set_transient_for(window, GTK_WINDOW(parent->window));

    w->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(w->window), w->box);

    // Each window has its own content manager, so a message names the window that sent it. A
    // webview made for window.open shares its opener's (WebKit gives a related view the opener's
    // manager): its documents are the opener's to fill, and their calls count as the opener's, as
    // child windows hold no grant of their own.
    auto *settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, !config.javascript_disabled);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    if (config.user_agent)
        webkit_settings_set_user_agent(settings, config.user_agent->c_str());
    GObject *view = nullptr;
    if (impl_->related) {
        // The related view, like the content manager in the other branch, can be given only while
        // the object is constructed, hence g_object_new with properties.
        view = G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", impl_->related, "settings",
                                     settings, nullptr));
    } else {
        // Installed before the address is loaded further down, so the first document already has
        // the bridge and the initialization scripts.
        w->content = webkit_user_content_manager_new();
        bridge::install(w->content, HANDLER, config.initialization_scripts);
        g_signal_connect(w->content, "script-message-with-reply-received::lanternix",
                         G_CALLBACK(Impl::on_message), w);
        view = G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", w->content, "settings",
                                     settings, nullptr));
    }
    g_object_unref(settings);
    w->view = WEBKIT_WEB_VIEW(view);
    w->overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(w->overlay), GTK_WIDGET(w->view));
    // Packed from the end while the menu bar is packed from the start. A bar that menu_changed
    // adds later therefore still lands above the page.
    gtk_box_pack_end(GTK_BOX(w->box), w->overlay, TRUE, TRUE, 0);

    g_signal_connect(w->window, "delete-event", G_CALLBACK(Impl::on_delete), w);
    g_signal_connect(w->window, "destroy", G_CALLBACK(Impl::on_destroy), w);
    g_signal_connect(w->window, "focus-in-event", G_CALLBACK(Impl::on_focus), w);
    g_signal_connect(w->window, "focus-out-event", G_CALLBACK(Impl::on_focus), w);
    g_signal_connect(w->window, "configure-event", G_CALLBACK(Impl::on_configure), w);
    g_signal_connect(w->window, "window-state-event", G_CALLBACK(Impl::on_window_state), w);
    g_signal_connect(w->window, "notify::scale-factor", G_CALLBACK(Impl::on_scale), w);
    g_signal_connect(w->window, "key-press-event", G_CALLBACK(Impl::on_key_press), w);
    g_signal_connect(w->view, "button-press-event", G_CALLBACK(Impl::on_button_press), w);
    g_signal_connect(w->view, "load-changed", G_CALLBACK(Impl::on_load_changed), w);
    g_signal_connect(w->view, "notify::title", G_CALLBACK(Impl::on_title), w);
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(Impl::on_decide_policy), w);
    g_signal_connect(w->view, "create", G_CALLBACK(Impl::on_create), w);
    g_signal_connect(w->view, "script-dialog", G_CALLBACK(Impl::on_script_dialog), w);
    // Without these handlers WebKit's own drag handling stays in place and the page receives the
    // drops.
    if (config.drag_drop_enabled) {
        g_signal_connect(w->view, "drag-motion", G_CALLBACK(Impl::on_drag_motion), w);
        g_signal_connect(w->view, "drag-leave", G_CALLBACK(Impl::on_drag_leave), w);
        g_signal_connect(w->view, "drag-drop", G_CALLBACK(Impl::on_drag_drop), w);
        g_signal_connect(w->view, "drag-data-received", G_CALLBACK(Impl::on_drag_data), w);
    }

    const double scale = gtk_widget_get_scale_factor(w->window);
    auto record = std::make_unique<Record>();
    record->config = config;
    record->title = config.title;
    record->visible = config.visible;
    record->scale = scale;
    record->inner = {to_pixels(size.width * scale), to_pixels(size.height * scale)};
    // The frame is unknown until the window manager has placed the window, so the outer size
    // starts as the inner one; update_geometry corrects it later.
    record->outer = record->inner;
    if (config.x && config.y)
        record->position = {static_cast<std::int32_t>(*config.x * scale),
                            static_cast<std::int32_t>(*config.y * scale)};
    record->url = page_address(config.url);
    {
        // The record has to exist before the window is shown, because the handlers that showing
        // sets off write into it.
        std::lock_guard lock(mutex_);
        add(std::move(record));
    }
    // Registered before the page is loaded: on_message finds the window through this map when it
    // sends an answer.
    impl_->windows[config.label] = std::move(owned);

    // Windows of their own carry the menu bar; child windows do not.
    if (!config.parent) {
        // The group is attached to the window before the menu is built with it, and `w->accel`
        // keeps a reference so that menu_changed can replace it.
        w->accel = gtk_accel_group_new();
        gtk_window_add_accel_group(window, w->accel);
        w->menubar = gtk_menu::build(*this, w->label, menu(), w->accel, w->view);
        gtk_box_pack_start(GTK_BOX(w->box), w->menubar, FALSE, FALSE, 0);
    }
    // A webview made for window.open is loaded by WebKit itself.
    if (!impl_->related)
        webkit_web_view_load_uri(w->view, page_address(config.url).c_str());

    // Shows the content but not the window itself, so a window configured as hidden is complete
    // and needs only Kind::Show later.
    gtk_widget_show_all(w->box);
    if (config.visible) {
        gtk_widget_show(w->window);
        if (config.focus)
            gtk_window_present(window);
    }
    if (config.maximized)
        gtk_window_maximize(window);
    if (config.fullscreen)
        gtk_window_fullscreen(window);
    return {};
}

namespace {

// Gives `widget` a solid background of `color` through a style provider of its own.
void paint_background(GtkWidget *widget, Rgb color) {
    // The text is 56 characters plus its terminator, with two hex digits for each channel: 255,
    // 128, 0 gives "#ff8000". Clearing the background image matters because a theme's image would
    // be drawn over the colour.
    char css[64];
    std::snprintf(css, sizeof css, "* { background-color: #%02x%02x%02x; background-image: none; }",
                  color.red, color.green, color.blue);
    auto *context = gtk_widget_get_style_context(widget);
    // The previous provider is remembered on the widget so that it can be taken off; otherwise
    // each new colour would add one more to the style context.
    auto *old = static_cast<GtkCssProvider *>(g_object_get_data(G_OBJECT(widget), "lx-background"));
    if (old)
        gtk_style_context_remove_provider(context, GTK_STYLE_PROVIDER(old));
    GtkCssProvider *provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css, -1, nullptr);
    gtk_style_context_add_provider(context, GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // Stores our reference under the same key, which releases the previous provider. The style
    // context holds its own reference to the new one.
    g_object_set_data_full(G_OBJECT(widget), "lx-background", provider, g_object_unref);
}

} // namespace

// Runs `body` on the window `w` on the main thread; "window not found" when it is gone.
#define LX_CHANGE(label, ...)                                                                                \
    impl_->on_main_wait([this, label = std::string(label)]() -> Status {                                     \
        Win *w = impl_->win(label);                                                                          \
        if (!w)                                                                                              \
            return fail(NOT_FOUND);                                                                          \
        __VA_ARGS__;                                                                                         \
        return {};                                                                                           \
    })

// Applies one change to the widgets and, where the record has a field for it, writes the new value
// at once. A query right after the call sees the change without waiting for GTK's signals.
Status GtkApp::change_window(std::string_view label, const WindowChange &change) {
    if (!is_main_thread())
        return impl_->on_main_wait(
            [this, label = std::string(label), change] { return change_window(label, change); });
    using Kind = WindowChange::Kind;
    // Turned into a Move in logical units: at scale 2 the pixel position (300, 200) becomes (150,
    // 100). The scale lookup also reports a window that does not exist.
    if (change.kind == Kind::MovePixels) {
        auto scale = scale_factor(label);
        if (!scale)
            return fail(scale.error());
        return change_window(
            label, {.kind = Kind::Move, .position = {change.pixels.x / *scale, change.pixels.y / *scale}});
    }
    Win *w = impl_->win(label);
    if (!w)
        return fail(NOT_FOUND);
    auto *window = GTK_WINDOW(w->window);
    switch (change.kind) {
    case Kind::Show:
        gtk_widget_show(w->window);
        write(label, [](Record &r) { r.visible = true; });
        break;
    case Kind::Hide:
        gtk_widget_hide(w->window);
        write(label, [](Record &r) {
            // A hidden window cannot have the focus, so both fields are cleared together.
            r.visible = false;
            r.focused = false;
        });
        break;
    case Kind::Focus:
        gtk_window_present(window);
        // Presenting also shows a hidden window, hence the visible flag. The focused flag is left
        // to on_focus, since the window manager may refuse the focus.
        write(label, [](Record &r) { r.visible = true; });
        break;
    case Kind::Unminimize:
        gtk_window_deiconify(window);
        write(label, [](Record &r) { r.minimized = false; });
        break;
    case Kind::Minimize:
        gtk_window_iconify(window);
        write(label, [](Record &r) { r.minimized = true; });
        break;
    case Kind::Reload:
        if (w->view)
            webkit_web_view_reload(w->view);
        break;
    case Kind::Title:
        w->own_title = change.title;
        Impl::show_title(w);
        write(label, [&](Record &r) { r.title = change.title; });
        break;
    case Kind::Move: {
        const auto position = change.position;
        gtk_window_move(window, static_cast<int>(std::lround(position.x)),
                        static_cast<int>(std::lround(position.y)));
        const double scale = gtk_widget_get_scale_factor(w->window);
        write(label, [&](Record &r) {
            r.position = {static_cast<std::int32_t>(std::lround(position.x * scale)),
                          static_cast<std::int32_t>(std::lround(position.y * scale))};
        });
        break;
    }
    case Kind::MovePixels:
        break; // made a Move above
    case Kind::Resize: {
        auto config = read(label, [](const Record &r) { return r.config; });
        // The geometry hints hold the window inside its minimum and maximum; the record says the
        // same at once rather than after the display answers.
        const auto clamped = clamp(*config, change.size);
        // GTK rejects a size that is not positive, and rounding could bring a small one down to 0.
        gtk_window_resize(window, std::max(1, static_cast<int>(std::lround(clamped.width))),
                          std::max(1, static_cast<int>(std::lround(clamped.height))));
        const double scale = gtk_widget_get_scale_factor(w->window);
        write(label, [&](Record &r) {
            r.inner = {to_pixels(clamped.width * scale), to_pixels(clamped.height * scale)};
            // Without decorations the frame equals the content. With them, the outer size waits
            // for update_geometry to measure it, unless none is known yet.
            if (!r.config.decorations || r.outer.width == 0)
                r.outer = r.inner;
        });
        break;
    }
    case Kind::Background:
        // Background requires a colour in the change. Only Cover accepts none, which takes the
        // cover away.
        paint_background(w->window, *change.color);
        break;
    case Kind::Cover:
        // The About panel has no webview and so no overlay to cover.
        if (!w->overlay)
            break;
        if (!change.color) {
            if (w->cover)
                gtk_widget_destroy(w->cover);
            // Forgotten along with the widget, so that the next Cover builds a new one instead of
            // painting a destroyed one.
            w->cover = nullptr;
            break;
        }
        if (!w->cover) {
            // An event box takes the pointer as well, so nothing reaches the page under it.
            w->cover = gtk_event_box_new();
            gtk_overlay_add_overlay(GTK_OVERLAY(w->overlay), w->cover);
            gtk_widget_show(w->cover);
        }
        paint_background(w->cover, *change.color);
        break;
    }
    return {};
}

// Asks GTK for the present state rather than the record, as the user can maximize the window
// through the window manager as well.
void GtkApp::toggle_maximized(std::string_view label) {
    (void)LX_CHANGE(label, {
        if (gtk_window_is_maximized(GTK_WINDOW(w->window)))
            gtk_window_unmaximize(GTK_WINDOW(w->window));
        else
            gtk_window_maximize(GTK_WINDOW(w->window));
    });
}

// Reads the state flags of the GDK window. A window not yet realized has none and counts as not
// fullscreen, so it is made fullscreen.
void GtkApp::toggle_fullscreen(std::string_view label) {
    (void)LX_CHANGE(label, {
        auto *gdk = gtk_widget_get_window(w->window);
        if (gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN))
            gtk_window_unfullscreen(GTK_WINDOW(w->window));
        else
            gtk_window_fullscreen(GTK_WINDOW(w->window));
    });
}

Status GtkApp::edit_command(std::string_view label, StandardItem command) {
    // Points at string literals, so it may be carried to the main thread without a copy. A command
    // outside the list fails here, before any window is looked up.
    const char *name = nullptr;
    switch (command) {
    case StandardItem::Undo:
        name = WEBKIT_EDITING_COMMAND_UNDO;
        break;
    case StandardItem::Redo:
        name = WEBKIT_EDITING_COMMAND_REDO;
        break;
    case StandardItem::Cut:
        name = WEBKIT_EDITING_COMMAND_CUT;
        break;
    case StandardItem::Copy:
        name = WEBKIT_EDITING_COMMAND_COPY;
        break;
    case StandardItem::Paste:
        name = WEBKIT_EDITING_COMMAND_PASTE;
        break;
    case StandardItem::SelectAll:
        name = WEBKIT_EDITING_COMMAND_SELECT_ALL;
        break;
    default:
        return fail("not an editing command");
    }
    return impl_->on_main_wait([this, label = std::string(label), name]() -> Status {
        Win *w = impl_->win(label);
        if (!w)
            return fail(NOT_FOUND);
        // The About panel is found by its label like other windows but has no view to edit in.
        if (!w->view)
            return fail("window has no webview");
        webkit_web_view_execute_editing_command(w->view, name);
        return {};
    });
}

// Closes without asking: no CloseRequested is sent. on_destroy does the cleanup and reports
// Destroyed.
Status GtkApp::destroy(std::string_view label) {
    return LX_CHANGE(label, { gtk_widget_destroy(w->window); });
}

// Asks the handlers first and destroys the window only if none prevented it. The label is looked
// up again because a handler may have destroyed the window already. A prevented close still
// returns success.
Status GtkApp::request_close(std::string_view label) {
    return LX_CHANGE(label, {
        auto event = window_event(w->label, WindowEvent::Kind::CloseRequested);
        dispatch_window_event(event);
        if (!event.close_prevented())
            if (auto *still = impl_->win(label))
                gtk_widget_destroy(still->window);
    });
}

std::vector<Monitor> GtkApp::monitors() const {
    std::vector<Monitor> out;
    auto *display = gdk_display_get_default();
    if (!display)
        return out;
    const int count = gdk_display_get_n_monitors(display);
    // The primary monitor comes first, then the others in GDK's order: with A and B where B is
    // primary, the result is B, A. Without a primary the loop adds them all.
    auto *primary = gdk_display_get_primary_monitor(display);
    if (primary)
        out.push_back(monitor_of(primary));
    for (int i = 0; i < count; ++i)
        if (auto *monitor = gdk_display_get_monitor(display, i); monitor != primary)
            out.push_back(monitor_of(monitor));
    return out;
}

// Success means that the window existed when asked, not that the script ran. It runs later on the
// main thread and is dropped silently if the window has gone by then or has no view.
Status GtkApp::eval(std::string_view label, std::string_view script) {
    if (!has_window(label))
        return fail(NOT_FOUND);
    // Label and script are copied, since the caller's string views may end before the task runs.
    on_main([this, label = std::string(label), script = std::string(script)] {
        if (auto *w = impl_->win(label); w && w->view)
            webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()),
                                                nullptr, nullptr, nullptr, nullptr, nullptr);
    });
    return {};
}

// On the main thread the size comes straight from the widget, in logical units and without the
// menu bar. Widgets must not be read from another thread, so there the base class answers.
Result<LogicalSize> GtkApp::webview_size(std::string_view label) const {
    if (!is_main_thread())
        return App::webview_size(label);
    Win *w = impl_->win(label);
    if (!w || !w->view)
        return fail(NOT_FOUND);
    return LogicalSize{static_cast<double>(gtk_widget_get_allocated_width(GTK_WIDGET(w->view))),
                       static_cast<double>(gtk_widget_get_allocated_height(GTK_WIDGET(w->view)))};
}

namespace {

// Carries the request and its callback through WebKit's asynchronous snapshot. Allocated in
// snapshot and freed in snapshot_taken.
struct PendingSnapshot {
    SnapshotRequest request;
    SnapshotDone done;
};

// Cairo hands the PNG over in pieces; each one is appended to the string behind `closure`.
cairo_status_t append_png(void *closure, const unsigned char *data, unsigned int length) {
    static_cast<std::string *>(closure)->append(reinterpret_cast<const char *>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

// The requested area of the visible page, scaled to the requested width in device pixels.
std::optional<std::string> crop_to_png(cairo_surface_t *visible, const SnapshotRequest &request) {
    double scale_x = 1, scale_y = 1;
    cairo_surface_get_device_scale(visible, &scale_x, &scale_y);
    const double scale = scale_x > 0 ? scale_x : 1;
    // An area of 400 x 300 points asked for at output width 200 on a scale 2 display gives a width
    // of 400 pixels and a height of 400 * 300 / 400 = 300.
    const double width = std::round(request.output_width * scale);
    const double height = std::round(width * request.height / request.width);
    // Written as a negated range so that it also turns away NaN and infinity, which a requested
    // width of zero produces. The upper bound limits the memory one picture can take.
    if (!(width >= 1 && height >= 1 && width <= 32768 && height <= 32768))
        return std::nullopt;
    cairo_surface_t *out =
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(width), static_cast<int>(height));
    cairo_t *cr = cairo_create(out);
    // Points of the page to pixels of the picture.
    const double zoom = width / request.width;
    cairo_scale(cr, zoom, zoom);
    // Shifts the page so that the requested corner lies at the picture's origin. The offset is in
    // points of the page because the scaling above already applies.
    cairo_set_source_surface(cr, visible, -request.x, -request.y);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_paint(cr);
    // A cairo context keeps its first error, so this one check covers all the drawing calls before
    // it.
    const bool painted = cairo_status(cr) == CAIRO_STATUS_SUCCESS;
    cairo_destroy(cr);
    std::string png;
    const bool written =
        painted && cairo_surface_write_to_png_stream(out, append_png, &png) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(out);
    if (!written || png.empty())
        return std::nullopt;
    return png;
}

void snapshot_taken(GObject *source, GAsyncResult *result, gpointer data) {
    // Takes ownership before anything else, so the request is freed however the snapshot ends. The
    // callback runs in each case, with no picture when the snapshot or the PNG failed.
    std::unique_ptr<PendingSnapshot> pending(static_cast<PendingSnapshot *>(data));
    GError *error = nullptr;
    cairo_surface_t *visible = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (error)
        g_error_free(error);
    std::optional<std::string> png;
    if (visible) {
        png = crop_to_png(visible, pending->request);
        cairo_surface_destroy(visible);
    }
    pending->done(std::move(png));
}

} // namespace

// Must be called on the main thread, since it reads the window map directly. On an error `done` is
// not called; after success it is called later from the main loop.
Status GtkApp::snapshot(std::string_view label, const SnapshotRequest &request, SnapshotDone done) {
    Win *w = impl_->win(label);
    if (!w || !w->view)
        return fail(NOT_FOUND);
    auto *pending = new PendingSnapshot{request, std::move(done)};
    // The task keeps the view alive until the callback has run.
    webkit_web_view_get_snapshot(w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                                 nullptr, snapshot_taken, pending);
    return {};
}

Status GtkApp::deliver_event(std::optional<std::string_view> label, std::string_view event,
                             const Json &payload) {
    // Only a named window can be missing. For an event without a label the script is built once
    // and sent to the windows that exist now, and one that closes meanwhile is passed over.
    if (label && !has_window(*label))
        return fail(NOT_FOUND);
    auto script = bridge::event_script(event, payload);
    if (label)
        return eval(*label, script);
    for (const auto &each : window_labels())
        (void)eval(each, script);
    return {};
}

Status GtkApp::deliver_channel(std::string_view label, std::uint32_t id, const Json &message) {
    // Scripts run in the order they are sent, so a channel's messages arrive in order.
    return eval(label, bridge::channel_script(id, message));
}

// For page commands: these wait while a dialog of GtkDialogs is open, so a command does not start
// under a question the user has yet to answer.
void GtkApp::schedule_invocation(std::function<void()> deliver) {
    impl_->push(Task{.invocation = true, .run = std::move(deliver)});
}

// For everything else: these run even under an open dialog. on_main_wait relies on that, and so
// does the task in wake_loop that closes the dialogs.
void GtkApp::post(std::function<void()> task) {
    impl_->push(Task{.invocation = false, .run = std::move(task)});
}

void GtkApp::wake_loop() {
    g_main_loop_quit(impl_->loop);
    // A dialog open on the main thread runs a loop of its own on top of the main loop, which goes
    // on under it until the dialog closes: the dialog is closed, whoever waits for its answer
    // (a SIGTERM must not wait for the user).
    impl_->push(Task{.invocation = false, .run = [impl = impl_.get()] { impl->close_dialogs(); }});
    // Wakes a pump_until that is blocked in the main context without running the main loop, so
    // that it looks at its condition again.
    g_main_context_wakeup(nullptr);
}

int GtkApp::run_loop() {
    // An exit asked for before this point has already quit the loop, and starting the loop would
    // forget that, so the request is checked here.
    if (!exiting())
        g_main_loop_run(impl_->loop);
    std::lock_guard lock(mutex_);
    return exit_code().value_or(0);
}

bool GtkApp::pump_until(const std::function<bool()> &done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the clock, so one that already holds gives true even with a
    // timeout of zero.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        // Blocks until something happens, but wakes at least every 20 ms to look at the clock.
        guint tick = g_timeout_add(
            20, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr);
        g_main_context_iteration(nullptr, TRUE);
        // If some other event ended the wait, the timer is still pending and is removed so that
        // timers do not pile up. If it fired, it removed itself and the lookup finds nothing.
        if (auto *source = g_main_context_find_source_by_id(nullptr, tick))
            g_source_destroy(source);
    }
    return true;
}

// None for an unknown label, for a window not yet realized, and when GDK runs on something other
// than X11, where a window has no XID. Main thread only, as it reads the window map.
std::optional<unsigned long> GtkApp::x11_window(std::string_view label) const {
    auto it = impl_->windows.find(label);
    if (it == impl_->windows.end())
        return std::nullopt;
    auto *gdk = gtk_widget_get_window(it->second->window);
    if (!gdk || !GDK_IS_X11_WINDOW(gdk))
        return std::nullopt;
    return GDK_WINDOW_XID(gdk);
}

void GtkApp::receive_uri_list(std::string_view label, std::string_view uri_list, PhysicalPosition at) {
    receive_drop(label, std::string(uri_list), {}, at);
}

void GtkApp::receive_drop(std::string_view label, std::optional<std::string> uri_list,
                          std::vector<platform::clipboard::Data> data, PhysicalPosition at) {
    auto event = window_event(std::string(label), WindowEvent::Kind::DragDrop);
    event.position = at;
    event.drag = DragDropKind::Drop;
    // Without a file list the event's paths stay as window_event made them; a drop can carry data
    // only.
    if (uri_list)
        event.paths = paths_from_uri_list(*uri_list);
    event.data = std::move(data);
    dispatch_window_event(event);
}

platform::clipboard::Clipboard *GtkApp::clipboard() {
    return &impl_->clipboard;
}

std::vector<bool> GtkApp::confirm_answers() const {
    // Copied under the lock because the main thread may add an answer at the same moment.
    std::lock_guard lock(mutex_);
    return impl_->confirms;
}

void GtkApp::menu_changed() {
    on_main([this] {
        auto bar = menu();
        for (auto &[label, w] : impl_->windows) {
            // Picks the windows that create_window gave a menu bar; child windows and the About
            // panel have no accelerator group.
            if (!w->accel || !w->view)
                continue;
            if (w->menubar)
                gtk_widget_destroy(w->menubar);
            // The group is replaced along with the bar, so that shortcuts of the old menu stop
            // working instead of living on beside the new ones.
            gtk_window_remove_accel_group(GTK_WINDOW(w->window), w->accel);
            g_object_unref(w->accel);
            w->accel = gtk_accel_group_new();
            gtk_window_add_accel_group(GTK_WINDOW(w->window), w->accel);
            w->menubar = gtk_menu::build(*this, w->label, bar, w->accel, w->view);
            gtk_box_pack_start(GTK_BOX(w->box), w->menubar, FALSE, FALSE, 0);
            // The box was shown earlier, but widgets added to it since then start hidden.
            gtk_widget_show_all(w->menubar);
        }
    });
}

void GtkApp::icon_changed(const std::string &png) {
    on_main([png] {
        auto *loader = gdk_pixbuf_loader_new();
        // Closing can fail after a successful write, for instance on truncated data, so the
        // picture is used only when both succeed.
        if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar *>(png.data()), png.size(),
                                    nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr)) {
            if (auto *pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) {
                // An X window's icon holds at most 262,144 values, and GDK drops every size past
                // that: a 512- or 1024-pixel image alone would leave the window without an icon.
                // Panels and switchers ask for these sizes anyway.
                const int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
                GList *icons = nullptr;
                // Only sizes below the image's width are made, so nothing is enlarged, and the
                // height follows the proportions. An image of 100 x 50 gives 16 x 8, 32 x 16, 48 x
                // 24 and 64 x 32.
                for (int size : {16, 32, 48, 64, 128, 256})
                    if (size < width && width > 0)
                        icons = g_list_append(icons, gdk_pixbuf_scale_simple(pixbuf, size,
                                                                             std::max(1, size * height / width),
                                                                             GDK_INTERP_BILINEAR));
                // An image at most 16 pixels wide yields no smaller size and is used as it is. The
                // added reference balances the one that freeing the list drops.
                if (!icons)
                    icons = g_list_append(icons, g_object_ref(pixbuf));
                gtk_window_set_default_icon_list(icons);
                g_list_free_full(icons, g_object_unref);
            }
        } else {
            gdk_pixbuf_loader_close(loader, nullptr);
        }
        g_object_unref(loader);
    });
}

// The panel is built on first use, then hidden and shown again, so each call has to set or clear
// what an earlier one left. It has a record and a label like other windows but no webview, menu
// bar or overlay.
void GtkApp::show_about_panel(const AboutPanel &panel) {
    on_main([this, panel] {
        const std::string label(ABOUT_PANEL_LABEL);
        Win *w = impl_->win(label);
        if (!w) {
            auto owned = std::make_unique<Win>();
            w = owned.get();
            w->app = this;
            w->label = label;
            w->window = gtk_about_dialog_new();
            g_signal_connect(w->window, "destroy", G_CALLBACK(Impl::on_destroy), w);
            g_signal_connect(w->window, "focus-in-event", G_CALLBACK(Impl::on_focus), w);
            g_signal_connect(w->window, "focus-out-event", G_CALLBACK(Impl::on_focus), w);
            // Closing the panel hides it, as the standard panel does.
            g_signal_connect(w->window, "response", G_CALLBACK(+[](GtkDialog *d, gint, gpointer data) {
                                 auto *win = static_cast<Win *>(data);
                                 gtk_widget_hide(GTK_WIDGET(d));
                                 win->app->write(win->label, [](Record &r) {
                                     r.visible = false;
                                     r.focused = false;
                                 });
                             }),
                             w);
            g_signal_connect(w->window, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
            auto record = std::make_unique<Record>();
            record->config.label = label;
            {
                std::lock_guard lock(mutex_);
                add(std::move(record));
            }
            impl_->windows[label] = std::move(owned);
        }
        auto *about = GTK_ABOUT_DIALOG(w->window);
        gtk_about_dialog_set_program_name(about, "Lanternix");
        // Null removes the text of an earlier call, as the dialog is reused.
        gtk_about_dialog_set_comments(about, panel.credits.empty() ? nullptr : panel.credits.c_str());
        if (panel.link) {
            gtk_about_dialog_set_website(about, panel.link->c_str());
            // The link is labelled with the first line of the credits: "Line A\nLine B" gives
            // "Line A". Without a line break the whole text is the label.
            auto first_line = panel.credits.substr(0, panel.credits.find('\n'));
            gtk_about_dialog_set_website_label(about, first_line.c_str());
        } else {
            gtk_about_dialog_set_website(about, nullptr);
        }
        if (panel.icon) {
            auto *loader = gdk_pixbuf_loader_new();
            if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar *>(panel.icon->data()),
                                        panel.icon->size(), nullptr) &&
                gdk_pixbuf_loader_close(loader, nullptr))
                gtk_about_dialog_set_logo(about, gdk_pixbuf_loader_get_pixbuf(loader));
            else
                gdk_pixbuf_loader_close(loader, nullptr);
            g_object_unref(loader);
        }
        // Shows the panel, and brings it to the front when it is already open.
        gtk_window_present(GTK_WINDOW(w->window));
        write(label, [](Record &r) { r.visible = true; });
    });
}

} // namespace shell

// The entry point of the backend module (lanternix-gtk.so), looked up by open_desktop_app.
extern "C" __attribute__((visibility("default"))) shell::App *lanternix_gtk_open(std::string *why) {
    // The caller takes ownership of the raw pointer. It is null when no display was found, and
    // `why`, if given, then holds the reason.
    return shell::GtkApp::open(why).release();
}
