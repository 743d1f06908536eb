// The window Parts inside the whole application: the start-up setup restores the previous session,
// window events reach the handshake, and an exit request under keep-running starts a quit.
#include <gtest/gtest.h>

#include "context/build_info_testing.h"
#include "app/entry.h"
#include "maintenance/reporting.h"
#include "windows_fixture.h"

namespace {

// Both apps of a test share one data folder, so the second launch sees what the first one left on
// disk. The tests drive real registration and pending work through a headless shell.
class ApplicationTest : public ::testing::Test {
protected:
    // The body runs before the members are destroyed, so build settings are restored while the
    // data folder and its home override still exist.
    ~ApplicationTest() override { build_info::testing::restore_all(); }

    // Registers and installs everything as at launch, then runs the setup step.
    static void launch(shell::HeadlessApp &app) {
        entry::register_application(app,
                                    std::make_shared<reporting::Reporting>(std::string(context::IDENTIFIER)));
        // The ASSERT below needs a function returning void, and a failure in it ends launch, not
        // the calling test.
        auto built = app.build();
        ASSERT_TRUE(built) << built.error();
    }

    // home is initialised from data.path(), so data has to be declared first; destruction runs the
    // other way and drops the override before the folder.
    TempDir data;
    ScopedDataHome home{data.path()};
};

} // namespace

TEST_F(ApplicationTest, ASimulatedRestartBringsTheProjectWindowsBackInCascade) {
    TempProject a, b, c;
    // Declared outside the block because it outlives the first app, whose destruction at the
    // closing brace is the simulated exit.
    std::set<std::string> before;
    {
        shell::HeadlessApp app;
        launch(app);
        for (const auto *root : {&a, &b, &c})
            ASSERT_TRUE(project_windows::open_project_window(app, "main", root->root().string(), false,
                                                             std::nullopt));
        auto labels = app.window_labels();
        // The first label is main, which is skipped; a set makes the later comparison independent
        // of window order.
        before = {labels.begin() + 1, labels.end()};
        ASSERT_EQ(before.size(), 3u);
    }
    shell::HeadlessApp app;
    launch(app);
    auto labels = app.window_labels();
    ASSERT_EQ(labels.size(), 4u);
    EXPECT_EQ(labels[0], "main");
    EXPECT_EQ(std::set<std::string>(labels.begin() + 1, labels.end()), before);
    // `main` opens at the top-left of the work area (0, 25) and is not moved.
    EXPECT_EQ(app.outer_position("main").value(), (shell::PhysicalPosition{0, 25}));
    // Each restored window sits 28 further right and down than the one before: 0 + 28 = 28 and 25
    // + 28 = 53, then 56, 81, then 84, 109.
    EXPECT_EQ(app.outer_position(labels[1]).value(), (shell::PhysicalPosition{28, 53}));
    EXPECT_EQ(app.outer_position(labels[2]).value(), (shell::PhysicalPosition{56, 81}));
    EXPECT_EQ(app.outer_position(labels[3]).value(), (shell::PhysicalPosition{84, 109}));
    // Roots are collected as a set too, so the test checks that each project returned, not which
    // window came first.
    std::set<fs::path> roots;
    for (std::size_t i = 1; i < labels.size(); ++i)
        roots.insert(app.state<project::Workspace>().lock(labels[i]).value().root().value());
    EXPECT_EQ(roots, (std::set<fs::path>{a.root(), b.root(), c.root()}));
}

TEST_F(ApplicationTest, AnExitRequestWithProjectWindowsOpenStartsTheQuit) {
    shell::HeadlessApp app;
    launch(app);
    auto &lifecycle = app.state<project_menu::WorkspaceLifecycle>();
    ASSERT_TRUE(project_menu::workspace_lifecycle_ready(app, "main", lifecycle, std::nullopt));

    // Only `main`: refused, and no handshake.
    app.request_exit();
    app.run_pending();
    EXPECT_FALSE(app.exiting());
    EXPECT_TRUE(app.events_named("lanternix:quit").empty());

    auto window = project_windows::create_empty_window(app).value();
    ASSERT_TRUE(project_menu::workspace_lifecycle_ready(app, window, lifecycle, std::nullopt));
    app.request_exit();
    app.run_pending();
    EXPECT_FALSE(app.exiting());
    // One quit event for each of the two ready windows, main and the new one; the refused request
    // above added none.
    EXPECT_EQ(app.events_named("lanternix:quit").size(), 2u);

    // The project window answers; `main` is closed by its user mid-handshake: the quit completes.
    ASSERT_TRUE(project_menu::finish_workspace_action(app, window, app.state<project::Workspace>(),
                                                      project_menu::WorkspaceAction::quit, std::nullopt,
                                                      true));
    // One of the two windows has answered, so the quit still waits for main.
    EXPECT_FALSE(app.exiting());
    ASSERT_TRUE(app.destroy("main"));
    app.run_pending();
    EXPECT_TRUE(app.exiting());
    EXPECT_EQ(app.run(), 0);
}

TEST_F(ApplicationTest, ClosingAReadyProjectWindowGoesThroughItsInterface) {
    shell::HeadlessApp app;
    launch(app);
    auto window = project_windows::create_empty_window(app).value();
    ASSERT_TRUE(project_menu::workspace_lifecycle_ready(
        app, window, app.state<project_menu::WorkspaceLifecycle>(), std::nullopt));
    app.simulate_close_button(window);
    app.run_pending();
    // The click leaves the window open and sends one event to that window alone, so its interface
    // decides what happens next.
    EXPECT_TRUE(app.has_window(window));
    ASSERT_EQ(app.events_named("lanternix:close-project-window").size(), 1u);
    EXPECT_EQ(app.events_named("lanternix:close-project-window")[0].target, window);
}
