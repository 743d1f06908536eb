// Sign-in of the Cursor agent and the Antigravity CLI: their probes and statuses, the choice between
// the Cursor sign-in and a stored key, their model discovery, and a Cursor chat turn end to end.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "agents/chat_adapters.h"
#include "agents/chat_cli.h"
#include "agents/codex_models.h"
#include "chat/services.h"
#include "cloud/connection_profiles.h"
#include "context/build_info_testing.h"
#include "ipc/driver_process.h"
#include "platform/shell_headless.h"
#include "support/data_home.h"
#include "support/fake_agent.h"
#include "support/fake_keychain.h"
#include "support/json.h"
#include "support/scoped_env.h"
#include "support/temp_project.h"

namespace {

namespace fs = std::filesystem;
using support::Json;
using testing_support::FakeAgent;

// Each scripted reply carries a fixed id, so it fits only a client that numbers its requests 1, 2
// and 3 in this order: start, new session, mode.
const std::string INIT = R"(say '{"id":1,"jsonrpc":"2.0","result":{"protocolVersion":1}}')";
const std::string MODE = R"(say '{"id":3,"jsonrpc":"2.0","result":{}}')";
// Stands in the place of MODE and answers the same request, id 3. A missing sign-in thus shows up
// only after the session was created and its models were sent.
const std::string REFUSED =
    R"(say '{"error":{"code":-32000,"message":"Authentication required"},"id":3,"jsonrpc":"2.0"}')";

// The models are pasted as JSON text into a shell word in single quotes, so the text must not
// contain a single quote itself.
std::string created(const std::string &models) {
    return R"(say '{"id":2,"jsonrpc":"2.0","result":{"models":)" + models + R"(,"sessionId":"s-1"}}')";
}
// currentModelId decides which entry becomes the default: m1 here, although m0 is listed first.
const std::string TWO_MODELS =
    R"({"availableModels":[{"modelId":"m0","name":"Model 0"},{"modelId":"m1","name":"Model 1"}],"currentModelId":"m1"})";
const std::string NO_MODELS = R"({"availableModels":[]})";

// The agent programs on PATH only, no connection profiles, the user's home inside the test.
class AgentSignIn : public ::testing::Test {
protected:
    void SetUp() override {
        // Orphaned descendants of a subreaper are handed to it and not to init. That lets
        // expect_clean notice a process whose own parent has already exited.
        testing_support::become_subreaper();
        fs::create_directories(dir / "tmp");
        fs::create_directories(dir / "home");
        // With no fixed folders and a scratch HOME, an agent installed on the test machine cannot
        // be picked up when a test removes its fake.
        chat::cli::testing::set_fixed_folders(std::vector<fs::path>{});
        codex_models::testing::clear_cache();
        for (std::string label : {"main", "other"}) {
            shell::WindowConfig window;
            window.label = label;
            app.create_window(window);
        }
    }
    void TearDown() override {
        chat::cli::testing::set_fixed_folders(std::nullopt);
        codex_models::testing::clear_cache();
    }
    // Nothing of a probe or discovery is left: no folder, no process.
    void expect_clean() const {
        EXPECT_TRUE(fs::is_empty(dir / "tmp"));
        EXPECT_TRUE(testing_support::no_descendant_left());
    }
    // Returns the status as JSON or the bare error code. A switched-off service gives the code,
    // while a missing program still gives JSON.
    std::string status(const char *service) {
        auto got = chat::cli::status(service);
        return got ? support::dump(*got) : got.error();
    }
    // Refresh is set on each call, so the agent is asked every time and a changed scenario takes
    // effect at once. The select actions further down do not set it.
    std::string list(const char *service) {
        codex_models::Action action{codex_models::Action::Kind::list, true, std::nullopt};
        auto got = codex_models::models_for(app, "main", *chat::Service::from_json(Json(service)), action,
                                            std::nullopt);
        return got ? support::dump(codex_models::to_json(*got)) : got.error();
    }
    // Builds the whole expected status. Null stands for connected, and any other value is the
    // reason why not.
    static std::string reason(const char *why) {
        if (!why)
            return R"({"connected":true,"executable":true,"authentication":"cli","reason":null})";
        return std::string(R"({"connected":false,"executable":true,"authentication":"cli","reason":")") +
               why + "\"}";
    }

    TempDir dir;
    ScopedEnv tmpdir{"TMPDIR", (dir / "tmp").c_str()};
    ScopedEnv path{"PATH", (dir / "bin").c_str()};
    // Sign-in looks for saved logins under HOME. A scratch folder keeps the developer's own login
    // from changing the results.
    ScopedEnv home{"HOME", (dir / "home").c_str()};
    ScopedDataHome data{dir / "data"};
    // Without profiles the stored Cursor key lies under the plain name "cursor"; with a profile,
    // the name comes from Scope::key.
    build_info::testing::ScopedDisable profiles{"integrations.connectionProfiles"};
    testing_support::FakeKeychain keychain;
    shell::HeadlessApp app;
};

TEST_F(AgentSignIn, CursorProbe) {
    FakeAgent cursor(dir / "bin", "agent");
    struct Case {
        std::string out;
        int exit;
        const char *reason; // null: connected
    };
    // A positive answer needs exit status 0, a negative one counts with any status. Case and
    // surrounding white space do not matter, and the phrase may stand on a later line, as after
    // "warning: old". "You are not logged in; logged in as nobody" merely contains the phrases and
    // so decides nothing. When the two JSON fields disagree, the negative one wins.
    const Case cases[] = {
        {"Logged in as x@example.com\n", 0, nullptr},
        {"AUTHENTICATED AS x@example.com", 0, nullptr},
        {R"({"status":"authenticated"})", 0, nullptr},
        {R"({"authenticated":true})", 1, "unavailable"},
        {"Logged in as x\n", 1, "unavailable"},
        {"  NOT LOGGED IN \r\n", 0, "sign_in_required"},
        {"warning: old\nNot authenticated\n", 1, "sign_in_required"},
        {"You are not logged in; logged in as nobody", 0, "unavailable"},
        {R"({"loggedIn":false})", 0, "sign_in_required"},
        {R"({"authenticated":false})", 1, "sign_in_required"},
        {R"({"loggedIn":true,"authenticated":false})", 1, "sign_in_required"},
        {"Hello", 0, "unavailable"},
        {"", 0, "unavailable"},
    };
    for (const auto &c : cases) {
        cursor.prints(c.out, c.exit);
        EXPECT_EQ(status("cursor"), reason(c.reason)) << c.out;
    }
    // The agent's own status command, in its private home, without a key.
    const std::string work = cursor.folder();
    EXPECT_EQ(cursor.argv(), (std::vector<std::string>{"--disable-auto-update", "status"}));
    auto env = cursor.environment();
    // Exactly one entry: with a second HOME in the environment it would be open which of the two
    // the agent reads.
    EXPECT_EQ(std::count(env.begin(), env.end(), "HOME=" + work + "/home"), 1);
    EXPECT_TRUE(std::none_of(env.begin(), env.end(),
                             [](const std::string &e) { return e.starts_with("CURSOR_API_KEY="); }));
    expect_clean();

    build_info::testing::ScopedDisable login("integrations.chat.cursorLogin");
    EXPECT_EQ(status("cursor"), "chat_disabled");
    // The switch is checked in the probe as well, so a caller that already holds the program's
    // path cannot get round it.
    EXPECT_EQ(chat::cli::probe_login("cursor", cursor.program()).error(), "chat_disabled");
}

TEST_F(AgentSignIn, AntigravityVersionAndSession) {
    FakeAgent agy(dir / "bin", "agy", false);
    // Sets up both roles of the program. Called with --version it prints the given text and exits
    // with the given status; any other start adds a line to "$0.starts" and plays a session that
    // ends with the given mode reply.
    auto answer = [&](const std::string &version, int exit, const std::string &mode) {
        std::ofstream(agy.program().string() + ".version") << version;
        agy.scenario("if [ \"$1\" = --version ]; then /bin/cat \"$0.version\"; exit " + std::to_string(exit) +
                     "; fi\necho started >> \"$0.starts\"\n" +
                     testing_support::acp_scenario({INIT, created(NO_MODELS), mode}));
    };
    struct Case {
        std::string version;
        int exit;
        const char *reason;
    };
    // The lowest version accepted is 1.5.20, written as exactly three numbers. The parts are
    // compared as numbers, so 10.0.0 passes and 0020 equals 20. A leading "v", a missing or fourth
    // part, or a letter counts as too old, and so does a good version with exit status 1. Outer
    // white space is ignored.
    const Case cases[] = {
        {"1.5.19", 0, "update_required"},
        {"1.4.99", 0, "update_required"},
        {"0.9.0", 0, "update_required"},
        {"v2.0.0", 0, "update_required"},
        {"1.5.20.1", 0, "update_required"},
        {"1.5", 0, "update_required"},
        {"2.0.0", 1, "update_required"},
        {"1.5.x", 0, "update_required"},
        {"1.5.20", 0, nullptr},
        {"1.6.0", 0, nullptr},
        {" 2.0.0\n", 0, nullptr},
        {"10.0.0", 0, nullptr},
        {"1.5.0020", 0, nullptr},
    };
    for (const auto &c : cases) {
        answer(c.version, c.exit, MODE);
        EXPECT_EQ(status("gemini"), reason(c.reason)) << c.version;
    }
    // Only versions that pass start a session.
    std::ifstream starts(agy.program().string() + ".starts");
    std::string text((std::istreambuf_iterator<char>(starts)), {});
    // Five of the thirteen versions pass, and each of them starts one session. The other eight
    // must end at the version check.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);
    EXPECT_EQ(agy.argv().front(), "acp");

    // A refused sign-in: the user's private saved login is linked and the session starts again.
    const std::string linked = "if [ -L gemini/antigravity-cli/antigravity-oauth-token ]; then " + MODE +
                               "; else " + REFUSED + "; fi";
    // The script accepts the sign-in only if the link exists in its working folder. Without a
    // saved login there is nothing to link, so the first status stays refused.
    answer("2.0.0", 0, linked);
    EXPECT_EQ(status("gemini"), reason("sign_in_required"));
    // Nothing but this file changes between the two statuses, so the second result is due to the
    // saved login alone.
    const fs::path login = dir.write("home/.gemini/antigravity-cli/antigravity-oauth-token", "token");
    fs::permissions(login, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    EXPECT_EQ(status("gemini"), reason(nullptr));
    // Any other failure of the session.
    answer("2.0.0", 0, R"(say '{"id":3,"jsonrpc":"1.0","result":{}}')");
    // The reply names protocol version 1.0 where 2.0 is due. A malformed answer must not be taken
    // for a refused sign-in, which would send the user to sign in for nothing.
    EXPECT_EQ(status("gemini"), reason("unavailable"));
    expect_clean();

    fs::remove(agy.program());
    EXPECT_EQ(status("gemini"), R"({"connected":false,"executable":false})");
}

TEST_F(AgentSignIn, CursorKey) {
    FakeAgent cursor(dir / "bin", "agent");
    // The two scopes differ only in their first part. A key stored for one must not be found
    // through the other, although the context is the same.
    const connection_profiles::Scope profile{std::string(64, 'a'), "ctx"};
    keychain.put(chat::key_service(), profile.key("cursor"), "crsr-key-1");
    const connection_profiles::Scope empty{std::string(64, 'b'), "ctx"};
    int checks = 0;
    // Calls cursor_key with a check that counts its calls and returns the given verdict. An empty
    // optional in the result means the agent's own sign-in is to be used; a value is the stored
    // key.
    auto key = [&](const connection_profiles::Scope *scope, Status verdict = {}) {
        checks = 0;
        auto got = chat::adapters::cursor_key(cursor.program(), scope, [&] {
            ++checks;
            return verdict;
        });
        return got ? got->value_or("(sign-in)") : got.error();
    };
    cursor.prints("Logged in as x@example.com");
    EXPECT_EQ(key(&profile), "(sign-in)");
    cursor.prints("Not logged in");
    EXPECT_EQ(key(&profile), "crsr-key-1");
    // The caller's check is made twice within one call on this path; a change that drops one of
    // them fails here.
    EXPECT_EQ(checks, 2);
    EXPECT_EQ(key(&empty), "chat_cursor_sign_in_required");
    EXPECT_EQ(key(nullptr), "chat_cursor_sign_in_required");
    cursor.prints("something else");
    // An unclear probe does not fall back to the stored key, even though this profile has one.
    // Only a clear "not logged in" does.
    EXPECT_EQ(key(&profile), "chat_cli_connection_unavailable");
    // Deletes the record of the earlier runs, so that ran() speaks only for the calls that follow.
    fs::remove_all(cursor.program().string() + ".rec");
    // A failed check ends the call with its own error, before the agent is started.
    EXPECT_EQ(key(&profile, fail("lanternix_profile_changed")), "lanternix_profile_changed");
    EXPECT_FALSE(cursor.ran());

    // Without the Cursor sign-in, only a stored key will do and the agent is not asked.
    build_info::testing::ScopedDisable login("integrations.chat.cursorLogin");
    // With the sign-in switched off the errors change too: a profile without a key gives
    // "chat_key_required", and no profile at all is reported as such. With it on, both ask for a
    // sign-in.
    EXPECT_EQ(key(&profile), "crsr-key-1");
    EXPECT_EQ(key(&empty), "chat_key_required");
    EXPECT_EQ(key(nullptr), "lanternix_profile_required");
    EXPECT_FALSE(cursor.ran());
    expect_clean();
}

TEST_F(AgentSignIn, CursorDiscovery) {
    FakeAgent cursor(dir / "bin", "agent", false);
    // Sets the text of the probe and the session to play after it. "status" is the second
    // argument, as --disable-auto-update comes first, hence the test on $2.
    auto serve = [&](const std::string &probe, const std::string &models, const std::string &mode = MODE) {
        std::ofstream(cursor.program().string() + ".probe") << probe;
        cursor.scenario("if [ \"$2\" = status ]; then /bin/cat \"$0.probe\"; exit 0; fi\n" +
                        testing_support::acp_scenario({INIT, created(models), mode}));
    };
    serve("Logged in as x@example.com", TWO_MODELS);
    EXPECT_EQ(list("cursor"), R"({"selected":null,"models":[{"id":"m0","name":"Model 0","is_default":false},)"
                              R"({"id":"m1","name":"Model 1","is_default":true}],"error":null})");
    const std::string work = cursor.folder();
    // These are the arguments of the discovery, which ran after the probe. The agent is held to
    // ask mode and the sandbox, and its workspace is the temporary folder it runs in.
    EXPECT_EQ(cursor.argv(), (std::vector<std::string>{"--disable-auto-update", "--mode", "ask", "--sandbox",
                                                       "enabled", "--workspace", work, "acp"}));
    auto keys = codex_models::testing::cache_keys();
    ASSERT_EQ(keys.size(), 1u);
    // The middle field tells whether a stored key was used. Catalogues fetched with and without a
    // key are so kept apart; the rest of the key is left open here.
    EXPECT_TRUE(keys[0].starts_with("cursor:false:")) << keys[0];

    // Not signed in and no key: only the probe runs.
    serve("Not logged in", TWO_MODELS);
    EXPECT_EQ(list("cursor"), R"({"selected":null,"models":[],"error":"chat_cursor_sign_in_required"})");
    // The last recorded start is the probe, so no session followed it.
    EXPECT_EQ(cursor.argv(), (std::vector<std::string>{"--disable-auto-update", "status"}));

    // Not signed in: the stored key goes into the agent's environment and the cache key says so.
    keychain.put(chat::key_service(), "cursor", "crsr-key-1");
    EXPECT_EQ(Json::parse(list("cursor"))["models"].size(), 2u);
    auto env = cursor.environment();
    EXPECT_EQ(std::count(env.begin(), env.end(), "CURSOR_API_KEY=crsr-key-1"), 1);
    // Command-line arguments can be read in a process list, so the key must not appear in any of
    // them.
    for (const auto &arg : cursor.argv())
        EXPECT_EQ(arg.find("crsr-key-1"), std::string::npos);
    keys = codex_models::testing::cache_keys();
    // The entry from the signed-in discovery may still be in the cache, so it is enough that one
    // of the keys has the new prefix.
    EXPECT_TRUE(std::any_of(keys.begin(), keys.end(), [](auto &k) { return k.starts_with("cursor:true:"); }));

    // An empty model list is an error for Cursor, though not for Antigravity. In the last case the
    // stored key is still there, but a probe that gives no clear answer is not followed by a try
    // with it.
    const std::pair<std::function<void()>, const char *> failures[] = {
        {[&] { serve("Logged in as x", NO_MODELS); }, "codex_models_unavailable"},
        {[&] { serve("Logged in as x", TWO_MODELS, REFUSED); }, "chat_cursor_sign_in_required"},
        {[&] { serve("Could not reach the server", TWO_MODELS); }, "codex_models_unavailable"},
    };
    for (const auto &[arrange, error] : failures) {
        // The scenarios share the same files, so each must be written just before its list;
        // arranging them all up front would leave only the last one.
        arrange();
        EXPECT_EQ(list("cursor"), std::string(R"({"selected":null,"models":[],"error":")") + error + "\"}");
    }
    expect_clean();
}

TEST_F(AgentSignIn, AntigravityDiscovery) {
    FakeAgent agy(dir / "bin", "agy", false);
    agy.scenario(testing_support::acp_scenario({INIT, created(TWO_MODELS), MODE}));
    EXPECT_EQ(list("gemini"), R"({"selected":null,"models":[{"id":"m0","name":"Model 0","is_default":false},)"
                              R"({"id":"m1","name":"Model 1","is_default":true}],"error":null})");
    EXPECT_EQ(agy.argv().front(), "acp");
    agy.scenario(testing_support::acp_scenario({INIT, created(NO_MODELS), MODE}));
    // For Antigravity an empty list is a valid answer: an empty catalogue without an error.
    EXPECT_EQ(list("gemini"), R"({"selected":null,"models":[],"error":null})");
    agy.scenario(testing_support::acp_scenario({INIT, created(TWO_MODELS), REFUSED}));
    EXPECT_EQ(list("gemini"), R"({"selected":null,"models":[],"error":"chat_antigravity_sign_in_required"})");
    // A choice must be one the agent lists (the empty list above is still cached).
    codex_models::testing::clear_cache();
    agy.scenario(testing_support::acp_scenario({INIT, created(TWO_MODELS), MODE}));
    codex_models::Action pick{codex_models::Action::Kind::select, false, "m2"};
    // "m2" is well formed but not among the models listed, which gives "unavailable". An id of the
    // wrong form would give "invalid".
    EXPECT_EQ(codex_models::models_for(app, "main", chat::Service{chat::Service::gemini}, pick, std::nullopt)
                  .error(),
              "codex_model_unavailable");
    // m0 is not the agent's default, so finding it selected shows that the choice itself was taken
    // over.
    pick.model = "m0";
    auto picked =
        codex_models::models_for(app, "main", chat::Service{chat::Service::gemini}, pick, std::nullopt);
    ASSERT_TRUE(picked) << picked.error();
    EXPECT_EQ(picked->selected, "m0");
    expect_clean();
}

// Through the command surface: the Antigravity status, and a Cursor turn on the agent's own sign-in.
class AgentSignInDriver : public ::testing::Test {
protected:
    void SetUp() override {
        testing_support::become_subreaper();
        fs::create_directories(dir / "tmp");
        // The project folder has to exist with some content before chat_send can open it.
        dir.write("project/email.html", "<p>Hi</p>");
    }
    // Sends all calls to one driver process, one JSON line each. The checks for leftovers run
    // after every script and do not stop the test, so the replies can still be compared.
    std::vector<Json> run(const std::vector<Json> &calls) {
        std::string script;
        for (const auto &call : calls)
            script += support::dump(call) + "\n";
        // The fake's folder stands before the system PATH, so it wins over a real agent of the
        // same name, while the driver can still find ordinary tools.
        auto lines = run_driver_in(dir / "home", script,
                                   "PATH=" + (dir / "bin").string() + ":" + system_path +
                                       " TMPDIR=" + (dir / "tmp").string() + " ");
        EXPECT_TRUE(testing_support::no_descendant_left());
        EXPECT_TRUE(fs::is_empty(dir / "tmp"));
        return lines;
    }
    // Takes out the id so that replies can be compared as a whole. Without a matching line it
    // returns a null value, which then fails the comparison.
    static Json reply(const std::vector<Json> &lines, int id) {
        for (const auto &l : lines)
            if (l.contains("id") && l["id"] == id) {
                Json rest = l;
                rest.erase("id");
                return rest;
            }
        return Json();
    }
    // Each run is a new driver process, so the project is opened in the same script ahead of the
    // turn. Only the reply to the turn, id 2, is returned.
    Json chat_send() {
        const std::string root = (dir / "project").string();
        auto lines =
            run({Json{{"window", "main"}, {"cmd", "open_project"}, {"args", {{"root", root}}}, {"id", 1}},
                 Json{{"window", "main"},
                      {"cmd", "chat_send"},
                      {"args",
                       {{"root", root},
                        {"service", "cursor"},
                        {"locale", "en"},
                        {"messages", Json::array({{{"role", "user"}, {"content", "Say hello"}}})}}},
                      {"id", 2}}});
        return reply(lines, 2);
    }

    TempDir dir;
    // A std::string must not be built from a null pointer, hence the test for an unset PATH.
    std::string system_path = std::getenv("PATH") ? std::getenv("PATH") : "";
};

TEST_F(AgentSignInDriver, AntigravityStatus) {
    FakeAgent agy(dir / "bin", "agy", false);
    auto status = [&](const char *version) {
        agy.scenario(std::string("if [ \"$1\" = --version ]; then echo ") + version + "; exit 0; fi\n" +
                     testing_support::acp_scenario({INIT, created(NO_MODELS), MODE}));
        Json call{{"window", "main"},
                  {"cmd", "chat_agent_connection"},
                  {"args", {{"service", "gemini"}, {"action", "status"}}},
                  {"id", 1}};
        return support::dump(reply(run({call}), 1));
    };
    // The command wraps the status in "ok" even when the agent is not connected; an outdated
    // version is a result and not a failure of the command.
    EXPECT_EQ(
        status("1.5.19"),
        R"({"ok":{"connected":false,"executable":true,"authentication":"cli","reason":"update_required"}})");
    EXPECT_EQ(status("2.0.0"),
              R"({"ok":{"connected":true,"executable":true,"authentication":"cli","reason":null}})");
}

TEST_F(AgentSignInDriver, CursorTurnOnTheAgentsOwnSignIn) {
    FakeAgent cursor(dir / "bin", "agent");
    // The driver runs with this folder as its home, so the file is the user's own Cursor login as
    // far as the turn can tell.
    const fs::path login = dir.write("home/.cursor/auth.json", "login");
    fs::permissions(login, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    // Every start is logged in "$0.runs". A print run copies the two settings files and the target
    // of the login link into the record while it runs, since the working folder is gone
    // afterwards. Its answer is JSON whose "result" is again JSON in a string.
    cursor.scenario("echo \"$*\" >> \"$0.runs\"\n"
                    "if [ \"$2\" = status ]; then /bin/cat \"$0.probe\"; exit 0; fi\n"
                    "/bin/cp \"$HOME/.cursor/cli-config.json\" .cursor/cli.json \"$rec/\"\n"
                    "/bin/readlink \"$HOME/.cursor/auth.json\" > \"$rec/auth\"\n"
                    "echo '{\"type\":\"result\",\"is_error\":false,\"result\":\"{\\\"message\\\":\\\"hi from "
                    "cursor\\\"}\"}'");
    const fs::path probe = cursor.program().string() + ".probe";
    std::ofstream(probe) << "Logged in as x@example.com\n";
    Json answer = chat_send();
    ASSERT_TRUE(answer.contains("ok")) << answer;
    // Both layers have been unpacked: the agent's outer result and the message inside it.
    EXPECT_EQ(answer["ok"]["message"], "hi from cursor");

    const std::string work = cursor.folder();
    // Only the path is compared, as the folder itself has been removed by the time the driver
    // ends.
    EXPECT_EQ(fs::path(work).parent_path(), dir / "tmp");
    EXPECT_EQ(cursor.argv(), (std::vector<std::string>{"--disable-auto-update", "--print", "--mode", "ask",
                                                       "--sandbox", "enabled", "--trust", "--output-format",
                                                       "json", "--workspace", work}));
    // The user's text reaches the agent through its standard input; the arguments above do not
    // contain it.
    EXPECT_NE(cursor.input().find("Say hello"), std::string::npos);
    auto env = cursor.environment();
    EXPECT_EQ(std::count(env.begin(), env.end(), "HOME=" + work + "/home"), 1);
    EXPECT_TRUE(std::none_of(env.begin(), env.end(),
                             [](const std::string &e) { return e.starts_with("CURSOR_API_KEY="); }));
    // The settings in the private home deny reading, writing, shell, web and MCP tools. The raw
    // string needs its "json" delimiter because the text contains a closing bracket followed by a
    // quote, which would end a plain one.
    EXPECT_EQ(
        cursor.recorded("cli-config.json"),
        R"json({"editor":{"vimMode":false},"permissions":{"allow":[],"deny":["Read(**)","Write(**)","Shell(*)","WebFetch(*)","Mcp(*:*)"]},"version":1})json");
    // The same rules are repeated in the workspace's own .cursor folder, without the editor and
    // version fields.
    EXPECT_EQ(
        cursor.recorded("cli.json"),
        R"json({"permissions":{"allow":[],"deny":["Read(**)","Write(**)","Shell(*)","WebFetch(*)","Mcp(*:*)"]}})json");
    // The private home holds a link to the user's login and not a copy; readlink ends its output
    // with the newline.
    EXPECT_EQ(cursor.recorded("auth"), login.string() + "\n");

    // Signed out and no profile: the turn ends after the probe, before any print run.
    std::ofstream(probe, std::ios::trunc) << "Not logged in\n";
    // Drops the log of the first turn, so that the file describes the second one alone.
    fs::remove(cursor.program().string() + ".runs");
    EXPECT_EQ(support::dump(chat_send()), R"({"err":"chat_cursor_sign_in_required"})");
    std::ifstream runs(cursor.program().string() + ".runs");
    std::string text((std::istreambuf_iterator<char>(runs)), {});
    // The exact text allows one probe and nothing else: a second probe or a print run would each
    // add a line.
    EXPECT_EQ(text, "--disable-auto-update status\n");
}

} // namespace
