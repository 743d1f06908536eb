/*
 * Pins the exact results of the text and JSON helpers: Unicode trimming and casing, cutting, byte
 * search, and how the parser treats repeated object keys.
 */
#include <gtest/gtest.h>

#include "support/json.h"
#include "support/unicode.h"

namespace {

TEST(SupportUnicode, TrimsLowersAndCuts) {
    EXPECT_EQ(support::trim_unicode("\u00a0\u3000 hi there\n\u2029"), "hi there");
    EXPECT_EQ(support::trim_unicode(" \t "), "");
    EXPECT_EQ(support::unicode_lower("ÉCOLE İ ΣΑΣ"), "école i\u0307 σας");
    EXPECT_TRUE(support::is_alphabetic(U'ñ'));
    EXPECT_TRUE(support::is_numeric(U'²'));
    EXPECT_FALSE(support::is_alphabetic(U'_'));
    // é takes two bytes in UTF-8, so a limit of 2 falls inside it and the cut backs up to 1; a
    // limit of 3 keeps it whole.
    EXPECT_EQ(support::cut_at_char_boundary("a\u00e9b", 2), "a");
    EXPECT_EQ(support::cut_at_char_boundary("a\u00e9b", 3), "a\u00e9");
    EXPECT_EQ(support::cut_at_char_boundary("ab", 5), "ab");
}

TEST(SupportUnicode, FindsBytesLinearly) {
    EXPECT_EQ(support::find_bytes("abcabc", "bc"), 1u);
    EXPECT_EQ(support::find_bytes("abcabc", "bc", 2), 4u);
    EXPECT_EQ(support::find_bytes("abc", "x"), std::nullopt);
    // An empty needle matches at the start offset, even at the end of the text, but a start beyond
    // the end finds nothing.
    EXPECT_EQ(support::find_bytes("abc", "", 3), 3u);
    EXPECT_EQ(support::find_bytes("abc", "a", 4), std::nullopt);
    // The case that makes a naive search quadratic.
    std::string haystack(240000, 'a');
    // All 120000 possible starts match 120000 bytes before failing on the b.
    std::string needle = std::string(120000, 'a') + "b";
    EXPECT_EQ(support::find_bytes(haystack, needle), std::nullopt);
}

TEST(SupportUnicode, RecordsRepeatedKeysWithTheirObjectPointer) {
    support::RepeatedKeys repeats;
    auto value =
        support::parse_json(R"({"a": [1, {"x": 1, "x": 2}], "b/c": {"~": {"y": 0, "y": 1}}, "a": [0, {}]})",
                            {.repeated_keys = &repeats});
    ASSERT_TRUE(value);
    ASSERT_EQ(repeats.size(), 3u);
    // Entries follow the order in which the repeats are met, so the root's second "a" comes last.
    // Paths are JSON Pointers: "/" in a key becomes ~1, "~" becomes ~0, and the root is the empty
    // string.
    EXPECT_EQ(repeats[0].object, "/a/1");
    EXPECT_EQ(repeats[0].key, "x");
    EXPECT_EQ(repeats[1].object, "/b~1c/~0");
    EXPECT_EQ(repeats[2].object, "");
    EXPECT_EQ(repeats[2].key, "a");
    EXPECT_EQ(support::parse_json(R"({"a": 1, "a": 2})", {.refuse_duplicate_keys = true}).error(),
              "duplicate key a");
    EXPECT_EQ(support::dump(support::sort_keys(support::Json::parse(R"({"b": [{"d": 1, "c": 2}], "a": 0})"))),
              R"({"a":0,"b":[{"c":2,"d":1}]})");
}

} // namespace
