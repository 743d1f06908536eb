// The Codex program choice: the saved path, the well-known locations, and the version probe that
// verifies a chosen program, in process and through the ipc-driver.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "agents/agent.h"
#include "context/configuration.h"
#include "ipc/driver_process.h"
#include "platform/shell_headless.h"
#include "support/data_home.h"
#include "support/fake_agent.h"
#include "support/scoped_env.h"
#include "support/temp_project.h"

namespace {

namespace fs = std::filesystem;
using testing_support::write_fake_agent;

// The tests compare whole messages, so a change of wording in the program must be made here too.
// This one covers a path that is not acceptable as well as a search that finds nothing.
constexpr const char *CHOOSE = "Choose an installed Codex executable";
// Stands for each failed probe of a program that could be started: wrong text, a bad exit status,
// too much output, or no end before the deadline.
constexpr const char *NO_VERSION = "The selected executable did not report a Codex CLI version";

// The body of a shell script. C++ turns the double backslash into one, so that printf in the shell
// makes the line feed.
const char *GOOD = "printf 'codex-cli 1.2.3\\n'";

class CodexPath : public ::testing::Test {
protected:
    // Puts two folders of the test's own in place of the real locations, so a Codex installed on
    // this machine cannot decide a result. Neither program exists yet; the tests create them as
    // they need them.
    void SetUp() override {
        agent::testing::set_known_locations(
            std::vector<fs::path>{dir / "known1/codex", dir / "known2/codex"});
    }
    // Both settings belong to the process, not to the fixture, and would otherwise carry over into
    // the next test.
    void TearDown() override {
        agent::testing::set_known_locations(std::nullopt);
        agent::testing::set_probe_deadline(std::nullopt);
    }
    fs::path saved_file() const { return dir / "data" / context::IDENTIFIER / "codex-path"; }
    // Writes the text as it is, without the checks made by agent_path, so that a test can save
    // what a proper choice would never leave there.
    void save(std::string_view text) const {
        fs::create_directories(saved_file().parent_path());
        std::ofstream(saved_file(), std::ios::binary | std::ios::trunc) << text;
    }
    // Returns the path or the error text in one string. It goes through the search alone: the
    // program found is not run.
    std::string found() const {
        auto program = agent::executable();
        return program ? *program : program.error();
    }
    TempDir dir;
    // Built from dir, so it must stay below it.
    ScopedDataHome home{dir / "data"};
};

TEST_F(CodexPath, SavedChoiceThenWellKnownLocations) {
    EXPECT_EQ(found(), CHOOSE);
    // The second location is filled before the first, so the change of answer below shows that the
    // order of the list decides and not which program came first.
    auto second = write_fake_agent(dir / "known2", "codex", GOOD);
    EXPECT_EQ(found(), second.string());
    auto first = write_fake_agent(dir / "known1", "codex", GOOD);
    EXPECT_EQ(found(), first.string());

    auto chosen = write_fake_agent(dir / "chosen", "codex", GOOD);
    save(chosen.string());
    EXPECT_EQ(found(), chosen.string());

    // Saved texts that name no regular file by absolute path are passed over, as is one longer
    // than a path can be (here a valid path padded with slashes past 4,096 bytes).
    fs::create_directories(dir / "folder/codex");
    // The last text is padded to 4,097 bytes, one more than 4,096. Leading slashes do not change
    // which file it names, so its length is the sole reason to pass it over. In each case the
    // search goes on to the known locations, and a bad saved text is not reported as an error.
    for (std::string text : {chosen.string() + "\n", std::string("chosen/codex"),
                             (dir / "folder/codex").string(), (dir / "gone/codex").string(), std::string(),
                             std::string(4097 - chosen.string().size(), '/') + chosen.string()}) {
        save(text);
        EXPECT_EQ(found(), first.string()) << text;
    }
    // The counterpart within the limit: 4,000 bytes, accepted and returned with its slashes, so
    // the saved path is not normalised.
    const std::string padded = std::string(4000 - chosen.string().size(), '/') + chosen.string();
    save(padded);
    EXPECT_EQ(found(), padded);

    // With neither variable there is no data folder to look in. The search then stops with an
    // error and does not fall back to the known locations, although the first one still holds a
    // program.
    ScopedEnv no_data("XDG_DATA_HOME", nullptr);
    ScopedEnv no_home("HOME", nullptr);
    EXPECT_EQ(found(), "Agent settings are unavailable");
}

TEST_F(CodexPath, ChoosingVerifiesSavesAndAnnounces) {
    testing_support::become_subreaper();
    shell::HeadlessApp app;
    // One refused program below never ends. The short deadline makes that case take 300
    // milliseconds instead of the usual wait.
    agent::testing::set_probe_deadline(std::chrono::milliseconds(300));
    auto path_of = [&](std::optional<std::string> path) {
        auto version = agent::agent_path(app, path);
        return version ? *version : version.error();
    };

    fs::create_directories(dir / "folder/codex");
    dir.write("plain/codex", GOOD); // not executable
    struct Refusal {
        std::string path;
        const char *error;
    };
    // The first five fail on the path alone. "codex-beta" and "Codex" would report a good version,
    // so it is the name that refuses them, and its case counts. The others are started: the
    // version must come with exit status 0, and "codex-cli " plus 111 digits, 121 bytes, is too
    // long. The endless output and the hanging program must be stopped. The last one has the right
    // name but no execute permission, which gives an error of its own.
    const std::vector<Refusal> refusals = {
        {write_fake_agent(dir / "beta", "codex-beta", GOOD).string(), CHOOSE},
        {write_fake_agent(dir / "upper", "Codex", GOOD).string(), CHOOSE},
        {"relative/codex", CHOOSE},
        {(dir / "folder/codex").string(), CHOOSE},
        {(dir / "missing/codex").string(), CHOOSE},
        {write_fake_agent(dir / "wrong", "codex", "echo codex 1.2.3").string(), NO_VERSION},
        {write_fake_agent(dir / "fails", "codex", "echo codex-cli 1.2.3; exit 1").string(), NO_VERSION},
        {write_fake_agent(dir / "long", "codex", "printf 'codex-cli %0111d' 0").string(), NO_VERSION},
        {write_fake_agent(dir / "floods", "codex", "exec /usr/bin/yes codex-cli").string(), NO_VERSION},
        {write_fake_agent(
             dir / "hangs", "codex",
             "/bin/sleep 1000 & echo $! > \"$0.pid\"; echo codex-cli 1.2.3; exec /bin/sleep 1000")
             .string(),
         NO_VERSION},
        {(dir / "plain/codex").string(), "Could not start Codex"},
    };
    // One pass over the whole table without clearing anything between, so the checks after it
    // cover the sum of the refusals.
    for (const auto &r : refusals)
        EXPECT_EQ(path_of(r.path), r.error) << r.path;
    // The program that never ended was killed with the child it started.
    EXPECT_TRUE(testing_support::reaped_killed(testing_support::read_pid(dir / "hangs/codex.pid")));
    // Saving and announcing come after a successful probe, so no refusal may leave a file or an
    // event.
    EXPECT_FALSE(fs::exists(saved_file()));
    EXPECT_TRUE(app.events().empty());

    // Without a choice, the search decides; with nothing found, its error.
    EXPECT_EQ(path_of(std::nullopt), CHOOSE);

    // A good program that leaves a child behind: accepted, and the child does not outlive it.
    auto chosen = write_fake_agent(dir / "chosen", "codex",
                                   "/bin/sleep 1000 & echo $! > \"$0.pid\"; printf '  codex-cli 1.2.3\\n'");
    // The fake prints two spaces before the version and a line feed after it; both are trimmed
    // from the reply.
    EXPECT_EQ(path_of(chosen.string()), "codex-cli 1.2.3");
    EXPECT_TRUE(testing_support::reaped_killed(testing_support::read_pid(dir / "chosen/codex.pid")));
    // The file holds the path and nothing else. A line feed at its end would make the next search
    // pass over it.
    EXPECT_EQ(dir.read("data/" + std::string(context::IDENTIFIER) + "/codex-path"), chosen.string());
    auto events = app.events();
    // Stops the test unless there is exactly one event, since the lines below read the first
    // element.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, "lanternix:chat-connections-changed");
    EXPECT_FALSE(events[0].target);
    EXPECT_TRUE(events[0].payload.is_null());

    // A refusal leaves the saved choice alone.
    EXPECT_EQ(path_of((dir / "wrong/codex").string()), NO_VERSION);
    // Asks the search again instead of reading the file, so it also shows that the choice still
    // works after the refusal.
    EXPECT_EQ(agent::executable().value(), chosen.string());

    // Without a path: the saved program is probed again, nothing written or sent.
    app.clear_events();
    // The next probe writes this file anew. If the old one stayed, the pid read afterwards could
    // be that of the child already reaped.
    fs::remove(dir / "chosen/codex.pid");
    EXPECT_EQ(path_of(std::nullopt), "codex-cli 1.2.3");
    EXPECT_TRUE(testing_support::reaped_killed(testing_support::read_pid(dir / "chosen/codex.pid")));
    EXPECT_TRUE(app.events().empty());
    // Replaces the program at the saved path with one that gives the wrong text. The probe fails,
    // but the saved choice is neither erased nor swapped for another location.
    write_fake_agent(dir / "chosen", "codex", "echo codex 9");
    EXPECT_EQ(path_of(std::nullopt), NO_VERSION);
    EXPECT_EQ(dir.read("data/" + std::string(context::IDENTIFIER) + "/codex-path"), chosen.string());
}

// Through the command surface, as the settings page calls it.
TEST(CodexPathDriver, AgentPathAndAgentAvailable) {
    // The driver is a process of its own, so the locations set inside this process by the other
    // tests do not reach it. With a real Codex in one of these places the expected "nothing
    // available" would not hold, hence the skip.
    for (const char *known :
         {"/opt/homebrew/bin/codex", "/usr/local/bin/codex",
          "/Applications/ChatGPT.app/Contents/Resources/codex-cli/CodexCLI.app/Contents/MacOS/codex"})
        if (fs::exists(known))
            GTEST_SKIP() << "this machine has " << known;
    TempDir dir;
    auto good = write_fake_agent(dir / "good", "codex", GOOD);
    auto beta = write_fake_agent(dir / "beta", "codex-beta", GOOD);
    auto wrong = write_fake_agent(dir / "wrong", "codex", "echo codex 1.2.3");
    auto fails = write_fake_agent(dir / "fails", "codex", "echo codex-cli 1.2.3; exit 1");
    fs::create_directories(dir / "folder/codex");
    auto saved = dir / "home/data" / context::IDENTIFIER / "codex-path";

    // Puts the request together as text; args is already JSON. Nothing is escaped, so the paths
    // passed in must not contain quotes or backslashes.
    auto call = [](const std::string &cmd, const std::string &args, int id) {
        return R"({"window": "main", "cmd": ")" + cmd + R"(", "args": )" + args + R"(, "id": )" +
               std::to_string(id) + "}\n";
    };
    auto path_arg = [](const fs::path &path) { return R"({"path": ")" + path.string() + R"("})"; };

    // Before any choice, and after refusals, nothing is available and nothing is saved.
    std::string script = R"({"window": "main", "open": true})"
                         "\n" +
                         call("agent_available", "{}", 1) + call("agent_path", path_arg(beta), 2) +
                         call("agent_path", R"({"path": "good/codex"})", 3) +
                         call("agent_path", path_arg(dir / "folder/codex"), 4) +
                         call("agent_path", path_arg(wrong), 5) + call("agent_path", path_arg(fails), 6) +
                         call("agent_path", "{}", 7) + call("agent_available", "{}", 8);
    auto lines = run_driver_in(dir / "home", script);
    std::vector<std::string> replies;
    // Replies are those lines that carry an id. No line may be the announcement, since nothing in
    // this script is a valid choice.
    for (const auto &line : lines) {
        EXPECT_FALSE(line.contains("event") && line["event"] == "lanternix:chat-connections-changed") << line;
        if (line.contains("id"))
            replies.push_back(support::dump(line));
    }
    // Replies come in the order of the requests. Having no program is a plain false for
    // agent_available, but an error for agent_path without a path.
    EXPECT_EQ(replies, (std::vector<std::string>{
                           R"({"id":1,"ok":false})", R"({"id":2,"err":")" + std::string(CHOOSE) + R"("})",
                           R"({"id":3,"err":")" + std::string(CHOOSE) + R"("})",
                           R"({"id":4,"err":")" + std::string(CHOOSE) + R"("})",
                           R"({"id":5,"err":")" + std::string(NO_VERSION) + R"("})",
                           R"({"id":6,"err":")" + std::string(NO_VERSION) + R"("})",
                           R"({"id":7,"err":")" + std::string(CHOOSE) + R"("})", R"({"id":8,"ok":false})"}));
    EXPECT_FALSE(fs::exists(saved));

    // The good choice: saved exactly, announced once, then available and probed again quietly.
    script = call("agent_path", path_arg(good), 1) + call("agent_available", "{}", 2) +
             call("agent_path", "{}", 3) + call("agent_path", path_arg(wrong), 4);
    // A second driver run on the same home. The choice made by its first request is what requests
    // 2 and 3 find.
    lines = run_driver_in(dir / "home", script);
    std::vector<std::string> out;
    for (const auto &line : lines)
        if (line.contains("id") || line["event"] == "lanternix:chat-connections-changed")
            out.push_back(support::dump(line));
    // The announcement goes out before the reply to the request that caused it. It appears once:
    // neither the repeated probe of request 3 nor the refusal of request 4 sends another.
    EXPECT_EQ(out, (std::vector<std::string>{
                       R"({"event":"lanternix:chat-connections-changed","target":null,"payload":null})",
                       R"({"id":1,"ok":"codex-cli 1.2.3"})", R"({"id":2,"ok":true})",
                       R"({"id":3,"ok":"codex-cli 1.2.3"})",
                       R"({"id":4,"err":")" + std::string(NO_VERSION) + R"("})"}));
    std::ifstream in(saved, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), good.string());

    // A saved text ending in a line feed, or naming a folder, is passed over.
    for (std::string text : {good.string() + "\n", (dir / "folder/codex").string()}) {
        std::ofstream(saved, std::ios::binary | std::ios::trunc) << text;
        // A new driver for each text, so the answer comes from the file as it is now and not from
        // an earlier run.
        lines = run_driver_in(dir / "home", call("agent_available", "{}", 1));
        // Calling back() on an empty list is undefined, so the test stops here if the driver wrote
        // nothing.
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(support::dump(lines.back()), R"({"id":1,"ok":false})") << text;
    }
}

} // namespace
