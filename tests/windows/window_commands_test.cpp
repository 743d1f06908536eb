// The window and session commands as a page calls them: access check, argument reading, the
// operation, the reply.
#include "windows_fixture.h"

#include <thread>

#include "ipc/command_handler.h"

using namespace std::chrono_literals;
using support::Json;

namespace {

// Calls go through app.invoke, as those of a page do, so a refusal by the access check or the
// argument reader shows up as an error just like a failure of the operation.
class WindowCommandsTest : public WindowsTest {
protected:
    WindowCommandsTest() {
        ipc::install(app);
        EXPECT_TRUE(create_editor_window(app, "main"));
    }
    // A std::thread destroyed while joinable ends the process, and the loop uses the app owned by
    // the base class. It must therefore stop and be joined here, before the base members go.
    ~WindowCommandsTest() override {
        if (loop.joinable()) {
            app.exit(0);
            loop.join();
        }
    }
    Result<Json> call(const std::string &window, const std::string &command, Json args = Json::object()) {
        // The outer result tells whether a reply came within ten seconds, the inner one what the
        // command answered. A missing reply gets its own prefix so the two failures can be told
        // apart.
        auto reply = app.invoke(window, command, std::move(args)).wait_for(10s);
        if (!reply)
            return fail("no reply: " + reply.error());
        return *reply;
    }
    // Task commands post their window work to the main thread, so the loop must run.
    void start_loop() {
        loop = std::thread([this] { app.run(); });
        // Waits until the new thread counts as the main one; until then this thread would still be
        // taken for it.
        while (app.is_main_thread())
            std::this_thread::sleep_for(1ms);
    }
    std::thread loop;
};

} // namespace

TEST_F(WindowCommandsTest, OpenProjectWindowTwiceKeepsOneWindow) {
    TempProject site;
    start_loop();
    auto first = call("main", "open_project_window", Json{{"root", site.root().string()}, {"recent", false}});
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, (Json{{"root", site.root().string()}, {"reused", false}}));
    auto second = call("main", "open_project_window",
                       Json{{"root", site.root().string()}, {"recent", true}, {"reuseEmpty", nullptr}});
    ASSERT_TRUE(second) << second.error();
    // `reused` is false although the project already has a window, so it does not tell whether one
    // was open. The proof that no second window appeared is the count of two below: `main` and the
    // project window.
    EXPECT_EQ(*second, (Json{{"root", site.root().string()}, {"reused", false}}));
    EXPECT_EQ(app.window_labels().size(), 2u);
    auto window = app.window_labels().back();
    EXPECT_EQ(call(window, "project_window_root").value(), site.root().string());
    EXPECT_EQ(call("main", "project_window_root").error(), "This window does not own a project");

    auto fresh = call("main", "new_editor_window");
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(window_labels::is_project_window(fresh->get<std::string>()));
    // An empty project window answers null, while `main` above gets an error because it is not a
    // project window.
    EXPECT_EQ(call(fresh->get<std::string>(), "project_window_root").value(), nullptr);

    // `recent` is required, whereas `reuseEmpty` may be left out, as in the first call, or be
    // null, as in the second.
    EXPECT_EQ(call("main", "open_project_window", Json{{"root", site.root().string()}}).error(),
              "invalid args `recent` for command `open_project_window`: command open_project_window missing "
              "required key recent");
}

// The loop is not started here, so these commands must reply without work posted to the main
// thread.
TEST_F(WindowCommandsTest, HandshakeCommands) {
    auto window = project_windows::create_empty_window(app).value();
    EXPECT_EQ(call(window, "workspace_lifecycle_ready", Json{{"menuReady", nullptr}}).value(), nullptr);
    EXPECT_EQ(call("main", "workspace_lifecycle_ready", Json{{"menuReady", false}}).value(), nullptr);
    EXPECT_EQ(call("main", "cancel_workspace_quit").value(), nullptr); // nothing pending

    // Action names match exactly, including case. Since `coordinated` is true, a loosely matched
    // "Quit" could be taken as an answer to a quit, hence the check afterwards that none is under
    // way.
    for (auto action : {"close", "Quit", "QUIT"}) {
        auto reply = call(window, "finish_workspace_action", Json{{"action", action}, {"coordinated", true}});
        EXPECT_EQ(reply.error(),
                  std::string("invalid args `action` for command `finish_workspace_action`: unknown "
                              "variant `") +
                      action +
                      "`, expected one of `project`, `window`, `untitled_window`, "
                      "`empty_window`, `quit`");
    }
    EXPECT_FALSE(project_menu::quitting(app));

    // "quit" without `coordinated` starts a quit from the calling window: `main` is asked.
    EXPECT_EQ(call(window, "finish_workspace_action", Json{{"action", "quit"}}).value(), nullptr);
    EXPECT_EQ(targets("lanternix:quit"), std::vector<std::string>{"main"});
    EXPECT_EQ(
        call("main", "finish_workspace_action", Json{{"action", "quit"}, {"coordinated", true}}).value(),
        nullptr);
    // The coordinated answer from `main`, the one window asked, completes the quit and makes the
    // app exit.
    EXPECT_TRUE(app.exiting());

    // No window with this label was created; the refusal depends on the label alone.
    EXPECT_EQ(call("tools-window-0f8fad5b-d9cb-469f-a165-70867728950e", "request_workspace_close").error(),
              "Command request_workspace_close not allowed by ACL");
}
