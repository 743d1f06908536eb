/*
 * Runs the project's own spelling words through spellcheck::spelling_project, mostly against a
 * real folder, and compares both the answers and the bytes left in .lanternix/spelling.json. An
 * action string selects the operation, and the result is either the whole ProjectWords value or an
 * error text. State lives in that file between calls, so each call in a test starts from what the
 * earlier ones left. The limits are tested in memory through update_words, while the closing tests
 * disturb the folder itself with a swapped link and a rename.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "context/build_info_testing.h"
#include "editor/spellcheck.h"
#include "support/link_swap.h"
#include "support/open_project.h"

namespace fs = std::filesystem;

namespace {

struct SpellingProject : OpenProject {
    // Here `dictionary` picks the list that "allow" and "remove" change, while `language` is the
    // default that "settings" stores. An omitted argument arrives as nullopt, which is not the
    // same as an empty string: "settings" without a language clears the default, with an empty one
    // it is refused.
    Result<spellcheck::ProjectWords> call(std::string_view action, std::optional<std::string> word = {},
                                          std::optional<std::string> dictionary = {},
                                          std::optional<std::string> language = {}) {
        return spellcheck::spelling_project(workspace, "main", *root(), action, word, dictionary, language);
    }
    fs::path file() const { return files / ".lanternix/spelling.json"; }
};

} // namespace

TEST(SpellingProject, ReadCreatesNothingAndChangesWriteTheExactLayout) {
    SpellingProject p;
    auto read = p.call("read");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, spellcheck::ProjectWords{});
    EXPECT_FALSE(fs::exists(p.files / ".lanternix"));

    ASSERT_TRUE(p.call("allow", "Hola", "es_ES"));
    ASSERT_TRUE(p.call("allow", "adiós", "es_ES"));
    ASSERT_TRUE(p.call("allow", "Lanternix", "*"));
    // "x" was never allowed and en_US has no list yet: the removal still succeeds and creates the
    // empty list seen in the layout below.
    ASSERT_TRUE(p.call("remove", "x", "en_US")); // an emptied language list stays
    auto settings = p.call("settings", {}, {}, std::string("es_ES"));
    ASSERT_TRUE(settings) << settings.error();
    // The lists were made in the order es_ES, *, en_US but are written sorted by key. Accented
    // letters stay as UTF-8 and no newline follows the last brace.
    EXPECT_EQ(p.files.read(".lanternix/spelling.json"), "{\n"
                                                        "  \"version\": 1,\n"
                                                        "  \"defaultLanguage\": \"es_ES\",\n"
                                                        "  \"words\": {\n"
                                                        "    \"*\": [\n"
                                                        "      \"Lanternix\"\n"
                                                        "    ],\n"
                                                        "    \"en_US\": [],\n"
                                                        "    \"es_ES\": [\n"
                                                        "      \"Hola\",\n"
                                                        "      \"adiós\"\n"
                                                        "    ]\n"
                                                        "  }\n"
                                                        "}");
    // The value returned by a change must equal what a fresh read of the file gives.
    EXPECT_EQ(spellcheck::config_read(p.files.root()), *settings);
    EXPECT_EQ(p.call("settings")->defaultLanguage, std::nullopt);
    EXPECT_EQ(p.call("settings", {}, {}, std::string()).error(), "spelling_language");
}

TEST(SpellingProject, TheAnyLanguageListComparesInLowerCase) {
    SpellingProject p;
    // The pair differs in É/é too, so lowering ASCII letters alone would not match them. The
    // spelling allowed first is the one kept.
    ASSERT_TRUE(p.call("allow", "ÉCOLE", "*"));
    EXPECT_EQ(p.call("allow", "école", "*")->words.at("*"), std::vector<std::string>{"ÉCOLE"});
    ASSERT_TRUE(p.call("allow", "Word", "en_US"));
    EXPECT_EQ(p.call("allow", "word", "en_US")->words.at("en_US"),
              (std::vector<std::string>{"Word", "word"}));
    EXPECT_EQ(p.call("remove", "WORD", "en_US")->words.at("en_US").size(), 2u); // bytes, not letters
    auto removed = p.call("remove", "École", "*");
    ASSERT_TRUE(removed);
    EXPECT_FALSE(removed->words.count("*")); // the last word of "*" takes its key with it

    EXPECT_EQ(p.call("allow", "two words", "en_US").error(), "spelling_word");
    EXPECT_EQ(p.call("allow", "word").error(), "spelling_language");
    EXPECT_EQ(p.call("rename").error(), "spelling_operation");
    {
        // The braces limit the disabled check to this one call.
        build_info::testing::ScopedDisable off("email.checks.spelling.dictionaries.projectWords");
        EXPECT_EQ(p.call("allow", "x", "*").error(), "spelling_disabled");
    }
    // The root the caller names must be the workspace's active one, even for a read.
    EXPECT_EQ(spellcheck::spelling_project(p.workspace, "main", "/elsewhere", "read", {}, {}, {}).error(),
              "The active project changed");
}

TEST(SpellingProject, LimitsOnWordsAndLists) {
    spellcheck::ProjectWords settings;
    for (int i = 0; i < 1000; ++i)
        ASSERT_TRUE(spellcheck::update_words(settings, "en_US", "w" + std::to_string(i), true));
    // The 1000 words all sit in en_US, yet es_ES refuses its first word as well: the limit counts
    // the words of all lists together.
    EXPECT_EQ(spellcheck::update_words(settings, "en_US", "more", true).error(), "spelling_limit");
    EXPECT_EQ(spellcheck::update_words(settings, "es_ES", "more", true).error(), "spelling_limit");
    spellcheck::ProjectWords lists;
    // One word per list makes 100 words, far below the word limit, so the refusal of list 101 can
    // only come from the number of lists.
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(spellcheck::update_words(lists, "l" + std::to_string(i), "w", true));
    EXPECT_EQ(spellcheck::update_words(lists, "one-more", "w", true).error(), "spelling_limit");
}

// An invalid file answers "spelling_config" for every action and is never overwritten.
TEST(SpellingProject, InvalidFilesAreRefusedAndKept) {
    // 101 lists, one past the limit, and all empty so that no word rule can be what refuses them.
    std::string many_lists = "{\"version\":1,\"words\":{";
    for (int i = 0; i < 101; ++i)
        many_lists += (i ? ",\"l" : "\"l") + std::to_string(i) + "\":[]";
    many_lists += "}}";
    // Each text breaks one rule. The repeated "version" holds the same value twice, which a parser
    // that keeps one of two equal keys would let pass.
    for (const std::string &text : {
             std::string(R"({"version":1,"words":{},"extra":1})"),
             std::string(R"({"version":2,"words":{}})"),
             std::string(R"({"version":1,"version":1,"words":{}})"),
             std::string(R"({"version":1,"words":{"en_US":["two words"]}})"),
             std::string(R"({"version":1,"defaultLanguage":3,"words":{}})"),
             std::string(R"({"words":{}})"),
             std::string("not json"),
             many_lists,
         }) {
        SpellingProject p;
        p.files.write(".lanternix/spelling.json", text);
        EXPECT_EQ(p.call("read").error(), "spelling_config") << text;
        EXPECT_EQ(p.call("allow", "word", "en_US").error(), "spelling_config") << text;
        EXPECT_EQ(p.call("settings", {}, {}, std::string("en_US")).error(), "spelling_config") << text;
        EXPECT_EQ(p.files.read(".lanternix/spelling.json"), text);
    }
    SpellingProject p;
    // One byte past 65,536. Spaces alone are not valid JSON either, so this answer shows that the
    // size is checked before the content.
    p.files.write(".lanternix/spelling.json", std::string(65'537, ' '));
    EXPECT_EQ(p.call("read").error(), "File exceeds the size limit");
}

// Another process swaps ".lanternix" for a link to a folder outside while words are added: the
// settings file outside is never replaced, and the project's own one never lands there.
TEST(SpellingProject, AWriteNeverFollowsALinkSwappedIn) {
    using namespace std::chrono_literals;
    SpellingProject p;
    TempDir outside;
    // The file outside is valid, so a call that followed the link would not stop at
    // "spelling_config" and could go on to write.
    auto victim = outside.write("spelling.json", R"({"version":1,"words":{}})");
    // Creates .lanternix, so that there is a real folder to swap.
    ASSERT_TRUE(p.call("allow", "first", "en_US"));
    auto before = fs::last_write_time(victim);
    const auto inode = [](const fs::path &path) {
        struct stat info {};
        ::stat(path.c_str(), &info);
        return info.st_ino;
    };
    // A rename over the file changes its inode, and a write in place changes its modification
    // time, so both are compared.
    const auto victim_inode = inode(victim);
    testing_support::LinkSwap swap(p.files / ".lanternix", outside.path());
    // Alternating the two actions keeps the list changing. Answers are dropped because a call may
    // rightly fail while the link is in place.
    testing_support::LinkSwap::run(3000, 1500ms,
                                   [&](int i) { (void)p.call(i % 2 ? "allow" : "remove", "word", "en_US"); });
    swap.stop();
    EXPECT_EQ(inode(victim), victim_inode) << "a write replaced the file outside the project";
    EXPECT_EQ(fs::last_write_time(victim), before);
    EXPECT_EQ(outside.names(), std::vector<std::string>{"spelling.json"});
}

// A project moved away: reading and writing its settings answer that the folder is unavailable,
// and no folder is made at the old place.
TEST(SpellingProject, AMovedProjectIsUnavailable) {
    TempDir t;
    project::Workspace workspace;
    auto root = t.mkdir("site");
    workspace.lock("main")->set(root);
    fs::rename(root, t / "moved");
    for (auto action : {"read", "allow"}) {
        // The old path still equals the workspace's root, so the active project check passes and
        // the missing folder is what answers.
        auto answer = spellcheck::spelling_project(workspace, "main", root.string(), action,
                                                   std::string("word"), std::string("en_US"), std::nullopt);
        EXPECT_EQ(answer ? "answered" : answer.error(), "Project folder is unavailable") << action;
    }
    EXPECT_FALSE(fs::exists(root));
    EXPECT_EQ(t.names("moved"), std::vector<std::string>{});
}
