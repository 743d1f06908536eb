/*
 * Drives the application shell through its headless implementation, so windows, events, dialogs
 * and page messages can be checked without a display. Most tests call the app directly from the
 * test thread, which counts as the main thread, and read back what it recorded. Those about the
 * loop register handlers first, then call run(), which returns the code passed to exit(). Work
 * from other threads reaches the main thread through run_on_main or invoke, and its answer returns
 * through a one-time reply. Handlers capture locals by reference, so what they write to must
 * outlive the events.
 */
#include "platform/shell_headless.h"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;
using shell::HeadlessApp;
using shell::Json;
using shell::WindowEvent;

namespace {

// The sizes are logical and are counted on by the geometry tests: 1280 by 820 for the content, 760
// by 540 as the least it may shrink to. Position, parent and visibility are left for each test to
// set.
shell::WindowConfig window(std::string label) {
    shell::WindowConfig config;
    config.label = std::move(label);
    config.width = 1280;
    config.height = 820;
    config.min_width = 760;
    config.min_height = 540;
    return config;
}


} // namespace

TEST(Shell, TaskPostsToTheMainLoopAndGetsItsValueBack) {
    HeadlessApp app;
    std::thread::id main_id;
    // Handlers see every kind of run event, so this one has to pick out Ready. Without that test,
    // the task would be started again for each later event, the exit included.
    app.on_run_event([&](shell::RunEvent& event) {
        if (event.kind != shell::RunEvent::Kind::Ready)
            return;
        main_id = std::this_thread::get_id();
        // The wait has to be on a worker. On the main thread it would hold up the loop that is to
        // run the posted task.
        runtime::spawn([&app] {
            EXPECT_FALSE(app.is_main_thread());
            auto reply = app.run_on_main<int>([&app] {
                EXPECT_TRUE(app.is_main_thread());
                EXPECT_TRUE(shell::is_main_thread());
                return 41;
            });
            auto value = reply.wait();
            // The value passes through each step: 41 from the main thread, 42 after the addition,
            // and 42 again as the result of run(). A reply that was closed would give -1.
            app.exit(value ? *value + 1 : -1);
        });
    });
    EXPECT_EQ(app.run(), 42);
    EXPECT_EQ(main_id, std::this_thread::get_id());
}

TEST(Shell, RunOnMainIsInlineOnTheMainThread) {
    HeadlessApp app;
    auto reply = app.run_on_main<std::string>([] { return std::string("now"); });
    // A wait of 0 ms succeeds because the work was done inside run_on_main itself. Nothing here
    // runs the loop, so a posted task would still be pending.
    EXPECT_EQ(reply.wait_for(0ms), "now");
}

TEST(Shell, PostedTasksThatNeverRunCloseTheirReplies) {
    // Declared outside the block so that it outlives the app, whose destruction is what closes it.
    runtime::Receiver<int> reply;
    {
        HeadlessApp app;
        // Asking from another thread forces the task into the queue; on this thread it would have
        // run at once. The loop is not started, so the task is still waiting when the app goes
        // away.
        std::thread other([&] { reply = app.run_on_main<int>([] { return 1; }); });
        other.join();
    }
    EXPECT_EQ(reply.wait().error(), "closed");
}

TEST(Shell, SecondRegistrationOfATypeIsRefusedByName) {
    struct Workspace {};
    HeadlessApp app;
    ASSERT_TRUE(app.try_manage(std::make_shared<Workspace>()));
    auto again = app.try_manage(std::make_shared<Workspace>());
    ASSERT_FALSE(again);
    // The name is built with the same function the shell offers, since a type local to a test has
    // a long qualified name. The search after it makes sure the readable part is in there.
    EXPECT_EQ(again.error(), "state for type '" + shell::type_name(typeid(Workspace)) + "' is already managed");
    EXPECT_NE(again.error().find("Workspace"), std::string::npos);
}

namespace registered {
// A type in a named namespace has a short, fixed name, which lets the tests below compare against
// plain text.
struct Terminals {
    int sessions = 3;
};
} // namespace registered

// The statement runs in a child process, so the fatal exit ends that process and not the test
// program. The pattern is matched against what it wrote to standard error.
TEST(ShellDeathTest, SecondManageIsFatalWithStatus101) {
    EXPECT_EXIT(
        {
            HeadlessApp app;
            app.manage(std::make_shared<registered::Terminals>());
            app.manage(std::make_shared<registered::Terminals>());
        },
        testing::ExitedWithCode(101), "state for type 'registered::Terminals' is already managed");
}

TEST(Shell, ManagedStateIsReachedByTypeInRegistrationOrder) {
    HeadlessApp app;
    app.manage(std::make_shared<registered::Terminals>());
    app.add_plugin("updater");
    app.manage(std::make_shared<std::string>("x"));
    EXPECT_EQ(app.state<registered::Terminals>().sessions, 3);
    // Asking for a type that was not registered gives null here and is not fatal.
    EXPECT_EQ(app.try_state<int>(), nullptr);
    EXPECT_TRUE(app.has_plugin("updater"));
    EXPECT_FALSE(app.has_plugin("dialog"));
    auto order = app.managed_types();
    // The plugin holds a place in the same order as the state objects: Terminals, then
    // plugin:updater, then the string, which makes three.
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order[0], "registered::Terminals");
    EXPECT_EQ(order[1], "plugin:updater");
}

TEST(Shell, WindowsAreRecordsAddressedByLabel) {
    HeadlessApp app;
    ASSERT_TRUE(app.create_window(window("main")));
    EXPECT_EQ(app.create_window(window("main")).error(), "a window with label `main` already exists");
    // A space and an empty text are both refused as labels. These windows must not be left half
    // made, which the list of labels below confirms.
    EXPECT_FALSE(app.create_window(window("bad label")));
    EXPECT_FALSE(app.create_window(window("")));
    EXPECT_TRUE(app.has_window("main"));
    EXPECT_EQ(app.window_labels(), std::vector<std::string>{"main"});
    EXPECT_EQ(app.title("main"), "");
    ASSERT_TRUE(app.set_title("main", "index.html"));
    EXPECT_EQ(app.title("main"), "index.html");
    EXPECT_EQ(app.title("nope").error(), "window not found");
    // The braces make all five calls before the loop looks at the first result, so each operation
    // is tried on the unknown label whatever the others return.
    for (auto status : {app.show("nope"), app.hide("nope"), app.focus("nope"), app.destroy("nope"),
                        app.request_close("nope")})
        EXPECT_EQ(status.error(), "window not found");
}

TEST(Shell, FocusMovesBetweenWindowsWithEvents) {
    HeadlessApp app;
    std::vector<std::pair<std::string, bool>> focus;
    // Registered before the first window is made, because creating a visible window already gives
    // it the focus and sends an event.
    app.on_window_event([&](WindowEvent& event) {
        if (event.kind == WindowEvent::Kind::Focused)
            focus.emplace_back(event.label, event.focused);
    });
    ASSERT_TRUE(app.create_window(window("main")));
    auto hidden = window("project-window-1");
    hidden.visible = false;
    ASSERT_TRUE(app.create_window(hidden));
    EXPECT_EQ(app.is_focused("main"), true);
    EXPECT_EQ(app.is_visible("project-window-1"), false);
    // Focusing a hidden window also shows it. The old window is told of its loss before the new
    // one hears of its gain.
    ASSERT_TRUE(app.focus("project-window-1"));
    EXPECT_EQ(app.is_visible("project-window-1"), true);
    EXPECT_EQ(app.focused_window(), "project-window-1");
    // Hiding the focused window leaves no window focused: the focus does not fall back to main,
    // although main is still visible.
    ASSERT_TRUE(app.hide("project-window-1"));
    EXPECT_EQ(app.focused_window(), std::nullopt);
    using F = std::pair<std::string, bool>;
    EXPECT_EQ(focus, (std::vector<F>{{"main", true}, {"main", false}, {"project-window-1", true},
                                      {"project-window-1", false}}));
}

TEST(Shell, CloseRequestCanBePreventedAndDestroyIsReported) {
    HeadlessApp app;
    // The handler holds this by reference, so changing it between the two requests changes the
    // answer without a second handler.
    bool refuse = true;
    std::vector<std::string> destroyed;
    app.on_window_event([&](WindowEvent& event) {
        if (event.kind == WindowEvent::Kind::CloseRequested && refuse)
            event.prevent_close();
        if (event.kind == WindowEvent::Kind::Destroyed)
            destroyed.push_back(event.label);
    });
    ASSERT_TRUE(app.create_window(window("main")));
    // A child window goes with its parent, and its Destroyed event comes first. Code that cleans
    // up on that event can therefore still count on the parent's turn being later.
    auto child = window("terminal-window-1");
    child.parent = "main";
    ASSERT_TRUE(app.create_window(child));
    ASSERT_TRUE(app.request_close("main"));
    EXPECT_TRUE(app.has_window("main"));
    refuse = false;
    ASSERT_TRUE(app.request_close("main"));
    EXPECT_FALSE(app.has_window("main"));
    EXPECT_EQ(destroyed, (std::vector<std::string>{"terminal-window-1", "main"}));
}

TEST(Shell, GeometryIsPhysicalOnScaledMonitors) {
    HeadlessApp app;
    // Two monitors side by side: the first covers x from 0 to 2879 at scale 2, the second starts
    // at 2880 at scale 1. Positions and sizes here are physical pixels.
    app.set_monitors({
        {.name = "Built-in", .position = {0, 0}, .size = {2880, 1800}, .work_area = {0, 50, 2880, 1750}, .scale = 2},
        {.name = "External", .position = {2880, 0}, .size = {1920, 1080}, .work_area = {2880, 0, 1920, 1080}, .scale = 1},
    });
    // The frame is logical: 28 units of title bar become 56 pixels at scale 2, so the outer height
    // is 1640 + 56 = 1696. It adds nothing to the width.
    app.set_frame({0, 28});
    auto config = window("main");
    // Configured positions are logical too, so 100 becomes 200 physical pixels on the monitor with
    // scale 2.
    config.x = 100;
    config.y = 100;
    ASSERT_TRUE(app.create_window(config));
    EXPECT_EQ(app.outer_position("main"), (shell::PhysicalPosition{200, 200}));
    EXPECT_EQ(app.inner_size("main"), (shell::PhysicalSize{2560, 1640}));
    EXPECT_EQ(app.outer_size("main"), (shell::PhysicalSize{2560, 1696}));
    EXPECT_EQ(app.scale_factor("main"), 2.0);
    EXPECT_EQ(app.current_monitor("main")->value().name, "Built-in");
    EXPECT_EQ(app.primary_monitor()->name, "Built-in");

    std::vector<WindowEvent::Kind> kinds;
    // Registered after the window exists, so the list holds just what the move causes.
    app.on_window_event([&](WindowEvent& event) { kinds.push_back(event.kind); });
    // x = 3000 lies beyond 2880 and so on the second monitor. The change of scale is reported
    // before the move, so a handler for the move can already use the new scale.
    ASSERT_TRUE(app.set_position("main", shell::PhysicalPosition{3000, 10}));
    EXPECT_EQ(app.scale_factor("main"), 1.0);
    EXPECT_EQ(app.current_monitor("main")->value().name, "External");
    EXPECT_EQ(kinds, (std::vector{WindowEvent::Kind::ScaleFactorChanged, WindowEvent::Kind::Moved}));

    ASSERT_TRUE(app.set_size("main", {100, 100})); // held at the minimum size
    EXPECT_EQ(app.inner_size("main"), (shell::PhysicalSize{760, 540}));
    // No monitor covers this position. That is a success with an empty value, which differs from
    // the error given for an unknown window.
    ASSERT_TRUE(app.set_position("main", shell::PhysicalPosition{-5000, 0}));
    EXPECT_EQ(app.current_monitor("main").value(), std::nullopt);
}

TEST(Shell, GeometryFollowsMonitorsAndFrameChangedAfterTheWindow) {
    HeadlessApp app;
    ASSERT_TRUE(app.create_window(window("main")));
    EXPECT_EQ(app.outer_size("main"), (shell::PhysicalSize{1280, 820}));
    app.set_frame({0, 28});
    EXPECT_EQ(app.outer_size("main"), (shell::PhysicalSize{1280, 848}));
    // The window keeps its logical size and the physical one follows the new scale: 1280 by 820
    // becomes 2560 by 1640, and the outer height is 1640 + 56 = 1696. The page's size stays
    // logical and leaves out the frame.
    app.set_monitors({{.name = "Retina", .position = {0, 0}, .size = {5120, 2880}, .work_area = {0, 50, 5120, 2830}, .scale = 2}});
    EXPECT_EQ(app.scale_factor("main"), 2.0);
    EXPECT_EQ(app.inner_size("main"), (shell::PhysicalSize{2560, 1640}));
    EXPECT_EQ(app.outer_size("main"), (shell::PhysicalSize{2560, 1696}));
    EXPECT_EQ(app.webview_size("main"), (shell::LogicalSize{1280, 820}));
}

TEST(Shell, CenteredWindowSitsInThePrimaryWorkArea) {
    HeadlessApp app;
    // Across, 560 is (1920 - 800) / 2 on a work area 1920 wide that starts at 0. Down, the area's
    // own offset of 25 is added to half of the space left.
    auto config = window("main");
    config.width = 800;
    config.height = 600;
    config.center = true;
    ASSERT_TRUE(app.create_window(config));
    EXPECT_EQ(app.outer_position("main"), (shell::PhysicalPosition{560, 253})); // 25 + (1055 - 600) / 2, rounded
}

TEST(Shell, EmissionsAreLoggedAndCanFail) {
    HeadlessApp app;
    ASSERT_TRUE(app.create_window(window("main")));
    ASSERT_TRUE(app.create_window(window("project-window-1")));
    std::vector<Json> heard;
    auto id = app.listen("lanternix:oauth-changed", [&](const Json& payload) { heard.push_back(payload); });

    ASSERT_TRUE(app.emit_to("main", "lanternix:quit", nullptr));
    EXPECT_EQ(app.emit_to("gone", "lanternix:quit", nullptr).error(), "window not found");
    ASSERT_TRUE(app.emit_all("lanternix:oauth-changed", Json{{"connected", true}}));
    // From here on this window refuses delivery while main still accepts it, so an emission to all
    // succeeds in part and still returns the error.
    app.fail_delivery("project-window-1", "webview unreachable");
    EXPECT_EQ(app.emit_to("project-window-1", "lanternix:quit", nullptr).error(), "webview unreachable");
    EXPECT_EQ(app.emit_all("lanternix:oauth-changed", Json{}).error(), "webview unreachable");
    app.unlisten(id);
    ASSERT_FALSE(app.emit_all("lanternix:oauth-changed", Json{}));

    auto events = app.events();
    // The four are the quit sent to main and the three emissions to all, two of which returned an
    // error. The two failed sends to a single window are not logged.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].event, "lanternix:quit");
    EXPECT_EQ(events[0].target, "main");
    EXPECT_EQ(events[1].target, std::nullopt);
    EXPECT_EQ(events[1].payload, (Json{{"connected", true}}));
    EXPECT_EQ(app.events_named("lanternix:quit").size(), 1u);
    EXPECT_EQ(heard.size(), 2u); // listeners hear emit_all even when a page could not be reached
}

TEST(Shell, ChannelsReachTheirPage) {
    EXPECT_EQ(shell::parse_channel_id("__CHANNEL__:42"), 42u);
    // A number alone, a missing one, a sign, trailing text and a value beyond 32 bits are each
    // refused whole; no part of the text is used.
    for (auto text : {"", "42", "__CHANNEL__:", "__CHANNEL__:-1", "__CHANNEL__:1x", "__CHANNEL__:99999999999"})
        EXPECT_EQ(shell::parse_channel_id(text), std::nullopt) << text;

    HeadlessApp app;
    ASSERT_TRUE(app.create_window(window("main")));
    auto channel = app.channel("main", 42);
    ASSERT_TRUE(channel.send(Json{{"data", "abc"}}));
    ASSERT_TRUE(app.destroy("main"));
    // The channel object outlives its window and reports that on sending. The refused message is
    // not recorded either, which leaves one in the list.
    EXPECT_EQ(channel.send(Json{}).error(), "window not found");
    auto messages = app.channel_messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].id, 42u);
    EXPECT_EQ(messages[0].message["data"], "abc");
}

TEST(Shell, InvocationsPassTheAccessCheckThenReachTheHandlerOnce) {
    HeadlessApp app;
    // There are two results here: the outer one says whether an answer came, the inner one is the
    // command's own success or error. With no handler set, the answer is an error naming the
    // command.
    EXPECT_EQ(app.invoke("main", "ping", Json::object()).wait()->error(), "Command ping not found");
    // The check runs before the handler and its error is passed on as it stands. It goes by the
    // label, so it can refuse a window that does not exist.
    app.set_access_check([](std::string_view label, std::string_view command) -> Status {
        if (label.starts_with("tools-"))
            return fail("Command " + std::string(command) + " not allowed by ACL");
        return {};
    });
    std::vector<std::thread::id> threads;
    app.set_command_handler([&](shell::Invocation invocation) {
        threads.push_back(std::this_thread::get_id());
        // An unanswered resolver must still produce a reply when it is destroyed, or the page
        // would wait for ever.
        if (invocation.command == "drop")
            return; // the resolver goes out of scope unanswered
        Json reply = invocation.args;
        invocation.resolver.resolve(reply);
        invocation.resolver.resolve(fail("twice")); // ignored
    });
    EXPECT_EQ(app.invoke("tools-window-1", "ping", Json::object()).wait()->error(),
              "Command ping not allowed by ACL");
    EXPECT_EQ(app.invoke("main", "ping", Json{{"a", 1}}).wait()->value(), (Json{{"a", 1}}));
    EXPECT_EQ(app.invoke("main", "drop", Json::object()).wait()->error(), "Command drop did not answer");
    // The two are ping and drop from main. The call made before the handler was set and the one
    // the check refused did not get this far.
    EXPECT_EQ(threads.size(), 2u);
}

TEST(Shell, InvocationsFromOtherThreadsRunOnTheLoop) {
    HeadlessApp app;
    app.set_command_handler([&](shell::Invocation invocation) {
        invocation.resolver.resolve(Json(app.is_main_thread()));
    });
    app.on_run_event([&](shell::RunEvent& event) {
        if (event.kind != shell::RunEvent::Kind::Ready)
            return;
        // Invoked from a worker, the handler must still run on the main thread; it answers true if
        // so, which becomes exit code 0. Ready guarantees that the loop is there to run it.
        runtime::spawn([&app] {
            auto reply = app.invoke("main", "where", Json::object()).wait();
            app.exit(reply && *reply && **reply == Json(true) ? 0 : 1);
        });
    });
    EXPECT_EQ(app.run(), 0);
}

TEST(Shell, ExitRequestsCanBeRefusedAndTheLastWindowAsksToExit) {
    HeadlessApp app;
    std::vector<std::optional<int>> requests;
    bool saw_exit = false;
    // Setup makes the window before Ready is sent, so the handler below has one to destroy.
    app.set_setup([](shell::App& app) { return app.create_window(window("main")); });
    app.on_run_event([&](shell::RunEvent& event) {
        using K = shell::RunEvent::Kind;
        if (event.kind == K::Ready) {
            // This request is the first and is refused. Destroying the last window then asks a
            // second time, and that one is let through, so the handler sees two requests. Neither
            // carries a code, and run() returns 0.
            app.request_exit(); // refused below
            (void)app.destroy("main");
        }
        if (event.kind == K::ExitRequested) {
            requests.push_back(event.code);
            if (requests.size() == 1)
                event.prevent_exit();
        }
        if (event.kind == K::Exit)
            saw_exit = true;
    });
    EXPECT_EQ(app.run(), 0);
    EXPECT_EQ(requests, (std::vector<std::optional<int>>{std::nullopt, std::nullopt}));
    EXPECT_TRUE(saw_exit);
}

TEST(Shell, SetupFailureStopsBeforeTheLoop) {
    HeadlessApp app;
    bool ready = false;
    app.set_setup([](shell::App&) -> Status { return fail("no main window"); });
    // The handler does not look at the kind, so a flag that stays false means no run event of any
    // sort was sent.
    app.on_run_event([&](shell::RunEvent&) { ready = true; });
    EXPECT_EQ(app.build().error(), "no main window");
    // Capture starts after build(), whose error is returned to the caller. In run() the same error
    // goes to standard error with the program's name before it, and the status is 101.
    testing::internal::CaptureStderr();
    EXPECT_EQ(app.run(), 101);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "lanternix: no main window\n");
    EXPECT_FALSE(ready);
}

TEST(Shell, SystemEventsReachTheHandlers) {
    HeadlessApp app;
    ASSERT_TRUE(app.create_window(window("main")));
    std::vector<std::string> seen;
    app.on_run_event([&](shell::RunEvent& event) {
        if (event.kind == shell::RunEvent::Kind::Opened)
            seen.push_back("opened " + event.urls.at(0));
        if (event.kind == shell::RunEvent::Kind::Reopen)
            seen.push_back(event.has_visible_windows ? "reopen visible" : "reopen hidden");
    });
    app.on_window_event([&](WindowEvent& event) {
        if (event.kind == WindowEvent::Kind::DragDrop)
            seen.push_back("drop " + event.paths.at(0).string());
    });
    // The simulated events arrive during the call: the loop is not running here, yet the list is
    // complete at the end.
    app.simulate_opened({"file:///tmp/a.eml"});
    app.simulate_drop("main", shell::DragDropKind::Drop, {"/tmp/b.png"}, {10, 20});
    // Hiding the one window is what makes the reopen event report that none is visible.
    ASSERT_TRUE(app.hide("main"));
    app.simulate_reopen();
    EXPECT_EQ(seen, (std::vector<std::string>{"opened file:///tmp/a.eml", "drop /tmp/b.png", "reopen hidden"}));
}

TEST(Shell, DialogsAnswerFromTheScriptAndAreRecorded) {
    HeadlessApp app;
    auto& dialogs = app.headless_dialogs();
    // One answer for a folder and one for a message. Each is used up by the first dialog of its
    // kind, so the second of each is answered as if the user had cancelled.
    dialogs.queue_open_folder("/tmp/project");
    dialogs.queue_message(true);
    shell::Dialogs& native = app.dialogs();
    EXPECT_EQ(native.open_folder({.title = "Open"}), std::filesystem::path("/tmp/project"));
    EXPECT_EQ(native.open_folder({}), std::nullopt); // unscripted: cancelled
    EXPECT_TRUE(native.message({.title = "Lanternix", .message = "Install?", .buttons = shell::MessageButtons::OkCancel}));
    EXPECT_FALSE(native.message({.title = "Lanternix", .message = "Again?"}));
    EXPECT_TRUE(native.save_file({}) == std::nullopt);
    auto shown = dialogs.shown();
    // All five dialogs are recorded in the order they were asked for, those without a queued
    // answer too. Index 2 is thus the first message and index 4 the save dialog.
    ASSERT_EQ(shown.size(), 5u);
    EXPECT_EQ(shown[0].kind, "open_folder");
    EXPECT_EQ(shown[0].file.title, "Open");
    EXPECT_EQ(shown[2].message.message, "Install?");
    EXPECT_EQ(shown[4].kind, "save_file");
}

TEST(Shell, TestsOnTheMainThreadCanWaitForWorkThatHopsBack) {
    HeadlessApp app;
    app.set_command_handler([&](shell::Invocation invocation) {
        // A task command: work on a worker, then a step on the main thread, then the answer.
        auto resolver = std::make_shared<shell::Resolver>(std::move(invocation.resolver));
        runtime::spawn([&app, resolver] {
            auto on_main = app.run_on_main<bool>([&app] { return app.is_main_thread(); }).wait();
            resolver->resolve(Json(on_main && *on_main));
        });
    });
    // pump_wait runs queued main-thread work while it waits. A plain wait would block the very
    // thread the worker needs for its step, and neither side could go on.
    auto reply = app.pump_wait(app.invoke("main", "hop", Json::object()));
    ASSERT_TRUE(reply && *reply);
    EXPECT_EQ(**reply, Json(true));

    // The sender stays in scope, so the reply remains pending and the wait ends by time. Had it
    // been dropped, the error would be "closed".
    auto [sender, never] = runtime::oneshot<int>();
    EXPECT_EQ(app.pump_wait(never, 5ms).error(), "timed out");
}
