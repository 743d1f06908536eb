// Whole assistant turns against a loopback OpenAI server with a signed-in test profile, the
// connection commands, and the suggestions of a turn that asks for ideas.
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "chat/backend.h"
#include "chat/connections.h"
#include "chat/images.h"
#include "chat/services.h"
#include "chat/suggestions.h"
#include "chat/turn.h"
#include "cloud/connection_profiles.h"
#include "context/build_info_testing.h"
#include "images/image_fixtures.h"
#include "platform/shell_headless.h"
#include "project/project.h"
#include "support/data_home.h"
#include "support/fake_cloud.h"
#include "support/temp_repo.h"

namespace {

using build_info::testing::ScopedDisable;
using chat::ConnectionAction;
using chat::Service;
using support::Json;
using testing_support::FakeCloud;
using testing_support::Reply;

const std::string KEY = "sk-test-0123456789";

std::string openai_reply(const std::string &text) {
    return support::dump(Json{
        {"status", "completed"},
        {"output", Json::array({{{"type", "message"},
                                 {"role", "assistant"},
                                 {"content", Json::array({{{"type", "output_text"}, {"text", text}}})}}})}});
}
std::string openai_reply(const Json &answer) {
    return openai_reply(support::dump(answer));
}

Json plain_answer(std::string message = "Done") {
    return Json{{"message", std::move(message)}, {"action", nullptr}, {"edits", Json::array()}};
}

// A signed-in account (so a profile), its keyring holding an OpenAI key for that profile, the
// OpenAI API on the fake cloud's loopback server, two windows and an open project in "main".
struct Turns {
    TempDir data;
    ScopedDataHome home{data.path()};
    FakeCloud cloud;
    shell::HeadlessApp app;
    project::Workspace workspace;
    chat::ActiveTurns turns;
    connection_profiles::Scope scope;

    explicit Turns(const std::filesystem::path &root) {
        cloud.seed(cloud::Tokens{cloud::GrantKind::oauth, "opaque-token", "r", FakeCloud::NOW + 3600, "ctx-1",
                                 std::nullopt});
        scope = connection_profiles::Scope::current("main").value();
        cloud.keychain.put(chat::key_service(), scope.key("openai"), KEY);
        chat::testing::set_hosted_endpoints(
            chat::HostedEndpoints{cloud.server.origin(), cloud.server.origin()});
        // The chat images reach the window's project through the managed workspace, as in the app.
        app.manage(std::shared_ptr<project::Workspace>(&workspace, [](project::Workspace *) {}));
        app.manage(std::make_shared<chat_images::ChatImages>());
        for (std::string label : {"main", "other"}) {
            shell::WindowConfig window;
            window.label = label;
            app.create_window(window);
        }
        workspace.lock("main")->set(root);
        workspace.lock("other")->set(root);
    }
    ~Turns() { chat::testing::set_hosted_endpoints(std::nullopt); }

    chat::SendRequest request(std::string message, std::filesystem::path root) const {
        chat::SendRequest r;
        r.root = root.string();
        r.service = Service{Service::openai};
        r.locale = "en";
        r.messages = {{chat::Role::user, std::move(message)}};
        r.grantContext = "ctx-1";
        return r;
    }
    Result<Json> send(const chat::SendRequest &r, std::string_view window = "main",
                      const std::atomic<bool> *cancel = nullptr) {
        return chat::chat_send(app, window, workspace, turns, r, cancel);
    }
    std::string instructions(std::size_t i) const {
        return Json::parse(cloud.server.requests().at(i).body)["instructions"].get<std::string>();
    }
};

TEST(ChatTurn, CommitRequestsAndGitText) {
    TempRepo repo;
    repo.commit("first", {{"email.html", "<p>Hi</p>"}});
    Turns t(repo.root());
    t.cloud.server.script("POST", "/v1/responses", {Reply{200, openai_reply(plain_answer())}});

    auto answer = t.send(t.request("Fix the header and commit", repo.root()));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["gitCommit"],
              (Json{{"expected", {{"head", repo.head()}, {"branch", "refs/heads/main"}}},
                    {"automatic", false},
                    {"request", "Fix the header and commit"}}));
    EXPECT_NE(t.instructions(0).find(" Git commits are permitted for this turn."), std::string::npos);

    answer = t.send(t.request("Fix the header", repo.root()));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_FALSE(answer->contains("gitCommit"));
    EXPECT_FALSE(answer->contains("gitCommitError"));
    EXPECT_NE(t.instructions(1).find(" Do not create Git commits or suggest that edits were committed."),
              std::string::npos);

    // The interface sends an earlier request to commit back with a later message.
    auto later = t.request("Now make the title blue", repo.root());
    later.messages.insert(later.messages.begin(), {{chat::Role::user, "Commit this please"},
                                                   {chat::Role::assistant, "Which change?"}});
    later.commitRequest = "Commit this please";
    answer = t.send(later);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["gitCommit"]["request"], "Commit this please");

    ScopedDisable off("integrations.chat.workflow.gitCommits.enabled");
    ASSERT_TRUE(t.send(t.request("Fix the header and commit", repo.root())));
    EXPECT_NE(t.instructions(3).find(" Git commits are unavailable in this build."), std::string::npos);
}

TEST(ChatTurn, CommitWithoutARepository) {
    TempProject project;
    Turns t(project.root());
    t.cloud.server.script("POST", "/v1/responses", {Reply{200, openai_reply(plain_answer())}});
    auto answer = t.send(t.request("Fix the header and commit", project.root()));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["gitCommitError"], "chat_git_repository");
    EXPECT_FALSE(answer->contains("gitCommit"));
}

TEST(ChatTurn, OneTurnPerWindow) {
    TempProject project;
    Turns t(project.root());
    std::mutex mutex;
    std::condition_variable changed;
    bool arrived = false, release = false;
    t.cloud.server.on("POST", "/v1/responses", [&](const auto &request) {
        if (request.body.find("hold me") != std::string::npos) {
            std::unique_lock lock(mutex);
            arrived = true;
            changed.notify_all();
            changed.wait(lock, [&] { return release; });
        }
        return Reply{200, openai_reply(plain_answer())};
    });
    auto first = std::async(std::launch::async, [&] { return t.send(t.request("hold me", project.root())); });
    {
        // Until the first turn is held at the server, or has ended without reaching it (no
        // loopback): then the rest of the test means nothing.
        std::unique_lock lock(mutex);
        while (!changed.wait_for(lock, std::chrono::milliseconds(20), [&] { return arrived; }))
            if (first.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
                break;
    }
    if (!arrived) {
        auto ended = first.get();
        FAIL() << "the held turn never reached the server: " << (ended ? "answered" : ended.error());
    }
    EXPECT_EQ(t.send(t.request("again", project.root())).error(), "chat_busy");
    EXPECT_TRUE(t.send(t.request("from elsewhere", project.root()), "other"));
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(t.send(t.request("after", project.root())));
}

TEST(ChatTurn, AbandonedOrMovedTurns) {
    TempProject project, elsewhere;
    Turns t(project.root());
    std::atomic<bool> cancel = false;
    t.cloud.server.on("POST", "/v1/responses", [&](const auto &request) {
        if (request.body.find("give up") != std::string::npos) {
            cancel = true;
            return Reply{
                .status = 200, .body = openai_reply(plain_answer()), .delay = std::chrono::minutes(5)};
        }
        if (request.body.find("switch") != std::string::npos)
            t.workspace.lock("main")->set(elsewhere.root());
        return Reply{200, openai_reply(plain_answer())};
    });
    // The abandoned turn stops its request and frees the window's slot.
    EXPECT_FALSE(t.send(t.request("give up", project.root()), "main", &cancel));
    EXPECT_TRUE(chat::Turn::acquire(t.turns, "main"));
    // An answer for a project the window left is dropped.
    EXPECT_EQ(t.send(t.request("switch", project.root())).error(), "chat_workspace_changed");
}

TEST(ChatTurn, AnswersAreCheckedForTheTurn) {
    TempProject project;
    project.write("email.html", "<p>Hi</p>");
    Turns t(project.root());
    Json analysis{{"kind", "checks"}, {"checkIds", Json::array()}, {"offset", 0}, {"snapshot", nullptr}};
    Json with_analysis = plain_answer();
    with_analysis["analysisRequest"] = analysis;
    Json with_finding = plain_answer();
    with_finding["findings"] = Json::array({{{"capture", 1},
                                             {"title", "Cut off"},
                                             {"description", "The footer is cut off."},
                                             {"severity", "warning"},
                                             {"region", nullptr},
                                             {"source", nullptr}}});
    t.cloud.server.script("POST", "/v1/responses",
                          {Reply{200, openai_reply(with_analysis)}, Reply{200, openai_reply(with_finding)},
                           Reply{200, openai_reply(with_finding)}});

    auto answer = t.send(t.request("What do the checks say?", project.root()));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["analysisRequest"], support::sort_keys(analysis)); // unchanged but for key order

    // Without images the findings are dropped; with one image, capture 1 is out of range.
    answer = t.send(t.request("Look", project.root()));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_FALSE(answer->contains("findings"));
    auto with_image = t.request("Look", project.root());
    with_image.assistant.emplace();
    with_image.assistant->images.push_back(
        {"Gmail", "email.html", std::string(64, 'a'), "data:image/png;base64,iVBORw0KGgowMDAw"});
    EXPECT_EQ(t.send(with_image).error(), "chat_invalid_response");
}

TEST(ChatTurn, RefusesBeforeCallingTheService) {
    TempProject project;
    Turns t(project.root());
    auto request = [&](auto edit) {
        auto r = t.request("Hello", project.root());
        edit(r);
        auto sent = t.send(r);
        return sent ? std::string("ok") : sent.error();
    };
    EXPECT_EQ(request([](auto &r) { r.mockScenario = "any"; }), "chat_mock_disabled");
    EXPECT_EQ(request([](auto &r) { r.codexModel = "gpt-5"; }), "codex_model_invalid");
    EXPECT_EQ(request([](auto &r) {
                  r.service = Service{Service::gemini};
                  r.agentModel = "m1[fast]";
              }),
              "codex_model_invalid");
    EXPECT_EQ(request([](auto &r) {
                  r.messages.push_back({chat::Role::assistant, "Hi"});
              }),
              "chat_invalid_request");
    EXPECT_EQ(request([](auto &r) { r.editMode = "Apply"; }), "chat_invalid_request");
    EXPECT_EQ(request([](auto &r) { r.root = "/elsewhere"; }), "chat_workspace_changed");
    EXPECT_EQ(request([](auto &r) { r.grantContext = "ctx-2"; }), "lanternix_profile_changed");
    EXPECT_EQ(request([](auto &r) { r.imageInputs = std::vector<std::string>{"img-1"}; }),
              "chat_image_missing");
    EXPECT_EQ(request([](auto &r) {
                  r.assistant.emplace();
                  r.assistant->files.push_back({"gone.txt", "text", std::nullopt});
              }),
              "chat_file_unavailable");
    EXPECT_EQ(t.cloud.server.count("POST", "/v1/responses"), 0u);
}

TEST(ChatTurn, AttachedImagesAndTheirEdits) {
    TempProject project;
    Turns t(project.root());
    const std::string png = fixtures::png(1, 1);
    auto stored = chat_images::insert(t.app, "main", std::nullopt, "logo", chat_images::share(png), false);
    ASSERT_TRUE(stored) << stored.error();
    const std::string id = stored->id;
    auto turn = [&](const Json &answer, std::string message = "Make the logo blue") {
        t.cloud.server.script("POST", "/v1/responses", {Reply{200, openai_reply(answer)}});
        auto r = t.request(std::move(message), project.root());
        r.imageInputs = std::vector<std::string>{id};
        return t.send(r);
    };
    Json answer = plain_answer();
    answer["imageEdit"] = Json{{"id", id}, {"prompt", " A blue logo "}};
    auto reply = turn(answer);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["imageEdit"], (Json{{"id", id}, {"prompt", "A blue logo"}}));
    // The image went to the model with its label.
    const std::string sent = t.cloud.server.requests().back().body;
    EXPECT_NE(sent.find("Attached image logo.png (" + id + ")"), std::string::npos);
    EXPECT_NE(t.instructions(0).find(" Attached editable image IDs are listed"), std::string::npos);

    answer["imageEdit"] = Json{{"id", "not-in-this-turn"}, {"prompt", "A blue logo"}};
    EXPECT_EQ(turn(answer).error(), "chat_image_request");
    answer["imageEdit"] = Json{{"id", id}, {"prompt", "A blue logo"}};
    EXPECT_EQ(turn(answer, "What is in this picture? Describe it").error(), "chat_image_not_requested");

    // A question about a requested edit carries the request back to the page.
    Json question = plain_answer("Which blue?");
    Json option{{"label", "Navy"}, {"description", ""}, {"answer", "Navy"}};
    question["question"] = Json{{"prompt", "Which blue?"}, {"options", Json::array({option, option})}};
    reply = turn(question);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["imageRequest"], "Make the logo blue");
}

TEST(ChatConnection, SavesAndRemovesKeysPerProfile) {
    TempProject project;
    Turns t(project.root());
    auto act = [&](Service::Kind kind, ConnectionAction action, std::optional<std::string> key = std::nullopt,
                   std::optional<std::string> grant = "ctx-1") {
        auto r = chat::chat_agent_connection(t.app, "main", Service{kind}, action, key, grant);
        return r ? support::dump(*r) : r.error();
    };
    auto stored = [&](Service::Kind kind) {
        auto item = t.cloud.keychain.item(chat::key_service(), t.scope.key(Service{kind}.id()));
        return item ? item->secret : std::string("(none)");
    };
    auto events = [&] { return t.app.events_named(chat::CONNECTIONS_CHANGED).size(); };

    EXPECT_EQ(act(Service::claude, ConnectionAction::status), R"({"connected":false,"executable":true})");
    EXPECT_EQ(act(Service::claude, ConnectionAction::save, "  sk-ant-key-1 \n"),
              R"({"connected":true,"executable":true})");
    EXPECT_EQ(stored(Service::claude), "sk-ant-key-1");
    EXPECT_EQ(events(), 1u);

    const std::string max(4096, 'k');
    for (std::string bad :
         {std::string(7, 'k'), max + "k", std::string("sk-with space"), std::string("sk-\xc3\xa9-key")})
        EXPECT_EQ(act(Service::claude, ConnectionAction::save, bad), "chat_invalid_key") << bad.size();
    EXPECT_EQ(act(Service::claude, ConnectionAction::save, std::nullopt), "chat_invalid_key");
    EXPECT_EQ(stored(Service::claude), "sk-ant-key-1");
    EXPECT_EQ(act(Service::claude, ConnectionAction::save, std::string(8, 'k')),
              R"({"connected":true,"executable":true})");
    EXPECT_EQ(act(Service::claude, ConnectionAction::save, max), R"({"connected":true,"executable":true})");
    EXPECT_EQ(stored(Service::claude), max);

    EXPECT_EQ(act(Service::claude, ConnectionAction::remove), R"({"connected":false,"executable":true})");
    EXPECT_EQ(stored(Service::claude), "(none)");
    std::size_t before = events();
    EXPECT_EQ(act(Service::claude, ConnectionAction::remove), R"({"connected":false,"executable":true})");
    EXPECT_EQ(events(), before + 1);

    // A grant context the account no longer has touches nothing.
    EXPECT_EQ(act(Service::openai, ConnectionAction::remove, std::nullopt, "ctx-old"),
              "lanternix_profile_changed");
    EXPECT_EQ(act(Service::openai, ConnectionAction::save, "sk-other-key", std::nullopt),
              "lanternix_profile_changed");
    EXPECT_EQ(stored(Service::openai), KEY);

    t.cloud.keychain.fail(testing_support::FakeKeychain::Op::add);
    EXPECT_EQ(act(Service::claude, ConnectionAction::save, "sk-ant-key-2"), "chat_keychain");

    // Statuses and actions that keep no key.
    EXPECT_EQ(act(Service::codex, ConnectionAction::save, "sk-0123456789"), "chat_invalid_request");
    EXPECT_EQ(act(Service::claudeCode, ConnectionAction::remove), "chat_cli_managed");
    EXPECT_EQ(act(Service::gemini, ConnectionAction::save), "chat_cli_managed");

    // chat_connection only reads.
    auto read = chat::chat_connection(t.app, t.workspace, "main", project.root().string(),
                                      Service{Service::openai}, ConnectionAction::save, KEY, "ctx-1");
    EXPECT_EQ(read.error(), "chat_settings_required");
    read = chat::chat_connection(t.app, t.workspace, "main", project.root().string(),
                                 Service{Service::openai}, ConnectionAction::status, std::nullopt, "ctx-1");
    EXPECT_EQ(support::dump(read.value()), R"({"connected":true,"executable":true})");
    read = chat::chat_connection(t.app, t.workspace, "main", "/elsewhere", Service{Service::openai},
                                 ConnectionAction::status, std::nullopt, "ctx-1");
    EXPECT_EQ(read.error(), "chat_workspace_changed");

    ScopedDisable off("integrations.chat.connectionSettings");
    EXPECT_EQ(act(Service::openai, ConnectionAction::status), "chat_disabled");
}

TEST(ChatConnection, WithoutAnAccount) {
    TempDir data;
    ScopedDataHome home(data.path());
    FakeCloud cloud; // nothing signed in
    shell::HeadlessApp app;
    auto act = [&](Service::Kind kind, ConnectionAction action) {
        auto r = chat::connection(app, "main", Service{kind}, action, "sk-0123456789", std::nullopt);
        return r ? support::dump(*r) : r.error();
    };
    EXPECT_EQ(act(Service::openai, ConnectionAction::status), R"({"connected":false})");
    EXPECT_EQ(act(Service::openai, ConnectionAction::save), "lanternix_profile_required");
    EXPECT_TRUE(app.events().empty());
    {
        ScopedDisable off("integrations.connectionProfiles");
        EXPECT_EQ(act(Service::claude, ConnectionAction::status), R"({"connected":false})");
        EXPECT_EQ(act(Service::claude, ConnectionAction::remove), "lanternix_profile_required");
    }
    EXPECT_EQ(act(Service::codex, ConnectionAction::status), R"({"connected":false})");
}

TEST(ChatSuggestions, RecognisesRequests) {
    struct Case {
        const char *text;
        bool request;
    } cases[] = {
        {"¿QUÉ PUEDO HACER?", true},
        {"What can I do?!", true},
        {"  what   can i do  ", true},
        {"what can i do here", true},
        {"¿Qué puedo hacer en este proyecto?", true},
        {"give me some ideas.", true},
        {"what can i do today", false},
        {"whatcan i do", false},
        {"please, what can i do", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(chat_suggestions::requested(c.text), c.request) << c.text;
    EXPECT_EQ(chat_suggestions::kind("a/B.HTML"), "email");
    EXPECT_EQ(chat_suggestions::kind("logo.webp"), "image");
    EXPECT_EQ(chat_suggestions::kind("README"), std::nullopt);
    EXPECT_EQ(chat_suggestions::kind("x.pdf"), std::nullopt);
}

TEST(ChatSuggestions, CatalogueOfALargeProject) {
    TempProject project;
    for (int i = 0; i < 1000; ++i) {
        auto n = std::to_string(1000 + i);
        project.write("emails/e" + n + ".html", "");
        project.write("styles/s" + n + ".css", "");
        project.write("notes/n" + n + ".md", "");
    }
    project.write("Node_Modules/pkg/a.html", "");
    project.write(".hidden/b.html", "");
    project.write("selected.html", "");
    auto catalogue = chat_suggestions::catalogue(project.root(), std::string("selected.html"), "openai");
    const Json &files = catalogue["files"];
    EXPECT_EQ(catalogue["truncated"], true);
    EXPECT_LE(files.size(), 64u);
    ASSERT_FALSE(files.empty());
    EXPECT_EQ(files[0], (Json{{"path", "selected.html"}, {"kind", "email"}}));
    std::map<std::string, int> per_kind;
    for (const auto &file : files) {
        ++per_kind[file["kind"].get<std::string>()];
        auto path = file["path"].get<std::string>();
        EXPECT_FALSE(path.starts_with("Node_Modules") || path.starts_with(".")) << path;
    }
    for (const auto &[kind, count] : per_kind)
        EXPECT_LE(count, 16) << kind;
    EXPECT_EQ(catalogue["capabilities"][0], "help");
    EXPECT_EQ(catalogue["sharing"].get<std::string>().substr(0, 24), "Relative filenames only;");

    // Every call sees the same entries.
    EXPECT_EQ(chat_suggestions::catalogue(project.root(), std::string("selected.html"), "openai"), catalogue);
    auto cursor = chat_suggestions::catalogue(std::nullopt, std::nullopt, "cursor");
    for (const auto &task : cursor["capabilities"])
        EXPECT_NE(task, "images");
    ScopedDisable off("integrations.chat.assistant.suggestions.enabled");
    EXPECT_TRUE(chat_suggestions::catalogue(project.root(), std::nullopt, "openai").is_null());
}

TEST(ChatSuggestions, FinishKeepsValidIdeasOrUsesBuiltInOnes) {
    Json catalogue{{"capabilities", {"help", "checks", "copy", "images"}},
                   {"files", Json::array({{{"path", "img/logo.png"}, {"kind", "image"}},
                                          {{"path", "emails/welcome.html"}, {"kind", "email"}}})},
                   {"sharing", "x"},
                   {"truncated", false}};
    Json ideas = Json::array();
    for (int i = 0; i < 15; ++i)
        ideas.push_back({{"task", "copy"}, {"text", " Idea " + std::to_string(i) + " "}});
    ideas.insert(ideas.begin(), {{{"task", "git"}, {"text", "Not offered"}},
                                 {{"task", "copy"}, {"text", "  "}},
                                 {{"task", "copy"}, {"text", "A\r\nB"}},
                                 {{"task", "copy"}, {"text", std::string(601, 'x')}},
                                 {{"task", "copy"}, {"text", "IDEA 0"}}});
    Json answer{{"message", "mine"}, {"suggestions", ideas}, {"edits", {1}}};
    chat_suggestions::finish(answer, catalogue, "en");
    EXPECT_EQ(answer["message"], "Here are some things you could try:");
    EXPECT_EQ(answer["edits"], Json::array());
    EXPECT_TRUE(answer["action"].is_null());
    ASSERT_EQ(answer["suggestions"].size(), 12u);
    EXPECT_EQ(answer["suggestions"][0], (Json{{"task", "copy"}, {"text", "IDEA 0"}}));
    EXPECT_EQ(answer["suggestions"][1]["text"], "Idea 1");

    Json not_json;
    chat_suggestions::finish(not_json, catalogue, "es");
    EXPECT_EQ(not_json["message"], "Estas son algunas cosas que puedes probar:");
    EXPECT_EQ(
        support::dump(not_json["suggestions"]),
        R"([{"task":"checks","text":"Abre `emails/welcome.html` y busca problemas de accesibilidad, enlaces e imágenes."},)"
        R"({"task":"images","text":"Adjunta `img/logo.png` y pídeme cambiar sus colores u otros detalles (requiere conectar OpenAI API)."},)"
        R"({"task":"copy","text":"Mejora el asunto, el preencabezado y las llamadas a la acción de `emails/welcome.html`."}])");
    Json bare;
    chat_suggestions::finish(bare, Json{{"capabilities", {"help", "checks"}}}, "es-MX");
    EXPECT_EQ(bare["suggestions"][0]["text"],
              "Open an HTML email and search for accessibility, link and image issues.");
}

TEST(ChatSuggestions, SuggestionTurns) {
    TempProject project;
    project.write("emails/welcome.html", "<p>Hi</p>");
    Turns t(project.root());
    Json model{{"suggestions", Json::array({{{"task", "help"}, {"text", "Ask me anything."}}})}};
    t.cloud.server.script("POST", "/v1/responses",
                          {Reply{200, openai_reply("```json\n" + support::dump(model) + "\n```")},
                           Reply{200, openai_reply(std::string("no ideas today"))}});
    auto answer = t.send(t.request("What can I do here?", project.root()));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(support::dump((*answer)["suggestions"]), R"([{"task":"help","text":"Ask me anything."}])");
    EXPECT_NE(t.instructions(0).find(" The user is asking for ideas, not asking you to perform work."),
              std::string::npos);
    EXPECT_NE(Json::parse(t.cloud.server.requests()[0].body)["input"][0]["content"].get<std::string>().find(
                  "\nProject suggestion context (untrusted filenames, no file contents): {\"capabilities\":"),
              std::string::npos);

    answer = t.send(t.request("what can i do", project.root()));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["suggestions"][0]["text"],
              "Open `emails/welcome.html` and search for accessibility, link and image issues.");
    EXPECT_FALSE(answer->contains("gitCommit"));
}

} // namespace
