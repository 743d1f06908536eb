/*
 * Checks that unsaved editor text put into a data folder comes back after a restart. retain_source
 * writes one JSON file for each pair of project root and path, or removes it when given no
 * document; recover_source turns that file back into a document, an empty result or an error. A
 * restart is played by opening a second workspace on the same root, so the two share only what is
 * on disk. Other tests write damaged files by hand or give bad arguments, and check that earlier
 * text survives a refusal.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "project/project.h"
#include "project/recovery.h"
#include "support/temp_project.h"

namespace fs = std::filesystem;

namespace {

// A workspace with the root open in the "main" window. What lock returns is a temporary that dies
// at the end of the statement, so it is gone before a test passes the workspace on.
struct Session {
    project::Workspace workspace;
    explicit Session(const fs::path &root) { workspace.lock("main")->set(root); }
};

} // namespace

TEST(Recovery, RetainedTextComesBackAfterARestart) {
    TempProject project;
    TempDir data;
    // The revision is the digest of the saved text, not of the content beside it. A store that
    // computed the revision from the content would fail the check below.
    const project::Document unsaved{"<p>unsaved</p>", project::digest("<p>saved</p>")};
    {
        Session first(project.root());
        ASSERT_TRUE(project::retain_source(first.workspace, data.path(), "main", "pages/index.html", unsaved,
                                           std::nullopt));
    }
    Session second(project.root());
    auto recovered = project::recover_source(second.workspace, data.path(), "main", "pages/index.html",
                                             project.root().string());
    ASSERT_TRUE(recovered) << recovered.error();
    // There are two layers: the outer result tells success from error, the inner optional tells
    // whether any text was kept.
    ASSERT_TRUE(recovered->has_value());
    EXPECT_EQ((*recovered)->content, unsaved.content);
    EXPECT_EQ((*recovered)->revision, unsaved.revision);

    // The file name is the digest of root, NUL and path. A path cannot hold a NUL, so root "/a"
    // with "b/c" and root "/a/b" with "c" give different keys. It is added as a char, since the
    // literal "\0" would append nothing.
    std::string key = project.root().string() + '\0' + "pages/index.html";
    // The exact bytes are pinned, including field order and the lack of spaces.
    EXPECT_EQ(data.read("recovery/" + project::digest(key)),
              R"({"content":"<p>unsaved</p>","revision":")" + unsaved.revision + R"("})");

    // No document means that the kept text is dropped, and its file goes with it.
    ASSERT_TRUE(project::retain_source(second.workspace, data.path(), "main", "pages/index.html",
                                       std::nullopt, std::nullopt));
    EXPECT_FALSE(fs::exists(data / ("recovery/" + project::digest(key))));
    EXPECT_EQ(project::recover_source(second.workspace, data.path(), "main", "pages/index.html", std::nullopt)
                  .value(),
              std::nullopt);
    // Removing what is not there is no error.
    EXPECT_TRUE(project::retain_source(second.workspace, data.path(), "main", "pages/index.html",
                                       std::nullopt, std::nullopt));
}

TEST(Recovery, TwoMebibytesOfControlCharactersSurviveTheRoundTrip) {
    TempProject project;
    TempDir data;
    Session session(project.root());
    std::string content;
    content.reserve(project::RECOVERY_CONTENT_LIMIT);
    // The values run from 1 to 31 and start again: i = 30 gives 31, i = 31 gives 1. NUL is left
    // out.
    for (std::size_t i = 0; content.size() < project::RECOVERY_CONTENT_LIMIT; ++i)
        content.push_back(static_cast<char>(1 + i % 31)); // every control character JSON escapes
    const project::Document unsaved{content, std::string(64, 'f')};
    ASSERT_TRUE(
        project::retain_source(session.workspace, data.path(), "main", "index.html", unsaved, std::nullopt));
    auto file = project::recovery_path(data.path(), project.root(), "index.html").value();
    EXPECT_GT(fs::file_size(file), 6u * 1024 * 1024); // the escapes make it larger than its text

    Session restarted(project.root());
    auto recovered =
        project::recover_source(restarted.workspace, data.path(), "main", "index.html", std::nullopt);
    ASSERT_TRUE(recovered) << recovered.error();
    ASSERT_TRUE(recovered->has_value());
    EXPECT_EQ((*recovered)->content, content);
    EXPECT_EQ((*recovered)->revision, unsaved.revision);
}

TEST(Recovery, RefusesWhatItCouldNotGiveBack) {
    TempProject project;
    TempDir data;
    Session session(project.root());
    // Kept first, so that the end of the test can show that neither refusal replaced it.
    const project::Document kept{"kept", "r"};
    ASSERT_TRUE(project::retain_source(session.workspace, data.path(), "main", "a.html", kept, std::nullopt));

    // One byte over the limit for the content itself.
    const project::Document too_long{std::string(project::RECOVERY_CONTENT_LIMIT + 1, 'a'), "r"};
    EXPECT_EQ(project::retain_source(session.workspace, data.path(), "main", "a.html", too_long, std::nullopt)
                  .error(),
              "Recovery exceeds the size limit");
    // This content has an allowed length, so the refusal must come from a bound that looks beyond
    // it. Each 0x01 takes six bytes once escaped, and the revision adds 100,000 more.
    const project::Document huge_revision{std::string(project::RECOVERY_CONTENT_LIMIT, '\x01'),
                                          std::string(100'000, 'r')};
    EXPECT_EQ(
        project::retain_source(session.workspace, data.path(), "main", "a.html", huge_revision, std::nullopt)
            .error(),
        "Recovery exceeds the size limit");
    EXPECT_EQ(
        (*project::recover_source(session.workspace, data.path(), "main", "a.html", std::nullopt))->content,
        "kept");
}

TEST(Recovery, KeyedByProjectAndPath) {
    TempProject one, two;
    TempDir data;
    project::Workspace workspace;
    // Both windows use the same relative path, so only their roots can keep the two texts apart.
    workspace.lock("main")->set(one.root());
    workspace.lock("project-window-2")->set(two.root());
    ASSERT_TRUE(project::retain_source(workspace, data.path(), "main", "index.html",
                                       project::Document{"one", "1"}, std::nullopt));
    ASSERT_TRUE(project::retain_source(workspace, data.path(), "project-window-2", "index.html",
                                       project::Document{"two", "2"}, std::nullopt));
    EXPECT_EQ(data.names("recovery").size(), 2u);
    EXPECT_EQ((*project::recover_source(workspace, data.path(), "main", "index.html", std::nullopt))->content,
              "one");
    EXPECT_EQ(
        (*project::recover_source(workspace, data.path(), "project-window-2", "index.html", std::nullopt))
            ->content,
        "two");
    // The same project with another path finds nothing, and that is a success with an empty
    // result.
    EXPECT_EQ(project::recover_source(workspace, data.path(), "main", "other.html", std::nullopt).value(),
              std::nullopt);
}

TEST(Recovery, ErrorsWriteNothing) {
    TempProject project;
    TempDir data;
    Session session(project.root());
    const project::Document text{"x", "y"};
    // Each call here has a single thing wrong: the path, the expected root, the window or the data
    // folder.
    EXPECT_EQ(
        project::retain_source(session.workspace, data.path(), "main", "../escape.html", text, std::nullopt)
            .error(),
        "Path must stay inside the project");
    EXPECT_EQ(
        project::retain_source(session.workspace, data.path(), "main", "a.html", text, "/other").error(),
        "The active project changed");
    EXPECT_EQ(project::retain_source(session.workspace, data.path(), "project-window-9", "a.html", text,
                                     std::nullopt)
                  .error(),
              "Open a project first");
    // The data folder is passed as a result that may itself be an error, and its message comes
    // back unchanged.
    EXPECT_EQ(project::retain_source(session.workspace, fail("no data folder"), "main", "a.html", text,
                                     std::nullopt)
                  .error(),
              "no data folder");
    // Not even the folder for the files may be left behind by a refused call.
    EXPECT_FALSE(fs::exists(data / "recovery"));
}

TEST(Recovery, UnreadableFilesAnswerTheReadersError) {
    TempProject project;
    TempDir data;
    Session session(project.root());
    auto file = project::recovery_path(data.path(), project.root(), "a.html").value();
    // Nothing was retained in this test, so the folder must be made by hand before the file can be
    // written.
    fs::create_directories(file.parent_path());
    struct Case {
        std::string bytes;
        // Whether a document comes back. It is false for "null" too, though that case is no error
        // and has its own branch below.
        bool recovered;
    } cases[] = {
        {"null", false},
        {R"({"content":"c","revision":"r","extra":1})", true},
        {R"({"content":"c"})", false},
        {R"({"content":"c","revision":"r"} x)", false},
        {R"({"content":"c","content":"d","revision":"r"})", false},
        {"{not json", false},
    };
    // An unknown field is ignored, while a missing field, a repeated field, text after the object
    // and broken JSON are errors.
    for (const auto &c : cases) {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the file is read.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.bytes;
        auto recovered =
            project::recover_source(session.workspace, data.path(), "main", "a.html", std::nullopt);
        if (c.bytes == "null") {
            ASSERT_TRUE(recovered);
            EXPECT_EQ(*recovered, std::nullopt);
        } else if (c.recovered) {
            ASSERT_TRUE(recovered) << recovered.error();
            EXPECT_EQ((*recovered)->content, "c");
        } else {
            EXPECT_FALSE(recovered) << c.bytes;
        }
    }
}
