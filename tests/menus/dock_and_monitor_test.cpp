// The Dock menu model and the application's input monitor (context menu and key events).
#include "menus_fixture.h"

#include "menus/context_menu.h"
#include "platform/input_monitor.h"

using dock_menu::Snapshot;
using dock_menu::Tab;
using support::Json;

namespace {

const std::string PROJECT = "project-window-00000000-0000-4000-8000-00000000000a";

class DockTest : public MenusTest {
protected:
    // Launches before each test body, so the reports for "main" below have a running application
    // behind them.
    DockTest() { launch(); }
    Status report(const std::string &window, Snapshot snapshot) {
        return dock_menu::set_dock_tabs(app, window, std::move(snapshot));
    }
};

} // namespace

TEST_F(DockTest, ReportsAreCheckedAndRefusedOnesKeepThePreviousReport) {
    // This accepted report is the baseline: each refused one below must leave it in place.
    ASSERT_TRUE(report("main", {"Main", "a", {{"a", "index.html", false}}}));
    // The rows cover a wrong kind of window, a malformed label, a title of 1025 bytes, a blank
    // title, a tab character in a label, 1001 tabs, and ids that are empty, hold a NUL or look
    // like a web address. The NUL id passes its length, 3, because a string built from the bare
    // literal would stop after "a".
    struct Case {
        std::string window;
        Snapshot snapshot;
        std::string error;
    } cases[] = {
        {"tools-window-00000000-0000-4000-8000-000000000001",
         {"T", {}, {}},
         "This window does not own editor tabs"},
        {"eml-window-nope", {"T", {}, {}}, "This window does not own editor tabs"},
        {"main", {std::string(1025, 't'), {}, {}}, "Invalid Dock tab metadata"},
        {"main", {"   ", {}, {}}, "Invalid Dock tab metadata"},
        {"main", {"T", {}, {{"a", "in\tdex", false}}}, "Invalid Dock tab metadata"},
        {"main", {"T", {}, std::vector<Tab>(1001, Tab{"a", "a", false})}, "Invalid Dock tab metadata"},
        {"main", {"T", {}, {{"", "a", false}}}, "Invalid Dock tab metadata"},
        {"main", {"T", {}, {{std::string("a\0b", 3), "a", false}}}, "Invalid Dock tab metadata"},
        {"main", {"T", {}, {{"https://x", "a", false}}}, "Invalid Dock tab metadata"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(report(c.window, c.snapshot).error(), c.error) << c.window << " " << c.snapshot.title;
    auto menu = dock_menu::build_menu(app);
    // One heading row with the window's title plus one row for its single tab.
    ASSERT_EQ(menu.size(), 2u);
    EXPECT_EQ(menu[0].title, "Main");

    // Repeated ids keep the first; a selection naming no tab ticks nothing; no tabs, no window.
    ASSERT_TRUE(
        report("main", {"Main", "gone", {{"untitled://3", "one", false}, {"untitled://3", "two", true}}}));
    open(PROJECT);
    ASSERT_TRUE(report(PROJECT, {"Empty", std::nullopt, {}}));
    menu = dock_menu::build_menu(app);
    ASSERT_EQ(menu.size(), 2u);
    EXPECT_EQ(menu[1].title, "one");
    EXPECT_FALSE(menu[1].checked);
}

TEST_F(DockTest, ChoosingATabFocusesItsWindowUnlessTheTabOrWindowIsGone) {
    open(PROJECT);
    ASSERT_TRUE(report(PROJECT, {"P", "a", {{"a", "a.html", false}, {"b", "b.html", true}}}));
    ASSERT_TRUE(app.minimize(PROJECT));
    auto menu = dock_menu::build_menu(app);
    ASSERT_EQ(menu.size(), 3u);
    // The bullet is appended to the label because this tab was reported with its flag set; "a",
    // reported without it, is the row above.
    EXPECT_EQ(menu[2].title, "b.html \u2022");
    EXPECT_EQ(menu[2].target->index, 2u);

    // Clears what opening and minimizing emitted, so the check below sees the activation alone.
    app.clear_events();
    // The window is minimized at this point, so activation has to restore it and focus it as well
    // as send the select event.
    dock_menu::activate(app, *menu[2].target);
    EXPECT_EQ(app.is_minimized(PROJECT).value(), false);
    EXPECT_EQ(app.focused_window(), PROJECT);
    EXPECT_EQ(targets("lanternix:dock-select-tab"), std::vector<std::string>{PROJECT});

    // The new report drops "b", but the menu built earlier still holds its target. Activating that
    // stale target must find no such tab and send nothing.
    ASSERT_TRUE(report(PROJECT, {"P", "a", {{"a", "a.html", false}}}));
    app.clear_events();
    dock_menu::activate(app, *menu[2].target);
    // Here the tab "a" was still in the last report; it is its window that has gone. Events were
    // not cleared in between, so the check below covers both activations.
    ASSERT_TRUE(app.destroy(PROJECT));
    dock_menu::activate(app, *menu[1].target);
    EXPECT_TRUE(app.events_named("lanternix:dock-select-tab").empty());
    EXPECT_TRUE(dock_menu::build_menu(app).empty());
}

TEST_F(DockTest, KeysGoToARecordingWindowAndHistoryKeysAreTakenFromTheMenu) {
    ASSERT_TRUE(app.focus("main"));
    // Sends a key as if from "main", with Shift always up; the result tells whether the key was
    // taken from the menu.
    auto press = [&](std::optional<std::string> key, bool meta = false, bool ctrl = false, bool alt = false) {
        return shell::deliver_key(app, {"main", std::move(key), meta, ctrl, alt, false});
    };
    EXPECT_FALSE(press("z", false, true)); // nothing loaded, nothing recorded
    ASSERT_TRUE(call("main", "record_key_mapping", {{"recording", true}}));
    EXPECT_TRUE(press("Escape"));
    EXPECT_TRUE(press("k", true, false, true));
    EXPECT_FALSE(press(std::nullopt)); // Tab
    auto events = app.events_named("lanternix:record-key");
    // Escape and the K combination were reported. The press without a key was neither taken nor
    // reported.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(
        events[0].payload,
        Json::parse(R"({"key":"Escape","metaKey":false,"ctrlKey":false,"altKey":false,"shiftKey":false})"));
    EXPECT_EQ(events[1].payload["metaKey"], true);
    EXPECT_EQ(events[1].payload["altKey"], true);

    open(PROJECT);
    // Puts the focus on "main" for certain, so that the key sent from the project window comes
    // from an unfocused one.
    ASSERT_TRUE(app.focus("main"));
    EXPECT_FALSE(shell::deliver_key(app, {PROJECT, "a", false, false, false, false})); // not focused

    // Ends the recording first, since a recording window takes keys such as Escape and K for
    // itself and the history keys would not be tested.
    ASSERT_TRUE(call("main", "record_key_mapping", {{"recording", false}}));
    ASSERT_TRUE(call("main", "save_key_mappings", {{"revision", 0}, {"overrides", {{"undo", {"Mod-u"}}}}}));
    // The override is written "Mod-u", and Ctrl with U satisfies it. The default Z is taken too,
    // so the old undo key cannot reach the menu once undo has moved; X belongs to neither and
    // passes.
    EXPECT_TRUE(press("u", false, true));
    EXPECT_TRUE(press("z", false, true));
    EXPECT_FALSE(press("x", false, true));
    EXPECT_EQ(targets("lanternix:history-key"), (std::vector<std::string>{"main", "main"}));
}

TEST_F(DockTest, ASecondaryClickBecomesAPageContextMenuEvent) {
    // With neither flag set the click is left alone; either flag alone is enough to turn it into a
    // context menu. A window that does not exist gets nothing.
    EXPECT_FALSE(shell::deliver_pointer(app, {"main", false, false, 10, 20}));
    EXPECT_TRUE(shell::deliver_pointer(app, {"main", true, false, 12, 12.5}));
    EXPECT_TRUE(shell::deliver_pointer(app, {"main", false, true, -0.25, 3}));
    EXPECT_FALSE(shell::deliver_pointer(app, {"gone", true, false, 1, 1}));
    auto scripts = app.scripts("main");
    // One script for each of the two clicks that were taken.
    ASSERT_EQ(scripts.size(), 2u);
    EXPECT_EQ(scripts[0], "document.elementFromPoint(12, 12.5)?.dispatchEvent(new MouseEvent('contextmenu', "
                          "{button: 2, bubbles: true, cancelable: true, clientX: 12, clientY: 12.5}));");
    // Coordinates go into the script unrounded, and a negative one keeps its sign.
    EXPECT_NE(scripts[1].find("elementFromPoint(-0.25, 3)"), std::string::npos);
    // Writes all 22 digits where default number formatting would switch to an exponent.
    EXPECT_EQ(context_menu::plain_decimal(1e21), "1000000000000000000000");

    // After removal the same kind of secondary click is no longer taken.
    context_menu::uninstall(app);
    EXPECT_FALSE(shell::deliver_pointer(app, {"main", true, false, 1, 1}));
}
