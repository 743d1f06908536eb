/*
 * Checks how project files are read, saved and created through the window that has the project
 * open. Reading gives the content and a revision, the digest of the bytes; a save must hand back
 * the revision of what is on disk now and gets the next one, while creating refuses a name already
 * taken. A caller may also name the root it expects, and the last argument of a save picks the
 * plain-text form for files that are not editable sources. Later tests swap folders during saves,
 * replace the project folder and switch features off, checking both the error text and what is
 * left on disk.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "context/build_info_testing.h"
#include "project/project.h"
#include "project/sources.h"
#include "support/open_project.h"

namespace fs = std::filesystem;

TEST(ReadSource, ReadsEditableSourcesOfTheWindowsProject) {
    OpenProject p;
    p.files.write("index.html", "<p>hi</p>");
    // No expected root, the exact root and the root with a trailing slash are all accepted, so the
    // comparison cannot be one of plain strings.
    for (auto root : {std::optional<std::string>(), p.root(), std::optional(p.files.root().string() + "/")}) {
        auto document = project::read_source(p.workspace, "main", "index.html", root);
        ASSERT_TRUE(document) << document.error();
        EXPECT_EQ(document->content, "<p>hi</p>");
        EXPECT_EQ(document->revision, project::digest("<p>hi</p>"));
    }
    EXPECT_EQ(project::read_source(p.workspace, "main", "index.html", "/elsewhere").error(),
              "The active project changed");
    EXPECT_EQ(project::read_source(p.workspace, "project-window-x", "index.html", std::nullopt).error(),
              "Open a project first");
    // The file is written first, so the refusal is about its type and not about a missing file.
    p.files.write("logo.png", "png");
    EXPECT_EQ(project::read_source(p.workspace, "main", "logo.png", std::nullopt).error(),
              "Unsupported source type");
    // This path lies inside the project, yet it gets the same answer as one that leaves it.
    EXPECT_EQ(project::read_source(p.workspace, "main", ".git/config", std::nullopt).error(),
              "Path must stay inside the project");
}

TEST(SaveSource, RefusesAFileChangedOutsideAndKeepsItsBytes) {
    OpenProject p;
    p.files.write("index.html", "one");
    auto read = project::read_source(p.workspace, "main", "index.html", std::nullopt).value();

    // From here on the revision in read is stale, as it is the digest of "one".
    p.files.write("index.html", "changed by another program");
    EXPECT_EQ(
        project::save_source(p.workspace, "main", "index.html", "mine", read.revision, std::nullopt, false)
            .error(),
        "The file changed outside Desktop");
    EXPECT_EQ(p.files.read("index.html"), "changed by another program");

    auto current = project::digest("changed by another program");
    // With the digest of the present bytes the save goes through. The last argument is nullopt
    // here and false in the next save; both take the ordinary form.
    auto saved =
        project::save_source(p.workspace, "main", "index.html", "two", current, p.root(), std::nullopt);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->revision, project::digest("two"));
    // The revision returned by one save is enough for the next, with no read in between.
    auto again =
        project::save_source(p.workspace, "main", "index.html", "three", saved->revision, p.root(), false);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(p.files.read("index.html"), "three");

    // A save does not bring a deleted file back, even with the revision that was last right.
    fs::remove(p.files / "index.html");
    EXPECT_EQ(
        project::save_source(p.workspace, "main", "index.html", "x", again->revision, std::nullopt, false)
            .error(),
        "File does not exist");
}

TEST(SaveSource, SizeLimitOfTheContent) {
    OpenProject p;
    // A save needs an existing file, so an empty one is made and its digest is the first revision.
    p.files.write("big.txt", "");
    // This is 2 * 1024 * 1024 bytes, the largest content accepted; one byte more is refused below.
    std::string largest(2'097'152, 'a');
    auto saved = project::save_source(p.workspace, "main", "big.txt", largest, project::digest(""),
                                      std::nullopt, false);
    ASSERT_TRUE(saved) << saved.error();
    // The revision is the right one, so size is the only reason left to refuse.
    EXPECT_EQ(project::save_source(p.workspace, "main", "big.txt", largest + "a", saved->revision,
                                   std::nullopt, false)
                  .error(),
              "Source exceeds the size limit");
}

TEST(SaveSource, PlainTextFormSavesFallbackFilesOnly) {
    OpenProject p;
    p.files.write(".env", "A=1\n");
    p.files.write("logo.png", "A=1\n");
    // The length is given because the literal would otherwise end at its NUL and leave only "a".
    p.files.write("binary.dat", std::string("a\0b", 3));
    // It fits both .env and logo.png, which hold the same bytes, so the refusal of logo.png below
    // cannot come from a wrong revision.
    auto revision = project::digest("A=1\n");

    auto saved = project::save_source(p.workspace, "main", ".env", "A=2\n", revision, std::nullopt, true);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->revision, project::digest("A=2\n"));
    EXPECT_EQ(p.files.read(".env"), "A=2\n");

    // The new text is checked too: a NUL in it is refused although the file and its revision are
    // fine.
    EXPECT_EQ(project::save_source(p.workspace, "main", ".env", std::string("A\0", 2), saved->revision,
                                   std::nullopt, true)
                  .error(),
              "Source contains binary data");
    EXPECT_EQ(p.files.read(".env"), "A=2\n");
    // The first save made this revision stale: the file now holds "A=2\n", and revision is the
    // digest of "A=1\n".
    EXPECT_EQ(
        project::save_source(p.workspace, "main", ".env", "A=3\n", revision, std::nullopt, true).error(),
        "The file changed outside Desktop");
    EXPECT_EQ(
        project::save_source(p.workspace, "main", "logo.png", "x", revision, std::nullopt, true).error(),
        "Unsupported source type");
    // The new text is plain and the digest is right, so it is the NUL already in the file that
    // rules it out.
    EXPECT_EQ(project::save_source(p.workspace, "main", "binary.dat", "x",
                                   project::digest(std::string("a\0b", 3)), std::nullopt, true)
                  .error(),
              "Unsupported source type");
    EXPECT_EQ(
        project::save_source(p.workspace, "main", "missing.cfg", "x", revision, std::nullopt, true).error(),
        "File does not exist");
    // The ordinary form refuses what is not an editable source.
    EXPECT_EQ(project::save_source(p.workspace, "main", ".env", "A=4\n", saved->revision, std::nullopt, false)
                  .error(),
              "Unsupported source type");
}

TEST(CreateSource, CreatesFoldersAndNeverReplaces) {
    OpenProject p;
    // The folder "pages" is not made by the test; creating the file makes it.
    auto created = project::create_source(p.workspace, "main", "pages/new.html", "<p>", p.root());
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(created->revision, project::digest("<p>"));
    EXPECT_EQ(p.files.read("pages/new.html"), "<p>");
    // The name is taken, so the call fails and the first content stays, as the next check shows.
    EXPECT_EQ(project::create_source(p.workspace, "main", "pages/new.html", "other", p.root()).error(),
              "File exists");
    EXPECT_EQ(p.files.read("pages/new.html"), "<p>");
    EXPECT_EQ(project::create_source(p.workspace, "main", "pages/new.bin", "x", p.root()).error(),
              "Unsupported source type");
}

// Another local process swaps a checked folder for a link to a folder outside, and back, while
// saves run. The saves may fail, but none may reach the file outside: the file is reached through
// descriptors opened step by step, not by name after the check. (By name, a few dozen tries were
// enough to replace the outside file.)
TEST(SaveSource, AFolderSwappedForALinkNeverCarriesTheSaveOutside) {
    OpenProject p;
    TempDir outside;
    const std::string text = "<p>same</p>";
    // One file for each form of save: .html goes through the ordinary one, .cfg through the
    // plain-text one.
    p.files.write("emails/a.html", text);
    p.files.write("emails/a.cfg", text);
    auto victim = outside.write("a.html", text); // same bytes, so the revision check would pass
    auto victim_cfg = outside.write("a.cfg", text);
    // A save writes the same bytes that are already outside, so comparing contents would show
    // nothing. A file put in place of another has a different inode, and that is what is compared.
    struct stat before, before_cfg;
    ASSERT_EQ(::stat(victim.c_str(), &before), 0);
    ASSERT_EQ(::stat(victim_cfg.c_str(), &before_cfg), 0);

    std::atomic<bool> stop{false};
    // The lambda captures locals by reference, so the thread must be joined before they go out of
    // scope.
    std::thread swapper([&] {
        auto folder = p.files / "emails";
        auto aside = p.files / "emails.real";
        // Each round moves the real folder aside, puts a link to the outside in its place, removes
        // the link and moves the folder back. A round that has begun is finished before stop is
        // looked at again.
        while (!stop.load()) {
            ::rename(folder.c_str(), aside.c_str());
            ::symlink(outside.path().c_str(), folder.c_str());
            ::unlink(folder.c_str());
            ::rename(aside.c_str(), folder.c_str());
        }
    });
    const auto revision = project::digest(text);
    // The results are dropped because a save may fail while the folder is away. Since the text
    // never changes, the revision stays right through all 1500 rounds, and a save is not refused
    // merely because an earlier one succeeded.
    for (int i = 0; i < 1500; ++i) {
        (void)project::save_source(p.workspace, "main", "emails/a.html", text, revision, std::nullopt, false);
        (void)project::save_source(p.workspace, "main", "emails/a.cfg", text, revision, std::nullopt, true);
    }
    // The swapping must have ended before the outside folder is examined.
    stop = true;
    swapper.join();

    struct stat after, after_cfg;
    ASSERT_EQ(::stat(victim.c_str(), &after), 0);
    ASSERT_EQ(::stat(victim_cfg.c_str(), &after_cfg), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "a save replaced a file outside the project";
    EXPECT_EQ(after_cfg.st_ino, before_cfg.st_ino) << "a plain-text save replaced a file outside the project";
    // The list of names also shows that no extra file was left outside.
    EXPECT_EQ(outside.names(), (std::vector<std::string>{"a.cfg", "a.html"}));
}

// The root is held to the folder that was opened: once it is gone or reached through a link, file
// commands refuse instead of recreating it or following the link.
TEST(CreateSource, RefusesAProjectFolderThatIsGoneOrReplaced) {
    TempDir t;
    project::Workspace workspace;
    auto root = t.mkdir("a/site");
    // The root is recorded once here, and the checks that follow change what stands at its path
    // without opening it again.
    workspace.lock("main")->set(root);
    const std::string unavailable = "Project folder is unavailable";

    fs::remove_all(root);
    EXPECT_EQ(project::create_source(workspace, "main", "new/x.html", "<p>", std::nullopt).error(),
              unavailable);
    // Creating a file makes missing folders inside a project, but must not make the root itself.
    EXPECT_FALSE(fs::exists(root));

    // The root itself replaced by a link, and a folder above it replaced by one.
    auto elsewhere = t.mkdir("elsewhere");
    t.write("elsewhere/x.html", "<p>");
    // The link leads to a folder that does hold x.html, so a read that followed it would succeed.
    t.symlink("a/site", elsewhere);
    EXPECT_EQ(project::read_source(workspace, "main", "x.html", std::nullopt).error(), unavailable);
    EXPECT_EQ(project::create_source(workspace, "main", "y.html", "<p>", std::nullopt).error(), unavailable);
    // This removes the link only; the folder it points to stays for the check of its names below.
    fs::remove(root);
    t.write("b/site/x.html", "<p>");
    fs::remove_all(t / "a");
    // Now "a" is a link to "b", so "a/site" leads to the real folder "b/site". The last part of
    // the path is no link, which means that checking it alone would not be enough.
    t.symlink("a", t / "b");
    EXPECT_EQ(project::read_source(workspace, "main", "x.html", std::nullopt).error(), unavailable);
    EXPECT_EQ(project::create_source(workspace, "main", "y.html", "<p>", std::nullopt).error(), unavailable);
    // Both folders hold only what the test wrote, so no refused create left y.html behind.
    EXPECT_EQ(t.names("elsewhere"), std::vector<std::string>{"x.html"});
    EXPECT_EQ(t.names("b/site"), std::vector<std::string>{"x.html"});

    // Another folder made at the same path is not the project that was opened, until it is opened.
    auto again = t.mkdir("c/site");
    workspace.lock("main")->set(again);
    ASSERT_TRUE(project::create_source(workspace, "main", "x.html", "<p>", std::nullopt));
    // The folder is removed and made again at the same path, with no link involved. The path alone
    // would match, so the refusals below show that the folder itself is compared.
    fs::remove_all(again);
    t.write("c/site/keep.txt", "other");
    EXPECT_EQ(project::create_source(workspace, "main", "y.html", "<p>", std::nullopt).error(), unavailable);
    EXPECT_EQ(project::read_source(workspace, "main", "keep.txt", std::nullopt).error(), unavailable);
    EXPECT_EQ(t.names("c/site"), std::vector<std::string>{"keep.txt"});
    // Setting the same path again takes the folder that stands there now as the project, and
    // creating works once more.
    workspace.lock("main")->set(again);
    EXPECT_TRUE(project::create_source(workspace, "main", "y.html", "<p>", std::nullopt));
}

TEST(SourceFeatures, EachFileAsksItsOwnKey) {
    using build_info::testing::ScopedDisable;
    OpenProject p;
    // The three files stand for three kinds: shared snippets, an ordinary source and plain
    // fallback text.
    p.files.write(".lanternix/snippets.json", "[]");
    p.files.write("index.html", "<p>");
    p.files.write(".env", "A=1");
    {
        // The feature stays off until the end of the block, so each block starts with the earlier
        // ones on again.
        ScopedDisable off("editor.snippets.shared");
        // The letter case differs from the file written above, and the path still falls under the
        // snippets feature.
        EXPECT_EQ(project::save_source(p.workspace, "main", ".LANTERNIX/Snippets.json", "[1]",
                                       project::digest("[]"), std::nullopt, false)
                      .error(),
                  "Saving this file is disabled in this build");
        EXPECT_EQ(project::create_source(p.workspace, "main", ".lanternix/snippets.json", "[]", std::nullopt)
                      .error(),
                  "Creating this file is disabled in this build");
        // Another source is not touched by the snippets feature. This save leaves "<b>" in
        // index.html, which the next block uses as its revision.
        EXPECT_TRUE(project::save_source(p.workspace, "main", "index.html", "<b>", project::digest("<p>"),
                                         std::nullopt, false));
    }
    {
        // Turning editing off stops both the ordinary source and the fallback text, while the
        // snippets file still follows its own key.
        ScopedDisable off("workspace.editing");
        EXPECT_EQ(project::save_source(p.workspace, "main", "index.html", "<i>", project::digest("<b>"),
                                       std::nullopt, false)
                      .error(),
                  "Saving this file is disabled in this build");
        EXPECT_EQ(project::save_source(p.workspace, "main", ".env", "A=2", project::digest("A=1"),
                                       std::nullopt, true)
                      .error(),
                  "Saving fallback text is disabled in this build");
        // The digest of "[]" is still right, which also shows that the refused save in the first
        // block wrote nothing.
        EXPECT_TRUE(project::save_source(p.workspace, "main", ".lanternix/snippets.json", "[1]",
                                         project::digest("[]"), std::nullopt, false));
    }
    {
        // New files have a key of their own, asked here with editing left on.
        ScopedDisable off("workspace.newFiles");
        EXPECT_EQ(project::create_source(p.workspace, "main", "new.html", "", std::nullopt).error(),
                  "Creating this file is disabled in this build");
    }
    {
        ScopedDisable off("workspace.plainTextFallback"); // a dotfile is no longer editor text
        EXPECT_EQ(project::save_source(p.workspace, "main", ".env", "A=2", project::digest("A=1"),
                                       std::nullopt, true)
                      .error(),
                  "Saving fallback text is disabled in this build");
    }
    // Two saves of this file were refused, and its first content is still there.
    EXPECT_EQ(p.files.read(".env"), "A=1");
}
