// The agent client protocol session against fake agents that speak it over their standard streams:
// the handshake's checks, the answers to the agent's requests, the reply text and its limit, the
// deadline, the line reader, and the Antigravity and Cursor turns built on it.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "agents/chat_acp.h"
#include "agents/chat_adapters.h"
#include "agents/chat_cli.h"
#include "chat/response_schema.h"
#include "context/configuration.h"
#include "support/fake_agent.h"
#include "support/json.h"
#include "support/scoped_env.h"
#include "support/temp_project.h"

namespace {

namespace fs = std::filesystem;
using support::Json;
using testing_support::FakeAgent;

// The turns are expected to split this at the comma and the media type: "image/png" goes into
// `mimeType` and the part behind the comma into `data`.
const std::string PNG = "data:image/png;base64,iVBORw0KGgo=";

// A shell command for the fake agent's script. The single quotes keep the shell away from the
// JSON's double quotes and backslashes, so `value` must not contain a single quote itself.
std::string say(const Json &value) {
    return "say '" + support::dump(value) + "'";
}

// Ids run from "m0" to "m" plus count - 1, so they are distinct and a test of the list's size
// cannot fail for a duplicate instead.
Json models_json(int count, std::string_view current = "m0") {
    Json list = Json::array();
    for (int i = 0; i < count; ++i)
        list.push_back({{"modelId", "m" + std::to_string(i)}, {"name", "Model " + std::to_string(i)}});
    return {{"availableModels", list}, {"currentModelId", current}};
}

// `id` has to be that of the request being answered. The session uses fixed numbers: 1 initialize,
// 2 session/new, 3 session/set_mode, 4 session/set_model, 5 session/prompt.
Json response(int id, Json result) {
    return {{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

// `session` and `type` can be varied to make a chunk that the client has to leave out of the
// reply.
Json chunk(std::string_view session, std::string_view text, std::string_view type = "text") {
    return {{"jsonrpc", "2.0"},
            {"method", "session/update"},
            {"params",
             {{"sessionId", session},
              {"update",
               {{"content", {{"text", text}, {"type", type}}}, {"sessionUpdate", "agent_message_chunk"}}}}}};
}

// A well-behaved agent: images supported, models m0 and m1 (m0 current), session "s-1", and an
// answer spelled by two chunks.
std::vector<std::string> agent_replies() {
    // The reply to request n stands at index n - 1, which is how the tests replace a single one.
    // Request 4 is sent only when a model has to be set, so its entry often goes unused; the
    // prompt keeps number 5 either way. The two chunks join to `{"message":"hi"}`.
    return {
        say(response(
            1, {{"agentCapabilities", {{"promptCapabilities", {{"image", true}}}}}, {"protocolVersion", 1}})),
        say(response(2, {{"models", models_json(2)}, {"sessionId", "s-1"}})),
        say(response(3, nullptr)),
        say(response(4, Json::object())),
        say(chunk("s-1", "{\"message\":")) + "\n" + say(chunk("s-1", "\"hi\"}")) + "\n" +
            say(response(5, {{"stopReason", "end_turn"}})),
    };
}

// Runs protocol sessions against a scripted program in a temporary folder. `connect` and `prompt`
// fold success and error into one string, so a whole exchange can be compared with a single
// expectation. TMPDIR points into the same folder, which lets the turn tests check that nothing is
// left there.
class Acp : public ::testing::Test {
protected:
    // As a subreaper, this process inherits whatever the agent leaves behind when it exits.
    // Without that, orphaned processes would go to another parent and `expect_no_agent_left` could
    // not see them.
    void SetUp() override {
        testing_support::become_subreaper();
        fs::create_directories(dir / "tmp");
        fs::create_directories(dir / "work");
    }
    // The timeout override lives outside the fixture; without this reset, the short deadline of
    // one test would apply to the tests after it.
    void TearDown() override { chat::acp::testing::set_turn_timeout(std::nullopt); }

    // Connects the fake with `replies` (service "gemini" unless told otherwise), then runs `then`
    // on the session: the error code, or "" on success.
    std::string connect(const std::vector<std::string> &replies, std::string_view service = "gemini",
                        std::function<std::string(chat::acp::Session &)> then = nullptr) {
        // The script is replaced on each call, so a test can go through many cases with the same
        // fake.
        fake.scenario(testing_support::acp_scenario(replies));
        // The deadline is worked out here, so a changed turn timeout must be set before `connect`
        // is called.
        auto session = chat::acp::Session::connect(
            chat::cli::command(fake.program(), dir / "work"), dir / "work",
            std::chrono::steady_clock::now() + chat::acp::turn_timeout(), service, [] { return Status{}; });
        if (!session)
            return session.error();
        // The session ends when this function returns. `then` has to copy what the test wants to
        // look at later, and a check for leftover processes belongs after the call.
        return then ? then(**session) : "";
    }
    // Has the signature that `connect` expects for `then`. The answer and the error code come back
    // the same way, so an expected text and an expected failure read alike in the tables.
    static std::string prompt(chat::acp::Session &session) {
        auto blocks = chat::acp::prompt_blocks("p", {});
        auto answer = chat::acp::prompt_answer(session, *blocks, [] { return Status{}; });
        return answer ? *answer : answer.error();
    }
    // The lines the agent received, in order.
    std::vector<std::string> lines(const FakeAgent *agent = nullptr) const {
        // The recording covers the agent's latest run, so the line counts in the tests start again
        // with each connection.
        std::vector<std::string> out;
        std::ifstream in((agent ? agent : &fake)->program().string() + ".rec/lines");
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }
    // The agent is gone and so is its group: whatever of it came back to this process (a subreaper)
    // has ended, and nothing else is left running.
    void expect_no_agent_left() const { EXPECT_TRUE(testing_support::no_descendant_left()); }

    // Declared first because the two members below build their paths from it; it is also destroyed
    // last, after the environment is restored and the fake is gone.
    TempDir dir;
    ScopedEnv tmpdir{"TMPDIR", (dir / "tmp").c_str()};
    FakeAgent fake{dir / "bin", "agy", false};
};

TEST_F(Acp, HandshakeSendsTheFixedRequestsAndKeepsWhatTheAgentReported) {
    std::vector<codex_models::Model> models;
    bool images = false;
    // The session id is the return value here, so "s-1" also proves that the handshake succeeded;
    // an error code would show up in its place.
    EXPECT_EQ(connect(agent_replies(), "gemini",
                      [&](chat::acp::Session &s) {
                          models = s.models();
                          images = s.image_support();
                          return s.session_id();
                      }),
              "s-1");
    // The last member marks the current model: true for "m0", which the fake reports as
    // `currentModelId`, and false for "m1".
    EXPECT_EQ(models, (std::vector<codex_models::Model>{{"m0", "Model 0", true}, {"m1", "Model 1", false}}));
    EXPECT_TRUE(images);
    auto got = lines();
    // The handshake is three requests. No model was chosen and nothing was prompted, so requests 4
    // and 5 are absent.
    ASSERT_EQ(got.size(), 3u);
    // The lines are compared as whole text, which fixes the order of the keys and the empty
    // capabilities as well as the values.
    EXPECT_EQ(got[0], R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"clientCapabilities":{},)"
                      R"("clientInfo":{"name":"lanternix","version":")" +
                          context::configuration().version + R"("},"protocolVersion":1}})");
    EXPECT_EQ(got[1], R"({"id":2,"jsonrpc":"2.0","method":"session/new","params":{"cwd":")" +
                          (dir / "work").string() + R"(","mcpServers":[]}})");
    EXPECT_EQ(
        got[2],
        R"({"id":3,"jsonrpc":"2.0","method":"session/set_mode","params":{"modeId":"plan","sessionId":"s-1"}})");
    expect_no_agent_left();

    // The same agent under the other service: the mode asked for is "ask" instead of "plan".
    connect(agent_replies(), "cursor");
    EXPECT_EQ(
        lines().back(),
        R"({"id":3,"jsonrpc":"2.0","method":"session/set_mode","params":{"modeId":"ask","sessionId":"s-1"}})");
}

// Each case spoils or stretches one reply of the well-behaved agent and names the error code that
// must come out. Accepted values stand next to refused ones, so every limit is pinned from both
// sides.
TEST_F(Acp, HandshakeRefusesWhatItCannotTrust) {
    // Puts a different result into the reply to request `id` and leaves the other replies alone,
    // so a failure can be traced to that one change.
    auto with = [](int id, Json result) {
        auto replies = agent_replies();
        replies[id - 1] = say(response(id, std::move(result)));
        return replies;
    };
    auto init = [](Json version) { return Json{{"protocolVersion", std::move(version)}}; };
    auto created = [](Json models, Json id = "s-1") { return Json{{"models", models}, {"sessionId", id}}; };
    // Leaves out `currentModelId`. The 240-byte name is accepted in this form, which shows that
    // the current model is optional.
    auto named = [](std::string name) {
        return Json{{"availableModels", Json::array({{{"modelId", "m0"}, {"name", name}}})}};
    };
    // Same id under two different names: the repeated id alone is the reason for the refusal.
    auto twice =
        Json{{"availableModels",
              Json::array({{{"modelId", "m0"}, {"name", "a"}}, {{"modelId", "m0"}, {"name", "b"}}})}};
    auto error = [](int id, int code) {
        return say(Json{{"error", {{"code", code}, {"message", "no"}}}, {"id", id}, {"jsonrpc", "2.0"}});
    };
    // Takes raw script instead of a result, for replies that are no valid response, such as an
    // empty line or an early exit.
    auto replace = [](int id, std::string reply) {
        auto replies = agent_replies();
        replies[id - 1] = std::move(reply);
        return replies;
    };
    struct Case {
        const char *what;
        std::vector<std::string> replies;
        std::string service;
        std::string expected; // "" when the connection is made
    };
    // The limits tested are 200 models for "gemini" and 500 for "cursor", names up to 240 bytes
    // and session ids of 1 to 200 bytes. Brackets in a model id are accepted for "cursor" alone.
    // Error -32000 becomes the sign-in code of the service, whichever handshake request it
    // answers, while -32603 with an ordinary message becomes a general failure. An exit with
    // status 0 is a failure too, because a reply is still owed.
    const Case cases[] = {
        {"version 2", with(1, init(2)), "gemini", "chat_invalid_response"},
        {"version as text", with(1, init("1")), "gemini", "chat_invalid_response"},
        {"no models", with(2, {{"sessionId", "s-1"}}), "gemini", "chat_invalid_response"},
        {"no models at all", with(2, created(Json::object())), "gemini", "chat_invalid_response"},
        {"empty model list", with(2, created({{"availableModels", Json::array()}})), "gemini", ""},
        {"200 Antigravity models", with(2, created(models_json(200))), "gemini", ""},
        {"201 Antigravity models", with(2, created(models_json(201))), "gemini", "chat_invalid_response"},
        {"500 Cursor models", with(2, created(models_json(500))), "cursor", ""},
        {"501 Cursor models", with(2, created(models_json(501))), "cursor", "chat_invalid_response"},
        {"duplicate id", with(2, created(twice)), "gemini", "chat_invalid_response"},
        {"name with a tab", with(2, created(named("a\tb"))), "gemini", "chat_invalid_response"},
        {"name with a C1 control", with(2, created(named("a\u0085b"))), "gemini", "chat_invalid_response"},
        {"name of 240 bytes", with(2, created(named(std::string(240, 'n')))), "gemini", ""},
        {"name of 241 bytes", with(2, created(named(std::string(241, 'n')))), "gemini",
         "chat_invalid_response"},
        {"bracketed id for gemini",
         with(2, created({{"availableModels", Json::array({{{"modelId", "m[x]"}, {"name", "a"}}})}})),
         "gemini", "chat_invalid_response"},
        {"bracketed id for cursor",
         with(2, created({{"availableModels", Json::array({{{"modelId", "m[x]"}, {"name", "a"}}})}})),
         "cursor", ""},
        {"session id of 0 bytes", with(2, created(models_json(1), "")), "gemini", "chat_invalid_response"},
        {"session id of 200 bytes", with(2, created(models_json(1), std::string(200, 's'))), "gemini", ""},
        {"session id of 201 bytes", with(2, created(models_json(1), std::string(201, 's'))), "gemini",
         "chat_invalid_response"},
        {"sign-in on set_mode", replace(3, error(3, -32000)), "gemini", "chat_antigravity_sign_in_required"},
        {"Cursor sign-in", replace(1, error(1, -32000)), "cursor", "chat_cursor_sign_in_required"},
        {"another JSON-RPC error", replace(2, error(2, -32603)), "gemini", "chat_cli_failed"},
        {"neither result nor error", replace(1, say(Json{{"id", 1}, {"jsonrpc", "2.0"}})), "gemini",
         "chat_invalid_response"},
        {"wrong jsonrpc", replace(1, say(Json{{"id", 1}, {"jsonrpc", "1.0"}, {"result", init(1)}})), "gemini",
         "chat_invalid_response"},
        {"empty line", replace(1, "say ''"), "gemini", "chat_invalid_response"},
        {"plain text", replace(1, "say 'hello'"), "gemini", "chat_invalid_response"},
        {"early exit", replace(2, "exit 0"), "gemini", "chat_cli_failed"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(connect(c.replies, c.service), c.expected) << c.what;
        // Checked after refused and accepted connections alike: giving up on a handshake must also
        // end the agent.
        expect_no_agent_left();
    }
}

TEST_F(Acp, AgentRequestsAreAnsweredWithoutGrantingAnything) {
    auto replies = agent_replies();
    // The agent puts three requests of its own before its normal answer. Their ids are a string, a
    // number and an object, because the client has to return any id as it came.
    replies[4] =
        "ask '{\"id\":\"p1\",\"jsonrpc\":\"2.0\",\"method\":\"session/request_permission\",\"params\":{}}'\n"
        "ask "
        "'{\"id\":7,\"jsonrpc\":\"2.0\",\"method\":\"fs/read_text_file\",\"params\":{\"path\":\"/etc/"
        "passwd\"}}'\n"
        "ask '{\"id\":{\"b\":1,\"a\":2},\"jsonrpc\":\"2.0\",\"method\":\"terminal/create\"}'\n" +
        replies[4];
    // The reply text is unchanged, so the agent's requests neither end the turn nor leak into the
    // answer.
    EXPECT_EQ(connect(replies, "gemini", prompt), R"({"message":"hi"})");
    auto got = lines();
    // Three handshake requests, the prompt and three answers make seven lines.
    ASSERT_EQ(got.size(), 7u);
    // A permission request gets a proper result with the outcome "cancelled"; the file and
    // terminal requests get the error for an unsupported operation, and no file content is sent.
    EXPECT_EQ(got[4], R"({"id":"p1","jsonrpc":"2.0","result":{"outcome":{"outcome":"cancelled"}}})");
    EXPECT_EQ(got[5],
              R"({"error":{"code":-32601,"message":"Unsupported client operation"},"id":7,"jsonrpc":"2.0"})");
    // The object id went out as b, a and comes back as a, b: its content is kept, but it is
    // written with sorted keys.
    EXPECT_EQ(
        got[6],
        R"({"error":{"code":-32601,"message":"Unsupported client operation"},"id":{"a":2,"b":1},"jsonrpc":"2.0"})");
}

TEST_F(Acp, ReplyTextComesOnlyFromThisSessionsTextChunksDuringThePrompt) {
    auto replies = agent_replies();
    // Chunks before the prompt, of another session, of another kind, and a stray reply.
    replies[2] = say(chunk("s-1", "early")) + "\n" + replies[2];
    // One deviation each: a foreign session id, a content type other than text, and a response to
    // id 9, which was never requested. None of them may add to the text or fail the turn.
    replies[4] = say(chunk("s-2", "other")) + "\n" + say(chunk("s-1", "img", "image")) + "\n" +
                 say(response(9, "stray")) + "\n" + replies[4];
    EXPECT_EQ(connect(replies, "gemini", prompt), R"({"message":"hi"})");

    struct Case {
        const char *what;
        std::string reply;
        std::string expected;
    };
    auto end = [](Json result) { return say(response(5, std::move(result))); };
    // The stop reason decides even when usable text has arrived: "max_tokens" and "refusal" fail
    // with `{}` already received. A blank reply is refused, yet white space around real text is
    // kept as sent. The overflow case uses code -32603, which is a general failure in the
    // handshake cases, so here the message makes the difference.
    const Case cases[] = {
        {"blank reply", say(chunk("s-1", " \n ")) + "\n" + end({{"stopReason", "end_turn"}}),
         "chat_invalid_response"},
        {"white space kept", say(chunk("s-1", " {} \n")) + "\n" + end({{"stopReason", "end_turn"}}),
         " {} \n"},
        {"max_tokens", say(chunk("s-1", "{}")) + "\n" + end({{"stopReason", "max_tokens"}}),
         "chat_context_limit"},
        {"refusal", say(chunk("s-1", "{}")) + "\n" + end({{"stopReason", "refusal"}}),
         "chat_invalid_response"},
        {"no stop reason", say(chunk("s-1", "{}")) + "\n" + end(nullptr), "chat_invalid_response"},
        {"text that is not text",
         say(Json{
             {"jsonrpc", "2.0"},
             {"method", "session/update"},
             {"params",
              {{"sessionId", "s-1"},
               {"update",
                {{"content", {{"text", 5}, {"type", "text"}}}, {"sessionUpdate", "agent_message_chunk"}}}}}}),
         "chat_invalid_response"},
        {"context overflow error",
         say(Json{{"error", {{"code", -32603}, {"message", "prompt is too long: context length exceeded"}}},
                  {"id", 5},
                  {"jsonrpc", "2.0"}}),
         "chat_context_limit"},
        {"early exit", "exit 0", "chat_cli_failed"},
    };
    for (const auto &c : cases) {
        replies = agent_replies();
        replies[4] = c.reply;
        EXPECT_EQ(connect(replies, "gemini", prompt), c.expected) << c.what;
    }
}

TEST_F(Acp, ReplyTextIsBoundedAtOneMillionBytes) {
    // The first chunk holds size - 2 bytes and the second 2, so their sum is exactly `size`. The
    // limit must therefore count the joined text: the first round just fits, and the second is one
    // byte over although each chunk alone is within the limit.
    for (std::size_t size : {chat::acp::REPLY_LIMIT, chat::acp::REPLY_LIMIT + 1}) {
        // Two chunks from a file, so the fake does not carry a megabyte in its own code.
        std::ofstream(fake.program().string() + ".big")
            << support::dump(chunk("s-1", std::string(size - 2, 'a'))) << "\n"
            << support::dump(chunk("s-1", "bb")) << "\n";
        auto replies = agent_replies();
        // In the script, `$0` is the path of the fake program, so this prints the ".big" file
        // written next to it above, before the normal end of the turn.
        replies[4] = "/bin/cat \"$0.big\"\n" + say(response(5, {{"stopReason", "end_turn"}}));
        auto got = connect(replies, "gemini", prompt);
        if (size == chat::acp::REPLY_LIMIT)
            EXPECT_EQ(got.size(), size);
        else
            EXPECT_EQ(got, "chat_invalid_response");
    }
}

TEST_F(Acp, ChunksPastTheDeadlineEndInATimeout) {
    // Must come before `connect`, which computes the deadline from this value.
    chat::acp::testing::set_turn_timeout(std::chrono::milliseconds(300));
    auto replies = agent_replies();
    // A chunk arrives about every 20 milliseconds, so the stream is never silent for long. The
    // turn ends only if the deadline is a fixed point in time that traffic does not push back. The
    // chunks belong to another session, so the reply limit plays no part.
    replies[4] = "while :; do " + say(chunk("s-2", "x")) + "; /bin/sleep 0.02; done";
    EXPECT_EQ(connect(replies, "gemini", prompt), "chat_timeout");
    expect_no_agent_left();
}

TEST_F(Acp, AbortCheckStopsTheSession) {
    fake.scenario(testing_support::acp_scenario(agent_replies()));
    int calls = 0;
    auto session = chat::acp::Session::connect(chat::cli::command(fake.program(), dir / "work"), dir / "work",
                                               std::chrono::steady_clock::now() + std::chrono::seconds(30),
                                               "gemini", [&]() -> Status {
                                                   // The first three checks pass and the fourth fails,
                                                   // so the abort comes while the connection is being
                                                   // made rather than before it starts. The check's own
                                                   // error code must reach the caller unchanged.
                                                   if (++calls > 3)
                                                       return fail("chat_stale_patch");
                                                   return {};
                                               });
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), "chat_stale_patch");
    expect_no_agent_left();

    // A program that does not exist has its own code, distinct from the general failure reported
    // for an agent that starts and then exits early.
    auto missing = chat::acp::Session::connect(
        chat::cli::command(dir / "bin/none", dir / "work"), dir / "work",
        std::chrono::steady_clock::now() + std::chrono::seconds(30), "gemini", [] { return Status{}; });
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "chat_cli_missing");
}

TEST(AcpLineReader, LinesAreParsedUntilTheOutputLimit) {
    std::vector<std::string> got;
    auto emit = [&](chat::acp::Message m) {
        // Parsed values and error codes go into one list, which lets a single comparison cover
        // both their content and their order.
        got.push_back(m.value ? support::dump(*m.value) : m.error);
        return true;
    };
    chat::acp::LineReader reader;
    // Split anywhere: a line is whole only at its line feed; trailing white space is allowed.
    EXPECT_TRUE(reader.feed("{\"a\"", emit));
    // This piece completes the first line, adds an empty line and one that is not JSON, and leaves
    // "[2]" open. The two bad lines are reported separately and do not stop the reader.
    EXPECT_TRUE(reader.feed(":1}  \r\n\nnot json\n[2]", emit));
    // The last line has no line feed, so it is delivered only when the end of the output is
    // announced.
    reader.finish(emit);
    EXPECT_EQ(got, (std::vector<std::string>{R"({"a":1})", "chat_invalid_response", "chat_invalid_response",
                                             "[2]"}));

    // A line that ends exactly at the limit is read; one byte more stops the reader.
    for (std::size_t extra : {0, 1}) {
        got.clear();
        chat::acp::LineReader limited;
        // Together with the two bytes "1\n" this comes to `OUTPUT_LIMIT` + `extra`. The padding
        // alone stays below the limit in both rounds, so the first `feed` succeeds each time and
        // the second one decides.
        std::string padding(chat::acp::OUTPUT_LIMIT - 2 + extra, ' ');
        EXPECT_TRUE(limited.feed(padding, emit));
        EXPECT_EQ(limited.feed("1\n", emit), extra == 0);
        EXPECT_EQ(got, (std::vector<std::string>{extra == 0 ? "1" : "chat_invalid_response"})) << extra;
    }
}

// The Antigravity turn: an isolated configuration, the saved-login retry, the model and images.
class AntigravityTurn : public Acp {
protected:
    // Runs a complete turn. Each call also checks that the turn removed its temporary files and
    // ended its agent, whether it succeeded or failed.
    std::string deliver(std::optional<std::string> model = std::nullopt,
                        std::vector<chat_context::AssistantImage> images = {}) {
        chat::cli::AgentTurn turn{chat::Service{chat::Service::gemini},
                                  fake.program(),
                                  std::nullopt,
                                  "the prompt",
                                  std::move(images),
                                  std::move(model),
                                  [] { return Status{}; }};
        auto answer = chat::adapters::AntigravityAdapter{}.deliver(turn);
        EXPECT_TRUE(fs::is_empty(dir / "tmp"));
        expect_no_agent_left();
        return answer ? *answer : answer.error();
    }
};

TEST_F(AntigravityTurn, ModelAndImages) {
    fake.scenario(testing_support::acp_scenario(agent_replies()));
    // "m1" is offered but not current, so the turn has to send session/set_model before the
    // prompt; that makes five lines.
    EXPECT_EQ(deliver("m1"), R"({"message":"hi"})");
    auto got = lines();
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(
        got[3],
        R"({"id":4,"jsonrpc":"2.0","method":"session/set_model","params":{"modelId":"m1","sessionId":"s-1"}})");
    Json prompt = *support::parse_json(got[4]);
    // The prompt is a single text block, with the schema instruction added behind the user's text.
    EXPECT_EQ(
        prompt["params"]["prompt"],
        Json::array({{{"text", "the prompt\nReturn exactly one JSON object matching this schema, with no "
                               "surrounding commentary or code fence:\n" +
                                   support::dump(chat::response_schema())},
                      {"type", "text"}}}));

    // Letter case counts, and nothing is prompted for a model the agent did not offer.
    EXPECT_EQ(deliver("M1"), "codex_model_unavailable");
    // Just the three handshake lines: "M1" was looked up in the reported list and refused before
    // request 4.
    EXPECT_EQ(lines().size(), 3u);

    const chat_context::AssistantImage one{"first", "a.html", std::string(64, 'a'), PNG};
    const chat_context::AssistantImage two{"second", "a.html", std::string(64, 'a'), PNG};
    EXPECT_EQ(deliver(std::nullopt, {one, two}), R"({"message":"hi"})");
    prompt = *support::parse_json(lines().back());
    // One block for the prompt, then a label and an image for each of the two pictures: "first" is
    // at index 1, its image at 2, the second label at 3 and the second image at 4.
    ASSERT_EQ(prompt["params"]["prompt"].size(), 5u);
    EXPECT_EQ(prompt["params"]["prompt"][1], (Json{{"text", "first"}, {"type", "text"}}));
    EXPECT_EQ(prompt["params"]["prompt"][4],
              (Json{{"data", "iVBORw0KGgo="}, {"mimeType", "image/png"}, {"type", "image"}}));

    auto replies = agent_replies();
    // An agent that does not mention image support is treated as having none. The turn with an
    // image stops after the handshake, while a turn with text alone still works with the same
    // agent.
    replies[0] = say(response(1, {{"protocolVersion", 1}}));
    fake.scenario(testing_support::acp_scenario(replies));
    EXPECT_EQ(deliver(std::nullopt, {one}), "chat_images_unsupported");
    EXPECT_EQ(lines().size(), 3u);
    EXPECT_EQ(deliver(), R"({"message":"hi"})");
}

// The agent refuses until the saved login is linked into its configuration.
TEST_F(AntigravityTurn, SavedLoginRetry) {
    auto replies = agent_replies();
    // The script accepts request 3 if the token is present as a symbolic link in the turn's own
    // configuration folder, and otherwise answers with the sign-in error. A copied token would not
    // satisfy `-L`.
    replies[2] =
        "if [ -L \"$PWD/gemini/antigravity-cli/antigravity-oauth-token\" ]; then " + replies[2] +
        "; else say '{\"error\":{\"code\":-32000,\"message\":\"sign in\"},\"id\":3,\"jsonrpc\":\"2.0\"}'; fi";
    fake.scenario(testing_support::acp_scenario(replies));
    // With no HOME there is no saved login to find, so the sign-in error is the final answer.
    ScopedEnv no_home("HOME", nullptr);
    EXPECT_EQ(deliver(), "chat_antigravity_sign_in_required");

    const fs::path login = dir / "home/.gemini/antigravity-cli/antigravity-oauth-token";
    dir.write("home/.gemini/antigravity-cli/antigravity-oauth-token", "token");
    ScopedEnv home("HOME", (dir / "home").c_str());
    // The login is used while only its owner can read and write it. Adding read permission for the
    // group below is enough to have it ignored, and the sign-in error returns.
    fs::permissions(login, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    EXPECT_EQ(deliver(), R"({"message":"hi"})");
    fs::permissions(login, fs::perms::group_read, fs::perm_options::add);
    EXPECT_EQ(deliver(), "chat_antigravity_sign_in_required");
    // The saved login is still a file after all the turns; removing the temporary configuration
    // with its link did not take the target along.
    EXPECT_EQ(fs::status(login).type(), fs::file_type::regular);
}

// The Cursor turn: print mode by default, the protocol for images or a chosen model.
class CursorTurn : public Acp {
protected:
    // The base version has to run first: it creates the folder TMPDIR points to and makes this
    // process a subreaper.
    void SetUp() override {
        Acp::SetUp();
        // Copies both configuration files into the recording, because the turn's folder is gone by
        // the time the test looks. It also notes whether the login is a symbolic link, then prints
        // the single JSON result that print mode expects.
        cursor.scenario("/bin/cp \"$HOME/.cursor/cli-config.json\" .cursor/cli.json \"$rec/\"\n"
                        "[ -L \"$HOME/.cursor/auth.json\" ] && echo linked > \"$rec/auth\"\n"
                        "echo '{\"result\":\"{}\",\"is_error\":false}'");
    }
    std::string deliver(std::optional<std::string> key = std::nullopt,
                        std::optional<std::string> model = std::nullopt,
                        std::vector<chat_context::AssistantImage> images = {}) {
        chat::cli::AgentTurn turn{chat::Service{chat::Service::cursor},
                                  cursor.program(),
                                  std::move(key),
                                  "the prompt",
                                  std::move(images),
                                  std::move(model),
                                  [] { return Status{}; }};
        auto answer = chat::adapters::CliAdapter{chat::Service{chat::Service::cursor}}.deliver(turn);
        EXPECT_TRUE(fs::is_empty(dir / "tmp"));
        expect_no_agent_left();
        return answer ? *answer : answer.error();
    }
    FakeAgent cursor{dir / "bin", "agent"};
};

TEST_F(CursorTurn, PrintModeRunsInAPrivateHome) {
    // A login that only its owner may read, placed in the real home, from where the turn is to
    // link it into its private one.
    dir.write("home/.cursor/auth.json", "login");
    fs::permissions(dir / "home/.cursor/auth.json", fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
    ScopedEnv home("HOME", (dir / "home").c_str());
    EXPECT_EQ(deliver(), "{}");
    const std::string work = cursor.folder();
    // The prompt is absent from the arguments; it arrives on standard input, as the next check
    // shows.
    EXPECT_EQ(cursor.argv(), (std::vector<std::string>{"--disable-auto-update", "--print", "--mode", "ask",
                                                       "--sandbox", "enabled", "--trust", "--output-format",
                                                       "json", "--workspace", work}));
    EXPECT_EQ(cursor.input(), "the prompt");
    // A count of one shows that the private paths appear exactly once in the environment, not as
    // duplicates.
    auto env = cursor.environment();
    for (const auto &expected : {"HOME=" + work + "/home", "CURSOR_CONFIG_DIR=" + work + "/home/.cursor",
                                 "XDG_CONFIG_HOME=" + work + "/home/.config"})
        EXPECT_EQ(std::count(env.begin(), env.end(), expected), 1) << expected;
    // The same denials are expected in the private home's configuration and in the workspace's own
    // file.
    EXPECT_EQ(
        cursor.recorded("cli-config.json"),
        R"json({"editor":{"vimMode":false},"permissions":{"allow":[],"deny":["Read(**)","Write(**)","Shell(*)","WebFetch(*)","Mcp(*:*)"]},"version":1})json");
    EXPECT_EQ(
        cursor.recorded("cli.json"),
        R"json({"permissions":{"allow":[],"deny":["Read(**)","Write(**)","Shell(*)","WebFetch(*)","Mcp(*:*)"]}})json");
    EXPECT_EQ(cursor.recorded("auth"), "linked\n");

    // With a key: the key in the environment only, credentials in memory, no login linked.
    fs::remove(fs::path(cursor.program().string() + ".rec/auth"));
    EXPECT_EQ(deliver("crsr-key"), "{}");
    env = cursor.environment();
    EXPECT_EQ(std::count(env.begin(), env.end(), "CURSOR_API_KEY=crsr-key"), 1);
    EXPECT_EQ(std::count(env.begin(), env.end(), "AGENT_CLI_CREDENTIAL_STORE=memory"), 1);
    // The earlier "linked" note was deleted before this run, so an empty recording means that no
    // login was linked this time.
    EXPECT_EQ(cursor.recorded("auth"), "");
    // The key may be in the environment but in none of the arguments, which other processes can
    // usually list.
    for (const auto &arg : cursor.argv())
        EXPECT_EQ(arg.find("crsr-key"), std::string::npos);

    // A failed run: an overflow report, or anything else.
    cursor.scenario("echo '{\"is_error\":true,\"result\":\"prompt is too long\"}'; exit 1");
    // The error's text decides here even though the program exits with status 1; output that
    // cannot be parsed falls back to the general failure below.
    EXPECT_EQ(deliver(), "chat_context_limit");
    cursor.scenario("echo 'not json'; exit 1");
    EXPECT_EQ(deliver(), "chat_cli_failed");
}

TEST_F(CursorTurn, ImagesOrAModelUseTheProtocol) {
    // Same folder and name as `cursor`, so this fake takes its place on disk, and `deliver`, which
    // still uses `cursor.program()`, runs this one.
    FakeAgent acp{dir / "bin", "agent", false};
    acp.scenario(testing_support::acp_scenario(agent_replies()));
    EXPECT_EQ(deliver(std::nullopt, "m0"), R"({"message":"hi"})");
    auto argv = acp.argv();
    const std::string work = acp.folder();
    // The model is passed on the command line, and the word "acp" at the end selects the protocol
    // instead of print mode.
    EXPECT_EQ(argv, (std::vector<std::string>{"--disable-auto-update", "--mode", "ask", "--sandbox",
                                              "enabled", "--workspace", work, "--model", "m0", "acp"}));
    auto got = lines(&acp);
    // Three handshake lines and the prompt. No session/set_model is sent, yet the prompt has id 5:
    // the numbers belong to the methods, not to the count of requests sent.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_TRUE(got[3].starts_with(R"({"id":5,"jsonrpc":"2.0","method":"session/prompt")")) << got[3];

    // Listed but not current: refused before any prompt.
    EXPECT_EQ(deliver(std::nullopt, "m1"), "codex_model_unavailable");
    // The agent reports "m0" as current although "m1" was asked for, so the turn stops after the
    // handshake.
    EXPECT_EQ(lines(&acp).size(), 3u);

    const chat_context::AssistantImage image{"shot", "a.html", std::string(64, 'a'), PNG};
    EXPECT_EQ(deliver(std::nullopt, std::nullopt, {image}), R"({"message":"hi"})");
    // With an image and no model, the protocol is still chosen, and no model argument follows the
    // workspace.
    EXPECT_EQ(acp.argv().back(), "acp");
    // Without a comma there is no data part to send, so the request itself is at fault and gets a
    // different code from an agent's bad answer.
    const chat_context::AssistantImage no_comma{"shot", "a.html", std::string(64, 'a'),
                                                "data:image/png;base64"};
    EXPECT_EQ(deliver(std::nullopt, std::nullopt, {no_comma}), "chat_invalid_request");
}

} // namespace
