// Menu events: which window receives each item's event, and the items that act in the core.
#include "menus_fixture.h"

#include "maintenance/updater.h"
#include "windows/tools_windows.h"

using build_info::testing::ScopedDisable;
using support::Json;

namespace {

// Three fixed labels; the prefix tells a project window from a detached tab.
const std::string PROJECT_A = "project-window-00000000-0000-4000-8000-00000000000a";
const std::string PROJECT_B = "project-window-00000000-0000-4000-8000-00000000000b";
const std::string DETACHED = "detached-tab-00000000-0000-4000-8000-00000000000d";

class RoutingTest : public MenusTest {
protected:
    RoutingTest() { launch(); }
    // Marks a window as ready to receive menu events. The function has to be void for ASSERT_TRUE,
    // and a failure leaves this helper only, not the calling test.
    void ready(const std::string &label, bool menu_ready = true) {
        ASSERT_TRUE(project_menu::workspace_lifecycle_ready(
            app, label, app.state<project_menu::WorkspaceLifecycle>(), menu_ready));
    }
    // Clears earlier events first, so that what a test finds afterwards comes from this one
    // choice.
    void choose(const std::string &id) {
        app.clear_events();
        project_menu::handle(app, id);
    }
    // Opens a child window owned by "main" in two steps: prepare gives the address, and the
    // simulated open turns it into a window label. On failure the test is marked failed and the
    // label is empty.
    std::string child(tools_windows::Kind kind) {
        auto url = tools_windows::prepare(app, "main", kind);
        EXPECT_TRUE(url) << url.error();
        auto label = app.simulate_window_open("main", url.value_or(""));
        EXPECT_TRUE(label);
        return label.value_or("");
    }
};

} // namespace

TEST_F(RoutingTest, AFocusedChildWindowHandsTheEventToItsOwner) {
    ready("main");
    open(PROJECT_A);
    ready(PROJECT_A);
    const auto terminal = child(tools_windows::Kind::Terminal);
    const auto tools = child(tools_windows::Kind::Tools);

    ASSERT_TRUE(app.focus(terminal));
    choose("close-tab");
    EXPECT_EQ(targets("lanternix:close-tab"), std::vector<std::string>{"main"});

    // From the tools window "close-tab" means putting the tools back into the owner, so a
    // different event is sent and no tab closes.
    ASSERT_TRUE(app.focus(tools));
    choose("close-tab");
    EXPECT_EQ(targets("lanternix:reattach-tools"), std::vector<std::string>{"main"});
    EXPECT_TRUE(targets("lanternix:close-tab").empty());

    // Makes the project window the last one focused before the tools, to show that the owner gets
    // the event and not the previously focused window.
    ASSERT_TRUE(app.focus(PROJECT_A));
    ASSERT_TRUE(app.focus(tools));
    choose("command-palette");
    EXPECT_EQ(targets("lanternix:command-palette"), std::vector<std::string>{"main"});
    EXPECT_EQ(app.focused_window(), "main"); // the owner was brought forward
}

TEST_F(RoutingTest, TheFocusedReadyWindowThenMainThenAnyReadyWindow) {
    open(PROJECT_A);
    open(PROJECT_B);
    ready(PROJECT_A);
    ready(PROJECT_B);
    ASSERT_TRUE(app.focus(PROJECT_B));
    choose("toggle-sidebar");
    EXPECT_EQ(targets("lanternix:toggle-sidebar"), std::vector<std::string>{PROJECT_B});

    // A detached tab that is not menu-ready takes Settings but not Toggle Sidebar.
    open(DETACHED);
    // "main" exists but has not been reported ready, so at this point only the two project windows
    // can take menu-ready events.
    ASSERT_TRUE(app.focus(DETACHED));
    choose("open-settings");
    EXPECT_EQ(targets("lanternix:open-settings"), std::vector<std::string>{DETACHED});
    choose("toggle-sidebar"); // `main` is not menu-ready: any menu-ready window
    // Either project window would do, so the check is for one receiver that is not the detached
    // tab.
    ASSERT_EQ(targets("lanternix:toggle-sidebar").size(), 1u);
    EXPECT_NE(targets("lanternix:toggle-sidebar")[0], DETACHED);
    ready("main");
    // The detached tab is still focused, but now "main" is ready and comes before the project
    // windows.
    choose("toggle-sidebar");
    EXPECT_EQ(targets("lanternix:toggle-sidebar"), std::vector<std::string>{"main"});

    // Generated ids pass their whole remainder on; unknown transforms do nothing.
    choose("recent-file:/tmp/a:b.html");
    ASSERT_EQ(app.events_named("lanternix:open-recent-file").size(), 1u);
    // Only the first colon separates the prefix; the one inside the path is kept.
    EXPECT_EQ(app.events_named("lanternix:open-recent-file")[0].payload, "/tmp/a:b.html");
    choose("source-transform:minify");
    EXPECT_EQ(app.events_named("lanternix:source-transform")[0].payload, "minify");
    choose("source-transform:nope");
    EXPECT_TRUE(app.events().empty());
}

TEST_F(RoutingTest, WithNoWindowAWaitingEventCreatesMainAndArrivesWhenItIsReady) {
    ASSERT_TRUE(app.destroy("main"));
    choose("close-project"); // may not wait
    EXPECT_FALSE(app.has_window("main"));
    choose("new-file");
    ASSERT_TRUE(app.has_window("main"));
    choose("new-file"); // replaces the waiting one
    // "main" exists again but is not ready, so the event is still held back.
    EXPECT_TRUE(app.events_named("lanternix:new-file").empty());
    ready("main");
    // One event for two choices, because only the latest is kept waiting.
    EXPECT_EQ(targets("lanternix:new-file"), std::vector<std::string>{"main"});
}

TEST_F(RoutingTest, WhileAnUpdateIsPreparedOnlyTheCoreItemsWork) {
    ready("main");
    auto &updates = app.state<updater::Updates>();
    // Set directly in the shared state to imitate an installation under way.
    updates.installing.store(true);
    choose("new-file");
    EXPECT_TRUE(app.events().empty());
    updates.installing.store(false);
    // The choice refused above was not kept: one choice now gives exactly one event.
    choose("new-file");
    EXPECT_EQ(targets("lanternix:new-file"), std::vector<std::string>{"main"});
}

TEST(BugReport, TheDraftIsAMailtoUrlWithEncodedQuestions) {
    // The first argument selects Spanish. Line breaks are encoded as %0D%0A and spaces as %20, and
    // the version closes the body.
    const auto url = project_menu::bug_report_url(false, "1.2.3");
    EXPECT_EQ(
        url,
        "mailto:" + project_menu::support_address() +
            "?subject=Lanternix%20for%20Mac%20bug%20report&body=What%20happened%3F%0D%0A%0D%0AHow%20can%20"
            "we%20reproduce%20it%3F%0D%0A%0D%0AWhat%20did%20you%20expect%20to%20happen%3F%0D%0A%0D%0A"
            "Lanternix%201.2.3");
    EXPECT_NE(project_menu::bug_report_url(true, "1").find("Informe%20de%20error"), std::string::npos);
}
