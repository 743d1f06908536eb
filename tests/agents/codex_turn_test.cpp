// The Codex turn and the Codex model list: the exec command line and its outcomes, the app-server
// exchange with its checks and its deadline, and the model-list cache behind the turn's model check.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <thread>

#include "agents/agent.h"
#include "agents/chat_cli.h"
#include "agents/codex_models.h"
#include "chat/response_schema.h"
#include "context/configuration.h"
#include "ipc/driver_process.h"
#include "support/base64.h"
#include "support/child_process.h"
#include "support/fake_agent.h"
#include "support/fake_codex.h"
#include "support/json.h"
#include "support/scoped_env.h"
#include "support/temp_project.h"

namespace {

namespace fs = std::filesystem;
using support::Json;
using testing_support::FakeCodex;

// The arguments that come first in each exec run. It refers to a shared list, so the tests copy it
// before adding their own.
const std::vector<std::string> &BASE = testing_support::CODEX_EXEC_BASE;

// Makes one page of numbered models: models_json(1, 2) gives m1 and m2. Pages with ranges that do
// not overlap thus have no duplicates, which matters where the total is counted.
std::string models_json(int from, int count) {
    Json data = Json::array();
    for (int i = from; i < from + count; ++i)
        data.push_back({{"model", "m" + std::to_string(i)}, {"displayName", "Model " + std::to_string(i)}});
    return support::dump(data);
}

class Codex : public ::testing::Test {
protected:
    // The model cache lives as long as the process. A list left by another test would be used
    // without starting a server, and the counts of server runs would come out wrong.
    void SetUp() override {
        testing_support::become_subreaper();
        fs::create_directories(dir / "tmp");
        codex_models::testing::clear_cache();
    }
    // The clock set by a test refers to that test's own variable, so it must be removed before the
    // next one runs. Clearing the cache also drops entries stamped with that clock.
    void TearDown() override {
        codex_models::testing::set_server_deadline(std::nullopt);
        codex_models::testing::set_clock(nullptr);
        codex_models::testing::clear_cache();
    }
    bool tmp_empty() const { return fs::is_empty(dir / "tmp"); }
    // Runs a turn with a check that passes each time, and gives back the answer or the error code
    // in one string. The prompt ends in a line feed so that the tests can see it arrive unchanged.
    std::string turn(const std::vector<chat_context::AssistantImage> &images = {},
                     const std::optional<std::string> &model = std::nullopt) const {
        auto answer =
            chat::codex_request(fake.program(), "the prompt\n", images, model, [] { return Status{}; });
        return answer ? *answer : answer.error();
    }
    // One whole exchange with a fresh server in a folder of the test's.
    Result<std::vector<codex_models::Model>> exchange(const codex_models::AbortCheck &abort = [] {
        return Status{};
    }) const {
        // LX_TRY hands a failed start straight to the caller, so both steps report through one
        // result. The server is local to this call: each exchange starts its own, and it is gone
        // on return.
        auto server = LX_TRY(codex_models::Server::start(fake.program(), dir.path()));
        return codex_models::list_models(*server, abort);
    }
    TempDir dir;
    ScopedEnv tmpdir{"TMPDIR", (dir / "tmp").c_str()};
    // Built from dir, so it must stay below it. The fake lives in bin, outside the tmp folder that
    // has to be empty after a turn.
    FakeCodex fake{dir / "bin"};
};

// Builds the data URL from the type as claimed and whatever bytes are given, without comparing
// them, so a test can make an image whose content is not what it says.
chat_context::AssistantImage image(std::string_view type, std::string bytes) {
    return {"label", "email.html", std::string(64, 'a'),
            "data:image/" + std::string(type) + ";base64," + support::base64_encode(bytes)};
}

TEST_F(Codex, ExecTurnCommandLineFilesAndImages) {
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "png bytes";
    // The length is given because the text contains zero bytes; without it the string would end
    // after "RIFF" and would no longer be recognised as WebP.
    const std::string webp = std::string("RIFF\0\0\0\0WEBP", 12) + "webp bytes";
    ASSERT_EQ(turn({image("png", png), image("webp", webp)}, "gpt-5"), R"({"message":"hello from codex"})");

    // The fake records the folder with a line feed at the end, which is cut off so that the paths
    // below can be built from it.
    const std::string work = fake.recorded("exec", "cwd").substr(0, fake.recorded("exec", "cwd").size() - 1);
    EXPECT_EQ(fs::path(work).parent_path(), dir / "tmp");
    EXPECT_EQ(fake.recorded("exec", "mode"), "700\n");
    std::vector<std::string> expected = BASE;
    // Images are written as files and numbered from 0 in the order given, with the extension taken
    // from their type: screenshot-0.png, then screenshot-1.webp. The final "-" tells Codex to read
    // the prompt from standard input.
    const std::vector<std::string> tail = {"--model",
                                           "gpt-5",
                                           "--image",
                                           work + "/screenshot-0.png",
                                           "--image",
                                           work + "/screenshot-1.webp",
                                           "--json",
                                           "--output-schema",
                                           work + "/schema.json",
                                           "--output-last-message",
                                           work + "/answer.json",
                                           "-"};
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(fake.argv("exec"), expected);
    EXPECT_EQ(fake.recorded("exec", "stdin"), "the prompt\n");
    // The prompt is in the work folder as well as on standard input, and both copies must be the
    // same.
    EXPECT_EQ(fake.recorded("exec", "prompt.txt"), "the prompt\n");
    EXPECT_EQ(fake.recorded("exec", "schema.json"), support::dump(chat::response_schema()));
    // The Codex CLI keeps our environment.
    auto env = fake.environment("exec");
    EXPECT_NE(std::find(env.begin(), env.end(), "TMPDIR=" + (dir / "tmp").string()), env.end());
    EXPECT_TRUE(tmp_empty());
    // A model was named, yet no server ran: the turn itself does not look the model up. That is
    // the job of ensure_available.
    EXPECT_EQ(fake.runs("server"), 0);
}

TEST_F(Codex, ExecTurnOutcomes) {
    const std::string overflow = R"({"type":"turn.failed","error":{"code":"context_length_exceeded"}})";
    struct Case {
        std::string scenario;
        std::optional<std::string> model;
        std::string answer;
    };
    // A reported overflow decides the outcome with exit status 0 and an answer present, and with
    // status 1 and none. A missing answer file, a byte that is not UTF-8 and 1,000,001 bytes are
    // all invalid. A failed exit outweighs a written answer. A good answer is returned byte for
    // byte, here with its line feed, and its content is not judged at this level.
    const Case cases[] = {
        {"printf '%s\\n' '" + overflow + "'; echo '{}' > \"$answer\"; exit 0", {}, "chat_context_limit"},
        {"printf '%s\\n' '" + overflow + "'; exit 1", {}, "chat_context_limit"},
        {"exit 0", {}, "chat_invalid_response"},
        {"printf '\\377' > \"$answer\"", {}, "chat_invalid_response"},
        {"/usr/bin/head -c 1000001 /dev/zero > \"$answer\"", {}, "chat_invalid_response"},
        {"echo '{}' > \"$answer\"; exit 1", {}, "chat_cli_failed"},
        {"echo '{\"type\":\"turn.completed\"}'; echo '{}' > \"$answer\"", {}, "{}\n"},
        {"exit 0", "m1[fast]", "codex_model_invalid"},
    };
    for (const auto &c : cases) {
        fake.exec_scenario(c.scenario);
        EXPECT_EQ(turn({}, c.model), c.answer) << c.scenario;
        EXPECT_TRUE(tmp_empty());
    }
    // An image that is not what it claims ends the turn before the agent runs again.
    std::remove((fake.program().string() + ".exec/runs").c_str());
    EXPECT_EQ(turn({image("png", "not a png")}), "chat_invalid_request");
    // The count was reset just before, so it covers the image case alone and is not raised by the
    // runs of the table above.
    EXPECT_EQ(fake.runs("exec"), 0);
}

TEST_F(Codex, ServerStartsWithItsArgumentsAndExtendedPath) {
    const std::vector<std::string> expected = {"app-server", "--stdio",
                                               "-c",         "mcp_servers={}",
                                               "-c",         "model_providers={}",
                                               "-c",         "model_provider=\"openai\"",
                                               "-c",         "features.plugins=false",
                                               "-c",         "features.apps=false"};
    // The cast gives both list entries the same type, without which the loop would not compile.
    // The first pass runs with PATH unset.
    for (const char *path : {static_cast<const char *>(nullptr), "/usr/bin:/bin"}) {
        ScopedEnv set("PATH", path);
        // Replies are chosen by request id. The initialize request has id 1, so the first page of
        // models is always number 2.
        fake.page(2, models_json(0, 1));
        ASSERT_TRUE(exchange());
        EXPECT_EQ(fake.argv("server"), expected);
        auto env = fake.environment("server");
        // No empty entry where PATH is unset: that would be the current folder to a lookup.
        std::string want = std::string("PATH=") + (path ? std::string(path) + ":" : "") + "/opt/homebrew/bin:/usr/local/bin";
        // Only two folders are added here, where the Claude Code child gets four. With
        // /usr/bin:/bin the value becomes /usr/bin:/bin:/opt/homebrew/bin:/usr/local/bin; with
        // PATH unset it starts at /opt/homebrew/bin.
        EXPECT_NE(std::find(env.begin(), env.end(), want), env.end()) << want;
    }
}

TEST_F(Codex, ExchangeWritesSortedRequestsAndReadsPages) {
    // Record what the server reads, and answer with three pages.
    fake.server_scenario(R"(while IFS= read -r line; do
  printf '%s\n' "$line" >> "$0.server/requests"
  id=$(printf '%s' "$line" | /bin/sed -n 's/^{"id":\([0-9]*\),.*/\1/p')
  [ -z "$id" ] && continue
  if [ -f "$0.reply$id" ]; then /bin/cat "$0.reply$id"; else printf '{"id":%s,"result":{}}\n' "$id"; fi
done)");
    // Only a real true counts as a flag: h is hidden and dropped, while y has the text "yes" and
    // stays, and its text "true" does not make it the default.
    fake.page(2,
              R"([{"model":"a","displayName":"A","isDefault":true},{"model":"h","hidden":true},)"
              R"({"model":"y","hidden":"yes","isDefault":"true"}])",
              "c1");
    // The second "a" is dropped and the first keeps its name. A model without a display name, like
    // b, is shown under its id.
    fake.page(3, R"([{"model":"a","displayName":"Again"},{"model":"b"}])", "c2");
    // An empty page without a cursor ends the list normally, since models were already found on
    // the pages before it.
    fake.page(4, R"([])");
    auto models = exchange();
    ASSERT_TRUE(models) << models.error();
    std::vector<codex_models::Model> expected = {{"a", "A", true}, {"y", "y", false}, {"b", "b", false}};
    EXPECT_EQ(*models, expected);
    // Compares the exact bytes sent. The keys are sorted, and the fake's script relies on it: it
    // takes the id from the start of the line. The "initialized" line has no id, so it gets no
    // reply. The cursor is null at first and then the one from the page before.
    EXPECT_EQ(
        fake.recorded("server", "requests"),
        R"({"id":1,"method":"initialize","params":{"capabilities":{"experimentalApi":false},"clientInfo":{"name":"lanternix_desktop","version":"1.0.22"}}})"
        "\n"
        R"({"method":"initialized"})"
        "\n"
        R"({"id":2,"method":"model/list","params":{"cursor":null,"includeHidden":false,"limit":100,"modelProvider":"openai"}})"
        "\n"
        R"({"id":3,"method":"model/list","params":{"cursor":"c1","includeHidden":false,"limit":100,"modelProvider":"openai"}})"
        "\n"
        R"({"id":4,"method":"model/list","params":{"cursor":"c2","includeHidden":false,"limit":100,"modelProvider":"openai"}})"
        "\n");
}

TEST_F(Codex, ExchangeFailures) {
    struct Case {
        const char *name;
        std::function<void()> setup;
        bool ok;
    };
    // Page n answers request n, so ten pages are numbers 2 to 11. Each has a cursor of its own,
    // c2, c3 and so on; with last_has_cursor false, number 11 has none and the list ends there.
    auto pages = [&](int count, bool last_has_cursor) {
        for (int n = 2; n < 2 + count; ++n)
            fake.page(n, models_json(n, 1),
                      n == 1 + count && !last_has_cursor ? "" : "c" + std::to_string(n));
    };
    // Ten pages are the most that are read, and a repeated cursor fails because it could go round
    // for ever. A notification and a reply to another id are passed over, but a request from the
    // server ends the exchange. An empty line is an error here, unlike in the Claude Code stream.
    // The last two pages with models hold 150 and 51, together 201, one more than allowed.
    const Case cases[] = {
        {"ten pages with a cursor each", [&] { pages(10, true); }, false},
        {"ten pages, the last without one", [&] { pages(10, false); }, true},
        {"a repeated cursor",
         [&] { fake.page(2, models_json(0, 1), "x"), fake.page(3, models_json(1, 1), "x"); }, false},
        {"a notification before the reply",
         [&] {
             fake.reply(1, "{\"method\":\"note\"}\n{\"id\":0,\"result\":{}}\n{\"id\":1,\"result\":{}}\n");
             fake.page(2, models_json(0, 1));
         },
         true},
        {"a request of the server's",
         [&] { fake.reply(1, "{\"id\":9,\"method\":\"ask\"}\n{\"id\":1,\"result\":{}}\n"); }, false},
        {"an error reply", [&] { fake.reply(1, "{\"id\":1,\"error\":{}}\n"); }, false},
        {"a reply without a result", [&] { fake.reply(1, "{\"id\":1}\n"); }, false},
        {"a line that is not JSON", [&] { fake.reply(1, "starting up\n{\"id\":1,\"result\":{}}\n"); }, false},
        {"an empty line", [&] { fake.reply(1, "\n{\"id\":1,\"result\":{}}\n"); }, false},
        {"an empty first page with a cursor", [&] { fake.page(2, "[]", "x"); }, false},
        {"a model of 201 bytes", [&] { fake.page(2, "[{\"model\":\"" + std::string(201, 'm') + "\"}]"); },
         false},
        {"a model with a space", [&] { fake.page(2, R"([{"model":"m 1"}])"); }, false},
        {"a name with a control character",
         [&] { fake.page(2, R"([{"model":"m","displayName":"a\u0085"}])"); }, false},
        {"more than 200 models",
         [&] { fake.page(2, models_json(0, 150), "c"), fake.page(3, models_json(150, 51)); }, false},
        {"a server that ends", [&] { fake.server_scenario("exit 0"); }, false},
    };
    for (const auto &c : cases) {
        // Replies are files beside the program and outlive a case, so a page left by the ten-page
        // cases could be served in a later one.
        for (int n = 1; n <= 12; ++n)
            fs::remove(fake.program().string() + ".reply" + std::to_string(n));
        FakeCodex fresh(dir / "bin"); // the default scenarios again
        // Must come after the new FakeCodex, which uses the same program path and puts the default
        // scripts back; in the other order it would undo the case's own script.
        c.setup();
        auto models = exchange();
        EXPECT_EQ(models.has_value(), c.ok) << c.name;
        // Reads the error only when there is one: if a case passes where it should fail, the line
        // above has already reported it.
        if (!c.ok && !models) {
            EXPECT_EQ(models.error(), "codex_models_unavailable") << c.name;
        }
    }
}

TEST_F(Codex, ResponseMatchesOnlyIntegerIds) {
    // Five lines, of which only the last answers request 1. An id of 1.0, the text "1", another
    // number and an array are each skipped without an error, unlike a line that is not JSON at
    // all.
    fake.reply(1, "{\"id\":1.0,\"result\":\"float\"}\n{\"id\":\"1\",\"result\":\"text\"}\n"
                  "{\"id\":2,\"result\":\"other\"}\n[1]\n{\"id\":1,\"result\":\"integer\"}\n");
    auto server = codex_models::Server::start(fake.program(), dir.path());
    ASSERT_TRUE(server);
    ASSERT_TRUE((*server)->send(Json{{"id", 1}, {"method", "initialize"}}));
    auto result = (*server)->response(1, [] { return Status{}; });
    ASSERT_TRUE(result) << result.error();
    // The reply's result is handed back as it is; here it is a plain string, so an object is not
    // required at this level.
    EXPECT_EQ(*result, "integer");
    // The abort check's error comes back as it is.
    EXPECT_EQ((*server)->response(5, [] { return Status(fail("chat_stale_patch")); }).error(),
              "chat_stale_patch");
}

TEST_F(Codex, DeadlineKillsTheServersWholeGroup) {
    // Long enough for the exchange to reach its first check, and short enough that the hanging
    // server does not hold up the tests.
    codex_models::testing::set_server_deadline(std::chrono::milliseconds(200));
    fake.server_scenario("/bin/sleep 1000 & echo $! > \"$0.pid\"\nexec /bin/sleep 1000");
    // The first check waits for the fake's background child, so the deadline never comes first.
    auto models = exchange([&] {
        // Holds up the exchange until the pid can be read, and passes after that. The end must
        // therefore come from the deadline and not from the check.
        testing_support::read_pid(fake.pid_file());
        return Status{};
    });
    ASSERT_FALSE(models);
    // A missed deadline gives the same error as a broken exchange; callers cannot tell the two
    // apart.
    EXPECT_EQ(models.error(), "codex_models_unavailable");
    EXPECT_TRUE(testing_support::reaped_killed(testing_support::read_pid(fake.pid_file())));
}

// The turn check is asked while Codex runs, as for the other agents: a closed window ends the
// turn with its whole group instead of leaving it to its deadline.
TEST_F(Codex, ExecTurnStopsWhenTheCheckFails) {
    // The shell stays and waits for its child, so there are two processes to end. Killing the
    // shell alone would leave the sleep running.
    fake.exec_scenario("/bin/sleep 1000 & echo $! > \"$0.pid\"; wait");
    auto answer = chat::codex_request(fake.program(), "the prompt\n", {}, std::nullopt, [&]() -> Status {
        // Waits for the pid to be written before it refuses, so the stop falls while Codex runs
        // and the child's end can be checked.
        if (testing_support::pid_written(fake.pid_file()))
            return fail("chat_stale_patch");
        return {};
    });
    EXPECT_EQ(answer ? *answer : answer.error(), "chat_stale_patch");
    EXPECT_TRUE(testing_support::reaped_killed(testing_support::read_pid(fake.pid_file())));
    EXPECT_TRUE(tmp_empty());
}

TEST_F(Codex, EnsureAvailableUsesTheCachedList) {
    fake.page(2, models_json(1, 2)); // m1, m2
    auto ok = [] { return Status{}; };
    // The time stands still unless the test moves it, so the age of a cached list is exact and
    // does not depend on how fast the test runs.
    auto at = std::chrono::steady_clock::now();
    codex_models::testing::set_clock([&] { return at; });

    // No model: nothing to check.
    EXPECT_TRUE(codex_models::ensure_available(std::nullopt, fake.program(), std::nullopt, ok));
    EXPECT_EQ(fake.runs("server"), 0);

    EXPECT_TRUE(codex_models::ensure_available(std::nullopt, fake.program(), "m1", ok));
    // An unknown model is judged from the list fetched for m1. It does not cause a new fetch, as
    // the count of one run below confirms.
    EXPECT_EQ(codex_models::ensure_available(std::nullopt, fake.program(), "m3", ok).error(),
              "codex_model_unavailable");
    // One second short of the lifetime: the list is still used.
    at += std::chrono::seconds(119);
    EXPECT_TRUE(codex_models::ensure_available(std::nullopt, fake.program(), "m2", ok));
    EXPECT_EQ(fake.runs("server"), 1);
    // Another profile is another key.
    EXPECT_TRUE(codex_models::ensure_available("p", fake.program(), "m2", ok));
    EXPECT_EQ(fake.runs("server"), 2);
    // Now 120 seconds old, the list is fetched again. The use at 119 seconds did not extend its
    // life, which counts from the fetch.
    at += std::chrono::seconds(1);
    EXPECT_TRUE(codex_models::ensure_available(std::nullopt, fake.program(), "m2", ok));
    EXPECT_EQ(fake.runs("server"), 3);

    // A failed check stores nothing; a bad id fails before anything runs.
    EXPECT_EQ(codex_models::ensure_available("q", fake.program(), "m1",
                                             [] { return Status(fail("lanternix_profile_changed")); })
                  .error(),
              "lanternix_profile_changed");
    EXPECT_EQ(codex_models::ensure_available("q", fake.program(), "m1[fast]", ok).error(),
              "codex_model_invalid");
    // Still three: neither the refused check nor the malformed id started a server, although "q"
    // had nothing in the cache.
    EXPECT_EQ(fake.runs("server"), 3);
    EXPECT_TRUE(tmp_empty());
}

TEST_F(Codex, CacheKeepsAtMostEightKeys) {
    std::vector<std::string> keys;
    // The map is reached under its lock, and the entries go in directly, so no server is needed to
    // fill the cache.
    ASSERT_TRUE(codex_models::cache::with_lock([&](codex_models::cache::Map &map) -> Status {
        for (int i = 0; i < 9; ++i)
            codex_models::cache::store(map, "k" + std::to_string(i), {{"m", "m", false}});
        return {};
    }));
    // The first eight keys fill the cache. The ninth finds it full and empties it before going in,
    // so k8 is alone; the oldest entry is not the only one to go.
    EXPECT_EQ(codex_models::testing::cache_keys(), std::vector<std::string>{"k8"});
    // A replaced program gets a new fingerprint.
    auto before = codex_models::cache_key(std::nullopt, fake.program());
    // Adds a comment line to the script: it behaves as before, but the file has changed, and a
    // list fetched from the old program must not be used for the new one.
    std::ofstream(fake.program(), std::ios::app) << "# longer\n";
    EXPECT_NE(codex_models::cache_key(std::nullopt, fake.program()), before);
    // The profile is part of the key, and having none differs from having one.
    EXPECT_NE(codex_models::cache_key("a", fake.program()),
              codex_models::cache_key(std::nullopt, fake.program()));
}

} // namespace

namespace {

// Codex turns through the command surface, with "codex-path" naming the fake.
class CodexDriver : public Codex {
protected:
    // The base set-up has to run first: it makes the tmp folder and clears the cache. The path is
    // written straight to the file, without a line feed, so the fake is never probed for a
    // version.
    void SetUp() override {
        Codex::SetUp();
        fs::create_directories(dir / "project");
        fs::create_directories(dir / "home/data" / context::IDENTIFIER);
        std::ofstream(dir / "home/data" / context::IDENTIFIER / "codex-path") << fake.program().string();
    }
    // Fields in extra replace or add to the default arguments. Each call is a whole driver run
    // that first opens the project and then sends the message, and the reply to id 2 is returned.
    Json send(const Json &extra = Json::object()) {
        const std::string root = (dir / "project").string();
        Json args = {{"root", root},
                     {"service", "codex"},
                     {"locale", "en"},
                     {"messages", Json::array({{{"role", "user"}, {"content", "Say hello"}}})}};
        args.update(extra);
        std::string script =
            support::dump(
                Json{{"window", "main"}, {"cmd", "open_project"}, {"args", {{"root", root}}}, {"id", 1}}) +
            "\n" + support::dump(Json{{"window", "main"}, {"cmd", "chat_send"}, {"args", args}, {"id", 2}}) +
            "\n";
        // The third argument is put in front of the driver's command, hence the space at its end.
        // It brings the driver's work folders into the tmp folder that the tests examine.
        auto lines = run_driver_in(dir / "home", script, "TMPDIR=" + (dir / "tmp").string() + " ");
        for (const auto &l : lines)
            if (l.contains("id") && l["id"] == 2)
                return l;
        // No reply to id 2 gives a null value, in which contains("ok") is false, so the caller's
        // check fails cleanly.
        return Json();
    }
};

TEST_F(CodexDriver, ChatSendAnswersFromCodexExec) {
    auto reply = send();
    ASSERT_TRUE(reply.contains("ok")) << reply;
    EXPECT_EQ(reply["ok"]["message"], "hello from codex");
    std::string work = fake.recorded("exec", "cwd");
    // Removes the recorded line feed, as the paths below are built from this folder.
    work.pop_back();
    std::vector<std::string> expected = BASE;
    for (const auto &arg : std::vector<std::string>{"--json", "--output-schema", work + "/schema.json",
                                                    "--output-last-message", work + "/answer.json", "-"})
        expected.push_back(arg);
    EXPECT_EQ(fake.argv("exec"), expected);
    // Needed before the comparison that follows, which would also hold for two empty recordings.
    EXPECT_FALSE(fake.recorded("exec", "prompt.txt").empty());
    EXPECT_EQ(fake.recorded("exec", "stdin"), fake.recorded("exec", "prompt.txt"));
    EXPECT_EQ(fs::path(work).parent_path(), dir / "tmp");
    EXPECT_EQ(fake.recorded("exec", "mode"), "700\n");
    EXPECT_TRUE(tmp_empty());
    // No model was named, so there was nothing to look up in the model list.
    EXPECT_EQ(fake.runs("server"), 0);
}

// The ipc-driver, told to stop (SIGTERM) or killed (SIGKILL) during a turn whose agent hangs: the
// exit clean-up ends the agent's whole group; a killed core still takes the agent it started
// with it.
TEST_F(CodexDriver, AHangingTurnEndsWithTheCore) {
    // Writes down both processes: $$ is the shell itself, the leader of the group, and $! is the
    // sleep behind it. The wait keeps the turn open until something ends it.
    fake.exec_scenario("echo $$ > \"$0.leader\"; /bin/sleep 1000 & echo $! > \"$0.pid\"; wait");
    const fs::path leader_file = fake.program().string() + ".leader";
    for (int signal : {SIGTERM, SIGKILL}) {
        // Both files are left over from the round before. Without the removal, the second round
        // would read the pids of processes that are already dead.
        fs::remove(leader_file);
        fs::remove(fake.pid_file());
        const std::string root = (dir / "project").string();
        Json args = {{"root", root},
                     {"service", "codex"},
                     {"locale", "en"},
                     {"messages", Json::array({{{"role", "user"}, {"content", "Say hello"}}})}};
        // No ids are given because no reply is read here; the turn is meant never to finish.
        const std::string script =
            support::dump(Json{{"window", "main"}, {"cmd", "open_project"}, {"args", {{"root", root}}}}) +
            "\n" + support::dump(Json{{"window", "main"}, {"cmd", "chat_send"}, {"args", args}}) + "\n";
        const fs::path home = dir / "home", input = dir / "input.jsonl";
        // The stream is a temporary and closes at the end of this statement, so the script is
        // complete on disk before the driver opens it.
        std::ofstream(input) << script;
        // The shell becomes the driver (exec), reading the two lines; the turn keeps it serving.
        testing_support::ChildProcess driver(
            "/bin/sh", {"/bin/sh", "-c", "exec " + std::string(LX_IPC_DRIVER) + " < " + input.string()},
            {{"HOME", home.string()},
             {"XDG_DATA_HOME", (home / "data").string()},
             {"XDG_CONFIG_HOME", (home / "config").string()},
             {"XDG_CACHE_HOME", (home / "cache").string()},
             {"TMPDIR", (dir / "tmp").string()}});
        ASSERT_TRUE(driver.started());
        // Together the two pids show that the agent is up and the turn is under way, so the signal
        // falls in the middle of it.
        const pid_t leader = testing_support::read_pid(leader_file);
        const pid_t sleeper = testing_support::read_pid(fake.pid_file());
        ASSERT_GT(leader, 0);
        // Guards the kill below: a pid of 0 or less would address a whole group of processes, the
        // test's own among them.
        ASSERT_GT(sleeper, 0);
        // Until the driver has its handler in place, SIGTERM would end it at once and skip the
        // clean-up under test. SIGKILL cannot be caught, so that round does not wait.
        while (signal == SIGTERM && !driver.catches(SIGTERM))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        driver.signal(signal);
        EXPECT_TRUE(driver.wait(std::chrono::seconds(30)).has_value()) << signal;
        // Holds for both signals: the agent's first process ends with the driver even when the
        // driver had no chance to clean up.
        EXPECT_TRUE(testing_support::reaped_killed(leader)) << signal;
        // The two rounds differ in the sleep. After SIGTERM the clean-up has killed it; after
        // SIGKILL no clean-up ran, so the test has to end it itself.
        if (signal == SIGTERM)
            EXPECT_TRUE(testing_support::reaped_killed(sleeper));
        else
            ::kill(sleeper, SIGKILL); // not a direct child: only the exit clean-up ends it
        // Comes after both branches, once the sleep has been dealt with, so that the next round
        // and the next test begin without leftovers.
        EXPECT_TRUE(testing_support::no_descendant_left());
    }
}

TEST_F(CodexDriver, FailedTurns) {
    const std::string overflow = R"({"type":"turn.failed","error":{"code":"context_length_exceeded"}})";
    struct Case {
        std::string scenario;
        const char *error;
    };
    // The same outcomes as in the direct turn, seen from outside: the error codes must pass
    // through the command surface unchanged.
    const Case cases[] = {
        {"printf '%s\\n' '" + overflow + "'; echo '{}' > \"$answer\"; exit 0", "chat_context_limit"},
        {"exit 0", "chat_invalid_response"},
        {"echo '{}' > \"$answer\"; exit 1", "chat_cli_failed"},
    };
    for (const auto &c : cases) {
        fake.exec_scenario(c.scenario);
        // Compares the whole reply, so an extra field beside the id and the error would also fail.
        EXPECT_EQ(support::dump(send()), R"({"id":2,"err":")" + std::string(c.error) + R"("})") << c.scenario;
        EXPECT_TRUE(tmp_empty());
    }
    // Three cases and three runs: a failed turn is not tried again. The count carries on across
    // the changes of script.
    EXPECT_EQ(fake.runs("exec"), 3);
    EXPECT_EQ(fake.runs("server"), 0);
}

} // namespace
