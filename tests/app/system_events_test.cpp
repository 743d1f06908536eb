/*
 * Runs a headless application through its start-up and then feeds it the events a desktop would
 * send: exit requests, reopening, readiness, window closing and files to open. Most cases build
 * the application with the same registration as a real launch, trigger one event, let the main
 * thread's pending work run and look at the windows or shared state afterwards. The exit rules and
 * the conversion of command-line paths are also checked directly as plain functions. Feature
 * switches are turned off by scoped objects, so they affect only the case or table row that holds
 * them.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/entry.h"
#include "app/startup.h"
#include "app/system_events.h"
#include "context/build_info_testing.h"
#include "maintenance/reporting.h"
#include "platform/shell_headless.h"
#include "project/project.h"
#include "support/data_home.h"
#include "support/json.h"
#include "support/temp_project.h"
#include "windows/open_items.h"
#include "windows/terminal.h"
#include "windows/tools_windows.h"

using support::Json;

namespace {

// A headless application with everything start-up registers and installs, set up as at launch.
// Its application data folder is a fresh one, so the session restore finds nothing of the user's.
struct StartedApp {
    // The folder and its redirection come before app, so they are in place when the constructor
    // builds it and outlive it on destruction.
    TempDir data;
    ScopedDataHome home{data.path()};
    shell::HeadlessApp app;
    StartedApp() {
        entry::register_application(app, std::make_shared<reporting::Reporting>("app.lanternix.desktop"));
        auto built = app.build();
        // EXPECT rather than ASSERT, because the fatal form returns from the function and can't be
        // used in a constructor. The error is read only when the check fails.
        EXPECT_TRUE(built.has_value()) << built.error();
    }
};

} // namespace

TEST(Setup, CreatesTheMainWindowFromItsTemplate) {
    StartedApp started;
    auto &app = started.app;
    ASSERT_TRUE(app.has_window("main"));
    EXPECT_EQ(app.window_labels(), std::vector<std::string>{"main"});
    EXPECT_EQ(app.title("main").value(), "");
    auto config = app.window_config("main").value();
    EXPECT_EQ(config.width, 1280);
    EXPECT_EQ(config.height, 820);
}

TEST(Setup, AFailedMainWindowStopsStartUp) {
    shell::HeadlessApp app;
    entry::register_application(app, std::make_shared<reporting::Reporting>("app.lanternix.desktop"));
    // The failure has to be armed between registration and build, since build creates the main
    // window. StartedApp can't serve here because its constructor expects build to succeed.
    app.fail_next_create("no display");
    auto built = app.build();
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error(), "no display");
}

// Each row gives an exit code, or none when no code came with the request, the state around it and
// whether the exit may pass. During preparation a request without a code is held back even with
// keepRunning off, a restart passes, 0 passes only with flag set, and 3 is held back despite the
// flag. Outside it, any listed code passes, and a request without one passes only with keepRunning
// off.
TEST(ExitRequests, DecisionTable) {
    constexpr int RESTART = shell::RESTART_CODE;
    struct Case {
        std::optional<int> code;
        bool preparing;
        bool flag;
        bool keep_running;
        bool passes;
    };
    for (const Case &c : {
             // while an update is prepared
             Case{std::nullopt, true, false, true, false},
             Case{std::nullopt, true, true, false, false},
             Case{RESTART, true, false, true, true},
             Case{0, true, true, true, true},
             Case{0, true, false, true, false},
             Case{3, true, true, true, false},
             Case{0, true, true, false, true},
             // outside an update
             Case{std::nullopt, false, false, true, false},
             Case{0, false, false, true, true},
             Case{7, false, false, true, true},
             Case{std::nullopt, false, false, false, true},
             Case{5, false, false, false, true},
         }) {
        // Filled only for rows with keepRunning off, and destroyed at the end of each round so the
        // next row starts with the switch restored.
        std::optional<build_info::testing::ScopedDisable> off;
        if (!c.keep_running)
            off.emplace("workspace.keepRunning");
        EXPECT_EQ(system_events::exit_request_passes(c.code, c.preparing, c.flag), c.passes)
            << "code " << (c.code ? std::to_string(*c.code) : "none") << " preparing " << c.preparing
            << " flag " << c.flag << " keepRunning " << c.keep_running;
    }
}

TEST(ExitRequests, WithKeepRunningTheLastWindowClosingLeavesTheApplicationRunning) {
    StartedApp started;
    auto &app = started.app;
    // No code is what the closing of the last window produces, and it is held back. The request
    // with code 0 below is an explicit exit and passes.
    app.request_exit();
    app.run_pending();
    EXPECT_FALSE(app.exiting());
    app.request_exit(0);
    app.run_pending();
    EXPECT_TRUE(app.exiting());
}

TEST(Reopen, RecreatesTheMainWindowWhenItIsGone) {
    StartedApp started;
    auto &app = started.app;
    ASSERT_TRUE(app.destroy("main").has_value());
    app.simulate_reopen();
    app.run_pending();
    EXPECT_TRUE(app.has_window("main"));
}

TEST(Reopen, BringsAHiddenMainWindowForwardInsteadOfASecondOne) {
    StartedApp started;
    auto &app = started.app;
    // Its page started, so its start-up presentation has revealed it once.
    using startup::Stage;
    // The presentation must have revealed the window once, because focus leaves an unrevealed
    // window hidden. Bootstrap supplies the token that the loading stage needs, and loading does
    // the revealing.
    auto token =
        startup::presentation(app, "main", Stage::Bootstrap, std::nullopt, std::nullopt, std::nullopt)
            .value()["token"]
            .get<std::string>();
    ASSERT_TRUE(startup::presentation(app, "main", Stage::Loading, token, std::nullopt, std::nullopt));
    app.run_pending();
    ASSERT_TRUE(app.hide("main").has_value());
    app.simulate_reopen();
    app.run_pending();
    // Exactly one label proves that the existing window was reused.
    EXPECT_EQ(app.window_labels(), std::vector<std::string>{"main"});
    EXPECT_TRUE(app.is_visible("main").value());
    EXPECT_TRUE(app.is_focused("main").value());
}

TEST(Reopen, DoesNothingWithoutKeepRunning) {
    // Declared before the application, so the switch is already off while it is built and stays
    // off until it is gone.
    build_info::testing::ScopedDisable off("workspace.keepRunning");
    StartedApp started;
    auto &app = started.app;
    ASSERT_TRUE(app.hide("main").has_value());
    app.simulate_reopen();
    app.run_pending();
    EXPECT_FALSE(app.is_visible("main").value());
}

TEST(Reopen, AFailureIsPrintedAndNothingElseHappens) {
    StartedApp started;
    auto &app = started.app;
    ASSERT_TRUE(app.destroy("main").has_value());
    // Armed after start-up, so it hits the window that the reopen tries to create and not the
    // first main window.
    app.fail_next_create("out of windows");
    // Capture begins just before the reopen, keeping start-up output out of the exact comparison
    // below.
    testing::internal::CaptureStderr();
    app.simulate_reopen();
    app.run_pending();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Could not reopen the Lanternix window: out of windows\n");
    EXPECT_FALSE(app.has_window("main"));
}

TEST(Ready, AppliesTheBuildIcon) {
    StartedApp started;
    auto &app = started.app;
    // Building alone sets no icon; it arrives with the Ready event, which needs the loop to run.
    EXPECT_FALSE(app.application_icon().has_value());
    app.exit(0); // the loop delivers Ready, then ends at once
    EXPECT_EQ(app.run(), 0);
    EXPECT_TRUE(app.application_icon().has_value());
}

TEST(Commands, TheCommandHandlerAndItsAccessCheckAreInstalled) {
    StartedApp started;
    auto &app = started.app;
    auto signature = app.invoke("main", "build_feature_signature", Json::object()).wait();
    // Two layers: the outer result says whether a reply came at all, the inner one whether the
    // command succeeded.
    ASSERT_TRUE(signature.has_value());
    ASSERT_TRUE(signature->has_value()) << signature->error();
    EXPECT_EQ(signature->value().get<std::string>().size(), 64u);
    // The same command from another window label is refused, so access depends on the caller. The
    // refusal arrives as an ordinary reply.
    auto refused = app.invoke("tools-window-1", "build_feature_signature", Json::object()).wait();
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->error(), "Command build_feature_signature not allowed by ACL");
}

// The window and run events reach the open requests, the terminal sessions and the child windows.
TEST(WindowEvents, ReachOpenRequestsTerminalsAndChildWindows) {
    StartedApp started;
    auto &app = started.app;
    auto &requests = app.state<open_items::OpenRequests>();
    ASSERT_TRUE(app.focus("main"));
    EXPECT_EQ(requests.last_focused(), "main");

    TempProject project;
    // The window needs its project before a terminal is opened for it below.
    app.state<project::Workspace>().lock("main")->set(project.root());
    auto &terminals = app.state<terminal::Terminals>();
    // With no arguments cat waits for input, so the session does not end by itself before the
    // window is destroyed.
    terminal::ShellCommand quiet{"/bin/cat", {}, "cat"};
    auto id = terminals.open(app.state<project::Workspace>(), "main", project.root(), quiet, 80, 24,
                             [](const Json &) -> Status { return {}; });
    ASSERT_TRUE(id) << id.error();
    auto url = tools_windows::prepare(app, "main", tools_windows::Kind::Terminal);
    ASSERT_TRUE(url) << url.error();
    auto child = app.simulate_window_open("main", *url);
    ASSERT_TRUE(child);
    // Leaves a request waiting for main, so the empty queue at the end shows that closing the
    // window dropped it.
    ASSERT_TRUE(requests.queue("main", {project.root().string()}));

    // One destruction has to end the terminal session, close the child window, forget the last
    // focus and empty the queue.
    ASSERT_TRUE(app.destroy("main"));
    EXPECT_EQ(terminals.session("main", *id).error(), "terminal_unavailable");
    EXPECT_FALSE(app.has_window(*child));
    EXPECT_EQ(requests.last_focused(), std::nullopt);
    EXPECT_TRUE(requests.take("main")->empty());
}

// Paths on the application's command line (a desktop entry's %F) become the file URLs of an
// Opened run event, so they take the road of files the system opens: queued for `main` here.
TEST(CommandLineFiles, PathsTakeTheRoadOfFilesTheSystemOpens) {
    // Of the five arguments two remain: the program's own path, the one starting with a dash and
    // the empty one are left out.
    const std::vector<std::string> args{"/opt/x/bin/lanternix", "a b%.html", "-psn_0_1", "/abs/ñ.eml", ""};
    const auto urls = system_events::command_line_urls(args, "/home/u/dir");
    ASSERT_EQ(urls.size(), 2u);
    // The relative name is joined to the given folder and then escaped: the space becomes %20 and
    // the percent sign %25. Decoding it below must give back the plain path.
    EXPECT_EQ(urls[0], "file:///home/u/dir/a%20b%25.html");
    EXPECT_EQ(open_items::file_url_path(urls[0]).value(), "/home/u/dir/a b%.html");
    EXPECT_EQ(open_items::file_url_path(urls[1]).value(), "/abs/ñ.eml");
    EXPECT_TRUE(system_events::command_line_urls({"/opt/x/bin/lanternix"}, "/").empty());

    StartedApp started;
    auto &app = started.app;
    const auto page = started.data.write("page.html", "<p>x</p>");
    // Events from start-up are dropped, so the wait below can only be ended by the files opened
    // here.
    app.clear_events();
    app.open_urls(system_events::command_line_urls({"lanternix", page.string()}, "/"));
    ASSERT_TRUE(app.pump_until([&] { return !app.events_named("lanternix:open-items").empty(); }));
    EXPECT_EQ(app.events_named("lanternix:open-items").front().target, "main");
}
