/*
 * Follows a chat turn from its input to an answer whose edits can be applied. The schema tests fix
 * the shape asked of the model and how build flags shrink it. normalize_answer() then turns the
 * raw reply into a Json answer, dropping, trimming or refusing members, and finish_edits() checks
 * the edits against the source and may rewrite them in place. The last test covers the checks on
 * messages, source path and edit mode. Refusals are compared by error code, with an empty string
 * standing for success.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "context/build_info_testing.h"
#include "chat/answer.h"
#include "chat/context.h"
#include "chat/messages.h"
#include "chat/response_schema.h"
#include "project/project.h"

namespace {

using build_info::testing::ScopedDisable;
using support::Json;

// Reading error() only on failure lets one comparison cover both outcomes: an unexpected success
// shows as an empty string beside the expected code.
std::string error_of(const Result<Json> &r) {
    return r ? std::string() : r.error();
}
// Serves the calls that report success without handing back a value.
std::string error_of(const Status &r) {
    return r ? std::string() : r.error();
}

TEST(ChatSchema, MatchesTheGoldenSchemaOnEveryCall) {
    // LX_SOURCE_DIR has to be defined by the build as a string literal. If the file cannot be
    // opened, expected stays empty and the comparison fails, so a missing golden file is not
    // passed over.
    std::ifstream file(std::string(LX_SOURCE_DIR) + "/tests/chat/golden/response_schema.json");
    std::stringstream golden;
    golden << file.rdbuf();
    std::string expected = golden.str();
    // The dumped schema has no final newline, while a text file often ends in one. Testing for
    // empty first keeps back() off an empty string.
    while (!expected.empty() && expected.back() == '\n')
        expected.pop_back();
    EXPECT_EQ(support::dump(chat::response_schema()), expected);
    // The second call catches a schema that is altered or used up by the first.
    EXPECT_EQ(support::dump(chat::response_schema()), expected);
}

TEST(ChatSchema, AddsMembersInFeatureOrder) {
    // The disables are held by pointer in a vector so that they outlive the loop that creates them
    // and stay in force to the end of the test. The second loop adds to the first set.
    std::vector<std::unique_ptr<ScopedDisable>> off;
    for (auto key :
         {"integrations.chat.assistant.questions", "integrations.chat.assistant.screenshots.automation",
          "integrations.chat.assistant.suggestions.enabled",
          "integrations.chat.assistant.imageEditing.enabled", "integrations.chat.assistant.settings.update",
          "integrations.chat.assistant.analysis.enabled", "integrations.chat.assistant.tasks.personalization",
          "integrations.chat.assistant.screenshots.annotations"})
        off.push_back(std::make_unique<ScopedDisable>(key));
    Json schema = chat::response_schema();
    // Arrays compare in order, so this checks the sequence of the members as well as which ones
    // remain.
    EXPECT_EQ(schema["required"], Json::array({"message", "action", "edits", "commitMessage", "artifacts"}));

    for (auto key : {"integrations.chat.workflow.mailchimpDrafts", "integrations.chat.workflow.beehiivDrafts",
                     "integrations.chat.workflow.providerUpdate", "integrations.chat.workflow.screenshots",
                     "integrations.chat.workflow.gitReview", "integrations.chat.assistant.providerLibrary",
                     "integrations.chat.assistant.screenshots.run"})
        off.push_back(std::make_unique<ScopedDisable>(key));
    // With no action left to offer, the schema allows only null for action instead of an enum with
    // no entries.
    EXPECT_TRUE(chat::available_actions().empty());
    EXPECT_EQ(chat::response_schema()["properties"]["action"], Json({{"type", "null"}}));
    // The answer must then carry a null action: "run_screenshots" is no longer kept.
    auto answer = chat::normalize_answer(R"({"message":"m","action":"run_screenshots","edits":[]})", true);
    ASSERT_TRUE(answer);
    EXPECT_TRUE((*answer)["action"].is_null());
}

TEST(ChatNormalize, TurnsRepliesIntoAnswers) {
    // The limit of 100,000 applies after trimming: the first reply is 100,003 characters long with
    // its outer whitespace and still passes, while one more p is refused. A reply of whitespace
    // alone is an error, not an empty message.
    std::string prose(100000, 'p');
    EXPECT_EQ(chat::normalize_answer("  " + prose + "\n", true).value(), Json({{"message", prose}}));
    EXPECT_EQ(error_of(chat::normalize_answer(prose + "p", true)), "chat_invalid_response");
    EXPECT_EQ(error_of(chat::normalize_answer(" \n ", true)), "chat_invalid_response");

    // Valid JSON with a blank message is not taken as an answer. The whole reply is treated as
    // prose, so the JSON text itself becomes the message.
    const std::string blank_message = R"({"message":"   ","action":null,"edits":[]})";
    EXPECT_EQ(chat::normalize_answer(blank_message, true).value(), Json({{"message", blank_message}}));

    // The fence is removed before parsing. Passing false turns the empty edits list into null, and
    // the leading spaces inside the message are kept, unlike those round a prose reply.
    auto fenced =
        chat::normalize_answer("```json\n{\"message\":\"  hi\",\"action\":null,\"edits\":[]}\n```", false);
    ASSERT_TRUE(fenced);
    EXPECT_EQ(support::dump(*fenced), R"({"action":null,"edits":null,"message":"  hi"})");
    // Only the lower-case json fence is recognised, so this reply stays prose, fence included.
    const std::string upper = "```JSON\n{\"message\":\"hi\"}\n```";
    EXPECT_EQ(chat::normalize_answer(upper, true).value(), Json({{"message", upper}}));

    auto commit = [](const char *text) {
        return chat::normalize_answer(Json{{"message", "m"}, {"commitMessage", text}}.dump(), true).value();
    };
    // Outer spaces are trimmed, but a line break makes the commit message disappear from the
    // answer. The newline must be looked for before trimming, or "Fix\n" would become a valid
    // "Fix".
    EXPECT_EQ(commit("  Fix the header  ")["commitMessage"], "Fix the header");
    EXPECT_FALSE(commit("Fix\n").contains("commitMessage"));
}

TEST(ChatNormalize, ChecksQuestionsArtifactsAndExclusiveMembers) {
    // The padded label shows that trimming takes place, and the empty description shows that one
    // is allowed.
    auto options = [](int n) {
        Json list = Json::array();
        for (int i = 0; i < n; ++i)
            list.push_back(Json{{"label", " L "}, {"description", ""}, {"answer", "a"}});
        return list;
    };
    // Sends an action, an edit and a commit message along with the question, so that one reply
    // shows which of them survive it.
    auto with_question = [&](int n) {
        return Json{{"message", "m"},
                    {"action", "screenshots"},
                    {"edits", Json::array({Json{{"path", "a"}, {"before", "b"}, {"after", "c"}}})},
                    {"commitMessage", "c"},
                    {"question", {{"prompt", "Which?"}, {"options", options(n)}}}};
    };
    for (int n : {1, 5})
        EXPECT_EQ(error_of(chat::normalize_answer(with_question(n).dump(), true)), "chat_invalid_response")
            << n;
    auto two = chat::normalize_answer(with_question(2).dump(), true).value();
    // A question displaces the action and the edits without an error: action becomes null and
    // edits an empty list, but the commit message stays.
    EXPECT_TRUE(two["action"].is_null());
    EXPECT_EQ(two["edits"], Json::array());
    EXPECT_EQ(two["commitMessage"], "c");
    EXPECT_EQ(two["question"]["options"][0]["label"], "L");

    auto artifacts = [](Json list) {
        return error_of(
            chat::normalize_answer(Json{{"message", "m"}, {"artifacts", std::move(list)}}.dump(), true));
    };
    Json ok = {{"name", "out/a.md"}, {"content", "x"}};
    // Two artifacts pass even under the same name, so it is the count that refuses three. The
    // extension is case-sensitive, and a folder that starts with a dot is refused.
    EXPECT_EQ(artifacts(Json::array({ok, ok})), "");
    EXPECT_EQ(artifacts(Json::array({ok, ok, ok})), "chat_invalid_response");
    EXPECT_EQ(artifacts(Json::array({Json{{"name", "a.MD"}, {"content", "x"}}})), "chat_invalid_response");
    EXPECT_EQ(artifacts(Json::array({Json{{"name", ".hidden/a.md"}, {"content", "x"}}})),
              "chat_invalid_response");

    Json settings = Json::array({Json{{"key", "appearance"}, {"value", "dark"}}});
    auto with_settings = [&](const char *action) {
        return chat::normalize_answer(
            Json{{"message", "m"}, {"action", action}, {"settingsChange", settings}}.dump(), true);
    };
    // A settings change cannot travel with a real action. An unknown action name does not count as
    // one, so the change then survives.
    EXPECT_EQ(error_of(with_settings("screenshots")), "chat_settings_invalid");
    EXPECT_EQ(with_settings("not_an_action").value()["settingsChange"], settings);

    Json analysis = {{"kind", "checks"}, {"checkIds", Json::array()}, {"offset", 0}, {"snapshot", nullptr}};
    // A commit message beside an analysis request refuses the whole answer, whereas the question
    // above drops what it cannot keep.
    EXPECT_EQ(
        error_of(chat::normalize_answer(
            Json{{"message", "m"}, {"analysisRequest", analysis}, {"commitMessage", "c"}}.dump(), true)),
        "chat_analysis_invalid");
    EXPECT_EQ(chat::normalize_answer(Json{{"message", "m"}, {"analysisRequest", analysis}}.dump(), true)
                  .value()["analysisRequest"],
              support::sort_keys(analysis));
}

Json edit(const std::string &path, const std::string &before, const std::string &after) {
    return Json{{"path", path}, {"before", before}, {"after", after}};
}

TEST(ChatNormalize, ProvesEditsApplyExactlyOnce) {
    chat::Source source{"a.html", "one two aaa three"};
    chat_context::AssistantContext context;
    // Each call builds its own answer, because finish_edits() may change the one it is given.
    auto finish = [&](Json edits, const chat::Source *s) {
        Json answer = {{"message", "m"}, {"edits", std::move(edits)}};
        return error_of(chat::finish_edits(answer, s, context));
    };
    // Edits apply in sequence. The first turns the source into "four two aaa three", and only
    // there can the second find "four two".
    EXPECT_EQ(finish(Json::array({edit("a.html", "one", "four"), edit("a.html", "four two", "x")}), &source),
              "");
    // "aa" can start at either of two places in "aaa", but these overlap and count as one match.
    // The "o" below is refused because it occurs in both "one" and "two".
    EXPECT_EQ(finish(Json::array({edit("a.html", "aa", "b")}), &source), "");
    EXPECT_EQ(finish(Json::array({edit("a.html", "o", "0")}), &source), "chat_invalid_response");
    EXPECT_EQ(finish(Json::array({edit("b.html", "one", "1")}), &source), "chat_invalid_response");
    EXPECT_EQ(finish(Json::array({edit("a.html", "one", "1")}), nullptr), "chat_invalid_response");
    // A source is needed only when there is something to edit.
    EXPECT_EQ(finish(Json::array(), nullptr), "");

    chat::Source many{"a.html", ""};
    Json sixteen = Json::array();
    for (int i = 0; i < 17; ++i) {
        // The closing bracket keeps each tag unique: "<w1>" is not part of "<w10>", so only the
        // number of edits can fail.
        many.content += "<w" + std::to_string(i) + ">";
        sixteen.push_back(edit("a.html", "<w" + std::to_string(i) + ">", "x"));
    }
    Json seventeen = sixteen;
    // The list holds 17 edits until this line. It is copied first, and dropping index 16 then
    // leaves the 16 that are allowed.
    sixteen.erase(16);
    EXPECT_EQ(finish(sixteen, &many), "");
    EXPECT_EQ(finish(seventeen, &many), "chat_context_limit");
    // An edit without an after member is reported ahead of the excess count, so malformed edits
    // win over the limit.
    seventeen[3] = Json{{"path", "a.html"}, {"before", "<w3>"}};
    EXPECT_EQ(finish(seventeen, &many), "chat_invalid_response");
}

TEST(ChatNormalize, AnchorsASpellingFixOnItsOccurrence) {
    const std::string word = "recieve";
    std::string padding(60, '.');
    // The word occurs three times, at offsets 2, 75 and 148, so the plain edit is ambiguous and
    // only the finding's range can settle which one is meant.
    chat::Source source{"a.html",
                        "A " + word + " B " + padding + " C " + word + " D " + padding + " E " + word};
    const std::string hash = project::digest(source.content);
    chat_context::AssistantContext context;
    context.intent = "fix";
    std::size_t at = source.content.find(word, 10); // the second occurrence (all ASCII: units = bytes)
    context.finding = Json{{"rule", "spelling"},
                           {"path", "a.html"},
                           {"sourceHash", hash},
                           {"source", {{"path", "a.html"}, {"from", at}, {"to", at + word.size()}}},
                           {"observations", Json::array({Json{{"evidence", {{"word", word}}}}})}};
    Json answer = {{"message", "m"}, {"edits", Json::array({edit("a.html", word, "receive")})}};
    ASSERT_TRUE(chat::finish_edits(answer, &source, context));
    const std::string before = answer["edits"][0]["before"];
    // The edit is widened by 48 characters on each side: 27 to 130 here, 103 in all. The " C " and
    // " D " inside that window make it unique.
    EXPECT_EQ(before, source.content.substr(at - 48, word.size() + 96));
    EXPECT_EQ(answer["edits"][0]["after"],
              source.content.substr(at - 48, 48) + "receive" + source.content.substr(at + word.size(), 48));

    // A block copied twice: the window repeats, so the edit spans the whole source.
    std::string block = padding + " " + word + " " + padding;
    chat::Source doubled{"a.html", block + block};
    // Each block is 129 long with the word at 61 and again at 190. The window from 13 to 116
    // therefore reappears at 142, and widening by 48 is not enough.
    context.finding = Json{{"rule", "spelling"},
                           {"path", "a.html"},
                           {"sourceHash", project::digest(doubled.content)},
                           {"source", {{"path", "a.html"}, {"from", 61}, {"to", 61 + word.size()}}},
                           {"observations", Json::array({Json{{"evidence", {{"word", word}}}}})}};
    // The answer is built afresh because the call above rewrote its edit.
    answer = {{"message", "m"}, {"edits", Json::array({edit("a.html", word, "receive")})}};
    ASSERT_TRUE(chat::finish_edits(answer, &doubled, context));
    EXPECT_EQ(answer["edits"][0]["before"], doubled.content);
}

TEST(ChatNormalize, ChecksTheTurnsInput) {
    // n must be at least 1, since back() on an empty list is undefined. All roles but the last are
    // user, so a run of user messages is accepted.
    auto messages = [](int n, chat::Role last) {
        std::vector<chat::Message> list(n, chat::Message{chat::Role::user, "hi"});
        list.back().role = last;
        return list;
    };
    EXPECT_EQ(error_of(chat::validate(messages(16, chat::Role::user), nullptr)), "");
    EXPECT_EQ(error_of(chat::validate(messages(17, chat::Role::user), nullptr)), "chat_invalid_request");
    EXPECT_EQ(error_of(chat::validate(messages(2, chat::Role::assistant), nullptr)), "chat_invalid_request");
    // The extension may be in capitals, but absolute paths, empty or parent segments, backslashes
    // and a name without an extension are refused.
    for (auto [path, error] :
         std::initializer_list<std::pair<const char *, const char *>>{{"emails/A.HTML", ""},
                                                                      {"/a.html", "chat_invalid_source"},
                                                                      {"a//b.html", "chat_invalid_source"},
                                                                      {"../a.html", "chat_invalid_source"},
                                                                      {"a\\b.html", "chat_invalid_source"},
                                                                      {"README", "chat_invalid_source"}}) {
        chat::Source source{path, "x"};
        EXPECT_EQ(error_of(chat::validate(messages(1, chat::Role::user), &source)), error) << path;
    }
    // Five messages are within the count, but their 350,000 bytes are not, and that has its own
    // error code.
    std::vector<chat::Message> big(5, chat::Message{chat::Role::user, std::string(70000, 'x')});
    EXPECT_EQ(error_of(chat::validate(big, nullptr)), "chat_context_limit");

    // Without a mode, edits are not applied automatically. "review" needs no permission, "apply"
    // does, and the names are case-sensitive.
    EXPECT_EQ(chat::automatic_edit_mode(std::nullopt, true).value(), false);
    EXPECT_EQ(chat::automatic_edit_mode("review", false).value(), false);
    EXPECT_EQ(chat::automatic_edit_mode("apply", true).value(), true);
    EXPECT_EQ(chat::automatic_edit_mode("apply", false).error(), "chat_disabled");
    EXPECT_EQ(chat::automatic_edit_mode("APPLY", true).error(), "chat_invalid_request");
    EXPECT_TRUE(chat::can_edit("openai", true));
    EXPECT_FALSE(chat::can_edit("openai", false));
}

} // namespace
