/*
 * Checks what a chat turn may carry besides its messages, and how that reaches the model.
 * AssistantContext::validate() applies size, shape and path rules together with build flags and
 * the provider's abilities, and allows_edits() sets a stricter bar. metadata() describes the
 * context as Json, while turn_images() gathers the pictures in matching order. The adapter
 * registry answers whether a provider takes images, and chat_files has its own rules for attached
 * files. Tables and helpers compare error codes, with an empty string for success.
 */
#include <gtest/gtest.h>

#include "agents/chat_adapters.h"
#include "context/build_info_testing.h"
#include "chat/context.h"
#include "chat/messages.h"
#include "project/project.h"
#include "support/base64.h"

namespace chat_context_test {

namespace {

using build_info::testing::ScopedDisable;
using chat_context::AssistantContext;
using chat_context::AssistantImage;
using support::Json;

std::string error_of(const Status &r) {
    return r ? std::string() : r.error();
}

// A signature and a little filler, not a real picture: the cases that pass show that the whole
// image is not decoded.
const std::string PNG("\x89PNG\r\n\x1a\n0000", 12);
const std::string JPEG("\xFF\xD8\xFF\xE0", 4);

// The declared type and the bytes are independent, so a test can pair a PNG label with JPEG bytes.
std::string data_url(const char *type, const std::string &bytes) {
    return std::string("data:image/") + type + ";base64," + support::base64_encode(bytes);
}

// The array counts as a value too, so values(1000) holds 1,001 and values(999) exactly 1,000.
Json values(std::size_t n) {
    return Json(std::vector<int>(n, 0));
}

TEST(ChatContext, EnforcesLimitsAndGates) {
    chat::Source source{"a.html", "<p>hello</p>"};
    const std::string hash = project::digest(source.content);
    // Path, hash and data all agree with the source, so a row that alters one of them fails for
    // that reason alone.
    AssistantImage image{"Gmail", "a.html", hash, data_url("png", PNG)};

    struct Case {
        const char *why;
        AssistantContext context;
        const char *error;
    };
    // Starts from an empty context, which is valid, and lets each row set only the member it is
    // about.
    auto with = [](auto &&edit) {
        AssistantContext c;
        edit(c);
        return c;
    };
    // Going over the value limit gives chat_invalid_request for finding but chat_context_limit for
    // checks. For nesting, the arrays count and the number inside them does not.
    const Case cases[] = {
        {"empty", {}, ""},
        {"finding of 1,001 values", with([](auto &c) { c.finding = values(1000); }), "chat_invalid_request"},
        {"checks of 1,001 values", with([](auto &c) { c.checks = values(1000); }), "chat_context_limit"},
        {"checks of 1,000 values", with([](auto &c) { c.checks = values(999); }), ""},
        {"constructor deep in preview", with([](auto &c) {
             // The forbidden key sits three objects down, so a check of the top level alone would
             // let it through.
             c.preview = Json{{"a", {{"b", {{"constructor", 1}}}}}};
         }),
         "chat_invalid_request"},
        {"nine levels", with([](auto &c) { c.preview = Json::parse("[[[[[[[[[1]]]]]]]]]"); }),
         "chat_invalid_request"},
        {"eight levels", with([](auto &c) { c.preview = Json::parse("[[[[[[[[1]]]]]]]]"); }), ""},
        {"three screenshots", with([&](auto &c) {
             c.images = {image, image, image};
         }),
         "chat_invalid_request"},
        {"two screenshots", with([&](auto &c) {
             c.images = {image, image};
         }),
         ""},
        {"PNG URL with JPEG bytes", with([&](auto &c) {
             // The bytes are compared with the type named in the URL, and neither is accepted on
             // its own.
             c.images = {AssistantImage{"G", "a.html", hash, data_url("png", JPEG)}};
         }),
         "chat_invalid_request"},
        {"upper-case hash", with([&](auto &c) {
             // Capitals in an image's hash are tolerated, unlike in the results of an analysis
             // context.
             std::string upper = hash;
             for (auto &ch : upper)
                 ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
             c.images = {AssistantImage{"G", "a.html", upper, data_url("png", PNG)}};
         }),
         ""},
        {"bad image path", with([&](auto &c) {
             // Hash and data are good here, so the refusal comes from the segment that starts with
             // a dot.
             c.images = {AssistantImage{"G", "a/.x.html", hash, image.data}};
         }),
         "chat_invalid_request"},
        {"intent in capitals", with([](auto &c) { c.intent = "Fix"; }), "chat_invalid_request"},
        {"selection in source", with([](auto &c) { c.selection = "hello"; }), ""},
        {"selection not in source", with([](auto &c) { c.selection = "bye"; }), "chat_invalid_request"},
        {"git of 24,000 bytes", with([](auto &c) { c.git = std::string(24000, 'g'); }), ""},
        {"git of 24,001 bytes", with([](auto &c) { c.git = std::string(24001, 'g'); }),
         "chat_invalid_request"},
        {"stale review proposing fixes", with([](auto &c) {
             // The members are complete and the counts agree, one failure in total and one in the
             // links area. What is wrong is the hash, which does not belong to the source, so the
             // error is chat_stale_patch and not chat_invalid_request.
             c.checks =
                 Json{{"review",
                       {{"version", 1},
                        {"path", "a.html"},
                        {"sourceHash", std::string(64, 'a')},
                        {"failures", 1},
                        {"advisories", 0},
                        {"total", 1},
                        {"proposeFixes", "all"},
                        {"scope", "document"},
                        {"partial", false},
                        {"areas",
                         Json::array({Json{{"category", "links"}, {"failures", 1}, {"advisories", 0}}})}}}};
         }),
         "chat_stale_patch"},
        {"unparsable review", with([&](auto &c) {
             c.checks = Json{{"review", {{"version", 2}}}};
         }),
         "chat_invalid_request"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(error_of(c.context.validate("openai", &source)), c.error) << c.why;

    // This pair passes in the table with the flags on, so the errors below come from the flags.
    // Comparing screenshots has a flag of its own, and image support is decided for each provider.
    AssistantContext two;
    two.images = {image, image};
    {
        ScopedDisable off("integrations.chat.assistant.screenshots.compare");
        EXPECT_EQ(error_of(two.validate("openai", &source)), "chat_disabled");
    }
    {
        ScopedDisable off("integrations.chat.cursorImages");
        EXPECT_EQ(error_of(two.validate("cursor", &source)), "chat_images_unsupported");
    }
    // An empty context with the intent "fix" is enough to need edit rights, even before any edit
    // exists.
    AssistantContext fix;
    fix.intent = "fix";
    {
        ScopedDisable off("integrations.chat.assistant.edits.openai");
        EXPECT_EQ(error_of(fix.validate("openai", &source)), "chat_edits_disabled");
    }
    // A selection has to be found in a source, so it cannot stand without one.
    AssistantContext no_selection_source;
    no_selection_source.selection = "x";
    EXPECT_EQ(error_of(no_selection_source.validate("openai", nullptr)), "chat_invalid_request");

    // An upper-case hash passes the checks but not the edit gate.
    AssistantContext upper;
    std::string upper_hash = hash;
    for (auto &ch : upper_hash)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // Passing validate() is therefore not permission to edit: code that applies edits has to ask
    // allows_edits() as well.
    upper.finding = Json{{"path", "a.html"}, {"sourceHash", upper_hash}};
    EXPECT_EQ(error_of(upper.validate("openai", &source)), "");
    EXPECT_FALSE(upper.allows_edits(&source));
}

TEST(ChatContext, DescribesTheContextForTheModel) {
    AssistantContext context;
    context.intent = "review";
    // The short hash and data would not pass validate(). metadata() does not check them, and
    // neither appears in its output.
    context.images = {AssistantImage{"Gmail", "a.html", "h", "data"}};
    context.files = {chat_files::ContextFile{"b.png", std::nullopt, "d"},
                     chat_files::ContextFile{"n.txt", "hi", std::nullopt}};
    // The attached picture has imageIndex 1 because the screenshot already holds 0, so both lists
    // number one shared sequence. Text files carry their content instead, and unset members appear
    // as null rather than being left out.
    EXPECT_EQ(
        support::dump(context.metadata()),
        R"({"analysis":null,"appSettings":null,"checks":null,"files":[{"imageIndex":1,"kind":"image","path":"b.png"},{"content":"hi","path":"n.txt"}],"finding":null,"git":null,"intent":"review","preview":null,"screenshots":[{"capture":0,"label":"Gmail","path":"a.html"}],"selection":null})");
}

TEST(ChatContext, AdapterRegistryDecidesImageSupport) {
    // Any edit to the registry text that changes its length must change this number too.
    EXPECT_EQ(chat::adapters::REGISTRY_TEXT.size(), 1024u);
    // A missing entry ends the test here, before the next check dereferences it.
    ASSERT_TRUE(chat::adapters::capabilities("claudeCode"));
    EXPECT_EQ(chat::adapters::capabilities("claudeCode")->modelFlag,
              "integrations.chat.claudeCodeModelPicker");
    EXPECT_FALSE(chat::adapters::capabilities("antigravity"));
    EXPECT_TRUE(chat::adapters::supports_images("codex"));
    // An unknown provider counts as one without image support and is not an error.
    EXPECT_FALSE(chat::adapters::supports_images("nobody"));
    // The key that governs images for "gemini" is named after antigravity, which has no registry
    // entry of its own.
    ScopedDisable off("integrations.chat.antigravityImages");
    EXPECT_FALSE(chat::adapters::supports_images("gemini"));
}

TEST(ChatFiles, ChecksAttachedFiles) {
    using chat_files::ContextFile;
    auto text = [](std::string path, std::size_t size) {
        return ContextFile{std::move(path), std::string(size, 't'), std::nullopt};
    };
    // Takes the list by value so that validate() gets a named object and not a temporary.
    auto check = [](std::vector<ContextFile> files) {
        auto r = chat_files::validate(files);
        return r ? std::string() : r.error();
    };
    EXPECT_EQ(check({}), "");
    std::vector<ContextFile> eight, nine;
    // f0 to f7 go to the first list and f8 to the second, which then receives copies of the first
    // eight. All nine names differ, so only the count can fail.
    for (int i = 0; i < 9; ++i)
        (i < 8 ? eight : nine).push_back(text("f" + std::to_string(i) + ".txt", 1));
    nine.insert(nine.begin(), eight.begin(), eight.end());
    EXPECT_EQ(check(eight), "");
    EXPECT_EQ(check(nine), "chat_file_count");
    // The same path twice is an error of type, not of count or size.
    EXPECT_EQ(check({text("a.txt", 1), text("a.txt", 1)}), "chat_file_type");
    // Each text is 100,000 bytes. Together the three make 300,000, and the limit error results.
    EXPECT_EQ(check({text("a.txt", 100000), text("b.txt", 100000), text("c.txt", 100000)}),
              "chat_file_limit");
    // A file must hold either text or image data: both at once and neither are refused alike.
    EXPECT_EQ(check({ContextFile{"a.txt", "x", "y"}}), "chat_file_type");
    EXPECT_EQ(check({ContextFile{"a.txt", std::nullopt, std::nullopt}}), "chat_file_type");
    // The explicit length keeps the NUL inside the string; without it the text would end after "a"
    // and be valid.
    EXPECT_EQ(check({ContextFile{"a.txt", std::string("a\0b", 3), std::nullopt}}), "chat_file_type");
    EXPECT_EQ(check({ContextFile{"a.png", std::nullopt, data_url("png", JPEG)}}), "chat_invalid_request");
    // The .GIT folder is refused whatever its case, yet a name such as .env is allowed, so a
    // leading dot is not itself a fault here.
    for (auto path : {"a//b.txt", "/a.txt", "a/", "./a", "a/../b", ".GIT/x", "a\\b"})
        EXPECT_FALSE(chat_files::valid_file_path(path)) << path;
    EXPECT_TRUE(chat_files::valid_file_path(".env"));

    // Attached image files join the turn's images after its screenshots; text files do not.
    EXPECT_FALSE(chat_files::image(text("a.txt", 3)));
    chat_context::AssistantContext context;
    context.images.push_back({"Shot", "email.html", std::string(64, 'a'), data_url("png", PNG)});
    context.files = {ContextFile{"img/b.jpg", std::nullopt, data_url("jpeg", JPEG)}, text("n.txt", 2),
                     ContextFile{"img/a.png", std::nullopt, data_url("png", PNG)}};
    // Files keep the order of the list and are not sorted: b.jpg comes before a.png, and the text
    // file between them leaves no gap.
    auto images = context.turn_images();
    ASSERT_EQ(images.size(), 3u);
    EXPECT_EQ(images[0].label, "Shot");
    EXPECT_EQ(images[1].label, "img/b.jpg");
    EXPECT_EQ(images[1].path, "img/b.jpg");
    // An attached file is not a capture of the email source, so its hash stays empty and its path
    // doubles as the label.
    EXPECT_EQ(images[1].sourceHash, "");
    EXPECT_EQ(images[1].data, data_url("jpeg", JPEG));
    EXPECT_EQ(images[2].path, "img/a.png");
    ScopedDisable off("integrations.chat.assistant.context.files.images");
    EXPECT_EQ(check({ContextFile{"a.png", std::nullopt, data_url("png", PNG)}}), "chat_disabled");
}

} // namespace

} // namespace chat_context_test
