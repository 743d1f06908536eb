/*
 * Exercises spell checking from word splitting up to misspelled ranges, guesses and ignored words.
 * Small helpers turn the callback-based check into a blocking call and reduce its results to start
 * and end offsets, which the tests compare with literal pairs. The checker is a shared object and
 * its dictionary folders are a global setting, so tests with their own dictionaries swap the
 * folders through a scope guard. The test on installed dictionaries depends on that guard, since
 * it reads whatever folders are set when it runs.
 */
#include "platform/spell.h"

#include <gtest/gtest.h>

#include <future>

#include "support/scoped_env.h"
#include "support/temp_project.h"

namespace spell = platform::spell;

namespace {

// The words a check looks at, as text.
std::vector<std::u16string> words_of(std::u16string_view text) {
    std::vector<std::u16string> out;
    // A range is half-open, so the length for substr is to minus from.
    for (auto range : spell::words(text))
        out.emplace_back(text.substr(range.from, range.to - range.from));
    return out;
}

// None when the language's dictionary cannot be loaded.
std::optional<std::vector<spell::CheckingResult>> checked(spell::Checker &checker, const std::string &text,
                                                          const std::string &language, spell::Tag tag) {
    std::promise<std::optional<std::vector<spell::CheckingResult>>> done;
    auto answer = done.get_future();
    // The callback holds a reference to the promise on this stack frame. Waiting on the future
    // before returning keeps the promise alive until the answer has been set, whichever thread
    // delivers it.
    checker.request_checking(text, language, tag,
                             [&done](std::optional<std::vector<spell::CheckingResult>> results) {
                                 done.set_value(std::move(results));
                             });
    return answer.get();
}

std::vector<spell::CheckingResult> check(spell::Checker &checker, const std::string &text,
                                         const std::string &language, spell::Tag tag) {
    // A dictionary that does not load fails the test here but does not stop it: the caller gets an
    // empty list and goes on. Tests that expect no answer call checked() directly.
    auto results = checked(checker, text, language, tag);
    EXPECT_TRUE(results) << language << " did not load";
    return results.value_or(std::vector<spell::CheckingResult>{});
}

// Turns location and length into a half-open pair, so a result at 11 with length 4 becomes {11,
// 15}.
std::vector<std::pair<std::uint64_t, std::uint64_t>>
ranges(const std::vector<spell::CheckingResult> &results) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for (const auto &r : results)
        out.emplace_back(r.location, r.location + r.length);
    return out;
}

// Points the dictionary folders at a fixture for one test.
struct ScopedFolders {
    // The current folders are saved in the initialiser list, before the body replaces them; saving
    // them later would restore the fixture instead.
    explicit ScopedFolders(std::vector<std::filesystem::path> folders) : old(spell::dictionary_folders()) {
        spell::set_dictionary_folders(std::move(folders));
    }
    ~ScopedFolders() { spell::set_dictionary_folders(old); }
    std::vector<std::filesystem::path> old;
};

} // namespace

TEST(Spell, TokenisationTable) {
    struct Case {
        std::u16string text;
        std::vector<std::u16string> words;
    };
    // Apostrophes, straight or curly, stay inside a word, while quotes around one are dropped.
    // Tokens with digits are skipped whole, but a hyphen splits, so "x-ray" gives two words. Web
    // and mail addresses yield nothing, not even their parts.
    for (const auto &c : std::vector<Case>{
             {u"Ths 😀 the wrld", {u"Ths", u"the", u"wrld"}},
             {u"don't don’t 'quoted'", {u"don't", u"don’t", u"quoted"}},
             {u"3rd h2o 2026 x-ray", {u"x", u"ray"}},
             {u"see https://example.com/a-path and www.example.org now", {u"see", u"and", u"now"}},
             {u"mail ana@example.com, or (bob@x.es)", {u"mail", u"or"}},
             // Not addresses: ICU keeps the "@" with the letters, and the checker sees them so.
             {u"a@ @b plain", {u"a@", u"@b", u"plain"}},
             {u"mañana café", {u"mañana", u"café"}},
             {u"", {}},
         })
        EXPECT_EQ(words_of(c.text), c.words) << std::string(c.text.begin(), c.text.end());
}

TEST(Spell, ListsDictionariesAndPreferredLanguages) {
    TempDir t;
    t.write("one/xx_YY.aff", "SET UTF-8\n");
    t.write("one/xx_YY.dic", "1\nhello\n");
    t.write("one/only.aff", "SET UTF-8\n"); // no .dic: not a dictionary
    t.write("two/target.aff", "SET UTF-8\n");
    t.write("two/target.dic", "1\nhello\n");
    // The links are relative, so they resolve inside "two". A linked pair counts as a dictionary
    // under the name of the link, beside its target.
    t.symlink("two/aa_BB.aff", "target.aff");
    t.symlink("two/aa_BB.dic", "target.dic");
    // The last folder does not exist; it must add nothing and must not stop the listing of the
    // other two.
    ScopedFolders folders({t / "one", t / "two", t / "missing"});
    auto &checker = spell::shared();
    // Names come out sorted across folders, not in folder order: "xx_YY" is from the first folder
    // yet stands last.
    EXPECT_EQ(checker.available_languages(), (std::vector<std::string>{"aa_BB", "target", "xx_YY"}));
    {
        // LANGUAGE is read first, in its own order: "zz" has no dictionary and drops out. LC_ALL
        // loses its charset and modifier and becomes "aa_BB", which is listed already, so only
        // LANG adds a name, "target". The block ends these settings before the next set begins.
        ScopedEnv language("LANGUAGE", "zz:xx_YY:aa_BB");
        ScopedEnv all("LC_ALL", "aa_BB.UTF-8@euro");
        ScopedEnv messages("LC_MESSAGES", nullptr);
        ScopedEnv lang("LANG", "target");
        EXPECT_EQ(checker.preferred_languages(), (std::vector<std::string>{"xx_YY", "aa_BB", "target"}));
        EXPECT_EQ(checker.language(), "xx_YY");
    }
    ScopedEnv language("LANGUAGE", nullptr);
    ScopedEnv all("LC_ALL", nullptr);
    ScopedEnv messages("LC_MESSAGES", nullptr);
    // "C" matches no dictionary, so the preferred list is empty and language() falls back to
    // "aa_BB", the first of the available names.
    ScopedEnv lang("LANG", "C.UTF-8");
    EXPECT_TRUE(checker.preferred_languages().empty());
    EXPECT_EQ(checker.language(), "aa_BB");
    EXPECT_FALSE(checker.automatically_identifies_languages());
}

// The installed dictionaries, through the real hunspell.
TEST(Spell, ChecksWithHunspellAndIgnoresPerTag) {
    auto &checker = spell::shared();
    auto available = checker.available_languages();
    // Without these dictionaries the results below would mean nothing, so the test stops here.
    ASSERT_TRUE(std::count(available.begin(), available.end(), "en_US")) << "hunspell-en-us is not installed";
    ASSERT_TRUE(std::count(available.begin(), available.end(), "es_ES")) << "hunspell-es is not installed";

    auto tag = checker.unique_tag();
    auto other = checker.unique_tag();
    EXPECT_NE(tag, other);
    // Offsets count UTF-16 units, though the text goes in as UTF-8. The emoji takes two units, at
    // 4 and 5, so "the" starts at 7 and "wrld" covers 11 to 15; counted in bytes it would start at
    // 13.
    EXPECT_EQ(ranges(check(checker, "Ths \xF0\x9F\x98\x80 the wrld", "en_US", tag)),
              (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 3}, {11, 15}}));
    EXPECT_EQ(ranges(check(checker, "hola mundo holaa", "es_ES", tag)),
              (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{11, 16}}));
    EXPECT_TRUE(check(checker, "don\xE2\x80\x99t can't", "en_US", tag).empty());

    // An ignored word belongs to one tag and lasts until that tag's document is closed, after
    // which the same tag reports it again.
    checker.ignore_word("wrld", tag);
    EXPECT_EQ(check(checker, "the wrld", "en_US", tag).size(), 0u);
    EXPECT_EQ(check(checker, "the wrld", "en_US", other).size(), 1u); // other documents still see it
    checker.close_spell_document(tag);
    EXPECT_EQ(check(checker, "the wrld", "en_US", tag).size(), 1u);

    // 4 and 8 are the start and end of "wrld" in the text, not a start and a length.
    auto guesses = checker.guesses("the wrld", 4, 8, "en_US", tag);
    ASSERT_TRUE(guesses);
    EXPECT_TRUE(std::count(guesses->begin(), guesses->end(), "world")) << guesses->size();
    // A language name with a path in it gets no answer, even though "en_US" itself is installed.
    EXPECT_FALSE(checker.guesses("x", 0, 1, "../en_US", tag));
}

// A dictionary hunspell cannot take judges no word: the check says so instead of marking every
// word misspelled.
TEST(Spell, UnloadableDictionariesAnswerNoneRatherThanEveryWord) {
    using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    TempDir t;
    struct Case {
        const char *language;
        std::string aff, dic;
        std::optional<Ranges> misspelled; // of "hello café wrld"; none: the language cannot be used
    };
    // In "hello café wrld" the words cover 0 to 5, 6 to 10 and 11 to 15. The Latin-1 dictionary
    // stores é as the single byte E9 and lists only "café", so that row proves the text is
    // converted to the dictionary's charset: "café" passes and the other two are marked.
    const std::vector<Case> cases = {
        {"good_UTF", "SET UTF-8\n", "3\nhello\ncafé\nworld/S\n", Ranges{{11, 15}}},
        {"good_LATIN", "SET ISO8859-1\n", "1\ncaf\xe9\n", Ranges{{0, 5}, {11, 15}}},
        {"count_BAD", "SET UTF-8\n", "many\nhello\ncafé\n", std::nullopt},
        {"empty_DIC", "SET UTF-8\n", "", std::nullopt},
        {"charset_BAD", "SET X-NO-SUCH-SET\n", "1\nhello\n", std::nullopt},
        {"numbers_ONLY", "SET UTF-8\n", "-3\n2026\n", std::nullopt},
    };
    for (const auto &c : cases) {
        t.write(std::string("dicts/") + c.language + ".aff", c.aff);
        t.write(std::string("dicts/") + c.language + ".dic", c.dic);
    }
    ScopedFolders folders({t / "dicts"});
    auto &checker = spell::shared();
    auto tag = checker.unique_tag();
    for (const auto &c : cases) {
        auto results = checked(checker, "hello caf\xC3\xA9 wrld", c.language, tag);
        // Comparing presence first, and stopping on a mismatch, guarantees that the expected
        // ranges exist when they are dereferenced below.
        ASSERT_EQ(results.has_value(), c.misspelled.has_value()) << c.language;
        if (results)
            EXPECT_EQ(ranges(*results), *c.misspelled) << c.language;
        // Guesses must be present or absent just as the check's results are; their content is not
        // compared, so an empty list still counts as an answer.
        EXPECT_EQ(checker.guesses("hello wrld", 6, 10, c.language, tag).has_value(), c.misspelled.has_value())
            << c.language;
    }
    // A language with no dictionary at all is no different.
    EXPECT_FALSE(checked(checker, "hello", "missing_XX", tag));
}
