// A Claude Code chat turn through the command surface, with a fake `claude` first on PATH.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "chat/response_schema.h"
#include "ipc/driver_process.h"
#include "support/fake_agent.h"
#include "support/json.h"
#include "support/temp_project.h"

namespace {

namespace fs = std::filesystem;
using support::Json;

// Runs Claude Code chat turns through the driver with a scripted `claude`, one that succeeds and
// several that fail. Each turn sends open_project and then chat_send to a new driver whose PATH
// finds the fake first and whose TMPDIR is a private folder. The first test checks the reply, then
// the arguments, input, environment and work folder the fake recorded. The second swaps the
// scenario for each case and checks the error code and that the temp folder is empty again.
TEST(ClaudeCodeDriver, ChatSendAnswersFromTheAgent) {
    TempDir dir;
    fs::create_directories(dir / "tmp");
    fs::create_directories(dir / "project");
    dir.write("project/email.html", "<p>Hi</p>");
    testing_support::FakeAgent fake(dir / "bin", "claude");
    // The "system" line has to be passed over, and the answer is taken from structured_output, as
    // "result" is empty here.
    fake.prints(
        R"({"type":"system"})"
        "\n"
        R"({"type":"result","is_error":false,"result":"","structured_output":{"message":"hello from claude"}})"
        "\n");
    const std::string root = (dir / "project").string();
    auto line = [](const Json &value) { return support::dump(value) + "\n"; };
    std::string script =
        line(Json{{"window", "main"}, {"cmd", "open_project"}, {"args", {{"root", root}}}, {"id", 1}}) +
        line(Json{{"window", "main"},
                  {"cmd", "chat_send"},
                  {"args",
                   {{"root", root},
                    {"service", "claudeCode"},
                    {"locale", "en"},
                    {"messages", Json::array({{{"role", "user"}, {"content", "Say hello"}}})}}},
                  {"id", 2}});
    const char *path = std::getenv("PATH");
    // LANTERNIX_TEST_SECRET is given to the driver but is absent from the expected list below, so
    // the test fails if it reaches the agent.
    auto lines = run_driver_in(dir / "home", script,
                               "PATH=" + (dir / "bin").string() + ":" + (path ? path : "") +
                                   " TMPDIR=" + (dir / "tmp").string() + " LANTERNIX_TEST_SECRET=sk-secret ");
    Json reply;
    for (const auto &l : lines)
        if (l.contains("id") && l["id"] == 2)
            reply = l;
    ASSERT_TRUE(reply.contains("ok")) << reply;
    EXPECT_EQ(reply["ok"]["message"], "hello from claude");

    auto argv = fake.argv();
    // The 20 fixed arguments after the program (the 2nd and 8th empty), then the answer schema.
    ASSERT_EQ(argv.size(), 21u);
    EXPECT_EQ(argv[0], "--setting-sources");
    EXPECT_EQ(argv[1], "");
    EXPECT_EQ(argv[7], "");
    EXPECT_EQ(argv[19], "--json-schema");
    EXPECT_EQ(argv[20], support::dump(chat::response_schema()));
    // The prompt arrives on standard input as a single JSON line. Exactly one newline means that
    // line breaks inside the message stay escaped.
    auto input = fake.input();
    EXPECT_TRUE(input.ends_with(R"("parent_tool_use_id":null,"session_id":"","type":"user"})"
                                "\n"))
        << input;
    EXPECT_EQ(std::count(input.begin(), input.end(), '\n'), 1);

    // Exactly the allow-listed variables the driver had, PATH extended, and the two markers.
    std::vector<std::string> expected = {"CI=1",
                                         "NO_COLOR=1",
                                         "HOME=" + (dir / "home").string(),
                                         "TMPDIR=" + (dir / "tmp").string(),
                                         "XDG_CONFIG_HOME=" + (dir / "home/config").string(),
                                         "PATH=" + (dir / "bin").string() + ":" + (path ? path : "") +
                                             ":/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin"};
    // Expected only if set on the machine running the test.
    for (const char *name : {"USER", "LOGNAME", "CLAUDE_CONFIG_DIR", "CURSOR_CONFIG_DIR",
                             "GOOGLE_CLOUD_PROJECT", "GOOGLE_CLOUD_LOCATION", "GOOGLE_CLOUD_QUOTA_PROJECT"})
        if (const char *value = std::getenv(name))
            expected.push_back(std::string(name) + "=" + value);
    // Sorted because the order of variables does not matter; whole lists are compared, so an
    // unexpected variable fails too.
    auto env = fake.environment();
    std::sort(env.begin(), env.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(env, expected);

    // Only the path text is compared, since the folder itself has been removed: it was created
    // directly under TMPDIR, and the last check finds nothing left there.
    EXPECT_EQ(fs::path(fake.folder()).parent_path(), dir / "tmp");
    EXPECT_EQ(fake.folder_mode(), "700");
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

// The failures a page sees, through the same command: each agent run leaves nothing behind.
TEST(ClaudeCodeDriver, FailedTurns) {
    // Lets this process inherit the agent's orphaned child, so that the check after the loop can
    // reap it and see how it ended.
    testing_support::become_subreaper();
    TempDir dir;
    fs::create_directories(dir / "tmp");
    fs::create_directories(dir / "project");
    testing_support::FakeAgent fake(dir / "bin", "claude");
    const std::string root = (dir / "project").string();
    // A result that is valid on its own, so the first two cases fail only because of what comes
    // with it.
    const std::string result =
        R"({"type":"result","is_error":false,"result":"","structured_output":{"message":"hello from claude"}})";
    struct Case {
        std::string scenario;
        const char *error;
    };
    // In turn: a sign-in error wins over the good result after it, two results are as bad as none,
    // and an agent that exits silently gave no answer. The last one starts a background sleep,
    // notes its pid, writes 64001 bytes to standard error and turns into a sleep itself, so it
    // would hang for 1000 seconds unless killed.
    const Case cases[] = {
        {"printf '%s\\n' '{\"type\":\"assistant\",\"error\":\"authentication_failed\"}' '" + result + "'",
         "chat_claude_code_sign_in_required"},
        {"printf '%s\\n' '" + result + "' '" + result + "'", "chat_invalid_response"},
        {"exit 0", "chat_invalid_response"},
        {"/bin/sleep 1000 & echo $! > \"$0.pid\"\n/usr/bin/head -c 64001 /dev/zero >&2\nexec /bin/sleep 1000",
         "chat_invalid_response"},
    };
    const char *path = std::getenv("PATH");
    // The cases share one home and temp folder, so anything left by one turn would show in the
    // next check.
    for (const auto &c : cases) {
        fake.scenario(c.scenario);
        std::string script =
            support::dump(
                Json{{"window", "main"}, {"cmd", "open_project"}, {"args", {{"root", root}}}, {"id", 1}}) +
            "\n" +
            support::dump(Json{{"window", "main"},
                               {"cmd", "chat_send"},
                               {"args",
                                {{"root", root},
                                 {"service", "claudeCode"},
                                 {"locale", "en"},
                                 {"messages", Json::array({{{"role", "user"}, {"content", "Say hello"}}})}}},
                               {"id", 2}}) +
            "\n";
        auto lines = run_driver_in(dir / "home", script,
                                   "PATH=" + (dir / "bin").string() + ":" + (path ? path : "") +
                                       " TMPDIR=" + (dir / "tmp").string() + " ");
        // Guards the call to back() below, which is undefined on an empty list.
        ASSERT_FALSE(lines.empty());
        // The chat reply is the last line, after the one for open_project, and it has to hold the
        // error code and nothing else.
        EXPECT_EQ(support::dump(lines.back()), R"({"id":2,"err":")" + std::string(c.error) + R"("})")
            << c.scenario;
        EXPECT_TRUE(fs::is_empty(dir / "tmp"));
    }
    // The agent that wrote too much on standard error was killed with the child it started.
    EXPECT_TRUE(testing_support::reaped_killed(testing_support::read_pid(fake.pid_file())));
}

} // namespace
