// Model pickers: Claude Code's sign-in probe and model discovery, the cached catalogue, the saved
// choice and its event, and the model commands' checks through the command surface.
#include <gtest/gtest.h>

#include <fstream>

#include "agents/chat_cli.h"
#include "agents/codex_models.h"
#include "chat/services.h"
#include "cloud/connection_profiles.h"
#include "context/build_info_testing.h"
#include "context/configuration.h"
#include "ipc/driver_process.h"
#include "platform/shell_headless.h"
#include "support/data_home.h"
#include "support/fake_agent.h"
#include "support/json.h"
#include "support/scoped_env.h"
#include "support/temp_project.h"

namespace {

namespace fs = std::filesystem;
using support::Json;
using testing_support::FakeAgent;

// Claude Code on PATH as the only agent program; no connection profiles, so every scope is empty.
class Models : public ::testing::Test {
protected:
    void SetUp() override {
        testing_support::become_subreaper();
        // Discovery and the probe make their folders under TMPDIR, so it has to exist beforehand.
        // The later fs::is_empty checks would also throw on a missing path.
        fs::create_directories(dir / "tmp");
        // An empty list is an override that leaves no fixed folder to search, which keeps programs
        // installed on the test machine out of the way. TearDown passes nullopt instead, to lift
        // the override.
        chat::cli::testing::set_fixed_folders(std::vector<fs::path>{});
        // The catalogue cache belongs to the process and not to the fixture. An entry left by an
        // earlier test would answer a list without starting the agent and upset the run counts.
        codex_models::testing::clear_cache();
        // Two windows are needed to see who is told about a change: requests come from "main", and
        // the event is expected at "other".
        for (std::string label : {"main", "other"}) {
            shell::WindowConfig window;
            window.label = label;
            app.create_window(window);
        }
        // The probe answers "signed in"; anything else prints the scripted model answer.
        fake.scenario("echo x >> \"$0.count\"\ncase \"$*\" in *auth*) echo '{\"loggedIn\":true}';; *) "
                      "/bin/cat \"$0.models\";; esac");
    }
    void TearDown() override {
        chat::cli::testing::set_fixed_folders(std::nullopt);
        codex_models::testing::set_clock(nullptr);
        codex_models::testing::clear_cache();
    }
    // Puts the text beside the program, where the scenario prints it from "$0.models". A test can
    // so change the answer without replacing the script.
    void models_answer(const std::string &lines) const {
        std::ofstream(fake.program().string() + ".models", std::ios::binary) << lines;
    }
    // Counts starts of the agent: the scenario from SetUp appends one line to "$0.count" each time
    // it runs. A missing file reads as empty text and gives 0.
    int runs() const {
        std::ifstream in(fake.program().string() + ".count");
        std::string text((std::istreambuf_iterator<char>(in)), {});
        return int(std::count(text.begin(), text.end(), '\n'));
    }
    // Folds success and failure into one string, the catalogue as JSON or the bare error code, so
    // one comparison covers both. The parsed service is dereferenced unchecked, so the name must
    // be one that from_json accepts.
    std::string list(const char *service = "claudeCode", bool refresh = false) {
        codex_models::Action action{codex_models::Action::Kind::list, refresh, std::nullopt};
        auto got = codex_models::models_for(app, "main", *chat::Service::from_json(Json(service)), action,
                                            std::nullopt);
        return got ? support::dump(codex_models::to_json(*got)) : got.error();
    }
    // One complete answer line. The closing newline matters because tests join several answers
    // into one output.
    static std::string answer(const Json &models) {
        return support::dump(Json{{"type", "control_response"},
                                  {"response",
                                   {{"request_id", "lanternix-models"},
                                    {"subtype", "success"},
                                    {"response", {{"models", models}}}}}}) +
               "\n";
    }
    // Declared first because the members below build their paths from it. Members are destroyed in
    // reverse order, so the environment is put back before the folder goes.
    TempDir dir;
    ScopedEnv tmpdir{"TMPDIR", (dir / "tmp").c_str()};
    // Nothing but the fake's folder is on PATH, which is why the scripts call /bin/cat by its full
    // path; echo and case are built into the shell.
    ScopedEnv path{"PATH", (dir / "bin").c_str()};
    ScopedDataHome data{dir / "data"};
    // With profiles switched off, a request without a context is accepted, and one that names a
    // context is refused.
    build_info::testing::ScopedDisable profiles{"integrations.connectionProfiles"};
    FakeAgent fake{dir / "bin", "claude"};
    shell::HeadlessApp app;
};

TEST_F(Models, ClaudeCodeSignInStatus) {
    struct Case {
        std::string out;
        int status;
        const char *reply;
    };
    // "Signed in" counts only together with exit status 0, while "not signed in" holds whatever
    // the exit status. Text that is not the expected JSON gives "unavailable", even if it reads
    // like a success.
    const Case cases[] = {
        {R"({"loggedIn":true})", 0,
         R"({"connected":true,"executable":true,"authentication":"cli","reason":null})"},
        {R"({"loggedIn":true})", 1,
         R"({"connected":false,"executable":true,"authentication":"cli","reason":"unavailable"})"},
        {R"({"loggedIn":false})", 0,
         R"({"connected":false,"executable":true,"authentication":"cli","reason":"sign_in_required"})"},
        {R"({"loggedIn":false})", 1,
         R"({"connected":false,"executable":true,"authentication":"cli","reason":"sign_in_required"})"},
        {"Logged in", 0,
         R"({"connected":false,"executable":true,"authentication":"cli","reason":"unavailable"})"},
    };
    for (const auto &c : cases) {
        fake.prints(c.out, c.status);
        auto status = chat::cli::status("claudeCode");
        ASSERT_TRUE(status) << status.error();
        EXPECT_EQ(support::dump(*status), c.reply) << c.out;
    }
    EXPECT_EQ(fake.argv(), (std::vector<std::string>{"--setting-sources", "", "--settings",
                                                     R"({"disableAllHooks":true})", "auth", "status"}));
    // The probe gets a working folder that only its owner can enter, and the folder is gone once
    // the status has been returned.
    EXPECT_EQ(fake.folder_mode(), "700");
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));
    // A missing program is a normal answer and not an error: the status succeeds, but without the
    // authentication and reason fields.
    fs::remove(fake.program());
    EXPECT_EQ(support::dump(*chat::cli::status("claudeCode")), R"({"connected":false,"executable":false})");
}

TEST_F(Models, ClaudeCodeDiscovery) {
    // 250 valid ids against the 200 expected below: an overlong answer is cut and not refused.
    Json many = Json::array();
    for (int i = 0; i < 250; ++i)
        many.push_back({{"value", "m" + std::to_string(i)}});
    // Two of the seven entries survive. "default" is dropped, the second "sonnet[1m]" loses to the
    // first, "tab" has a control character in its name, 7 is no string and "bad id" contains a
    // space. "opus" has no displayName, so its id serves as the name.
    Json special = Json::array({{{"value", "default"}},
                                {{"value", "sonnet[1m]"}, {"displayName", "Sonnet"}},
                                {{"value", "sonnet[1m]"}, {"displayName", "Again"}},
                                {{"value", "tab"}, {"displayName", "a\tb"}},
                                {{"value", 7}},
                                {{"value", "bad id"}},
                                {{"value", "opus"}}});
    // Discovery must read past a line of another type, a line that is not JSON and an answer with
    // no models before it reaches the usable fourth line.
    models_answer("{\"type\":\"system\"}\nnot json\n" + answer(Json::array()) + answer(special));
    EXPECT_EQ(list(), R"({"selected":null,"models":[{"id":"sonnet[1m]","name":"Sonnet","is_default":false},)"
                      R"({"id":"opus","name":"opus","is_default":false}],"error":null})");
    EXPECT_EQ(runs(), 2); // the probe, then the discovery
    EXPECT_EQ(list(), list());
    EXPECT_EQ(runs(), 2); // cached
    models_answer(answer(many));
    // A refresh goes past the cached entry and starts the agent twice more, for the probe and the
    // discovery, which takes the count from 2 to 4.
    auto refreshed = Json::parse(list("claudeCode", true));
    EXPECT_EQ(refreshed["models"].size(), 200u);
    EXPECT_EQ(runs(), 4);
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));

    // Failures: the list succeeds with an error and an empty catalogue.
    const std::pair<std::string, const char *> failures[] = {
        {"echo '{\"loggedIn\":false}'", "chat_claude_code_sign_in_required"},
        {"case \"$*\" in *auth*) echo '{\"loggedIn\":true}';; *) /bin/cat \"$0.models\"; exit 1;; esac",
         "codex_models_unavailable"},
        {"case \"$*\" in *auth*) echo '{\"loggedIn\":true}';; *) echo '{}';; esac",
         "codex_models_unavailable"},
    };
    for (const auto &[scenario, error] : failures) {
        // The second script still prints the good answer with 250 models but exits with 1, which
        // spoils it. Refresh has to be set below, or the cached catalogue would hide each failure.
        fake.scenario(scenario);
        EXPECT_EQ(list("claudeCode", true),
                  std::string(R"({"selected":null,"models":[],"error":")") + error + "\"}")
            << scenario;
    }
}

TEST_F(Models, SavedChoiceAndItsEvent) {
    const fs::path file = dir / "data" / context::IDENTIFIER / "codex-model.json";
    // A select without a model clears the choice. The file is then written with a null selection
    // and not deleted.
    codex_models::Action clear{codex_models::Action::Kind::select, false, std::nullopt};
    auto cleared =
        codex_models::models_for(app, "main", chat::Service{chat::Service::codex}, clear, std::nullopt);
    ASSERT_TRUE(cleared) << cleared.error();
    EXPECT_EQ(support::dump(codex_models::to_json(*cleared)),
              R"({"selected":null,"models":[],"error":null})");
    EXPECT_EQ(dir.read("data/" + std::string(context::IDENTIFIER) + "/codex-model.json"),
              R"({"selected":null,"version":1})");
    // The window that made the change already has the result in its reply, so the single event
    // goes to the other window.
    auto events = app.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, "lanternix:codex-model-changed");
    EXPECT_EQ(events[0].target, "other");

    // An option suffix in brackets is valid for claudeCode and cursor, but not for codex.
    codex_models::Action bad{codex_models::Action::Kind::select, false, "m1[fast]"};
    EXPECT_EQ(
        codex_models::models_for(app, "main", chat::Service{chat::Service::codex}, bad, std::nullopt).error(),
        "codex_model_invalid");
    EXPECT_EQ(list("openai"), "codex_model_disabled");
    EXPECT_EQ(
        codex_models::models_for(app, "main", chat::Service{chat::Service::codex}, clear, "ctx").error(),
        "lanternix_profile_changed");

    struct Case {
        std::string text;
        std::optional<std::string> choice;
    };
    const std::string valid = R"({"selected":"m1","version":1})";
    // Key order is free, but the version must be the integer 1: neither 2, 1.0 nor "1" will do.
    // The id is checked again on reading, so one of 201 bytes is dropped. Trailing spaces are
    // valid JSON, so the two padded files differ only in size: 4096 bytes are read and 4097 are
    // not.
    const Case files[] = {
        {R"({"selected":"m1","version":1})", "m1"},
        {R"({"version":1,"selected":"m1"})", "m1"},
        {R"({"selected":"m1","version":2})", std::nullopt},
        {R"({"selected":"m1","version":1.0})", std::nullopt},
        {R"({"selected":"m1","version":"1"})", std::nullopt},
        {R"({"selected":"m1[fast]","version":1})", std::nullopt},
        {R"({"selected":")" + std::string(201, 'm') + R"(","version":1})", std::nullopt},
        {valid + std::string(4096 - valid.size(), ' '), "m1"},
        {valid + std::string(4097 - valid.size(), ' '), std::nullopt},
        {"[]", std::nullopt},
    };
    for (const auto &c : files) {
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // read_choice opens the file.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.text;
        EXPECT_EQ(codex_models::read_choice(file, "codex"), c.choice) << c.text.size();
    }
}

TEST(ModelsDriver, CommandChecks) {
    TempDir dir;
    // Present so that a command which slipped through its checks would find a program to start;
    // the last expectation shows that none did.
    FakeAgent fake(dir / "bin", "claude");
    auto call = [](const char *cmd, Json args, int id) {
        return support::dump(Json{{"window", "main"}, {"cmd", cmd}, {"args", std::move(args)}, {"id", id}}) +
               "\n";
    };
    const Json list = {{"kind", "list"}};
    // The fifth command is written out as text because a Json object cannot hold the key "refresh"
    // twice.
    auto lines = run_driver_in(
        dir / "home",
        call("agent_models", {{"service", "openai"}, {"action", list}}, 1) +
            call("codex_models", {{"action", {{"kind", "select"}, {"model", "m1[fast]"}}}}, 2) +
            call("agent_models", {{"service", "claudeCode"}, {"action", list}}, 3) +
            call("agent_models", {{"service", "claudeCode"}, {"action", {{"kind", "LIST"}}}}, 4) +
            R"({"window":"main","cmd":"codex_models","args":{"action":{"kind":"list","refresh":true,"refresh":false}},"id":5})"
            "\n",
        "PATH=" + (dir / "bin").string() + ":/usr/bin:/bin ");
    // Replies are matched by id, so their order does not matter, and lines without an id are
    // passed over.
    std::map<int, std::string> got;
    for (const auto &l : lines)
        if (l.contains("id")) {
            Json rest = l;
            rest.erase("id");
            got[l["id"].get<int>()] = support::dump(rest);
        }
    EXPECT_EQ(got[1], R"({"err":"codex_model_disabled"})");
    EXPECT_EQ(got[2], R"({"err":"codex_model_invalid"})");
    // Profiles are not switched off in this driver, so well-formed arguments without a context
    // stop here, unlike in the fixture above.
    EXPECT_EQ(got[3], R"({"err":"lanternix_profile_required"})");
    EXPECT_TRUE(got[4].starts_with(R"({"err":"invalid args `action` for command `agent_models`)")) << got[4];
    EXPECT_EQ(got[5], R"({"err":"invalid args `action` for command `codex_models`: duplicate field `refresh`"})");
    EXPECT_FALSE(fake.ran());
}

} // namespace
