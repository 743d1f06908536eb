/*
 * Exercises reading and writing a project's source files, the rules for which names and texts are
 * editable, and the JSON form of a document. A document pairs its content with a revision, which
 * is the digest of that content. A writer hands back the revision it last saw, and the write goes
 * through only if the file on disk still matches it. Tests that touch the disk use their own
 * temporary project, and the refusals compare exact error texts, so a change of wording or of
 * check order shows up here.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "context/build_info_testing.h"
#include "project/project.h"
#include "support/temp_project.h"

namespace fs = std::filesystem;

TEST(Read, AnswersTheDocumentOfAnEditableSource) {
    TempProject p;
    p.write("index.html", "<p>hi</p>");
    // The double extension is recognised whatever its case.
    p.write("snippets/Card.HTML.Snippet", "card");
    EXPECT_EQ(project::read(p.root(), "index.html").value(),
              (project::Document{"<p>hi</p>", project::digest("<p>hi</p>")}));
    EXPECT_EQ(project::read(p.root(), "snippets/Card.HTML.Snippet").value().content, "card");
    // The size limit is inclusive: a file of exactly SOURCE_LIMIT bytes is still read whole.
    std::string full(project::SOURCE_LIMIT, 'a');
    p.write("full.txt", full);
    EXPECT_EQ(project::read(p.root(), "full.txt").value().content.size(), project::SOURCE_LIMIT);
}

// Several paths break more than one rule, which fixes the order of the checks. "missing.png" is
// refused for its type before anyone looks for it, and "link.html" is refused as a link, although
// its target would fail as not UTF-8.
TEST(Read, RefusalsInTheirOrder) {
    TempProject p;
    p.write("logo.png", "png");
    p.write("big.html", std::string(project::SOURCE_LIMIT + 1, 'a'));
    p.write("latin1.html", "caf\xe9");
    p.symlink("link.html", "latin1.html");
    struct Case {
        const char *path;
        const char *error;
    };
    for (auto c :
         {Case{"logo.png", "Unsupported source type"}, Case{"missing.png", "Unsupported source type"},
          Case{"missing.html", "File does not exist"}, Case{"big.html", "File exceeds the size limit"},
          Case{"latin1.html", "Source must be UTF-8"}, Case{"../x.html", "Path must stay inside the project"},
          Case{"link.html", "Symbolic links are outside the project file scope"}})
        EXPECT_EQ(project::read(p.root(), c.path).error(), c.error) << c.path;
}

TEST(Write, ReplacesOnlyTheRevisionItWasGiven) {
    TempProject p;
    p.write("index.html", "old");
    const std::string old_revision = project::digest("old");

    // No revision means "create", so an existing file is refused rather than replaced.
    EXPECT_EQ(project::write(p.root(), "index.html", "new", std::nullopt).error(), "File exists");
    EXPECT_EQ(project::write(p.root(), "index.html", "new", project::digest("stale")).error(),
              "The file changed outside Desktop");
    // Both refusals must leave the old content in place.
    EXPECT_EQ(p.read("index.html"), "old");

    // The answer carries the digest of the new content, which is the revision to give for the next
    // write.
    EXPECT_EQ(project::write(p.root(), "index.html", "new", old_revision).value(),
              (project::Document{"new", project::digest("new")}));
    EXPECT_EQ(p.read("index.html"), "new");
    // The single name shows that replacing the file left no temporary beside it.
    EXPECT_EQ(p.names(), std::vector<std::string>{"index.html"});
}

TEST(Write, CreatesNewSourcesAndRefusesBadInputWithoutTouchingDisk) {
    TempProject p;
    // The "emails" folder does not exist yet; the write makes it.
    EXPECT_EQ(project::write(p.root(), "emails/welcome.mjml", "<mjml/>", std::nullopt).value().content,
              "<mjml/>");
    EXPECT_EQ(p.read("emails/welcome.mjml"), "<mjml/>");
    std::string full(project::SOURCE_LIMIT, 'a');
    EXPECT_TRUE(project::write(p.root(), "full.txt", full, std::nullopt));

    struct Case {
        const char *path;
        size_t size;
        const char *error;
    };
    for (auto c : {Case{"too-big.txt", project::SOURCE_LIMIT + 1, "Source exceeds the size limit"},
                   Case{"image.png", 1, "Unsupported source type"},
                   Case{".git/config", 1, "Path must stay inside the project"},
                   Case{"missing.html", 1, "File does not exist"}}) {
        // Rows without a revision ask to create a file. "missing.html" gets one, so it asks to
        // replace a file that is not there; the digest of empty text shows that a missing file is
        // not treated as an empty one.
        std::optional<std::string> revision;
        if (std::string_view(c.path) == "missing.html")
            revision = project::digest("");
        EXPECT_EQ(project::write(p.root(), c.path, std::string(c.size, 'a'), revision).error(), c.error)
            << c.path;
    }
    // The listing holds just what the two accepted writes made, so the refused ones created
    // neither files nor folders.
    EXPECT_EQ(p.names(), (std::vector<std::string>{"emails", "full.txt"}));
}

TEST(PermittedText, EditableSourcesByNameAndExtension) {
    // Matching goes by the end of the name and ignores case. A snippet needs ".html" before
    // ".snippet", but nothing before that, so "x/.html.snippet" passes.
    for (auto path : {"a.md",       "a.ts",   "a.js",     "a.htm",           "a.css",
                      "a.txt",      "a.tsx",  "a.jsx",    "a.mjs",           "a.cjs",
                      "a.vue",      "a.html", "a.mjml",   "a.json",          "a.markdown",
                      "INDEX.HTML", "m.eml",  "logo.svg", "x/.html.snippet", "Card.Html.SNIPPET"})
        EXPECT_TRUE(project::permitted_text(path)) << path;
    // Only the end counts: "a.html.bak" is refused despite the ".html" inside it, and ".snippet"
    // alone is not enough.
    for (auto path : {"a.png", "a.astro", "Makefile", ".env", "a.", "a.html.bak", "a.snippet", "folder/"})
        EXPECT_FALSE(project::permitted_text(path)) << path;
}

TEST(PermittedText, EmlAndSvgFollowTheirFeatureKeys) {
    {
        // The block ends this override before the SVG one begins, so each half shows one key
        // switching off its own extension and leaving the other on.
        build_info::testing::ScopedDisable eml("workspace.emlImport.fileOpen");
        EXPECT_FALSE(project::permitted_text("message.eml"));
        EXPECT_TRUE(project::permitted_text("logo.svg"));
    }
    build_info::testing::ScopedDisable svg("workspace.assetPreview.svg");
    EXPECT_FALSE(project::permitted_text("logo.svg"));
    EXPECT_TRUE(project::permitted_text("message.eml"));
}

TEST(TextRules, PlainTextAndFinalNewline) {
    // Tab, line feed, carriage return and form feed are allowed. The last text is U+00A0, the
    // first character after the C1 control range.
    for (auto text : {"", "a\tb\nc\rd\fe", "caf\xc3\xa9 \xf0\x9f\x98\x80", "\xc2\xa0"})
        EXPECT_TRUE(project::is_plain_text(text)) << text;
    // The explicit length keeps the NUL inside the string; built from the bare literal it would
    // end after "a". The last two texts are U+0085 and U+009F, control characters that take two
    // bytes in UTF-8, so a check of single ASCII bytes would miss them.
    for (std::string text : {std::string("a\0b", 3), std::string("\x1b[0m"), std::string("\x7f"),
                             std::string("\xc2\x85"), std::string("\xc2\x9f")})
        EXPECT_FALSE(project::is_plain_text(text)) << text;

    // One newline is added only when the text does not end in one. Empty text gains one too, and
    // extra newlines at the end are kept.
    EXPECT_EQ(project::final_newline(""), "\n");
    EXPECT_EQ(project::final_newline("abc"), "abc\n");
    EXPECT_EQ(project::final_newline("abc\n"), "abc\n");
    EXPECT_EQ(project::final_newline("abc\n\n"), "abc\n\n");
}

TEST(DocumentJson, WritesInOrderAndReadsStrictly) {
    // Ordered JSON keeps the fields in the order they were added; plain nlohmann::json would sort
    // them by key.
    nlohmann::ordered_json json = project::Document{"hi", "rev"};
    EXPECT_EQ(json.dump(), R"({"content":"hi","revision":"rev"})");
    // Reading accepts the fields in any order and ignores unknown ones, but a repeated field is
    // refused rather than letting the last value win.
    EXPECT_EQ(project::parse_document(R"({"revision":"r","content":"c","extra":1})").value(),
              (project::Document{"c", "r"}));
    EXPECT_EQ(project::parse_document(R"({"content":"c"})").error(), "missing field `revision`");
    EXPECT_FALSE(project::parse_document(R"({"content":"c","revision":"r","content":"d"})"));
    EXPECT_FALSE(project::parse_document(R"({"content":1,"revision":"r"})"));
    EXPECT_FALSE(project::parse_document(R"([])"));
}
