/*
 * Checks how files without a richer editor kind are opened as plain text. The decision has two
 * stages: the name makes a file a candidate, then its bytes must be acceptable text. A file that
 * fails either stage is answered as a success holding nothing, while a missing or oversized file
 * is an error. The tests climb from the name rules through reading by absolute path and by project
 * path to the command that works on a window's open project, and a build switch can turn the
 * fallback off.
 */
#include <gtest/gtest.h>

#include "context/build_info_testing.h"
#include "project/plain_text.h"
#include "project/preview_images.h"
#include "project/project.h"
#include "support/open_project.h"

namespace fs = std::filesystem;

// A leading dot outweighs a known extension, so .hidden.html is a candidate and index.html is not.
// archive.zip passes too, since its bytes are not looked at here.
TEST(PlainTextCandidate, DecidedByTheNameAlone) {
    struct Case {
        const char *name;
        bool candidate;
    } cases[] = {
        {".env", true},        {"Makefile", true},  {"main.py", true},     {".hidden.html", true},
        {"index.html", false}, {"logo.svg", false}, {"photo.jpg", false},  {"Card.html.snippet", false},
        {"notes.TXT", false},  {"LICENSE", true},   {"archive.zip", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(project::plain_text_candidate(c.name), c.candidate) << c.name;
}

// The walks decide kinds from names with name_rules; it must answer what the path rules answer.
TEST(NameRules, AgreeWithThePathRules) {
    // The list leans on names where two implementations could drift apart: mixed case, double
    // extensions, a lone leading dot, a trailing dot and bytes that aren't UTF-8. A new naming
    // rule has to go into both sides, and a name that exercises it belongs here.
    for (std::string name :
         {"index.html", "INDEX.HTML", "a.b.Mjml", "Card.html.snippet", "card.HTML.SNIPPET", ".env", ".html",
          ".gitignore", "Makefile", "logo.svg", "LOGO.SVG", "photo.jpeg", "icon.ico", "a.png.txt", "mail.eml",
          "name.", "..x", "\xFF.html", "caf\xE9.env", ".\xFF", "x.\xFF", "archive.tar.gz", "notes.markdown"}) {
        const fs::path path(name);
        const auto rules = project::name_rules(name);
        EXPECT_EQ(rules.dotfile, project::is_dotfile(path)) << name;
        EXPECT_EQ(rules.permitted, project::permitted_text(path)) << name;
        // Comparing an empty optional with a string gives false, so names without an extension
        // need no separate check.
        EXPECT_EQ(rules.svg, project::extension(path) == "svg") << name;
        EXPECT_EQ(rules.raster, project::raster_type(path).has_value()) << name;
        EXPECT_EQ(rules.candidate, project::plain_text_candidate(path)) << name;
    }
}

TEST(ReadPlainTextFile, AnswersNoneForWhatIsNotPlainText) {
    TempDir dir;
    struct Case {
        const char *name;
        // The first three fail by name, so even the harmless text in photo.png doesn't help. The
        // dotfiles pass by name and fail by their bytes: a NUL, invalid UTF-8, an escape, a
        // delete, and U+0085, which is a control character although its two bytes are valid UTF-8.
        std::string bytes;
    } none[] = {
        {"index.html", "<p>"},  {"logo.svg", "<svg/>"},
        {"photo.png", "text"},  {".nul", std::string("a\0b", 3)},
        {".latin1", "caf\xe9"}, {".escape", "\x1b[0m"},
        {".delete", "a\x7f"},   {".c1", "a\xc2\x85"},
    };
    for (const auto &c : none) {
        auto read = project::read_plain_text_file(dir.write(c.name, c.bytes));
        // The outer check separates a read that failed from one that worked and found no plain
        // text.
        ASSERT_TRUE(read) << c.name << ": " << read.error();
        EXPECT_FALSE(read->has_value()) << c.name;
    }
}

TEST(ReadPlainTextFile, ReadsPlainTextWithItsRevision) {
    TempDir dir;
    // An empty file is plain text with empty content, not the empty answer used for unsuitable
    // files.
    auto empty = project::read_plain_text_file(dir.write(".gitkeep", ""));
    ASSERT_TRUE(empty && empty->has_value());
    EXPECT_EQ((*empty)->content, "");
    EXPECT_EQ((*empty)->revision, project::digest(""));

    // Tab, carriage return, line feed and form feed are allowed controls, unlike the escape above.
    // The content must come back byte for byte, line endings included, because the revision is the
    // digest of these bytes.
    std::string text = "KEY=value\tcafé 🎉\r\n\f";
    auto env = project::read_plain_text_file(dir.write(".env", text));
    ASSERT_TRUE(env && env->has_value());
    EXPECT_EQ((*env)->content, text);
    EXPECT_EQ((*env)->revision, project::digest(text));

    EXPECT_EQ(project::read_plain_text_file(dir / "Makefile").error(), "File does not exist");
    dir.write("big.log", std::string(project::PLAIN_TEXT_LIMIT + 1, 'a'));
    EXPECT_EQ(project::read_plain_text_file(dir / "big.log").error(), "File exceeds the size limit");
}

TEST(ReadPlainTextDocument, FollowsTheProjectPathRules) {
    TempProject project;
    project.write("config/.env", "A=1\n");
    EXPECT_EQ((*project::read_plain_text_document(project.root(), "config/.env"))->content, "A=1\n");
    EXPECT_EQ(project::read_plain_text_document(project.root(), "../x").error(),
              "Path must stay inside the project");
}

TEST(EditorTextEnabled, WithoutTheFallbackOnlyProgrammingLanguagesAreText) {
    // Has to come before the switch is turned off, which then holds to the end of the test.
    EXPECT_TRUE(project::editor_text_enabled(".env"));
    build_info::testing::ScopedDisable off("workspace.plainTextFallback");
    for (auto name : {"Gemfile", "main.py", "scripts/build.SH", "config.yml"})
        EXPECT_TRUE(project::editor_text_enabled(name)) << name;
    for (auto name : {".env", ".bashrc", "notes.log", "LICENSE"})
        EXPECT_FALSE(project::editor_text_enabled(name)) << name;
}

TEST(ReadPlainText, TheCommandUnderTheWorkspaceLock) {
    OpenProject p;
    auto &files = p.files;
    auto &workspace = p.workspace;
    files.write(".env", "");
    files.write("logo.png", "x");
    files.write("logo.svg", "<svg/>");
    files.write("index.html", "<p>");
    // The explicit length keeps the single NUL byte; without it the string would be empty, and an
    // empty file is valid plain text.
    files.write("nul.cfg", std::string("\0", 1));
    files.write("latin1.cfg", "\xe9");
    auto env = project::read_plain_text(workspace, "main", ".env", files.root().string());
    ASSERT_TRUE(env && env->has_value());
    EXPECT_EQ((*env)->revision, project::digest(""));
    // The first three are ruled out by name, the two .cfg files by their bytes.
    for (auto path : {"logo.png", "logo.svg", "index.html", "nul.cfg", "latin1.cfg"}) {
        auto read = project::read_plain_text(workspace, "main", path, std::nullopt);
        ASSERT_TRUE(read) << path << ": " << read.error();
        EXPECT_FALSE(read->has_value()) << path;
    }
    EXPECT_EQ(project::read_plain_text(workspace, "main", "missing.cfg", std::nullopt).error(),
              "File does not exist");
    // Taken literally this path leads back to the .env that exists, so the refusal comes from its
    // spelling and not from a missing file.
    EXPECT_EQ(project::read_plain_text(workspace, "main", "a/../.env", std::nullopt).error(),
              "Path must stay inside the project");
    EXPECT_EQ(project::read_plain_text(workspace, "other", ".env", std::nullopt).error(),
              "Open a project first");
    // The same read succeeded above. With the switch off the command answers an error rather than
    // the empty success used for unsuitable files.
    build_info::testing::ScopedDisable off("workspace.plainTextFallback");
    EXPECT_EQ(project::read_plain_text(workspace, "main", ".env", std::nullopt).error(),
              "Plain-text fallback is disabled in this build");
}
