// The hosted chat services against a loopback server speaking the Responses and Messages wire
// formats, the keys in the keyring per connection profile, the turn guard and the instructions.
#include <atomic>

#include <gtest/gtest.h>

#include "chat/backend.h"
#include "chat/context.h"
#include "chat/instructions.h"
#include "chat/messages.h"
#include "chat/services.h"
#include "chat/provider_replies.h"
#include "chat/response_schema.h"
#include "context/build_info_testing.h"
#include "support/base64.h"
#include "support/fake_http_server.h"
#include "support/fake_keychain.h"
#include "support/open_project.h"

namespace chat_hosted_test {

namespace {

using build_info::testing::ScopedDisable;
using chat::Api;
using chat::Service;
using chat::adapters::Backend;
using chat_context::AssistantContext;
using connection_profiles::Scope;
using support::Json;
using testing_support::FakeHttpServer;
using testing_support::FakeKeychain;
using testing_support::Reply;

// The explicit length counts the eight signature bytes and the four filler characters, 8 + 4 = 12.
// The bytes only have to survive base64 and be told apart from the JPEG ones, since no test here
// decodes a picture from them.
const std::string PNG("\x89PNG\r\n\x1a\n0000", 12);
const std::string JPEG("\xFF\xD8\xFF\xE0", 4);
const std::string KEY = "sk-test-0123456789";
// The first part picks the keyring item, as in "profile:p1:openai"; the second is the grant
// context that verify_grant_context compares with the one a turn was started under.
const Scope PROFILE{"p1", "ctx-1"};

std::string data_url(const char *type, const std::string &bytes) {
    return std::string("data:image/") + type + ";base64," + support::base64_encode(bytes);
}

// Builds a completed Responses reply with one assistant message per text, so passing two texts
// yields two separate messages rather than two parts of one.
std::string openai_text(std::vector<std::string> texts) {
    Json output = Json::array();
    for (auto &text : texts)
        output.push_back({{"type", "message"},
                          {"role", "assistant"},
                          {"content", Json::array({{{"type", "output_text"}, {"text", text}}})}});
    return support::dump(Json{{"status", "completed"}, {"output", output}});
}

// The stop reason can be overridden so that a reply can carry text and still be marked as cut off,
// as the "max_tokens" case does.
std::string anthropic_text(std::string text, std::string stop = "end_turn") {
    return support::dump(
        Json{{"stop_reason", stop}, {"content", Json::array({{{"type", "text"}, {"text", text}}})}});
}

// A keyring holding the test key for p1, a fake server standing in for both APIs and a short time
// limit, so stalls end the call quickly.
struct Hosted {
    // Members are built in this order, so the server is already listening on its origin when the
    // constructor body hands that origin out.
    FakeKeychain keychain;
    FakeHttpServer server;
    std::vector<chat::Message> messages{{chat::Role::user, "Hi"}};
    AssistantContext context;

    // Both services are pointed at the same origin, and the request path alone tells them apart:
    // /v1/responses for one, /v1/messages for the other.
    explicit Hosted(std::chrono::milliseconds timeout = std::chrono::milliseconds(20'000)) {
        chat::testing::set_hosted_endpoints(chat::HostedEndpoints{server.origin(), server.origin(), timeout});
        keychain.put(chat::key_service(), "profile:p1:openai", KEY);
        keychain.put(chat::key_service(), "profile:p1:claude", KEY);
    }
    // The endpoints are set through a free function and outlive the object unless cleared. The
    // destructor body runs before the members are destroyed, so the override is gone before the
    // server it names.
    ~Hosted() { chat::testing::set_hosted_endpoints(std::nullopt); }

    // Runs one turn through the same Backend dispatch for either service. The instructions and the
    // context text are fixed strings, so the tests can look for them in the request; a null cancel
    // means nobody can abandon the turn.
    Result<std::string> call(Service::Kind kind, std::optional<Scope> scope = PROFILE,
                             const std::atomic<bool> *cancel = nullptr) {
        chat::adapters::TurnInput input{"main",  "/p",  "INSTRUCTIONS", "\nCONTEXT", messages,
                                        context, scope, std::nullopt,   cancel};
        return Backend::of(Service{kind}).respond(input);
    }
    // Folds both outcomes into one string so that a table can hold the expected result of a
    // success and of a failure alike: "ok: answer" for a reply, the bare code such as
    // "chat_timeout" for an error.
    std::string error(Service::Kind kind, std::optional<Scope> scope = PROFILE) {
        auto r = call(kind, scope);
        return r ? "ok: " + *r : r.error();
    }
};

TEST(ChatHosted, SendsTheExactOpenAIRequest) {
    Hosted h;
    // One scripted reply serves both calls of this test; the second call expects "answer" again
    // without a new script.
    h.server.script("POST", "/v1/responses", {Reply{200, openai_text({"answer"})}});
    ASSERT_EQ(h.call(Service::openai).value(), "answer");

    // The earlier message goes in front so that "Hi" stays last, because the context text and the
    // images are attached to the last message.
    h.messages.insert(h.messages.begin(), chat::Message{chat::Role::assistant, "Earlier"});
    h.context.images.push_back({"Gmail", "a.html", std::string(64, 'a'), data_url("png", PNG)});
    // One file carries text and the other an image data URL. Only the second may show up among the
    // input images below.
    h.context.files = {{"notes.txt", "text", std::nullopt},
                       {"img/b.jpg", std::nullopt, data_url("jpeg", JPEG)}};
    ASSERT_EQ(h.call(Service::openai).value(), "answer");

    auto requests = h.server.requests();
    // This has to stop the test on a mismatch, since both requests are indexed further down.
    ASSERT_EQ(requests.size(), 2u);
    for (const auto &r : requests) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.path, "/v1/responses");
        EXPECT_EQ(testing_support::header(r, "Authorization"), "Bearer " + KEY);
        EXPECT_EQ(testing_support::header(r, "Content-Type"), "application/json");
        // The key travels in one header only; the header used by the other service must be absent.
        EXPECT_FALSE(testing_support::header(r, "x-api-key"));
        Json body = Json::parse(r.body);
        EXPECT_EQ(body["model"], "gpt-6-luna");
        EXPECT_EQ(body["instructions"], "INSTRUCTIONS");
        EXPECT_EQ(body["store"], false);
        EXPECT_EQ(body["max_output_tokens"], 8000);
        EXPECT_EQ(body["text"]["format"]["type"], "json_schema");
        EXPECT_EQ(body["text"]["format"]["name"], "lanternix_chat");
        EXPECT_EQ(body["text"]["format"]["strict"], true);
        // Comparing the dumped text instead of the values also pins the order in which the
        // schema's keys are written.
        EXPECT_EQ(support::dump(body["text"]["format"]["schema"]), support::dump(chat::response_schema()));
    }
    // Without images the content stays a plain string, made by appending the context straight to
    // the message: "Hi" and "\nCONTEXT" give "Hi\nCONTEXT".
    EXPECT_EQ(support::dump(Json::parse(requests[0].body)["input"]),
              R"([{"content":"Hi\nCONTEXT","role":"user"}])");
    Json input = Json::parse(requests[1].body)["input"];
    // An earlier message is sent unchanged, as a plain string and without the context.
    EXPECT_EQ(support::dump(input[0]), R"({"content":"Earlier","role":"assistant"})");
    EXPECT_EQ(input[1]["role"], "user");
    // Once images exist the content turns into a list of parts: the text with the context first,
    // then the screenshot, then the image file. The data URLs are passed on whole, and notes.txt
    // adds no part.
    EXPECT_EQ(support::dump(input[1]["content"]),
              support::dump(Json::array({{{"type", "input_text"}, {"text", "Hi\nCONTEXT"}},
                                         {{"type", "input_image"}, {"image_url", data_url("png", PNG)}},
                                         {{"type", "input_image"}, {"image_url", data_url("jpeg", JPEG)}}})));
}

TEST(ChatHosted, SendsTheExactAnthropicRequest) {
    Hosted h;
    h.server.script("POST", "/v1/messages", {Reply{200, anthropic_text("answer")}});
    ASSERT_EQ(h.call(Service::claude).value(), "answer");
    // The second call reuses the same message with two images added, so requests[0] covers the
    // text-only form and requests[1] the form with parts.
    h.context.images.push_back({"Gmail", "a.html", std::string(64, 'a'), data_url("png", PNG)});
    h.context.files = {{"img/b.jpg", std::nullopt, data_url("jpeg", JPEG)}};
    ASSERT_EQ(h.call(Service::claude).value(), "answer");

    auto requests = h.server.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto &r : requests) {
        EXPECT_EQ(r.path, "/v1/messages");
        EXPECT_EQ(testing_support::header(r, "x-api-key"), KEY);
        EXPECT_EQ(testing_support::header(r, "anthropic-version"), "2023-06-01");
        EXPECT_EQ(testing_support::header(r, "Content-Type"), "application/json");
        // The key is sent as x-api-key here, so a bearer header would mean the two services'
        // headers got mixed.
        EXPECT_FALSE(testing_support::header(r, "Authorization"));
        Json body = Json::parse(r.body);
        EXPECT_EQ(body["model"], "claude-sonnet-5-5");
        EXPECT_EQ(body["system"], "INSTRUCTIONS");
        EXPECT_EQ(body["max_tokens"], 8000);
        EXPECT_FALSE(body.contains("text")); // no answer schema
        EXPECT_FALSE(body.contains("store"));
    }
    // Each data URL is taken apart for this API: "data:image/png;base64,X" becomes the media type
    // "image/png" and the data "X". Parts keep the order text, screenshot, file.
    Json content = Json::parse(requests[1].body)["messages"][0]["content"];
    EXPECT_EQ(
        support::dump(content),
        support::dump(Json::array(
            {{{"type", "text"}, {"text", "Hi\nCONTEXT"}},
             {{"type", "image"},
              {"source",
               {{"type", "base64"}, {"media_type", "image/png"}, {"data", support::base64_encode(PNG)}}}},
             {{"type", "image"},
              {"source",
               {{"type", "base64"},
                {"media_type", "image/jpeg"},
                {"data", support::base64_encode(JPEG)}}}}})));

    // A data URL that does not say base64 cannot become an Anthropic image: nothing is sent.
    h.context.files = {{"img/c.png", std::nullopt, "data:image/png," + support::base64_encode(PNG)}};
    EXPECT_EQ(h.error(Service::claude), "chat_invalid_request");
    EXPECT_EQ(h.server.requests().size(), 2u);
}

TEST(ChatHosted, MapsRepliesAndFailures) {
    // A reply that completed normally but whose only part is a refusal. It has no output_text, so
    // there is no answer to return and the turn fails.
    Json refusal{
        {"status", "completed"},
        {"output", Json::array({{{"type", "message"},
                                 {"role", "assistant"},
                                 {"content", Json::array({{{"type", "refusal"}, {"refusal", "no"}}})}}})}};
    // The capitals check that the phrase is matched without regard to case. The same body is sent
    // for both services, and only the Anthropic side reads the message as a context limit; the
    // other reports chat_unavailable.
    Json prompt_too_long{
        {"error", {{"type", "invalid_request_error"}, {"message", "PROMPT IS TOO LONG: 12 tokens"}}}};
    // The code in this body would normally give chat_context_limit. The padding alone is 16,000
    // bytes, so the body as a whole is larger than that and the code no longer counts: the result
    // is the plain chat_unavailable.
    std::string big_error = support::dump(
        Json{{"error", {{"code", "context_length_exceeded"}, {"pad", std::string(16'000, 'x')}}}});
    // An Anthropic reply of exactly 1,000,000 bytes, and one a byte longer.
    std::string exact = anthropic_text("");
    // The size of the empty envelope is read before the assignment replaces it. If the envelope
    // took 60 bytes, 999,940 letters would be added; a "y" needs no escaping in JSON, so each one
    // adds exactly one byte.
    exact = anthropic_text(std::string(1'000'000 - exact.size(), 'y'));
    std::string over = anthropic_text(std::string(1'000'001 - anthropic_text("").size(), 'y'));
    // Guards the boundary cases below: if the envelope arithmetic were off, they would no longer
    // test the limit itself.
    ASSERT_EQ(exact.size(), 1'000'000u);

    struct Case {
        const char *why;
        Service::Kind service;
        Reply reply;
        // Written the way Hosted::error returns it. Two messages "one" and "two" are joined by a
        // newline into "ok: one\ntwo", and "  spaced " keeps its blanks, although a text made only
        // of whitespace is refused.
        std::string expected;
    } cases[] = {
        {"two messages", Service::openai, {200, openai_text({"one", "two"})}, "ok: one\ntwo"},
        {"refusal alone", Service::openai, {200, support::dump(refusal)}, "chat_invalid_response"},
        {"blank text", Service::openai, {200, openai_text({" \n"})}, "chat_invalid_response"},
        {"incomplete: output limit",
         Service::openai,
         {200, R"({"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"}})"},
         "chat_context_limit"},
        {"incomplete: other",
         Service::openai,
         {200, R"({"status":"incomplete","incomplete_details":{"reason":"content_filter"}})"},
         "chat_invalid_response"},
        {"failed: overflow",
         Service::openai,
         {200, R"({"status":"failed","error":{"code":"context_length_exceeded"}})"},
         "chat_context_limit"},
        {"failed: other",
         Service::openai,
         {200, R"({"status":"failed","error":{"code":"server_error"}})"},
         "chat_invalid_response"},
        {"max_tokens with text",
         Service::claude,
         {200, anthropic_text("partial", "max_tokens")},
         "chat_context_limit"},
        {"anthropic text", Service::claude, {200, anthropic_text("  spaced ")}, "ok:   spaced "},
        {"not JSON", Service::claude, {200, "<html>"}, "chat_invalid_response"},
        {"prompt too long, anthropic",
         Service::claude,
         {400, support::dump(prompt_too_long)},
         "chat_context_limit"},
        {"prompt too long, openai",
         Service::openai,
         {400, support::dump(prompt_too_long)},
         "chat_unavailable"},
        {"422 with a limit code",
         Service::openai,
         {422, R"({"error":{"type":"context_window_exceeded"}})"},
         "chat_context_limit"},
        {"error body over 16,000 bytes", Service::openai, {400, big_error}, "chat_unavailable"},
        {"401", Service::openai, {401, "{}"}, "chat_key_rejected"},
        {"403", Service::claude, {403, "{}"}, "chat_key_rejected"},
        {"413", Service::openai, {413, "not json"}, "chat_context_limit"},
        {"429", Service::claude, {429, "{}"}, "chat_rate_limit"},
        {"500", Service::openai, {500, "{}"}, "chat_unavailable"},
        {"302 is not followed",
         Service::openai,
         {302, "", "", {{"Location", "/v1/other"}}},
         "chat_unavailable"},
        {"1,000,000 bytes",
         Service::claude,
         {200, exact},
         "ok: " + std::string(1'000'000 - anthropic_text("").size(), 'y')},
        {"1,000,001 bytes", Service::claude, {200, over}, "chat_invalid_response"},
        {"1,000,001 bytes chunked",
         Service::claude,
         {.status = 200, .body = over, .chunked = true},
         "chat_invalid_response"},
        {"chunked",
         Service::openai,
         {.status = 200, .body = openai_text({"one"}), .chunked = true},
         "ok: one"},
        {"cut short",
         Service::openai,
         {.status = 200, .body = openai_text({"one"}), .truncate = true},
         "chat_invalid_response"},
    };
    for (const auto &c : cases) {
        // A fresh fixture for each case keeps the count of requests below to this case alone, and
        // leaves no scripted reply behind for the next one.
        Hosted h;
        h.server.script("POST", c.service == Service::openai ? "/v1/responses" : "/v1/messages", {c.reply});
        EXPECT_EQ(h.error(c.service), c.expected) << c.why;
        EXPECT_EQ(h.server.requests().size(), 1u) << c.why; // never retried, never redirected
    }
}

TEST(ChatHosted, StallsBeforeAndAfterTheHeaders) {
    // Long enough that a loaded machine still sends the headers of the second case in time.
    Hosted h(std::chrono::milliseconds(2'000));
    // The server's waits end when it stops, so the test never sits out the stall.
    h.server.script("POST", "/v1/responses",
                    {Reply{.status = 200, .body = openai_text({"late"}), .delay = std::chrono::minutes(5)}});
    // The reply is held for five minutes against a limit of two seconds and no status has arrived
    // yet, so this counts as a timeout.
    EXPECT_EQ(h.error(Service::openai), "chat_timeout");
    h.server.script(
        "POST", "/v1/messages",
        {Reply{.status = 200, .body = anthropic_text("late"), .body_delay = std::chrono::minutes(5)}});
    // Here the 200 status does arrive and only the body stalls. The same time limit ends the call,
    // but the outcome is reported as a reply that could not be used, not as a timeout.
    EXPECT_EQ(h.error(Service::claude), "chat_invalid_response");
}

TEST(ChatHosted, AnAbandonedTurnStopsItsRequest) {
    Hosted h;
    // Atomic because the server's handler sets it while the test's own thread is still blocked
    // inside call.
    std::atomic<bool> cancel = false;
    h.server.on("POST", "/v1/responses", [&](const auto &) {
        // Setting the flag inside the handler guarantees that the request has already reached the
        // server, so the test covers stopping a request under way and not one that never started.
        cancel = true;
        // The long delay means the reply cannot win the race. With the 20 second limit, running
        // out of time would give chat_timeout instead, so chat_unavailable below shows that the
        // flag ended the call.
        return Reply{.status = 200, .body = openai_text({"late"}), .delay = std::chrono::minutes(5)};
    });
    auto r = h.call(Service::openai, PROFILE, &cancel);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "chat_unavailable");
}

TEST(ChatKeys, KeysComeFromTheProfilesKeyringItem) {
    Hosted h;
    h.server.script("POST", "/v1/responses", {Reply{200, openai_text({"answer"})}});
    // A missing scope differs from an empty one: with no scope at all the turn asks for a profile,
    // while Scope{} below stands for an app without profiles and goes on to look for a key.
    EXPECT_EQ(h.error(Service::openai, std::nullopt), "lanternix_profile_required");
    // Only p1 has an item, and the key of another profile is never used as a fallback.
    EXPECT_EQ(h.error(Service::openai, Scope{"p2", "ctx-2"}), "chat_key_required");
    EXPECT_EQ(h.error(Service::openai), "ok: answer");
    // Without profiles the item is named by the service alone.
    EXPECT_EQ(h.error(Service::openai, Scope{}), "chat_key_required");
    // Stored under "openai" with no "profile:" prefix, next to the item "profile:p1:openai", which
    // the empty scope did not find a moment ago.
    h.keychain.put(chat::key_service(), "openai", "sk-plain-key");
    EXPECT_EQ(h.error(Service::openai, Scope{}), "ok: answer");
    EXPECT_EQ(chat::key_service(), "app.lanternix.desktop.chat");

    // Keys that would break the header, and a keyring that fails, read as no key.
    for (std::string bad : {"sk-a\r\nX-Evil: 1", "sk a", "", "sk-\xc3\xa9"}) {
        // Each round overwrites the good key of p1, so a key that passes could only be the bad
        // one.
        h.keychain.put(chat::key_service(), "profile:p1:openai", bad);
        EXPECT_EQ(h.error(Service::openai), "chat_key_required") << bad;
    }
    // The good key goes back first, so that the next failure can come only from the keyring read.
    h.keychain.put(chat::key_service(), "profile:p1:openai", KEY);
    // The failure hits a single read: the image key is read from the same item further down and
    // comes back as KEY.
    h.keychain.fail(FakeKeychain::Op::read, platform::keychain::Error::Code::unavailable);
    EXPECT_EQ(h.error(Service::openai), "chat_key_required");
    // Only the two calls that returned "ok: answer" reached the server. Every refused call above
    // stopped before sending anything.
    ASSERT_EQ(h.server.requests().size(), 2u);
    EXPECT_EQ(testing_support::header(h.server.requests()[1], "Authorization"), "Bearer sk-plain-key");

    // The image edits' key.
    EXPECT_EQ(chat::image_api_key(PROFILE).value(), KEY);
    // The same missing item gives a code of its own when the key is wanted for image edits,
    // chat_image_key_required instead of chat_key_required.
    EXPECT_EQ(chat::image_api_key(Scope{"p2", std::nullopt}).error(), "chat_image_key_required");
    // The switch stays off until the end of the test, so every check that needs this service has
    // to come before it. The checks that follow show that the other service is not affected.
    ScopedDisable off("integrations.chat.openai");
    EXPECT_EQ(chat::image_api_key(PROFILE).error(), "chat_disabled");
    EXPECT_EQ(Service{Service::openai}.require().error(), "chat_disabled");
    EXPECT_TRUE(Service{Service::claude}.require());
}

TEST(ChatKeys, ReadsServices) {
    // Two accepted names lead to one service, and id() writes back only "gemini", so a value read
    // as "antigravity" does not keep its spelling.
    EXPECT_EQ(Service::from_json("antigravity").value(), Service{Service::gemini});
    EXPECT_EQ(Service::from_json("antigravity")->id(), "gemini");
    EXPECT_EQ(Service::from_json("claudeCode")->id(), "claudeCode");
    // The whole message is compared, so adding, removing or reordering a service name changes this
    // expectation too.
    EXPECT_EQ(Service::from_json("bogus").error(),
              "unknown variant `bogus`, expected one of `openai`, `claude`, `claudeCode`, `antigravity`, "
              "`gemini`, `cursor`, `codex`");
    EXPECT_FALSE(Service::from_json(3));
    // The three kinds of backend: hosted API, antigravity and command line. Hosted::call goes
    // through this same choice.
    EXPECT_EQ(Backend::of(Service{Service::claude}).kind, Backend::Kind::api);
    EXPECT_EQ(Backend::of(Service{Service::gemini}).kind, Backend::Kind::antigravity);
    EXPECT_EQ(Backend::of(Service{Service::codex}).kind, Backend::Kind::cli);
}

TEST(ChatKeys, TurnGuardHoldsOneTurnPerWindow) {
    chat::ActiveTurns turns;
    {
        // Turns are held per window label, so "main" and "project-2" can run side by side while a
        // second turn on "main" is turned away.
        auto first = chat::Turn::acquire(turns, "main");
        auto other = chat::Turn::acquire(turns, "project-2");
        ASSERT_TRUE(first);
        ASSERT_TRUE(other);
        EXPECT_EQ(chat::Turn::acquire(turns, "main").error(), "chat_busy");
    }
    // A turn that fails drops its guard on the way out.
    auto failing_turn = [&]() -> Status {
        auto guard = LX_TRY(chat::Turn::acquire(turns, "main"));
        return fail("chat_unavailable");
    };
    // Getting chat_unavailable and not chat_busy also shows that the guards of the block above
    // were released at its closing brace.
    EXPECT_EQ(failing_turn().error(), "chat_unavailable");
    auto again = chat::Turn::acquire(turns, "main");
    ASSERT_TRUE(again);
    // The hold on the window passes to the new object. The window must stay busy while it lives,
    // even though the emptied original is still around.
    auto moved = std::move(*again);
    EXPECT_EQ(chat::Turn::acquire(turns, "main").error(), "chat_busy");

    chat::ActiveTurns poisoned;
    // A poisoned lock means the set of labels can't be relied on, so acquiring fails as busy and
    // does not throw or start a second turn.
    poisoned.labels.poison_for_test();
    EXPECT_EQ(chat::Turn::acquire(poisoned, "main").error(), "chat_busy");
}

TEST(ChatKeys, WorkspaceAndGrantChecks) {
    OpenProject p;
    // An empty string stands for a passed check, which lets each line below compare with either ""
    // or an error code.
    auto check = [&](std::string_view window, std::string_view root) {
        auto r = chat::verify_workspace(p.workspace, window, root);
        return r ? std::string() : r.error();
    };
    EXPECT_EQ(check("main", p.root()->c_str()), "");
    // A trailing slash and a "/./" still name the open folder and pass, while "/.." names its
    // parent and is refused. The paths are therefore not compared as raw text.
    EXPECT_EQ(check("main", *p.root() + "/"), "");
    EXPECT_EQ(check("main", *p.root() + "/./"), "");
    EXPECT_EQ(check("main", *p.root() + "/.."), "chat_workspace_changed");
    EXPECT_EQ(check("main", "/elsewhere"), "chat_workspace_changed");
    // The window "main" has a project open, so claiming to have none is a mismatch as well.
    EXPECT_EQ(check("main", ""), "chat_workspace_changed");
    EXPECT_EQ(check("other", ""), ""); // settings turns need no project
    EXPECT_EQ(check("other", *p.root()), "chat_workspace_changed");
    {
        // These two features are what a window without a project can be used for. With both off,
        // the empty root that passed above is refused.
        ScopedDisable standalone("integrations.chat.assistant.imageEditing.standalone");
        ScopedDisable settings("integrations.chat.assistant.settings.enabled");
        EXPECT_EQ(check("other", ""), "chat_workspace_changed");
    }

    // The context a turn brings has to equal the one in the scope. Absent on both sides is a
    // match; absent on just one side is a change of profile, whichever side it is.
    EXPECT_TRUE(chat::verify_grant_context(Scope{}, std::nullopt));
    EXPECT_TRUE(chat::verify_grant_context(PROFILE, "ctx-1"));
    EXPECT_EQ(chat::verify_grant_context(PROFILE, "ctx-2").error(), "lanternix_profile_changed");
    EXPECT_EQ(chat::verify_grant_context(PROFILE, std::nullopt).error(), "lanternix_profile_changed");
    EXPECT_EQ(chat::verify_grant_context(Scope{}, "ctx-1").error(), "lanternix_profile_changed");
}

TEST(ChatHosted, InstructionsFollowTheTurn) {
    AssistantContext context;
    Service openai{Service::openai};
    // The null pointer stands for a turn without a source file. The instructions must then ask for
    // an empty edits array, because there is no text an edit could refer to.
    std::string plain = chat::guidance(openai, nullptr, context, "English", false);
    EXPECT_TRUE(
        plain.starts_with("You assist an email developer in Lanternix. In your replies, refer to the app "
                          "as Lanternix or Lanternix for Mac. Answer in English. Follow"));
    EXPECT_NE(plain.find("action (one of [(\"fetch_latest\", \"Find and review the newest ESP draft\"), ("),
              std::string::npos);
    EXPECT_NE(
        plain.find("] or null), and edits (array). Return an empty edits array. Optional enabled fields:"),
        std::string::npos);
    EXPECT_NE(plain.find(" Use simple, everyday language"), std::string::npos);
    // These two sentences depend on the intent and the selection in the context, which are still
    // unset; both are set further down and the sentences appear.
    EXPECT_EQ(plain.find("For a finding, explain"), std::string::npos);
    EXPECT_EQ(plain.find("The selection field"), std::string::npos);

    chat::Source source{"email.html", "<p>Helo</p>"};
    // With a source the empty-array sentence gives way to the editing rules, among them that each
    // "before" text occurs exactly once in the source, so that an edit has a single place to go.
    std::string review = chat::guidance(openai, &source, context, "Spanish", false);
    EXPECT_NE(review.find("Answer in Spanish."), std::string::npos);
    EXPECT_NE(review.find(
                  "Preserve provider variables and Outlook comments. Each before must occur exactly once in "
                  "the supplied source. Optional enabled fields:"),
              std::string::npos);
    // The last argument adds the sentence about the preview right before the "exactly once" rule.
    // The earlier call with false goes from the Outlook comments straight to that rule.
    std::string automatic = chat::guidance(openai, &source, context, "English", true);
    EXPECT_NE(automatic.find("so the updated preview can rebuild before another run. Each before must occur"),
              std::string::npos);
    {
        // With edits switched off for this service the instructions fall back to the empty array,
        // even though a source is given and the last argument is true.
        ScopedDisable off("integrations.chat.assistant.edits.openai");
        EXPECT_NE(chat::guidance(openai, &source, context, "English", true)
                      .find("Return an empty edits array. Optional enabled fields:"),
                  std::string::npos);
    }

    context.intent = "explain";
    context.selection = "<p>";
    std::string explain = chat::guidance(openai, nullptr, context, "English", false);
    EXPECT_NE(explain.find(" The selection field contains the exact highlighted text"), std::string::npos);
    EXPECT_NE(
        explain.find("Avoid long diagnostic dumps, repeated metadata, and unnecessary jargon. For a finding, "
                     "explain what it means"),
        std::string::npos);
    ScopedDisable simple("integrations.chat.simpleResponses");
    ScopedDisable questions("integrations.chat.assistant.questions");
    // The text is built anew on each call, so the two switches take effect at once. The intent is
    // still "explain", which means the missing sentence about findings is due to a switch and not
    // to the context.
    explain = chat::guidance(openai, nullptr, context, "English", false);
    EXPECT_EQ(explain.find("everyday language"), std::string::npos);
    EXPECT_EQ(explain.find("For a finding, explain"), std::string::npos);
    EXPECT_EQ(explain.find("When a real decision"), std::string::npos);
}

TEST(ChatHosted, ModelInputForEachApi) {
    AssistantContext context;
    std::vector<chat::Message> messages{
        {chat::Role::user, "Fix it"}, {chat::Role::assistant, "Which?"}, {chat::Role::user, "The header"}};
    // A turn needs at least one message, since the context and the images are attached to the last
    // one.
    EXPECT_EQ(chat::model_input(Api::openai, "ctx", {}, context).error(), "chat_invalid_request");
    // Only the last message receives the context, joined with no separator: "The header" and "ctx"
    // become "The headerctx". Callers who want a line break put it in the context themselves.
    EXPECT_EQ(support::dump(*chat::model_input(Api::anthropic, "ctx", messages, context)),
              R"([{"content":"Fix it","role":"user"},{"content":"Which?","role":"assistant"},)"
              R"({"content":"The headerctx","role":"user"}])");

    // A text file adds no image; an image file follows the screenshots.
    context.files = {{"a.txt", "text", std::nullopt},
                     {"b.webp", std::nullopt, "data:image/webp;base64,UklGRg=="}};
    // Added after the files were assigned, yet it comes out first: the order depends on the kind
    // of attachment, not on when it was added.
    context.images.push_back({"Shot", "a.html", std::string(64, 'a'), "data:image/png;base64,AAAA"});
    Json input = *chat::model_input(Api::anthropic, "", messages, context);
    EXPECT_EQ(input[0]["content"], "Fix it");
    EXPECT_EQ(input[1]["content"], "Which?");
    EXPECT_EQ(support::dump(input[2]["content"]),
              R"([{"type":"text","text":"The header"},)"
              R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAAA"}},)"
              R"({"type":"image","source":{"type":"base64","media_type":"image/webp","data":"UklGRg=="}}])");

    // Each value lacks something needed to split it: the base64 marker, the "data:" prefix, the
    // comma with its data, or just the comma after "base64".
    for (std::string bad :
         {"data:image/png,AAAA", "image/png;base64,AAAA", "data:;base64", "data:image/png;base64AAAA"}) {
        context.images[0].data = bad;
        EXPECT_EQ(chat::model_input(Api::anthropic, "", messages, context).error(), "chat_invalid_request")
            << bad;
        // The same values pass for the other API, because it receives the URL whole and nothing
        // has to be taken out of it.
        EXPECT_TRUE(chat::model_input(Api::openai, "", messages, context)) << bad;
    }
}

TEST(ChatHosted, ContextLimitTests) {
    struct Case {
        std::string text;
        bool limit;
    } messages[] = {
        {"prompt is too long", true},
        {"  Prompt is too long.  ", true},
        {"PROMPT IS TOO LONG: 12 tokens", true},
        {"prompt is too long 12 > 10", true},
        {"prompt is too longer", false},
        {"the prompt is too long", false},
        {"Codex ran out of room in the model's context window.", true},
        {"Codex ran out of room in the model's context window. Start a new thread.", true},
        {"codex ran out of room in the model's context window.", false},
    };
    // The first phrase is matched at the start, ignoring case and surrounding blanks, and must end
    // as a whole word: "too long: 12" and "too long 12" count, "too longer" does not. The Codex
    // sentence is matched with its exact capitals and may be followed by more text.
    for (const auto &c : messages)
        EXPECT_EQ(chat::context_limit_message(c.text), c.limit) << c.text;

    EXPECT_TRUE(chat::context_limit_code(Json{{"code", "request_too_large"}}));
    // Either field is enough: an unknown code does not hide a type that names the limit.
    EXPECT_TRUE(chat::context_limit_code(Json{{"code", "other"}, {"type", "context_window_exceeded"}}));
    EXPECT_FALSE(chat::context_limit_code(Json{{"code", "other"}}));
    // The error has to be an object. A bare string is not taken as a code, even when it spells a
    // known one.
    EXPECT_FALSE(chat::context_limit_code(Json("context_length_exceeded")));
    EXPECT_TRUE(chat::context_limit_error(Json{{"message", "prompt is too long"}}));

    const std::string failed =
        R"({"type":"turn.failed","error":{"message":"Incomplete response returned, reason: max_output_tokens"}})";
    // The output is read line by line. Other events, a carriage return before the newline and a
    // line that is not JSON are passed over without losing the failure.
    EXPECT_TRUE(chat::codex_context_limit("{\"type\":\"thread.started\"}\n" + failed + "\r\nnot json\n"));
    // A completed turn after the failure cancels it, so an error the tool recovered from is not
    // reported as a limit.
    EXPECT_FALSE(chat::codex_context_limit(failed + "\n{\"type\":\"turn.completed\"}\n"));
    EXPECT_TRUE(
        chat::codex_context_limit(R"({"type":"turn.failed","error":{"code":"context_length_exceeded"}})"));
    EXPECT_FALSE(chat::codex_context_limit(R"({"type":"turn.failed","error":{"message":"network"}})"));
    EXPECT_FALSE(chat::codex_context_limit(""));
}

} // namespace

} // namespace chat_hosted_test
