// Tools and terminal child windows on the headless shell: the prepared URL, the new-window
// handler with a hand-moved clock, the child's close button and the owner's destruction.
#include "windows_fixture.h"

#include "support/random.h"

#include "ipc/command_handler.h"
#include "windows/tools_windows.h"

using namespace std::chrono_literals;
using build_info::testing::ScopedDisable;
using support::Json;
using ToolKind = tools_windows::Kind;

namespace {

// Shared setup for the tests below. The constructor wires a headless app the way they need it:
// tools-window state driven by a hand-moved clock, window events passed to the tools-window
// handler, the command layer installed, and one editor window, "main", to own the children. The
// helpers then either go through the command layer (call) or straight to the C++ functions
// (prepare, open_child).
class ToolsWindowsTest : public WindowsTest {
protected:
    ToolsWindowsTest() {
        // The state works from the same clock the tests advance, so a prepared URL ages only when
        // a test says so and no test has to sleep.
        app.manage(std::make_shared<tools_windows::ToolsWindows>(clock));
        app.on_window_event([this](shell::WindowEvent &event) { tools_windows::handle_window(app, event); });
        ipc::install(app);
        EXPECT_TRUE(create_editor_window(app, "main"));
    }
    // Two failures can come back. A missing reply within ten seconds is reported with a "no reply:
    // " prefix, while an error from the command itself is passed on unchanged, so tests can
    // compare its exact text.
    Result<Json> call(const std::string &window, const std::string &command, Json args = Json::object()) {
        auto reply = app.invoke(window, command, std::move(args)).wait_for(10s);
        if (!reply)
            return fail("no reply: " + reply.error());
        return *reply;
    }
    // A failure is recorded but does not end the test: the caller goes on with an empty string.
    std::string prepare(ToolKind kind = ToolKind::Tools, const std::string &owner = "main") {
        auto url = tools_windows::prepare(app, owner, kind);
        EXPECT_TRUE(url) << url.error();
        return url.value_or("");
    }
    // Opens a prepared tools child of `main`.
    std::string open_child(ToolKind kind = ToolKind::Tools) {
        // The same window must prepare and open, since a URL prepared for "main" is refused to
        // other windows.
        auto label = app.simulate_window_open("main", prepare(kind));
        EXPECT_TRUE(label);
        return label.value_or("");
    }

    runtime::ManualClock clock;
};

} // namespace

TEST_F(ToolsWindowsTest, PreparedUrlOpensOneChildWithinThirtySeconds) {
    auto url = call("main", "prepare_tools_window");
    ASSERT_TRUE(url) << url.error();
    const std::string text = url->get<std::string>();
    const std::string prefix = std::string(shell::APP_ORIGIN) + "/tools-window.html?lanternix-tools=";
    ASSERT_TRUE(text.starts_with(prefix)) << text;
    EXPECT_TRUE(support::is_uuid(text.substr(prefix.size())));

    // A near miss is denied without using up the pending entry: the exact URL still opens two
    // lines further on.
    EXPECT_EQ(app.simulate_window_open("main", text + "x"), std::nullopt); // another URL
    // 29.9 seconds is still in time. The limit itself is not, as the next test shows by advancing
    // exactly 30 seconds.
    clock.advance(29s + 900ms);
    auto label = app.simulate_window_open("main", text);
    ASSERT_TRUE(label);
    EXPECT_TRUE(window_labels::has_kind(*label, window_labels::TOOLS_WINDOW)) << *label;
    EXPECT_EQ(*app.title(*label), "Tools — Lanternix");
    auto config = *app.window_config(*label);
    EXPECT_EQ(std::pair(config.width, config.height), std::pair(650.0, 800.0));
    EXPECT_EQ(std::pair(*config.min_width, *config.min_height), std::pair(375.0, 400.0));
    EXPECT_EQ(*app.url(*label), text);
    EXPECT_EQ(app.simulate_window_open("main", text), std::nullopt); // consumed
    // As long as the tools child is open, its owner cannot prepare a second one.
    EXPECT_EQ(call("main", "prepare_tools_window").error(), "tools_window_exists");
    EXPECT_EQ(tools_windows::child_owner(app, *label), std::pair(std::string("main"), ToolKind::Tools));

    // The child's page follows its document title and stays on its own page.
    app.simulate_document_title(*label, "Checks");
    EXPECT_EQ(*app.title(*label), "Checks");
    for (auto target :
         {text, std::string("about:blank"), std::string("about:srcdoc"), std::string("blob:x/1")})
        EXPECT_TRUE(app.simulate_navigation(*label, target)) << target;
    // Sharing the app's origin is not enough: index.html is refused just like a foreign site.
    for (auto target :
         {std::string(shell::APP_ORIGIN) + "/index.html", std::string("https://example.invalid/")})
        EXPECT_FALSE(app.simulate_navigation(*label, target)) << target;
}

TEST_F(ToolsWindowsTest, LateOrReplacedUrlsAreDenied) {
    auto late = prepare(ToolKind::Terminal);
    clock.advance(30s);
    EXPECT_EQ(app.simulate_window_open("main", late), std::nullopt);
    EXPECT_EQ(app.simulate_window_open("main", late), std::nullopt); // the entry is gone too

    // An owner has one pending URL per kind, so the second call replaces the first. Both are
    // prepared after the clock moved, so age plays no part in the denial.
    auto first = prepare(ToolKind::Terminal);
    auto second = prepare(ToolKind::Terminal);
    EXPECT_EQ(app.simulate_window_open("main", first), std::nullopt);
    auto label = app.simulate_window_open("main", second);
    ASSERT_TRUE(label);
    EXPECT_TRUE(window_labels::has_kind(*label, window_labels::TERMINAL_WINDOW));
    EXPECT_EQ(*app.title(*label), "Terminal — Lanternix");

    // Another window cannot open main's URL, and a kind that is off denies.
    auto other = project_windows::create_empty_window(app);
    ASSERT_TRUE(other);
    // This succeeds although main's terminal child is open, because the one-child limit counts
    // each kind separately.
    auto url = prepare(ToolKind::Tools);
    EXPECT_EQ(app.simulate_window_open(*other, url), std::nullopt);
    ScopedDisable off("workspace.detachTools");
    EXPECT_EQ(app.simulate_window_open("main", url), std::nullopt);
    EXPECT_EQ(call("main", "prepare_tools_window").error(), "tools_window_disabled");
}

TEST_F(ToolsWindowsTest, CloseButtonAsksTheOwnerWhoThenClosesTheChild) {
    auto child = open_child(ToolKind::Terminal);
    // Focus starts on the child so that the later check on "main" proves closing moved it.
    ASSERT_TRUE(app.focus(child));
    app.clear_events();
    // The click alone closes nothing. The owner is sent an event, and the child goes only when the
    // owner answers with the close command.
    app.simulate_close_button(child);
    EXPECT_TRUE(app.has_window(child));
    auto asked = app.events_named("lanternix:reattach-terminal");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].target, "main");
    EXPECT_EQ(asked[0].payload, nullptr);

    EXPECT_EQ(call("main", "close_terminal_window").value(), nullptr);
    EXPECT_FALSE(app.has_window(child));
    EXPECT_EQ(app.focused_window(), "main");
    // Still one event: a close the owner asked for does not tell it to reattach again.
    EXPECT_EQ(app.events_named("lanternix:reattach-terminal").size(), 1u);
    EXPECT_EQ(call("main", "close_terminal_window").value(), nullptr); // nothing left: still null

    // A child destroyed another way is forgotten and its owner told.
    child = open_child(ToolKind::Tools);
    app.clear_events();
    ASSERT_TRUE(app.destroy(child));
    EXPECT_EQ(app.events_named("lanternix:reattach-tools").size(), 1u);
    // Preparing works again only because the destroyed child's record is gone; otherwise this
    // would return tools_window_exists.
    EXPECT_TRUE(call("main", "prepare_tools_window"));

    // When the owner's page cannot be told, the close goes ahead.
    child = open_child(ToolKind::Tools);
    app.fail_delivery("main", "page gone");
    app.simulate_close_button(child);
    EXPECT_FALSE(app.has_window(child));
}

TEST_F(ToolsWindowsTest, FocusesTheCallerOrItsChild) {
    EXPECT_EQ(call("main", "focus_tools_window", Json{{"detached", true}}).error(),
              "tools_window_unavailable");
    auto child = open_child();
    // Minimized first, so the checks below show that focusing also restores the window.
    ASSERT_TRUE(app.minimize(child));
    EXPECT_EQ(call("main", "focus_tools_window", Json{{"detached", true}}).value(), nullptr);
    EXPECT_EQ(app.focused_window(), child);
    EXPECT_FALSE(*app.is_minimized(child));
    // Without the detached argument the caller itself is focused, even though it has a child.
    EXPECT_EQ(call("main", "focus_tools_window").value(), nullptr);
    EXPECT_EQ(app.focused_window(), "main");
    EXPECT_EQ(*tools_windows::attention_target(app, "main", true), child);
    EXPECT_EQ(tools_windows::attention_target(app, "main", false), "main");
    EXPECT_EQ(call(child, "focus_tools_window").error(), "Command focus_tools_window not allowed by ACL");
}

TEST_F(ToolsWindowsTest, OwnerDestructionTakesItsChildrenAndPendingUrls) {
    auto owner = project_windows::create_empty_window(app);
    ASSERT_TRUE(owner);
    auto tools = app.simulate_window_open(*owner, prepare(ToolKind::Tools, *owner));
    auto mine = app.simulate_window_open("main", prepare(ToolKind::Terminal));
    ASSERT_TRUE(tools && mine);
    // The two opened URLs were consumed, so this is the one entry left in pending, and the empty
    // map checked below shows that destroying the owner removed it.
    prepare(ToolKind::Terminal, *owner); // pending, never opened
    app.clear_events();
    ASSERT_TRUE(app.destroy(*owner));
    EXPECT_FALSE(app.has_window(*tools));
    EXPECT_TRUE(app.has_window(*mine));
    // With the owner gone there is no window to take the tools back, so its child closes without a
    // reattach event.
    EXPECT_TRUE(app.events_named("lanternix:reattach-tools").empty());
    EXPECT_TRUE(app.state<tools_windows::ToolsWindows>().pending.lock().value()->empty());
    EXPECT_EQ(tools_windows::child_owner(app, *tools), std::nullopt);
}

TEST_F(ToolsWindowsTest, OnlyEditorWindowsOwnChildren) {
    const auto id = support::uuid_v4();
    EXPECT_TRUE(tools_windows::permitted_owner("main"));
    EXPECT_TRUE(tools_windows::permitted_owner("project-window-" + id));
    // A bare prefix, a suffix that is not a UUID, a child's own label with a valid UUID, and an
    // unrelated label: none may own children.
    for (std::string label : {std::string("project-window-"), std::string("project-window-xyz"),
                              "tools-window-" + id, std::string("settings")}) {
        EXPECT_FALSE(tools_windows::permitted_owner(label)) << label;
        EXPECT_EQ(tools_windows::prepare(app, label, ToolKind::Tools).error(), "tools_window_owner") << label;
    }
    // Kept for last, because every later use of the children lock fails. The commands report that
    // as an error, and attention_target uses its own error text.
    app.state<tools_windows::ToolsWindows>().children.poison_for_test();
    EXPECT_EQ(call("main", "prepare_terminal_window").error(), "tools_window_unavailable");
    EXPECT_EQ(call("main", "close_terminal_window").error(), "tools_window_unavailable");
    EXPECT_EQ(tools_windows::attention_target(app, "main", true).error(), "attention_unavailable");
}
