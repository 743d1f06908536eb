#include <gtest/gtest.h>

#include "context/build_info_testing.h"
#include "chat/context.h"
#include "chat/messages.h"
#include "project/project.h"

namespace {

using chat_context::AssistantContext;
using support::Json;

// Parses like the argument reader does, keeping what nlohmann drops: the repeated member names.
Result<AssistantContext> context_from(std::string_view text) {
    support::RepeatedKeys repeats;
    auto value = support::parse_json(text, {.repeated_keys = &repeats});
    EXPECT_TRUE(value) << text;
    return AssistantContext::from_json(*value, repeats);
}

TEST(ChatRecords, ReadsObjectAndArrayForms) {
    auto object = context_from(R"({"intent": "fix", "finding": {"rule": "x"}, "git": "main",
        "images": [{"label": "Gmail", "path": "a.html", "sourceHash": "ab", "data": "data:image/png;base64,"}],
        "files": [{"path": "a.txt", "content": "hi"}, ["b.png", null, "data:image/png;base64,"]]})");
    ASSERT_TRUE(object) << object.error();
    EXPECT_EQ(object->intent, "fix");
    EXPECT_EQ(object->finding, Json({{"rule", "x"}}));
    EXPECT_EQ(object->git, "main");
    ASSERT_EQ(object->images.size(), 1u);
    EXPECT_EQ(object->images[0].label, "Gmail");
    ASSERT_EQ(object->files.size(), 2u);
    EXPECT_EQ(object->files[1].path, "b.png");
    EXPECT_FALSE(object->files[1].content);
    EXPECT_TRUE(object->files[1].data);

    // Array form: declaration order, trailing members left out take their empty values.
    auto array = context_from(R"(["review", "sel", null, [1, 2], null, null, {"appearance": "dark"}])");
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(array->intent, "review");
    EXPECT_EQ(array->selection, "sel");
    EXPECT_FALSE(array->finding);
    EXPECT_EQ(array->checks, Json::array({1, 2}));
    EXPECT_TRUE(array->appSettings);
    EXPECT_TRUE(array->images.empty() && array->files.empty());

    auto nulls = context_from(R"({"intent": null, "finding": null})");
    ASSERT_TRUE(nulls);
    EXPECT_FALSE(nulls->intent);
    EXPECT_FALSE(nulls->finding);
    EXPECT_TRUE(context_from("{}"));
}

TEST(ChatRecords, RefusesMalformedRecords) {
    struct Case {
        const char *text;
        const char *error;
    };
    const Case cases[] = {
        {R"({"images": null})", "invalid type: null, expected a sequence"},
        {R"({"files": null})", "invalid type: null, expected a sequence"},
        {R"({"bogus": 1})",
         "unknown field `bogus`, expected one of `intent`, `selection`, `finding`, `checks`, "
         "`analysis`, `preview`, `appSettings`, `git`, `images`, `files`"},
        {R"({"intent": 5})", "invalid type: integer `5`, expected a string"},
        {R"({"images": [{"label": "a", "path": "b", "sourceHash": "c"}]})", "missing field `data`"},
        {R"({"images": [["a", "b", "c"]]})",
         "invalid length 3, expected struct AssistantImage with 4 elements"},
        {R"({"images": [["a", "b", "c", 4]]})", "invalid type: integer `4`, expected a string"},
        {R"({"files": [{"content": "x"}]})", "missing field `path`"},
        {R"({"files": [["a", null]]})", "invalid length 2, expected struct ContextFile with 3 elements"},
        {R"({"files": [{"path": "a", "kind": "image"}]})",
         "unknown field `kind`, expected one of `path`, `content`, `data`"},
        {R"([null, null, null, null, null, null, null, null, [], [], null])",
         "invalid length 11, expected fewer elements in array"},
        {R"("fix")", "invalid type: string \"fix\", expected struct AssistantContext"},
        // nlohmann keeps only the last of a repeated member; the parse's record of it refuses it.
        {R"({"intent": "fix", "intent": "git"})", "duplicate field `intent`"},
        {R"({"images": [{"label": "a", "label": "a", "path": "b", "sourceHash": "c", "data": "d"}]})",
         "duplicate field `label`"},
        {R"({"files": [{"path": "a"}, {"path": "b", "data": null, "data": "x"}]})", "duplicate field `data`"},
    };
    for (const auto &c : cases) {
        auto read = context_from(c.text);
        ASSERT_FALSE(read) << c.text;
        EXPECT_EQ(read.error(), c.error) << c.text;
    }
    // A repeat inside a free-form member belongs to that member's own checks, not to the record.
    EXPECT_TRUE(context_from(R"({"finding": {"a": 1, "a": 2}})"));
}

TEST(ChatRecords, WritesContextFileWithPresentMembersOnly) {
    EXPECT_EQ(support::dump(chat_files::ContextFile{"a.txt", "hi", std::nullopt}.to_json()),
              R"({"path":"a.txt","content":"hi"})");
    EXPECT_EQ(support::dump(chat_files::ContextFile{"b.png", std::nullopt, "data:x"}.to_json()),
              R"({"path":"b.png","data":"data:x"})");
}

TEST(ChatRecords, ReadsAndWritesMessagesAndSources) {
    auto message = chat::Message::from_json(Json{{"role", "assistant"}, {"content", "hi"}, {"extra", 1}});
    ASSERT_TRUE(message) << message.error();
    EXPECT_EQ(message->role, chat::Role::assistant);
    EXPECT_EQ(support::dump(message->to_json()), R"({"content":"hi","role":"assistant"})");

    auto source = chat::Source::from_json(Json::array({"a.html", "<p>x</p>"}));
    ASSERT_TRUE(source);
    EXPECT_EQ(chat::source_context(&*source),
              "\nSelected email source (data): {\"content\":\"<p>x</p>\",\"path\":\"a.html\"}");
    EXPECT_EQ(chat::source_context(nullptr), "");

    EXPECT_EQ(chat::Message::from_json(Json{{"role", "system"}, {"content", "x"}}).error(),
              "unknown variant `system`, expected one of `user`, `assistant`");
    EXPECT_EQ(chat::Message::from_json(Json{{"role", "user"}}).error(), "missing field `content`");
    EXPECT_EQ(chat::Source::from_json(Json{{"path", 1}, {"content", "x"}}).error(),
              "invalid type: integer `1`, expected a string");
    support::RepeatedKeys repeats;
    auto repeated = support::parse_json(R"([{"role": "user", "content": "a", "content": "b"}])",
                                        {.repeated_keys = &repeats});
    EXPECT_EQ(chat::Message::from_json((*repeated)[0], repeats, "/0").error(), "duplicate field `content`");
}

TEST(ChatRecords, CountsUtf16UnitsAsBytes) {
    struct Case {
        const char *text;
        std::size_t units;
        std::optional<std::size_t> bytes;
    };
    const Case cases[] = {
        {"a\u00e9b", 0, 0},
        {"a\u00e9b", 2, 3},
        {"a\u00e9b", 3, 4},
        {"a\u00e9b", 4, std::nullopt},
        {"a\U0001F600b", 1, 1},
        {"a\U0001F600b", 2, std::nullopt},
        {"a\U0001F600b", 3, 5},
        {"a\U0001F600b", 4, 6},
        {"", 0, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(chat::source_byte_offset(c.text, c.units), c.bytes) << c.text << " " << c.units;
}

Json spelling_finding(const std::string &path, const std::string &hash, int from, int to, const char *word) {
    return Json{{"rule", "spelling"},
                {"path", path},
                {"sourceHash", hash},
                {"source", {{"path", path}, {"from", from}, {"to", to}}},
                {"observations", Json::array({Json{{"evidence", {{"word", word}}}}})}};
}

TEST(ChatRecords, FindsTheCapturedSpellingRange) {
    // The emoji is two UTF-16 units and four bytes: the second "teh" is units 11 to 14, bytes 13 to 16.
    chat::Source source{"a.html", "teh \U0001F600 cat teh"};
    const std::string hash = project::digest(source.content);
    AssistantContext context;
    context.intent = "fix";

    context.finding = spelling_finding("a.html", hash, 11, 14, "teh");
    EXPECT_EQ(chat::captured_spelling_range(context, source), (std::pair<std::size_t, std::size_t>(13, 16)));
    context.finding = spelling_finding("a.html", hash, 0, 3, "teh");
    EXPECT_EQ(chat::captured_spelling_range(context, source), (std::pair<std::size_t, std::size_t>(0, 3)));

    struct Case {
        const char *why;
        Json finding;
        const char *intent;
    };
    std::string upper = hash;
    for (auto &c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const Case none[] = {
        {"other text", spelling_finding("a.html", hash, 8, 11, "teh"), "fix"},
        {"inside a surrogate pair", spelling_finding("a.html", hash, 5, 6, "teh"), "fix"},
        {"from after to", spelling_finding("a.html", hash, 3, 0, "teh"), "fix"},
        {"another intent", spelling_finding("a.html", hash, 0, 3, "teh"), "explain"},
        {"another file", spelling_finding("b.html", hash, 0, 3, "teh"), "fix"},
        {"stale hash", spelling_finding("a.html", upper, 0, 3, "teh"), "fix"},
        {"negative offset", spelling_finding("a.html", hash, -1, 3, "teh"), "fix"},
        {"empty word", spelling_finding("a.html", hash, 0, 0, ""), "fix"},
    };
    for (const auto &c : none) {
        context.finding = c.finding;
        context.intent = c.intent;
        EXPECT_FALSE(chat::captured_spelling_range(context, source)) << c.why;
    }
}

TEST(ChatRecords, EditGateComparesPathAndLowerCaseDigest) {
    chat::Source source{"a.html", "<p>hi</p>"};
    const std::string hash = project::digest(source.content);
    std::string upper = hash;
    for (auto &c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    AssistantContext context;
    EXPECT_FALSE(context.allows_edits(nullptr));
    EXPECT_TRUE(context.allows_edits(&source));
    context.checks = Json{{"review", {{"path", "a.html"}, {"sourceHash", upper}}}};
    EXPECT_FALSE(context.allows_edits(&source));
    context.checks = Json{{"review", {{"path", "a.html"}, {"sourceHash", hash}}}};
    EXPECT_TRUE(context.allows_edits(&source));

    context.images.push_back({"Gmail", "a.html", hash, "data:image/png;base64,"});
    EXPECT_TRUE(context.allows_edits(&source));
    {
        build_info::testing::ScopedDisable off("integrations.chat.assistant.screenshots.fix");
        EXPECT_FALSE(context.allows_edits(&source));
    }
    context.images.push_back({"Outlook", "b.html", hash, "data:image/png;base64,"});
    EXPECT_FALSE(context.allows_edits(&source));
}

} // namespace
