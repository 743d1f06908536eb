// Agent children and the Claude Code turn: the child environment, the private work folder, the
// polled run with its limits and deadline, the event stream, and the saved-login link.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "agents/chat_cli.h"
#include "chat/response_schema.h"
#include "support/fake_agent.h"
#include "support/json.h"
#include "support/scoped_env.h"
#include "support/temp_project.h"
#include "support/another_user.h"

namespace {

namespace fs = std::filesystem;
using chat::cli::AgentTurn;
using support::Json;
using testing_support::FakeAgent;

// The message sits in structured_output, so a turn that answers with it has read that field and
// not the result text. The constant has no line feed of its own: a stream that ends with it also
// covers a last line that is not terminated.
const std::string RESULT_HELLO =
    R"({"type":"result","subtype":"success","is_error":false,"result":"","structured_output":{"message":"hello from claude"}})";

// A test's own temporary folder (TMPDIR) and orphans coming back to this process.
class AgentRun : public ::testing::Test {
protected:
    // Runs after the members are built, so TMPDIR already names a folder that is created only
    // here; each turn puts its work folder in it. Without the subreaper, a killed agent's
    // background child would pass to another process and the tests could not confirm its end.
    void SetUp() override {
        testing_support::become_subreaper();
        fs::create_directories(dir / "tmp");
    }
    // The timing is shared by the whole process, and one test installs a clock that refers to its
    // own local variables. It has to be taken out before the next test, or a later run would call
    // into a finished function.
    void TearDown() override { chat::cli::testing::set_timing(std::nullopt); }
    bool tmp_empty() const { return fs::is_empty(dir / "tmp"); }
    // The values go into AgentTurn by position, so they must follow the order of its fields. The
    // default check passes each time it is asked; tests of a stopped turn give their own, and the
    // model test sets its field on the returned copy.
    AgentTurn turn(
        const FakeAgent &fake, chat::cli::TurnCheck check = [] { return Status{}; }) const {
        return AgentTurn{chat::Service{chat::Service::claudeCode},
                         fake.program(),
                         std::nullopt,
                         "the prompt",
                         {},
                         std::nullopt,
                         std::move(check)};
    }
    // Puts the answer and the error code into one string, so a table can hold either in a single
    // column. An answer that happened to read like an error code would look the same here.
    std::string run(const AgentTurn &t) const {
        auto answer = chat::cli::claude_turn(t);
        return answer ? *answer : answer.error();
    }
    // Must stay above tmpdir, whose initial value is made from it. Members are destroyed in
    // reverse order, so the TMPDIR setting ends while this folder still exists.
    TempDir dir;
    ScopedEnv tmpdir{"TMPDIR", (dir / "tmp").c_str()};
};

TEST_F(AgentRun, ClaudeCodeTurnRunsIsolatedWithItsFixedCommandLine) {
    // The variables from here on are a mix: some must reach the child, LOGNAME is unset, and
    // OPENAI_API_KEY and XDG_DATA_HOME are set but missing from the list expected below. That
    // shows the child gets a chosen set of variables and not a copy of ours.
    ScopedEnv home("HOME", (dir / "home").c_str());
    ScopedEnv user("USER", "someone");
    ScopedEnv logname("LOGNAME", nullptr);
    ScopedEnv path("PATH", "/usr/bin:/bin");
    ScopedEnv claude_config("CLAUDE_CONFIG_DIR", (dir / "claude").c_str());
    ScopedEnv secret("OPENAI_API_KEY", "sk-secret");
    ScopedEnv data("XDG_DATA_HOME", (dir / "data").c_str());
    ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").c_str());
    FakeAgent fake(dir / "bin", "claude");
    // Between the two events stand an empty line, one with just a carriage return and one of
    // spaces, and the last event ends in CR LF. The reader has to skip the blank lines, since a
    // line that is not JSON makes the answer invalid.
    fake.prints(R"({"type":"system","subtype":"init"})"
                "\n\r\n   \n" +
                RESULT_HELLO + "\r\n");

    EXPECT_EQ(run(turn(fake)), R"({"message":"hello from claude"})");

    // The program itself is argv[0]; the fake records what follows.
    std::vector<std::string> expected = {"--setting-sources",
                                         "",
                                         "--settings",
                                         R"({"disableAllHooks":true})",
                                         "-p",
                                         "--no-session-persistence",
                                         "--tools",
                                         "",
                                         "--strict-mcp-config",
                                         "--mcp-config",
                                         R"({"mcpServers":{}})",
                                         "--disable-slash-commands",
                                         "--max-turns",
                                         "3",
                                         "--verbose",
                                         "--input-format",
                                         "stream-json",
                                         "--output-format",
                                         "stream-json",
                                         "--json-schema",
                                         support::dump(chat::response_schema())};
    // Compared as a whole, so an argument added, dropped or moved fails here. The prompt is not
    // among them: it goes in on standard input as one JSON line, checked next.
    EXPECT_EQ(fake.argv(), expected);
    EXPECT_EQ(
        fake.input(),
        R"({"message":{"content":[{"text":"the prompt","type":"text"}],"role":"user"},"parent_tool_use_id":null,"session_id":"","type":"user"})"
        "\n");
    auto env = fake.environment();
    // The order of the variables is not part of the rule, so both sides are sorted; a new entry in
    // the expected list must go in at its sorted place.
    std::sort(env.begin(), env.end());
    // PATH is ours followed by four fixed folders. Nothing removes duplicates: with ours at
    // /usr/bin:/bin, these two appear at the front and again at the end.
    EXPECT_EQ(env,
              (std::vector<std::string>{"CI=1", "CLAUDE_CONFIG_DIR=" + (dir / "claude").string(),
                                        "HOME=" + (dir / "home").string(), "NO_COLOR=1",
                                        "PATH=/usr/bin:/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin",
                                        "TMPDIR=" + (dir / "tmp").string(), "USER=someone",
                                        "XDG_CONFIG_HOME=" + (dir / "config").string()}));
    // A private folder in the temporary folder, gone after the turn.
    EXPECT_EQ(fs::path(fake.folder()).parent_path(), dir / "tmp");
    // Taken from what the fake recorded while it ran, because the folder itself no longer exists
    // once the turn returns.
    EXPECT_EQ(fake.folder_mode(), "700");
    EXPECT_TRUE(tmp_empty());

    // A chosen model follows the fixed arguments.
    auto with_model = turn(fake);
    // Square brackets are accepted in a model name here, while the Codex turn refuses this same
    // name with codex_model_invalid.
    with_model.model = "m1[fast]";
    EXPECT_EQ(run(with_model), R"({"message":"hello from claude"})");
    auto argv = fake.argv();
    // Stops the test on a wrong size, since the next lines index from the end and size() - 2 would
    // wrap round on a list shorter than two.
    ASSERT_EQ(argv.size(), expected.size() + 2);
    EXPECT_EQ(argv[argv.size() - 2], "--model");
    EXPECT_EQ(argv.back(), "m1[fast]");
}

TEST_F(AgentRun, ChildPathWithoutOurs) {
    // With no PATH of ours, the child's value must begin with the first fixed folder. A leading
    // colon would be an empty entry, which a lookup takes as the current folder.
    ScopedEnv path("PATH", nullptr);
    auto options = chat::cli::command("/bin/true", dir.path());
    EXPECT_NE(std::find(options.environment.begin(), options.environment.end(),
                        "PATH=/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin"),
              options.environment.end());
    // Only the options are built and looked at; no program is started. Both folders named in the
    // entries must lie inside the folder passed in, so the agent's data stays with the turn.
    auto antigravity = chat::cli::antigravity_command("/bin/true", dir.path());
    for (std::string entry : {"ANTIGRAVITY_GEMINI_DIR=" + (dir / "gemini").string(),
                              "ANTIGRAVITY_APP_DATA_DIR=" + (dir / "antigravity-cli").string(),
                              std::string("AGY_CLI_DISABLE_AUTO_UPDATE=1")})
        EXPECT_NE(std::find(antigravity.environment.begin(), antigravity.environment.end(), entry),
                  antigravity.environment.end())
            << entry;
}

TEST_F(AgentRun, ClaudeCodeEventStreams) {
    FakeAgent fake(dir / "bin", "claude");
    // Paired below with a good result that follows it and an exit status of 0: the sign-in error
    // must still decide the outcome.
    const std::string auth = R"({"type":"assistant","error":"authentication_failed","message":{}})";
    // A stop reason of max_tokens counts as a full context, also when a good result follows.
    const std::string overflow = R"({"type":"assistant","message":{"stop_reason":"max_tokens"}})";
    struct Case {
        std::string out;
        int status;
        const char *answer;
    };
    // The order of precedence shows in the pairs. A good result with status 1 is chat_cli_failed,
    // but "Prompt is too long" with the same status is chat_context_limit, so the known text
    // outranks the exit status. Two results are invalid, as is one bad line before a good result.
    // A null structured_output falls back to the text, which comes back with its spaces, yet a
    // text of white space alone is no answer. The byte 0xff is not valid UTF-8.
    const Case cases[] = {
        {"", 0, "chat_invalid_response"},
        {auth + "\n" + RESULT_HELLO + "\n", 0, "chat_claude_code_sign_in_required"},
        {RESULT_HELLO + "\n" + RESULT_HELLO + "\n", 0, "chat_invalid_response"},
        {"not json\n" + RESULT_HELLO, 0, "chat_invalid_response"},
        {overflow + "\n" + RESULT_HELLO, 0, "chat_context_limit"},
        {R"({"type":"result","is_error":true,"result":"Prompt is too long"})", 1, "chat_context_limit"},
        {RESULT_HELLO, 1, "chat_cli_failed"},
        {R"({"type":"result","is_error":true,"result":"boom"})", 0, "chat_cli_failed"},
        {R"({"type":"result","result":"  plain text  ","structured_output":null})", 0, "  plain text  "},
        {R"({"type":"result","result":" \n "})", 0, "chat_invalid_response"},
        {"\xff\n", 0, "chat_invalid_response"},
    };
    // One fake is reprogrammed for each case. The folder check sits inside the loop because a
    // failed turn must remove its work folder just as a good one does.
    for (const auto &c : cases) {
        fake.prints(c.out, c.status);
        EXPECT_EQ(run(turn(fake)), c.answer) << c.out;
        EXPECT_TRUE(tmp_empty());
    }
}

TEST(AgentAnswer, ResultTextLimit) {
    // Builds a result event whose text has exactly the given number of bytes, so the limit is
    // measured on the text and not on the JSON around it.
    auto result = [](std::size_t size) {
        return support::dump(Json{{"type", "result"}, {"result", std::string(size, 'a')}});
    };
    // The limit is inclusive: 1,000,000 bytes pass, and one more makes the answer invalid instead
    // of cutting it short.
    EXPECT_EQ(chat::cli::answer("cursor", result(1'000'000)).value().size(), 1'000'000u);
    EXPECT_EQ(chat::cli::answer("cursor", result(1'000'001)).error(), "chat_invalid_response");
    // Structured output is Claude Code's alone.
    const std::string structured = R"({"result":"text","structured_output":{"message":"m"}})";
    EXPECT_EQ(chat::cli::answer("claudeCode", structured).value(), R"({"message":"m"})");
    EXPECT_EQ(chat::cli::answer("cursor", structured).value(), "text");
    // An error object outweighs a result text in the same event.
    EXPECT_EQ(chat::cli::answer("cursor", R"({"result":"x","error":{"message":"no"}})").error(),
              "chat_cli_failed");
    // The stop reason decides here without a result or an assistant message around it.
    EXPECT_EQ(chat::cli::answer("cursor", R"({"stop_reason":"model_context_window_exceeded"})").error(),
              "chat_context_limit");
    // JSON that breaks off comes back as an error value and does not throw.
    EXPECT_EQ(chat::cli::answer("cursor", "[1,").error(), "chat_invalid_response");
}

TEST_F(AgentRun, LimitsDeadlineAndCheckKillTheWholeGroup) {
    chat::cli::testing::set_timing(chat::cli::testing::Timing{.slice = std::chrono::milliseconds(5)});
    // Recreates the work folder as needed and marks the outcome: "ok:" or "failed:" for a program
    // that ended by itself, depending on its exit status, and a bare error code when collect gave
    // up. The 60 seconds matter to the fake clock below, which jumps by exactly that much.
    auto collect = [&](const fs::path &program, std::uint64_t limit) {
        fs::create_directories(dir / "work");
        auto done = chat::cli::collect(chat::cli::command(program, dir / "work"), dir / "work",
                                       std::chrono::seconds(60), limit);
        return done ? (done->success ? "ok:" : "failed:") + done->output : done.error();
    };
    FakeAgent fake(dir / "bin", "agent");
    // A full output file passes at its limit and fails one byte past it.
    fake.prints(std::string(100, 'x'));
    // The limit counts bytes and is inclusive: 100 bytes pass at 100 and fail at 99.
    EXPECT_EQ(collect(fake.program(), 100), "ok:" + std::string(100, 'x'));
    EXPECT_EQ(collect(fake.program(), 99), "chat_invalid_response");
    fake.prints("partial", 2);
    // An exit status other than 0 is not an error of collect: the output is still returned, with
    // success false, and the caller decides what it means.
    EXPECT_EQ(collect(fake.program(), 100), "failed:partial");

    // Too much on standard error, with a child left running: stopped, and both are killed.
    fake.scenario("/bin/sleep 1000 & echo $! > \"$0.pid\"\n"
                  "/usr/bin/head -c 64001 /dev/zero >&2\n"
                  "exec /bin/sleep 1000");
    EXPECT_EQ(collect(fake.program(), 100), "chat_invalid_response");
    EXPECT_TRUE(testing_support::reaped_killed(testing_support::read_pid(fake.pid_file())));
    // A later check takes this file as the sign that its child is running. Left in place, it would
    // answer for a child that is already dead.
    fs::remove(fake.pid_file());
    fake.scenario("/usr/bin/head -c 64000 /dev/zero >&2");
    EXPECT_EQ(collect(fake.program(), 100), "ok:");

    // The deadline is looked at before the child's end: a child that ended after it is late.
    auto start = std::chrono::steady_clock::now();
    // The first reading of the clock gives the start, and each later one is 60 seconds on. The run
    // thus reaches its deadline at the second reading, and exactly 60 seconds already counts as
    // late, although "done" was printed and the fake ends by itself.
    int reads = 0;
    chat::cli::testing::set_timing(
        chat::cli::testing::Timing{.slice = std::chrono::milliseconds(5), .now = [&] {
                                       return reads++ == 0 ? start : start + std::chrono::seconds(60);
                                   }});
    fake.prints("done");
    EXPECT_EQ(collect(fake.program(), 100), "chat_timeout");

    // The window closes while the agent runs: the turn stops at the next pass, nothing left.
    chat::cli::testing::set_timing(chat::cli::testing::Timing{.slice = std::chrono::milliseconds(5)});
    fake.scenario("/bin/sleep 1000 & echo $! > \"$0.pid\"; exec /bin/sleep 1000");
    // Fails only once the pid is written, so the background child surely exists when the stop
    // comes and there is a pid to examine afterwards.
    auto check = [&]() -> Status {
        if (testing_support::pid_written(fake.pid_file()))
            return fail("chat_stale_patch");
        return {};
    };
    fs::create_directories(dir / "work");
    // Takes the check where collect takes a duration. The check's own error must come back
    // unchanged, so that the caller can tell a stale window from a failed agent.
    auto stopped = chat::cli::collect_current(chat::cli::command(fake.program(), dir / "work"), dir / "work",
                                              100, check);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "chat_stale_patch");
    EXPECT_TRUE(testing_support::reaped_killed(testing_support::read_pid(fake.pid_file())));

    // A program that cannot start.
    EXPECT_EQ(collect(dir / "bin/missing", 100), "chat_cli_failed");
}

TEST_F(AgentRun, ClaudeCodeTurnStopsWhenTheCheckFails) {
    chat::cli::testing::set_timing(chat::cli::testing::Timing{.slice = std::chrono::milliseconds(5)});
    FakeAgent fake(dir / "bin", "claude");
    fake.scenario("/bin/sleep 1000 & echo $! > \"$0.pid\"; exec /bin/sleep 1000");
    int calls = 0;
    // Refused before the start: nothing runs.
    EXPECT_EQ(run(turn(fake, [&]() -> Status { return fail("chat_workspace_changed"); })),
              "chat_workspace_changed");
    // Shows that the check is asked before the program is started, not just during the polling. It
    // also means that no pid file exists when the next turn begins.
    EXPECT_FALSE(fake.ran());
    EXPECT_EQ(run(turn(fake,
                       [&]() -> Status {
                           ++calls;
                           return testing_support::pid_written(fake.pid_file()) ? fail("chat_stale_patch")
                                                                                : Status{};
                       })),
              "chat_stale_patch");
    // The first call passes because there is no pid yet, so the refusal must come from a later
    // one, made while the agent was running.
    EXPECT_GT(calls, 1);
    EXPECT_TRUE(testing_support::reaped_killed(testing_support::read_pid(fake.pid_file())));
    EXPECT_TRUE(tmp_empty());
}

TEST_F(AgentRun, SavedLoginsAreLinkedOnlyWhenPrivate) {
    auto saved = dir.write("login.json", "{}");
    // Sets mode 0600 outright, because the mode of a newly written file depends on the umask of
    // whoever runs the test.
    fs::permissions(saved, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    EXPECT_FALSE(chat::cli::link_private_login("login.json", dir / "relative-link"));
    EXPECT_TRUE(chat::cli::link_private_login(saved, dir / "link"));
    // The link holds the saved path itself; the login is not copied, so what the agent changes
    // through the link reaches the saved file.
    EXPECT_EQ(fs::read_symlink(dir / "link"), saved);
    EXPECT_FALSE(chat::cli::link_private_login(saved, dir / "link")); // the link exists already

    // The target is the private file that was accepted above, so the refusal can only come from
    // the path being a symbolic link.
    fs::create_symlink(saved, dir / "symlinked.json");
    EXPECT_FALSE(chat::cli::link_private_login(dir / "symlinked.json", dir / "link2"));
    auto shared = dir.write("shared.json", "{}");
    // Read permission for the group is enough to refuse; nobody else needs to be able to write.
    fs::permissions(shared, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read,
                    fs::perm_options::replace);
    EXPECT_FALSE(chat::cli::link_private_login(shared, dir / "link3"));
    fs::create_directories(dir / "folder");
    // The folder is open to its owner alone, so it is refused for not being a regular file and not
    // for its mode.
    fs::permissions(dir / "folder", fs::perms::owner_all, fs::perm_options::replace);
    EXPECT_FALSE(chat::cli::link_private_login(dir / "folder", dir / "link4"));
    // A refusal must leave no link behind. is_symlink looks at the link itself, where exists would
    // follow it to its target.
    EXPECT_FALSE(fs::exists(dir / "link2") || fs::is_symlink(dir / "link3") || fs::is_symlink(dir / "link4"));

    // Giving a file to another user normally needs root, so this part is passed over where the
    // helper returns a reason against it. The file has mode 0600, which leaves its owner as the
    // one thing wrong with it.
    if (testing_support::no_other_user().empty()) {
        auto foreign = dir.write("foreign.json", "{}");
        fs::permissions(foreign, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
        ASSERT_EQ(::chown(foreign.c_str(), testing_support::another_user(), testing_support::another_user()), 0);
        EXPECT_FALSE(chat::cli::link_private_login(foreign, dir / "link5"));
    }
}

} // namespace
