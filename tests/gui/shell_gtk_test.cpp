// The desktop shell on a real X display: the page bridge, the access check by origin, channels and
// events, confirm(), menus and accelerators, geometry, dialogs, drops and window.open.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <map>
#include <thread>

#include "context/assets.h"
#include "context/configuration.h"
#include "display.h"
#include "ipc/command_handler.h"
#include "platform/gtk/shell_gtk.h"
#include "platform/icon_theme.h"
#include "platform/imaging.h"
#include "platform/input_monitor.h"
#include "support/temp_project.h"

// Last: Xlib's macros (None, Status, Bool) would break the headers above.
#include <gdk/gdkx.h>
#undef Status
#undef None
#undef Bool

using shell::GtkApp;
using shell::Json;

namespace {

// Completes the labels built from a prefix, such as detached-tab- and project-window-, which the
// access rules and the title test below depend on.
constexpr const char *UUID = "0b6f3c1e-58a4-4d8e-9a53-3c7f1e2a9b10";
// Set as soon as a test of this process has opened the shell. The scale test reads it and skips
// itself then, because GDK would no longer look at its GDK_SCALE.
bool g_opened = false;

// A page script that runs `body` (an async function body) once the document is there and shows
// its outcome in the document title.
std::string on_load(const std::string &body) {
    // A throw or a rejected await in the body ends up in the title as 'err:...', so a failing
    // script ends the wait of title_of early and says why. The body is pasted in front of the
    // closing brace on the same line: it must not end in a line comment, which would swallow the
    // catch. A plain return leaves the title as it was.
    return "(() => { const go = async () => { try { " + body +
           " } catch (e) { document.title = 'err:' + e; } };"
           " if (document.readyState === 'loading') addEventListener('DOMContentLoaded', go); else go(); "
           "})();";
}

// Gives each test its own application. Windows described by page() report their document titles
// into a map, and the waits pump the main loop until the map or the display shows what is
// expected; a sleep on this thread would keep GTK from getting there. Page scripts hand their
// results back through the document title, so page() and title_of() belong together.
class Shell : public ::testing::Test {
protected:
    void SetUp() override {
        LX_REQUIRE_DISPLAY();
        std::string why;
        app = GtkApp::open(&why);
        // A fatal failure in SetUp keeps gtest from running the test body, so the tests use the
        // pointer without checking it again.
        ASSERT_TRUE(app) << why;
        g_opened = true;
        const auto &config = context::configuration();
        app->set_package_info({config.product_name, config.version, config.identifier});
        // Answers the pages' requests from the embedded assets, with no server behind them. The
        // configuration's content security policy goes in, and the one that comes back with the
        // asset is passed on in the response.
        app->set_scheme_handler([](std::string_view path) -> Result<shell::SchemeResponse> {
            auto r = LX_TRY(
                assets::respond(assets::embedded(), path, context::configuration().content_security_policy));
            return shell::SchemeResponse{r.content_type, r.body, r.content_security_policy};
        });
    }

    // Starts from the application's own main window settings, so what a test does not replace, the
    // minimum size for one, is what the main window has.
    shell::WindowConfig page(const std::string &label, const std::string &script = "",
                             std::string url = "index.html") {
        auto config = context::main_window();
        config.label = label;
        config.url = std::move(url);
        if (!script.empty())
            config.initialization_scripts.push_back(script);
        // Registered before the caller creates the window, so that the first title is not missed.
        // The label is captured by copy because the callback outlives this call. The map keeps
        // just the latest title of a label.
        app->on_document_title_changed(label,
                                       [this, label](std::string_view title) { titles[label] = title; });
        return config;
    }

    // The first document title of `label` that starts with one of the prefixes.
    std::string title_of(const std::string &label, std::vector<std::string> prefixes = {"ok:", "err:"}) {
        // Stays empty when no title matches before the pump gives up, so the caller's comparison
        // fails. Titles are not cleared between waits: after 'ok:first', a second wait for "ok:"
        // would be met at once by the old title. A later wait on the same label therefore needs a
        // longer prefix, such as "ok:second".
        std::string found;
        app->pump_until([&] {
            auto it = titles.find(label);
            if (it == titles.end())
                return false;
            for (const auto &prefix : prefixes)
                if (it->second.starts_with(prefix))
                    return found = it->second, true;
            return false;
        });
        return found;
    }

    // Also serves as a plain wait for the native window, where callers drop the result. It gives
    // 0, which is no window's id in X, when none turns up in time.
    unsigned long xid(const std::string &label) {
        std::optional<unsigned long> id;
        app->pump_until([&] { return (id = app->x11_window(label)).has_value(); });
        return id.value_or(0);
    }

    std::unique_ptr<GtkApp> app;
    std::map<std::string, std::string> titles;
};

TEST_F(Shell, PagesInvokeCommandsOnlyFromTheAppOrigin) {
    // Brings in the application's real commands together with their access check, which the
    // refusals below come from.
    ipc::install(*app);
    const std::string detached = std::string("detached-tab-") + UUID;
    const std::string other = std::string("project-window-") + UUID;
    ASSERT_TRUE(app->create_window(page(
        "main", on_load("document.title = 'ok:' + await lanternix.invoke('build_feature_signature', {});"))));
    // Were the command let through, the title would become 'ok:saved' or carry the command's own
    // failure. Comparing the whole refusal text below tells a denial apart from both.
    const std::string save = on_load(
        "await lanternix.invoke('save_source', {path: 'a.html', content: '', revision: null, root: '/tmp'});"
        " document.title = 'ok:saved';");
    // This page is the application's own, so the refusal here comes from the label; the next
    // window has the opposite combination.
    ASSERT_TRUE(app->create_window(page(detached, save)));
    // A granted label, but a page that is not the application's own.
    ASSERT_TRUE(app->create_window(page(other, save, "about:blank")));

    auto signature = title_of("main");
    ASSERT_TRUE(signature.starts_with("ok:")) << signature;
    // Three characters of "ok:" and 64 hexadecimal digits. The digit check starts at index 3
    // because the prefix itself holds characters outside the set.
    EXPECT_EQ(signature.size(), 3u + 64u);
    EXPECT_EQ(signature.find_first_not_of("0123456789abcdef", 3), std::string::npos) << signature;
    EXPECT_EQ(title_of(detached), "err:Command save_source not allowed by ACL");
    EXPECT_EQ(title_of(other), "err:Command save_source not allowed by ACL");
}

TEST_F(Shell, ChannelsArriveInOrderAndEventsReachPagesAndCore) {
    // Lets every command through, since "stream" exists just in this test and the subject here is
    // delivery, not access.
    app->set_access_check([](std::string_view, std::string_view) -> Status { return {}; });
    app->set_command_handler([this](shell::Invocation invocation) {
        if (invocation.command != "stream")
            return invocation.resolver.resolve(fail("Command " + invocation.command + " not found"));
        // The channel reaches the handler as a text argument. A missing or unreadable one becomes
        // id 0 and does not stop the handler.
        auto id = shell::parse_channel_id(invocation.args.value("onEvent", ""));
        // The thread below outlives this handler, so it takes the channel by copy and the resolver
        // by move; a reference to the invocation would dangle once the handler returns.
        auto channel = app->channel(invocation.label, id.value_or(0));
        // Sent from another thread, as a task's progress would be.
        std::thread([channel, resolver = std::make_shared<shell::Resolver>(std::move(invocation.resolver))] {
            for (int i = 1; i <= 3; ++i)
                (void)channel.send(Json(i));
            // The reply is sent after the third message, yet the page does not count on that order
            // between the two: it polls until three messages are there before it goes on.
            resolver->resolve(Json("done"));
        }).detach();
    });
    // Sends the page's event back to it under another name, which proves both directions in one
    // round. The script subscribes to 'ping' before it emits 'page-ready'; the other way round,
    // the echo could pass before anyone listened.
    app->listen("page-ready", [this](const Json &payload) { (void)app->emit_to("main", "ping", payload); });
    ASSERT_TRUE(app->create_window(page("main", on_load(R"(
        const got = [];
        const channel = new lanternix.Channel((m) => got.push(m));
        const reply = await lanternix.invoke('stream', {onEvent: channel});
        while (got.length < 3) await new Promise((r) => setTimeout(r, 10));
        await lanternix.listen('ping', (e) => { document.title = 'ok:' + reply + ':' + got.join(',') + ':' + e.payload; });
        await lanternix.invoke('plugin:event|emit', {event: 'page-ready', payload: 'pong'});
    )"))));
    // Read from left to right: the command's reply, the channel's messages in the order of
    // arrival, and the payload that went out with 'page-ready' and came back with 'ping'.
    EXPECT_EQ(title_of("main"), "ok:done:1,2,3:pong");
}

TEST_F(Shell, AppPluginAnswersTheIdentity) {
    ipc::install(*app);
    ASSERT_TRUE(app->create_window(page("main", on_load(R"(
        const parts = await Promise.all(['name', 'version', 'identifier'].map((c) => lanternix.invoke('plugin:app|' + c)));
        await lanternix.invoke('plugin:window|set_title', {value: 'Renamed'});
        document.title = 'ok:' + parts.join(' ');
    )"))));
    // Promise.all keeps the order of the requests, whichever answer comes first. Name and version
    // are written out here, so a change of either in the configuration needs a change of this
    // line; the identifier follows by itself.
    EXPECT_EQ(title_of("main"), "ok:Lanternix 1.0.22 " + context::configuration().identifier);
    EXPECT_EQ(app->title("main").value_or(""), "Renamed");
}

// The title bar shows the window's own title, else its page's document title, else the product's
// name; a window made once the icon has a theme name shows the theme's icon.
TEST_F(Shell, TitleBarAndIconNameOfTheWindows) {
    // Reads what GTK holds for the window and not what the shell remembers, matching by X id
    // because toplevels carry no label. A toplevel without a native window yet is passed over, and
    // no match gives two empty strings.
    auto native = [&](const std::string &label) {
        const auto id = xid(label);
        std::string title, icon;
        GList *all = gtk_window_list_toplevels();
        for (GList *w = all; w; w = w->next) {
            GdkWindow *gdk = gtk_widget_get_window(GTK_WIDGET(w->data));
            if (gdk && GDK_IS_X11_WINDOW(gdk) && gdk_x11_window_get_xid(gdk) == id) {
                const char *text = gtk_window_get_title(GTK_WINDOW(w->data));
                const char *name = gtk_window_get_icon_name(GTK_WINDOW(w->data));
                title = text ? text : "";
                icon = name ? name : "";
            }
        }
        // Frees the list alone; the windows in it are not owned by the caller.
        g_list_free(all);
        return std::make_pair(title, icon);
    };
    ASSERT_TRUE(app->create_window(page("main", on_load("document.title = 'ok:first';"))));
    EXPECT_EQ(title_of("main"), "ok:first");
    EXPECT_EQ(native("main"), std::make_pair(std::string("ok:first"), std::string()));
    EXPECT_EQ(app->title("main").value_or("?"), "") << "the window's own title stays unset";

    ASSERT_TRUE(app->set_title("main", "Chosen"));
    // Changes the document title while a chosen title is set. The title listener still hears of
    // it, which is how the wait below ends, but the title bar must keep "Chosen".
    ASSERT_TRUE(app->eval("main", "document.title = 'ok:second';"));
    EXPECT_EQ(title_of("main", {"ok:second"}), "ok:second");
    EXPECT_EQ(native("main").first, "Chosen");
    // An empty title means unset, not blank: the bar falls back to the document title of that
    // moment, the second and not the first.
    ASSERT_TRUE(app->set_title("main", ""));
    EXPECT_EQ(native("main").first, "ok:second");

    // The theme name is set outside the fixture's application and would leak into later tests. The
    // destructor clears it even when a failed assertion leaves the test early.
    struct ThemeName {
        ThemeName() { platform::icon_theme::set_name("app.lanternix"); }
        ~ThemeName() { platform::icon_theme::set_name(""); }
    } theme_name;
    // A blank page has no document title, and no title is set on the window, which leaves the
    // product's name as the last choice.
    auto blank = page(std::string("project-window-") + UUID, "", "about:blank");
    ASSERT_TRUE(app->create_window(blank));
    EXPECT_EQ(native(blank.label), std::make_pair(std::string("Lanternix"), std::string("app.lanternix")));
}

// The dialog WebKit asked for on behalf of `label`'s page, once it is on screen.
GtkWidget *script_dialog(GtkApp &app, unsigned long parent) {
    GtkWidget *found = nullptr;
    app.pump_until([&] {
        GList *all = gtk_window_list_toplevels();
        for (GList *w = all; w; w = w->next) {
            auto *window = GTK_WIDGET(w->data);
            auto *owner =
                GTK_IS_MESSAGE_DIALOG(window) ? gtk_window_get_transient_for(GTK_WINDOW(window)) : nullptr;
            // The parent's X id picks the right dialog, as windows of earlier cases are still
            // open. Waiting for the dialog to be mapped matters for the keyboard cases, where
            // xdotool has to focus it. Null comes back if it never shows.
            if (owner && gtk_widget_get_mapped(window) &&
                GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(owner))) == parent)
                found = window;
        }
        g_list_free(all);
        return found != nullptr;
    });
    return found;
}

TEST_F(Shell, ConfirmAnswersTrueOnlyForOk) {
    // The timer moves confirm() out of the load function, whose await chain is over by the time
    // the dialog holds the script up.
    const auto ask =
        on_load("setTimeout(() => { document.title = 'ok:' + confirm('Discard your changes?'); }, 0);");
    struct Case {
        const char *label;
        const char *action; // "ok", a key for xdotool, or "destroy"
        bool answer;
    };
    const Case cases[] = {{"c-ok", "ok", true},
                          {"c-enter", "Return", false}, // Cancel has the focus
                          {"c-escape", "Escape", false},
                          {"c-gone", "destroy", false}};
    // The shell's list of answers grows over all cases. Waiting for it to be longer than this
    // count makes sure that back() is the answer of the current case: the third one waits for a
    // third entry while the count is 2.
    std::size_t answered = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(app->create_window(page(c.label, ask)));
        auto *dialog = script_dialog(*app, xid(c.label));
        ASSERT_NE(dialog, nullptr);
        const std::string action = c.action;
        if (action == "ok") {
            gtk_button_clicked(
                GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK)));
        } else if (action == "destroy") {
            // Takes the window away while its question is open. That has to count as a refusal and
            // still leave an entry in the list.
            ASSERT_TRUE(app->destroy(c.label));
        } else {
            auto id = std::to_string(GDK_WINDOW_XID(gtk_widget_get_window(dialog)));
            // The tool runs beside the main loop, which must keep turning for the dialog to
            // receive the focus and then the key.
            auto done = gui_test::start_tool({"xdotool", "windowfocus", "--sync", id, "key", action});
            app->pump_until(done);
        }
        ASSERT_TRUE(app->pump_until([&] { return app->confirm_answers().size() > answered; }));
        EXPECT_EQ(app->confirm_answers().back(), c.answer);
        ++answered;
        // Checks that the page got the same answer as the shell recorded. A destroyed window has
        // no page left to ask.
        if (action != "destroy")
            EXPECT_EQ(title_of(c.label), std::string("ok:") + (c.answer ? "true" : "false"));
    }
}

TEST_F(Shell, AcceleratorsFireEnabledItemsOnce) {
    shell::Menu menu;
    menu.items.push_back(shell::MenuItem::submenu(
        "File", {shell::MenuItem::item("new-window", "New Window", "CmdOrCtrl+Shift+N"),
                 shell::MenuItem::item("off", "Disabled", "CmdOrCtrl+Shift+D", false),
                 shell::MenuItem::separator(), shell::MenuItem::item("last", "Last", "CmdOrCtrl+Shift+E")}));
    app->set_menu(menu);
    std::map<std::string, int> fired;
    app->on_menu_event([&](const std::string &id) { ++fired[id]; });
    ASSERT_TRUE(app->create_window(page("main")));
    // The result is dropped on purpose: xdotool sets the focus itself, so a late focus here costs
    // five seconds at most and fails nothing.
    app->pump_until([&] { return app->is_focused("main").value_or(false); }, std::chrono::seconds(5));
    auto done = gui_test::start_tool({"xdotool", "windowfocus", "--sync", std::to_string(xid("main")), "key",
                                      "ctrl+shift+n", "ctrl+shift+d", "ctrl+shift+e"});
    // The last key is a sentinel: once it fired, the two before it were handled.
    ASSERT_TRUE(app->pump_until([&] { return done() && fired["last"] == 1; }));
    EXPECT_EQ(fired["new-window"], 1);
    // Looking up an item that never fired inserts a zero, so the comparison also works for a
    // missing key.
    EXPECT_EQ(fired["off"], 0);
}

TEST_F(Shell, TheInputMonitorSeesKeysFirstAndAChordIsBoundOnce) {
    shell::Menu menu;
    // With the command key drawn as Ctrl, the first two name one chord: the first item keeps it.
    menu.items.push_back(
        shell::MenuItem::submenu("Edit", {shell::MenuItem::item("format", "Format", "Ctrl+Shift+I"),
                                          shell::MenuItem::item("snippet", "Snippet", "CmdOrCtrl+Shift+I"),
                                          shell::MenuItem::item("taken", "Taken", "CmdOrCtrl+Shift+K"),
                                          shell::MenuItem::item("last", "Last", "CmdOrCtrl+Shift+E")}));
    app->set_menu(menu);
    std::map<std::string, int> fired;
    app->on_menu_event([&](const std::string &id) { ++fired[id]; });
    std::vector<shell::KeyStroke> seen;
    shell::set_input_monitor(*app, shell::InputMonitor{[&](const shell::KeyStroke &stroke) {
                                                           seen.push_back(stroke);
                                                           return stroke.key == "K";
                                                       },
                                                       {}});
    ASSERT_TRUE(app->create_window(page("main")));
    app->pump_until([&] { return app->is_focused("main").value_or(false); }, std::chrono::seconds(5));
    auto done = gui_test::start_tool({"xdotool", "windowfocus", "--sync", std::to_string(xid("main")), "key",
                                      "ctrl+shift+i", "ctrl+shift+k", "ctrl+shift+e"});
    ASSERT_TRUE(app->pump_until([&] { return done() && fired["last"] == 1; }));
    EXPECT_EQ(fired["format"], 1);
    EXPECT_EQ(fired["snippet"], 0);
    EXPECT_EQ(fired["taken"], 0); // the monitor swallowed it
    // Swallowed keys must still have been reported, with their modifiers and the label of the
    // window they were typed in.
    auto k = std::find_if(seen.begin(), seen.end(), [](const auto &stroke) { return stroke.key == "K"; });
    ASSERT_NE(k, seen.end());
    EXPECT_TRUE(k->ctrl && k->shift && !k->alt && !k->meta);
    EXPECT_EQ(k->label, "main");
    // The monitor refers to the local vector, so it is taken off before that vector goes away.
    shell::set_input_monitor(*app, std::nullopt);
}

TEST_F(Shell, SizesStayWithinTheMinimumAndReadBackPhysical) {
    ASSERT_TRUE(app->create_window(page("main")));
    xid("main");
    // Far below the minimum on both axes, so the answer has to be the minimum itself, 760 by 540,
    // and not the size asked for.
    ASSERT_TRUE(app->set_size("main", {100, 100}));
    EXPECT_TRUE(app->pump_until([&] {
        return app->inner_size("main") == Result<shell::PhysicalSize>({760, 540});
    }));
    // The shell's own answer above could come from what it remembers, so GTK is asked too. The
    // pump's result is dropped because the two comparisons after it show the actual numbers when
    // they fail.
    int width = 0, height = 0;
    // What GTK itself reports once the display has answered.
    app->pump_until([&] {
        auto list = gtk_window_list_toplevels();
        for (auto *w = list; w; w = w->next)
            if (gtk_widget_get_realized(GTK_WIDGET(w->data)) &&
                GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(w->data))) == xid("main"))
                gtk_window_get_size(GTK_WINDOW(w->data), &width, &height);
        g_list_free(list);
        return width == 760 && height == 540;
    });
    EXPECT_EQ(width, 760);
    EXPECT_EQ(height, 540);
}

// Not a test of the fixture, whose SetUp would open the application before the scale could be put
// into the environment.
TEST(ShellScale, LogicalPositionsReadBackTimesTheScale) {
    LX_REQUIRE_DISPLAY();
    if (g_opened)
        GTEST_SKIP() << "GDK_SCALE is read once per process: run this test on its own (ctest does)";
    ::setenv("GDK_SCALE", "2", 1);
    // GDK picks the variable up during this call. It is removed right after, so that programs
    // started later do not inherit it.
    auto app = GtkApp::open();
    ::unsetenv("GDK_SCALE");
    ASSERT_TRUE(app);
    g_opened = true;
    auto config = context::main_window();
    config.url = "about:blank";
    ASSERT_TRUE(app->create_window(config));
    ASSERT_TRUE(app->set_position("main", shell::LogicalPosition{100, 50}));
    EXPECT_EQ(app->scale_factor("main").value_or(0), 2.0);
    // 100 and 50 logical pixels times 2 give 200 and 100 physical ones. The position is polled
    // because the display reports a move some time after it was requested.
    EXPECT_TRUE(app->pump_until([&] {
        return app->outer_position("main") ==
               Result<shell::PhysicalPosition>(shell::PhysicalPosition{200, 100});
    }));
}

// Answers the file chooser on screen from inside its own loop, until it has gone.
struct ChooserAnswer {
    std::optional<std::string> file; // none: cancel
    GtkApp *app;
    bool asked = false;
    bool invocation_waited = false; // a command sent while the dialog was open had no answer yet
    // Shared with the reply's callback, which may run after this struct has left the stack.
    std::shared_ptr<std::atomic<bool>> answered = std::make_shared<std::atomic<bool>>(false);
};

// Runs from a timer, which also fires inside the nested loop of the dialog. It keeps itself going
// even when no chooser is there, before it opens as well as after it closes, so the test has to
// remove the timer.
gboolean answer_chooser(gpointer data) {
    auto *answer = static_cast<ChooserAnswer *>(data);
    GList *all = gtk_window_list_toplevels();
    GtkWidget *chooser = nullptr;
    for (GList *w = all; w; w = w->next)
        if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
            chooser = GTK_WIDGET(w->data);
    g_list_free(all);
    if (!chooser)
        return G_SOURCE_CONTINUE;
    if (!answer->asked) {
        answer->asked = true;
        // Sent once per dialog, from within the dialog's loop, as a command of a page would arrive
        // then.
        answer->app->invoke("main", "probe", Json::object(),
                            [flag = answer->answered](Result<Json>) { *flag = true; });
        // Gives an early reply every chance to come through before the flag is read. The rounds do
        // not block when nothing is pending, and GLib does not dispatch this timer again while it
        // is still running.
        for (int i = 0; i < 20; ++i)
            g_main_context_iteration(nullptr, FALSE);
        answer->invocation_waited = !*answer->answered;
    }
    // The chooser accepts only once it has loaded the folder and selected the file: ask again on
    // the next tick until it has closed.
    if (answer->file) {
        gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(chooser), answer->file->c_str());
        gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    } else {
        gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
    }
    return G_SOURCE_CONTINUE;
}

TEST_F(Shell, FileChooserAnswersTheFileOrNothingAndHoldsInvocationsBack) {
    TempDir dir;
    auto file = dir.write("chosen.html", "<p>");
    // Replies at once, so a reply that is late can only have been held back by the shell.
    app->set_command_handler([](shell::Invocation invocation) { invocation.resolver.resolve(Json(true)); });
    ASSERT_TRUE(app->create_window(page("main")));
    xid("main");
    for (std::optional<std::string> wanted :
         {std::optional<std::string>(file.string()), std::optional<std::string>()}) {
        ChooserAnswer answer{wanted, app.get()};
        guint source = g_timeout_add(50, answer_chooser, &answer);
        std::vector<std::filesystem::path> chosen;
        // Set after the paths are stored. The paths themselves need no lock, since they are read
        // after the join.
        std::atomic<bool> returned = false;
        // Asked from a worker, as a task would; the dialog itself runs on the main thread.
        std::thread asker([&] {
            chosen = app->dialogs().open_file(shell::FileDialog{.parent = "main", .title = "Open"});
            returned = true;
        });
        // The main thread has to pump here, because the worker's dialog runs on it; joining right
        // away would leave each waiting for the other. The held command must also be answered once
        // the dialog has closed.
        EXPECT_TRUE(app->pump_until([&] { return returned.load() && answer.answered->load(); }));
        // The timer points at the local answer and must be gone before this round ends. Looking it
        // up first avoids GLib's complaint about an unknown id.
        if (auto *left = g_main_context_find_source_by_id(nullptr, source))
            g_source_destroy(left);
        asker.join();
        EXPECT_TRUE(answer.invocation_waited);
        if (wanted)
            EXPECT_EQ(chosen, std::vector<std::filesystem::path>{*wanted});
        else
            EXPECT_TRUE(chosen.empty());
    }
}

TEST_F(Shell, DroppedUriListsGiveTheLocalPathsDecoded) {
    TempDir dir;
    auto file = dir.write("a b.png", "png");
    std::vector<shell::WindowEvent> drops;
    app->on_window_event([&](shell::WindowEvent &event) {
        if (event.kind == shell::WindowEvent::Kind::DragDrop)
            drops.push_back(event);
    });
    ASSERT_TRUE(app->create_window(page("main")));
    std::string uri = "file://" + dir.path().string() + "/a%20b.png";
    // Lines of such a list end in CR LF. The web address names no local file and is left out, and
    // %20 becomes a space, so one path remains of two entries. The event arrives during the call,
    // with no pumping in between.
    app->receive_uri_list("main", uri + "\r\nhttps://x/\r\n");
    ASSERT_EQ(drops.size(), 1u);
    EXPECT_EQ(drops[0].drag, shell::DragDropKind::Drop);
    EXPECT_EQ(drops[0].paths, std::vector<std::filesystem::path>{file});
}

TEST_F(Shell, WindowsTakeImageDropsOfTheTypesAdded) {
    std::vector<shell::WindowEvent> drops;
    app->on_window_event([&](shell::WindowEvent &event) {
        if (event.kind == shell::WindowEvent::Kind::DragDrop)
            drops.push_back(event);
    });
    ASSERT_TRUE(app->create_window(page("main")));
    EXPECT_EQ(app->drag_types("main"), std::vector<std::string>{"text/uri-list"});
    ASSERT_TRUE(app->add_drag_types("main", {"image/png", "image/jpeg"}));
    EXPECT_EQ(app->drag_types("main"),
              (std::vector<std::string>{"text/uri-list", "image/png", "image/jpeg"}));
    EXPECT_FALSE(app->add_drag_types("gone", {"image/png"}));
    // No list of files comes with this drop, just the bytes, so the event has data and an empty
    // path list.
    app->receive_drop("main", std::nullopt, {{"image/png", "PNG"}});
    ASSERT_EQ(drops.size(), 1u);
    EXPECT_TRUE(drops[0].paths.empty());
    ASSERT_EQ(drops[0].data.size(), 1u);
    EXPECT_EQ(drops[0].data[0].mime, "image/png");
    EXPECT_EQ(drops[0].data[0].bytes, "PNG");
}

// The clipboard owned by this process, offering `bytes` as `mime`.
void own_clipboard(const std::string &mime, const std::string &bytes) {
    // GTK asks for the content later, when someone pastes, so it has to live on after this
    // function. Being static, it is also within reach of the callback, which as a plain C function
    // pointer cannot capture anything.
    static std::string held;
    held = bytes;
    GtkTargetEntry entry{const_cast<gchar *>(mime.c_str()), 0, 0};
    gtk_clipboard_set_with_data(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), &entry, 1,
        [](GtkClipboard *, GtkSelectionData *selection, guint, gpointer) {
            gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8,
                                   reinterpret_cast<const guchar *>(held.data()),
                                   static_cast<gint>(held.size()));
        },
        nullptr, nullptr);
}

TEST_F(Shell, TheClipboardAnswersTheFirstWantedTypeWithoutWaiting) {
    auto *board = app->clipboard();
    ASSERT_TRUE(board);
    auto ask = [&] {
        // The outer optional tells whether the callback has come, the inner one whether it brought
        // data. With a single one, "nothing wanted on the clipboard" would look like "no answer
        // yet".
        std::optional<std::optional<platform::clipboard::Data>> answer;
        board->request({"image/png", "image/tiff", "image/jpeg"},
                       [&](std::optional<platform::clipboard::Data> data) { answer = std::move(data); });
        app->pump_until([&] { return answer.has_value(); });
        return answer;
    };
    // The length is given because the bytes hold a zero, where a C string would end: three bytes,
    // the zero and "jpeg" make 8. JPEG is the last of the wanted types, so the request has to get
    // past two that are not offered.
    own_clipboard("image/jpeg", std::string("\xff\xd8\xff\0jpeg", 8));
    auto jpeg = ask();
    ASSERT_TRUE(jpeg && *jpeg);
    EXPECT_EQ((*jpeg)->mime, "image/jpeg");
    EXPECT_EQ((*jpeg)->bytes, std::string("\xff\xd8\xff\0jpeg", 8));
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "hello", -1);
    auto text = ask();
    ASSERT_TRUE(text);
    // Answered, but with no data: text is none of the wanted types.
    EXPECT_FALSE(*text);
}

TEST_F(Shell, WindowOpenGivesTheOpenerItsChild) {
    std::vector<shell::NewWindowRequest> requests;
    app->set_new_window_handler("main",
                                [&](const shell::NewWindowRequest &request) -> std::optional<std::string> {
                                    requests.push_back(request);
                                    // Built by page() like the others, so the title that the
                                    // opener writes into the child is recorded under the child's
                                    // label.
                                    auto child = page("tools-window-1", "", request.url);
                                    child.parent = "main";
                                    child.width = 400;
                                    child.height = 300;
                                    // The minimum taken over from the main window is larger than
                                    // 400 by 300 and would override the size set here.
                                    child.min_width.reset();
                                    child.min_height.reset();
                                    if (!app->create_window(child))
                                        return std::nullopt;
                                    return child.label;
                                });
    // A new window starts on about:blank, and a title written there would be lost with that
    // document. The script therefore waits for the real address and a complete document. If the
    // handler refuses the window, the throw puts the reason into the main window's title, which
    // the check below prints.
    ASSERT_TRUE(app->create_window(page("main", on_load(R"(
        if (window.opener) return; // the child shares the opener's start scripts
        const child = window.open('lanternix://localhost/tools-window.html');
        if (!child) throw 'no child window';
        while (child.location.href === 'about:blank' || child.document.readyState !== 'complete')
            await new Promise((r) => setTimeout(r, 20));
        child.document.title = 'ok:filled by the opener';
    )"))));
    EXPECT_EQ(title_of("tools-window-1"), "ok:filled by the opener") << title_of("main");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].url, "lanternix://localhost/tools-window.html");
    EXPECT_EQ(app->window_config("tools-window-1")->parent, "main");
}

} // namespace

TEST_F(Shell, SnapshotsAnswerTheRequestedAreaAsPng) {
    // The first animation frame callback runs before its frame is painted; the second one shows
    // that a frame has gone by with the square in it.
    const std::string ready = on_load(R"(
        document.body.style.cssText = 'margin:0;background:#fff';
        const square = document.createElement('div');
        square.style.cssText = 'position:absolute;left:100px;top:50px;width:40px;height:40px;background:#000';
        document.body.appendChild(square);
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        document.title = 'ok:ready';)");
    ASSERT_TRUE(app->create_window(page("main", ready, "about:blank")));
    ASSERT_EQ(title_of("main"), "ok:ready");
    auto size = app->webview_size("main");
    ASSERT_TRUE(size);
    EXPECT_GT(size->width, 200);

    std::optional<std::optional<std::string>> answer;
    // The area spans 80 to 160 across and 30 to 110 down, the square 100 to 140 and 50 to 90,
    // which leaves 20 pixels on each side. Halved to 40 pixels, the square covers 10 to 30, so the
    // centre is black and the corner white.
    shell::SnapshotRequest request{80, 30, 80, 80, 40}; // the square in the middle, at half size
    ASSERT_TRUE(
        app->snapshot("main", request, [&](std::optional<std::string> png) { answer = std::move(png); }));
    ASSERT_TRUE(app->pump_until([&] { return answer.has_value(); }));
    ASSERT_TRUE(*answer);
    auto header = platform::imaging::png_header(**answer);
    ASSERT_TRUE(header);
    const auto scale = app->scale_factor("main").value_or(1);
    // The width asked for counts logical pixels: at a scale of 2 the picture is 80 pixels wide.
    EXPECT_EQ(header->width, static_cast<std::uint64_t>(40 * scale));
    EXPECT_EQ(header->height, static_cast<std::uint64_t>(40 * scale));
    auto pixels = platform::imaging::thumbnail_pixels(**answer, platform::imaging::Codec::Png, 40);
    ASSERT_TRUE(pixels) << pixels.error();
    auto at = [&](std::uint32_t x, std::uint32_t y) {
        // Three bytes per pixel, row after row; the red one is enough for black and white. The
        // cast keeps 255 from being read as a negative number where char is signed.
        return static_cast<unsigned char>(pixels->rgb[(y * pixels->width + x) * 3]);
    };
    EXPECT_LT(at(pixels->width / 2, pixels->height / 2), 40); // the square
    EXPECT_GT(at(1, 1), 215);                                 // the page around it

    // An unknown label is refused by the return value, so the caller need not wait for a callback.
    EXPECT_FALSE(app->snapshot("nowhere", request, [](std::optional<std::string>) {}));
}
