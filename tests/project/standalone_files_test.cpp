/*
 * Follows a save of a file by its own path through its stages: the chosen path is resolved to its
 * real folder, a window is granted that path, and the write goes through only if the revision
 * passed in still matches the disk. Grants live in a StandaloneFiles object that a test creates
 * for itself, so authorize has to run before a lookup or a save can succeed. Refusals are compared
 * by their exact message, so rewording one in the project code breaks these tests.
 */
#include <gtest/gtest.h>

#include "context/build_info_testing.h"
#include "project/project.h"
#include "project/standalone_files.h"
#include "support/temp_project.h"

namespace fs = std::filesystem;

TEST(ChosenSourcePath, UsesTheRealFolderAndTheNameAsGiven) {
    TempDir dir;
    dir.mkdir("real");
    dir.symlink("alias", dir / "real");
    dir.write("real/page.html", "<p>");
    // new.html does not exist yet: only its folder has to, and the link alias is resolved to real.
    EXPECT_EQ(project::chosen_source_path(dir / "alias/new.html").value(), dir / "real/new.html");
    EXPECT_EQ(project::chosen_source_path(dir / "alias/./page.html").value(), dir / "real/page.html");
    EXPECT_EQ(project::chosen_source_path(dir.path().string() + "//real/page.html/").value(),
              dir / "real/page.html");
}

TEST(ChosenSourcePath, RefusesWhatIsNotAFileToWrite) {
    TempDir dir;
    dir.mkdir("folder");
    dir.write("target.html", "x");
    dir.symlink("link.html", dir / "target.html");
    // The link is refused although its target is a regular file: links are followed in the folder
    // part, not in the last component. The last two messages are the system's own texts for ENOENT
    // and ENOTDIR.
    struct Case {
        fs::path path;
        std::string error;
    } cases[] = {
        {"", "File needs a parent folder"},
        {"/", "File needs a parent folder"},
        {dir / "folder/..", "Choose a filename"},
        {dir / "folder", "Choose a regular file"},
        {dir / "link.html", "Choose a regular file"},
        {dir / "missing/page.html", "No such file or directory"},
        {dir / "target.html/x.html", "Not a directory"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(project::chosen_source_path(c.path).error(), c.error) << c.path;
}

TEST(StandaloneFiles, GrantsPathsPerWindowComparedByComponents) {
    TempDir dir;
    auto file = dir.write("outside.html", "<p>old</p>");
    project::StandaloneFiles files;
    ASSERT_TRUE(files.authorize("main", file));
    EXPECT_EQ(
        project::authorized_standalone_path(files, "main", dir.path().string() + "//outside.html").value(),
        file);
    EXPECT_EQ(project::authorized_standalone_path(files, "project-window-1", file).error(),
              "Choose a location in the save dialog first");
    // A grant covers one file, not the folder around it.
    EXPECT_EQ(project::authorized_standalone_path(files, "main", dir / "other.html").error(),
              "Choose a location in the save dialog first");
    files.clear("main");
    EXPECT_EQ(project::authorized_standalone_path(files, "main", file).error(),
              "Choose a location in the save dialog first");
}

TEST(StandaloneFiles, PoisonedLockRefusesEveryUse) {
    TempDir dir;
    project::StandaloneFiles files;
    ASSERT_TRUE(files.authorize("main", dir / "a.html"));
    // The grant made before this is no longer honoured either. Granting and looking up fail with
    // different messages.
    files.poison_for_test();
    EXPECT_EQ(files.authorize("main", dir / "b.html").error(), "Opened files are unavailable");
    EXPECT_EQ(project::authorized_standalone_path(files, "main", dir / "a.html").error(),
              "Saved files are unavailable");
    files.clear("main"); // does nothing, reports nothing
}

TEST(SaveStandaloneSource, WritesOnlyGrantedFilesWithTheCurrentRevision) {
    TempDir dir;
    auto file = dir.write("note.md", "old");
    project::StandaloneFiles files;
    ASSERT_TRUE(files.authorize("main", file));

    auto saved = project::save_standalone_source(files, "main", file.string(), "new", project::digest("old"));
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->content, "new");
    EXPECT_EQ(saved->revision, project::digest("new"));
    EXPECT_EQ(dir.read("note.md"), "new");

    // The revision is the right one here, so the window's label alone causes the refusal.
    EXPECT_EQ(project::save_standalone_source(files, "project-window-2", file.string(), "x", saved->revision)
                  .error(),
              "Choose a location in the save dialog first");

    // The disk now has the digest of "changed elsewhere" while the caller still holds that of
    // "new", so the save must leave the file alone.
    dir.write("note.md", "changed elsewhere");
    EXPECT_EQ(project::save_standalone_source(files, "main", file.string(), "mine", saved->revision).error(),
              "The file changed outside Desktop");
    EXPECT_EQ(dir.read("note.md"), "changed elsewhere");

    // The grant outlives the file, yet a save with a revision does not create the file again.
    fs::remove(file);
    EXPECT_EQ(project::save_standalone_source(files, "main", file.string(), "mine", saved->revision).error(),
              "File does not exist");
}

TEST(WriteChosenSource, SizeLimitIsTheFirstTest) {
    TempDir dir;
    // Exactly STANDALONE_LIMIT bytes are accepted; one more is refused.
    std::string largest(project::STANDALONE_LIMIT, 'a');
    auto written = project::write_chosen_source(dir / "big.txt", largest, std::nullopt);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(written->revision, project::digest(largest));
    // The revision is wrong too, so getting the size message shows that the length is tested
    // before any comparison.
    EXPECT_EQ(project::write_chosen_source(dir / "big.txt", largest + "a", "not even compared").error(),
              "Source exceeds the size limit");
    // Without a revision an existing file is replaced.
    EXPECT_EQ(project::write_chosen_source(dir / "big.txt", "small", std::nullopt)->content, "small");
    EXPECT_EQ(dir.read("big.txt"), "small");
}

TEST(SaveStandaloneSource, FeatureKeys) {
    using build_info::testing::ScopedDisable;
    TempDir dir;
    auto file = dir.write("note.md", "old");
    project::StandaloneFiles files;
    ASSERT_TRUE(files.authorize("main", std::vector<fs::path>{file}));
    {
        ScopedDisable off("workspace.editing");
        EXPECT_EQ(project::save_standalone_source(files, "main", file.string(), "x", project::digest("old"))
                      .error(),
                  "Saving opened files is disabled in this build");
    }
    {
        // With editing on, losing both of these keys still blocks the save.
        ScopedDisable no_new("workspace.newFiles");
        ScopedDisable no_open("workspace.open.files");
        EXPECT_EQ(project::save_standalone_source(files, "main", file.string(), "x", project::digest("old"))
                      .error(),
                  "Saving opened files is disabled in this build");
    }
    // workspace.open.files came back on when the block above ended, so one of the two keys is
    // enough. The digest of "old" still matches because the refused saves wrote nothing.
    ScopedDisable no_new("workspace.newFiles");
    EXPECT_TRUE(project::save_standalone_source(files, "main", file.string(), "x", project::digest("old")));
}
