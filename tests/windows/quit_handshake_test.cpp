/*
 * Drives the exchange by which the application quits only when its windows agree. A quit request
 * sends an event to the windows that have announced themselves as ready, each reports back through
 * finish_workspace_action, and the app exits once no answer is outstanding. A window that is
 * destroyed or cannot be reached stops being waited for, and one that still owes an answer can
 * call the quit off. The tests run on a headless app and read the outcome from its recorded
 * events, exit state, windows and record files. Order matters: a window must be ready before the
 * request, or it is not asked. The later tests use the same calls for closing windows and projects
 * and for a menu event held back until `main` is ready.
 */
#include "windows_fixture.h"

using build_info::testing::ScopedDisable;
using project_menu::WorkspaceAction;

namespace {

const std::string QUIT = "lanternix:quit";
const std::string CANCELLED = "lanternix:quit-cancelled";

} // namespace

// Each test starts with `main` and two empty project windows, none of them ready; a test calls
// ready() for those that should take part.
class QuitTest : public WindowsTest {
protected:
    QuitTest() {
        // EXPECT and not ASSERT, because a fatal assertion returns from its function and cannot be
        // used in a constructor.
        EXPECT_TRUE(create_editor_window(app, "main"));
        first = project_windows::create_empty_window(app).value();
        second = project_windows::create_empty_window(app).value();
    }
    // Reports that a window has finished its quit work. With `coordinated` true it is a reply to a
    // quit under way; with false or no value it starts the quit from that window, which is then
    // not asked itself.
    Status answer(const std::string &label, std::optional<bool> coordinated = true) {
        return project_menu::finish_workspace_action(app, label, app.state<project::Workspace>(),
                                                     WorkspaceAction::quit, std::nullopt, coordinated);
    }
    std::string first, second;
};

TEST_F(QuitTest, QuitAsksEveryReadyWindowAndEndsAfterTheLastAnswer) {
    ready(first);
    ready(second);
    project_menu::request_quit(app, std::nullopt);
    auto asked = std::vector<std::string>{first, second};
    // The labels are generated, so their order is not known in advance; the expected list is
    // sorted before it is compared with targets().
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(targets(QUIT), asked); // `main` never announced itself, so it is not asked
    for (auto &e : app.events_named(QUIT))
        EXPECT_EQ(e.payload, true);
    EXPECT_TRUE(project_menu::quitting(app));

    project_menu::request_quit(app, std::nullopt); // a second Quit sends nothing
    EXPECT_EQ(app.events_named(QUIT).size(), 2u);

    ASSERT_TRUE(answer(first));
    ASSERT_TRUE(answer(first)); // the same answer twice counts once
    // `second` still owes its answer. Answers must be tracked by label: a bare counter would go
    // from 2 to 0 after the repeated one and exit here.
    EXPECT_FALSE(app.exiting());
    EXPECT_FALSE(project_menu::quit_ready(app));
    ASSERT_TRUE(answer(second));
    EXPECT_TRUE(project_menu::quit_ready(app));
    EXPECT_TRUE(app.exiting());
    EXPECT_EQ(app.run(), 0);
    // Their windows stay, and so do their records, for the next start.
    EXPECT_TRUE(fs::exists(record(first)));
    EXPECT_TRUE(fs::exists(record(second)));
}

TEST_F(QuitTest, QuitWithNoOtherReadyWindowEndsAtOnce) {
    ready(first);
    // `main` and `second` exist but are not ready, so nobody is left to wait for and no event goes
    // out.
    ASSERT_TRUE(answer(first, std::nullopt)); // the window saved its own work and quits
    EXPECT_TRUE(app.events_named(QUIT).empty());
    EXPECT_TRUE(app.exiting());
}

TEST_F(QuitTest, AWindowThatStartsTheQuitIsNotAskedItself) {
    ready("main");
    ready(first);
    ready(second);
    // Passing false makes `first` the start of the quit, and the two other ready windows are
    // asked.
    ASSERT_TRUE(answer(first, false));
    auto asked = std::vector<std::string>{"main", second};
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(targets(QUIT), asked);
    ASSERT_TRUE(answer(first)); // never asked: changes nothing
    ASSERT_TRUE(answer("main"));
    // Of the two asked, `main` has answered and `second` has not; the extra answer from `first`
    // must not stand in for it.
    EXPECT_FALSE(app.exiting());
    ASSERT_TRUE(answer(second));
    EXPECT_TRUE(app.exiting());
}

TEST_F(QuitTest, CancelKeepsTheProcessRunning) {
    ready(first);
    ready(second);
    project_menu::request_quit(app, std::nullopt);
    ASSERT_TRUE(answer(first));

    // A window that has answered can no longer cancel; one that still owes an answer can.
    project_menu::cancel_workspace_quit(app, first, lifecycle());
    EXPECT_TRUE(project_menu::quitting(app));
    EXPECT_TRUE(app.events_named(CANCELLED).empty());
    project_menu::cancel_workspace_quit(app, second, lifecycle());
    EXPECT_FALSE(project_menu::quitting(app));
    EXPECT_EQ(targets(CANCELLED), std::vector<std::string>{"*"}); // to every window
    EXPECT_EQ(app.events_named(CANCELLED)[0].payload, nullptr);

    // `first` had answered before the cancel. If that answer were still counted, this one would
    // complete the set and end the process.
    ASSERT_TRUE(answer(second)); // a late answer changes nothing
    EXPECT_FALSE(app.exiting());
    project_menu::cancel_workspace_quit(app, second, lifecycle()); // nothing under way: nothing
    EXPECT_EQ(app.events_named(CANCELLED).size(), 1u);

    // Without clearing, the two events of the cancelled quit would be counted too, giving 4
    // instead of 2.
    app.clear_events();
    project_menu::request_quit(app, std::nullopt); // a later Quit asks every ready window again
    EXPECT_EQ(app.events_named(QUIT).size(), 2u);
}

TEST_F(QuitTest, DestroyedWindowsCountAsAnswered) {
    const std::string tab = window_labels::new_label(window_labels::DETACHED_TAB);
    const std::string eml = window_labels::new_label(window_labels::EML_WINDOW);
    ASSERT_TRUE(create_editor_window(app, tab));
    ASSERT_TRUE(create_editor_window(app, eml));
    // All four are ready, so each owes an answer; `main` is left out and plays no part in the
    // count.
    for (auto label : {first, second, tab, eml})
        ready(label);
    project_menu::request_quit(app, std::nullopt);
    EXPECT_EQ(app.events_named(QUIT).size(), 4u);

    ASSERT_TRUE(app.destroy(first));
    EXPECT_FALSE(lifecycle().is_ready(first));
    // A detached tab or .eml window gone without answering must not keep the quit waiting.
    ASSERT_TRUE(app.destroy(tab));
    ASSERT_TRUE(app.destroy(eml));
    // Three of the four are gone and `second` remains, so the quit still waits.
    EXPECT_FALSE(app.exiting());
    ASSERT_TRUE(app.destroy(second)); // the last one owed: the process ends
    EXPECT_TRUE(app.exiting());
}

TEST_F(QuitTest, AnUnreachableWindowCountsAsAnswered) {
    ready(first);
    ready(second);
    // Must come before request_quit, since the event is sent, and its failure noticed, inside that
    // call.
    app.fail_delivery(second, "webview unreachable");
    project_menu::request_quit(app, std::nullopt);
    // The failed send settles the debt at once. Otherwise the quit would wait for a window that
    // has not received the question.
    EXPECT_FALSE(lifecycle().owes_answer(second));
    EXPECT_TRUE(lifecycle().owes_answer(first));
    ASSERT_TRUE(answer(first));
    EXPECT_TRUE(app.exiting());
}

TEST_F(QuitTest, WindowsBeingOpenedDuringAQuitAreRefused) {
    ready(first);
    project_menu::request_quit(app, std::nullopt);
    // `first` has not answered yet, so the quit is still under way when the new window is
    // requested.
    EXPECT_EQ(project_windows::create_empty_window(app).error(), "Lanternix is preparing to restart");
}

TEST_F(QuitTest, CloseButtonOfAReadyWindowAsksItsInterface) {
    ready(first);
    // For a ready window the button only sends the event; the window stays until its interface
    // finishes the action.
    app.simulate_close_button(first);
    EXPECT_TRUE(app.has_window(first));
    EXPECT_EQ(targets("lanternix:close-project-window"), std::vector<std::string>{first});

    // A window whose interface never announced itself closes at once.
    app.simulate_close_button(second);
    EXPECT_FALSE(app.has_window(second));

    // The interface has saved: it closes the window for good and deletes its record.
    ASSERT_TRUE(project_menu::finish_workspace_action(app, first, app.state<project::Workspace>(),
                                                      WorkspaceAction::window, std::nullopt, std::nullopt));
    EXPECT_FALSE(app.has_window(first));
    EXPECT_FALSE(fs::exists(record(first)));
    // Still the one event from the button: finishing the action closes the window without asking
    // its interface again.
    EXPECT_EQ(app.events_named("lanternix:close-project-window").size(), 1u);
}

TEST_F(QuitTest, RequestWorkspaceCloseGoesThroughTheCloseHandling) {
    ready(first);
    ASSERT_TRUE(project_menu::request_workspace_close(app, first));
    EXPECT_TRUE(app.events_named("lanternix:close-project-window").empty()); // after the command answered
    // The request only queues the close, and run_pending() carries it out. From there it takes the
    // same path as the close button.
    app.run_pending();
    EXPECT_EQ(targets("lanternix:close-project-window"), std::vector<std::string>{first});
    EXPECT_EQ(project_menu::request_workspace_close(app, "tools-window-0f8fad5b-d9cb-469f-a165-70867728950e")
                  .error(),
              "Workspace action is disabled in this build");
}

TEST_F(QuitTest, FinishWorkspaceActionChecksTheProject) {
    TempProject site;
    auto &workspace = app.state<project::Workspace>();
    auto finish = [&](const std::string &label, WorkspaceAction action, std::optional<std::string> root) {
        return project_menu::finish_workspace_action(app, label, workspace, action, std::move(root),
                                                     std::nullopt);
    };
    {
        // The inner block releases this lock before finish() is called with the same workspace.
        auto main = workspace.lock("main");
        main->set(site.root());
    }
    // The caller passes the project it believes is open, and it must match what the window holds.
    // `main` holds the site, so no root is a mismatch; `first` holds nothing, so any root is one.
    EXPECT_EQ(finish("main", WorkspaceAction::untitled_window, std::nullopt).error(),
              "The active project changed");
    EXPECT_EQ(finish(first, WorkspaceAction::untitled_window, site.root().string()).error(),
              "The active project changed");
    EXPECT_EQ(finish("main", WorkspaceAction::window, std::nullopt).error(), "The active project changed");
    EXPECT_EQ(finish("main", WorkspaceAction::project, "/elsewhere").error(), "The active project changed");
    // The root does not match here either, yet the error differs: for this action a window without
    // a project is reported first.
    EXPECT_EQ(finish(first, WorkspaceAction::project, site.root().string()).error(), "Open a project first");

    // "project" on `main` clears its project and keeps the window.
    ASSERT_TRUE(finish("main", WorkspaceAction::project, site.root().string()));
    EXPECT_EQ(root_of("main"), std::nullopt);
    EXPECT_TRUE(app.has_window("main"));

    // "project" on a project window deletes its record and closes it.
    auto opened =
        project_windows::open_project_window(app, "main", site.root().string(), false, std::nullopt);
    ASSERT_TRUE(opened);
    // Relies on window_labels() listing windows in creation order, so the last is the one just
    // opened.
    auto window = app.window_labels().back();
    ASSERT_TRUE(fs::exists(record(window)));
    ASSERT_TRUE(finish(window, WorkspaceAction::project, site.root().string()));
    EXPECT_FALSE(app.has_window(window));
    EXPECT_FALSE(fs::exists(record(window)));
    // Closing must also give up the folder, or the workspace would go on naming a window that is
    // gone as its owner.
    EXPECT_EQ(workspace.owner(site.root()).value(), std::nullopt);

    ASSERT_TRUE(finish(second, WorkspaceAction::empty_window, std::nullopt));
    EXPECT_FALSE(app.has_window(second));
}

TEST_F(QuitTest, ActionsNeedTheirWindowKindAndSwitch) {
    auto &workspace = app.state<project::Workspace>();
    const std::string tab = window_labels::new_label(window_labels::DETACHED_TAB);
    const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    auto finish = [&](const std::string &label, WorkspaceAction action) {
        return project_menu::finish_workspace_action(app, label, workspace, action, std::nullopt, true);
    };
    const std::string disabled = "Workspace action is disabled in this build";
    EXPECT_EQ(finish(tab, WorkspaceAction::window).error(), disabled);
    EXPECT_EQ(finish("tools-window-" + id, WorkspaceAction::quit).error(), disabled);
    // No window was created under this label, so the action is accepted by the kind of label
    // alone.
    EXPECT_TRUE(finish(tab, WorkspaceAction::quit));
    {
        // Each switch is off only within its own block, so every refusal below can be traced to a
        // single key.
        ScopedDisable off("workspace.session.restore");
        EXPECT_EQ(finish(first, WorkspaceAction::quit).error(), disabled);
    }
    {
        ScopedDisable off("workspace.session.closeProject");
        EXPECT_EQ(finish("main", WorkspaceAction::project).error(), disabled);
    }
    {
        ScopedDisable off("workspace.closeTabs.closeEmptyWindow");
        EXPECT_EQ(finish(first, WorkspaceAction::empty_window).error(), disabled);
    }
    // Two refused actions named `first`; neither may have closed it.
    EXPECT_TRUE(app.has_window(first));
}

TEST_F(QuitTest, LifecycleReadyAndTheDeferredMenuEvent) {
    const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    EXPECT_EQ(
        project_menu::workspace_lifecycle_ready(app, "tools-window-" + id, lifecycle(), std::nullopt).error(),
        "Workspace lifecycle is disabled in this build");
    lifecycle().defer_event({"lanternix:menu-open-folder", std::nullopt});
    // Announcing with false does not release the held event; the next call, without it, does.
    ready("main", false);
    EXPECT_TRUE(app.events_named("lanternix:menu-open-folder").empty());
    ready("main");
    // The second announcement must not deliver again: the event is handed out once.
    ready("main");
    auto delivered = app.events_named("lanternix:menu-open-folder");
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].target, "main");
    EXPECT_EQ(delivered[0].payload, nullptr);

    lifecycle().defer_event({"lanternix:menu-open-recent", "/p/site"});
    app.fail_delivery("main", "webview unreachable");
    // The held event is given up even when sending it fails. The caller gets the delivery error,
    // and a later announcement does not retry.
    EXPECT_EQ(project_menu::workspace_lifecycle_ready(app, "main", lifecycle(), true).error(),
              "webview unreachable");
    app.fail_delivery("main", "");
    ready("main");
    EXPECT_TRUE(app.events_named("lanternix:menu-open-recent").empty()); // gone either way
}
