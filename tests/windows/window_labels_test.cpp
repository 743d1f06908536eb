/*
 * Pins down how a window's label decides its kind: a fixed prefix followed by a UUID, with "main"
 * as a label of its own. The parser's accepted spellings come first, then the kind checks that
 * rely on them, then the labels that the program makes itself.
 */
#include "windows/labels.h"

#include <gtest/gtest.h>

#include "support/random.h"

using namespace window_labels;

TEST(WindowLabels, UuidForms) {
    for (auto text : {"0f8fad5b-d9cb-469f-a165-70867728950e", "0F8FAD5B-D9CB-469F-A165-70867728950E",
                      "0f8fad5bd9cb469fa16570867728950e", "{0f8fad5b-d9cb-469f-a165-70867728950e}",
                      "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"})
        EXPECT_TRUE(parse_uuid(text)) << text;
    // Braces go only with the hyphenated form, and the `urn:uuid:` prefix must be lower case
    // although the hex digits may be either. Lengths one short or one over are refused too.
    for (auto text :
         {"", "0f8fad5b", "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5b-d9cb-469f-a165-70867728950e0",
          "0f8fad5bxd9cb-469f-a165-70867728950e", "0g8fad5b-d9cb-469f-a165-70867728950e",
          "{0f8fad5bd9cb469fa16570867728950e}", "URN:UUID:0f8fad5b-d9cb-469f-a165-70867728950e",
          "(0f8fad5b-d9cb-469f-a165-70867728950e)"})
        EXPECT_FALSE(parse_uuid(text)) << text;
}

TEST(WindowLabels, KindsByPrefixAndUuid) {
    const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    EXPECT_TRUE(is_project_window("project-window-" + id));
    // The UUID part may take another accepted spelling, but the prefix is matched by case.
    EXPECT_TRUE(is_project_window("project-window-{0F8FAD5B-D9CB-469F-A165-70867728950E}"));
    EXPECT_FALSE(is_project_window("project-window-"));
    EXPECT_FALSE(is_project_window("project-window-x"));
    EXPECT_FALSE(is_project_window("Project-window-" + id));
    EXPECT_FALSE(is_project_window("detached-tab-" + id));
    EXPECT_TRUE(is_editor_window("main"));
    // "main" must be the whole label, not just its beginning.
    EXPECT_FALSE(is_editor_window("mainx"));
    EXPECT_FALSE(is_editor_window("Main"));
    EXPECT_TRUE(is_editor_window("eml-window-" + id));
    EXPECT_TRUE(is_editor_window("detached-tab-" + id));
    EXPECT_FALSE(is_editor_window("tools-window-" + id));
    EXPECT_FALSE(is_editor_window("terminal-window-" + id));
}

TEST(WindowLabels, NewLabelsCarryAFreshLowercaseUuid) {
    auto a = new_label(PROJECT_WINDOW), b = new_label(PROJECT_WINDOW);
    EXPECT_NE(a, b);
    // 36 is 32 hex digits plus 4 hyphens, so a new label never uses the braced or bare form.
    ASSERT_EQ(a.size(), PROJECT_WINDOW.size() + 36);
    EXPECT_TRUE(has_kind(a, PROJECT_WINDOW));
    auto rest = a.substr(PROJECT_WINDOW.size());
    EXPECT_TRUE(support::is_uuid(rest));
    for (char c : rest)
        EXPECT_FALSE(c >= 'A' && c <= 'Z');
}
