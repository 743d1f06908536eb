/*
 * Tests how a project folder becomes the list shown in the tree, and how windows open projects and
 * read them again. scan_project makes the sorted list from a folder and four switches; describe
 * takes those switches from the build's feature keys and adds the name, the file list and the
 * frameworks. open_project decides whether a window may take a folder and sets its root, and
 * project_files later describes the root that window holds. The last test shows that this root
 * means the folder that was opened, not whatever stands at its path.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "context/build_info_testing.h"
#include "project/project.h"
#include "project/tree.h"
#include "support/json.h"
#include "support/temp_project.h"
#include "support/utf8.h"

namespace fs = std::filesystem;
using project::EntryKind;

namespace {

// Reduces entries to pairs of path and kind name, in their given order, so that a failed
// comparison is readable and also covers sorting.
std::vector<std::pair<std::string, std::string>> listing(const std::vector<project::ProjectEntry> &entries) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto &entry : entries)
        out.emplace_back(entry.path, std::string(project::kind_name(entry.kind)));
    return out;
}

} // namespace

TEST(ScanProject, KindsSortedBytewiseWithPrunedAndIgnoredLeftOut) {
    TempProject p;
    p.write("index.html", "<p>");
    p.write("A.html", "<p>");
    p.write("site.css", "a{}");
    p.write("site/index.html", "<p>");
    p.write("a.txt", "text");
    p.write("a/b.html", "<p>");
    p.write("logo.svg", "<svg/>");
    p.write("photo.jpg", "jpg");
    p.write(".env", "A=1");
    p.write("Makefile", "all:");
    p.write("archive.zip", "PK");
    // The ending is recognized in any letter case, so this counts as a source.
    p.write("snippets/Card.HTML.Snippet", "<td>");
    p.write(".git/config", "[core]");
    // Differs from .git only in case and is left out just the same.
    p.write(".Git/HEAD", "ref");
    p.write("node_modules/pkg/index.js", "x");
    // The content is pruned, but "sub" itself is still listed as a folder, although nothing below
    // it is.
    p.write("sub/Node_Modules/pkg/index.js", "x");
    p.write(".lanternix/project.json", "{}");
    // A rule for a folder removes the folder's own row as well as its files, so neither dist nor
    // dist/out.html is expected.
    p.write(".gitignore", "dist/\n*.log\n");
    p.write("dist/out.html", "<p>");
    p.write("debug.log", "log");
    // Links are neither listed nor entered. Following the second one would list the site's page
    // twice.
    p.symlink("link.html", p / "index.html");
    p.symlink("linked-folder", p / "site");

    auto entries = listing(project::scan_project(p.root(), true, true, true, true));
    // Upper case sorts before lower case. Because "." is a lower byte than "/", a.txt comes
    // between the folder "a" and its file a/b.html, so a folder's content need not follow it
    // directly.
    std::vector<std::pair<std::string, std::string>> expected{
        {".env", "textCandidate"}, {".gitignore", "textCandidate"},
        {"A.html", "source"},      {"Makefile", "textCandidate"},
        {"a", "folder"},           {"a.txt", "source"},
        {"a/b.html", "source"},    {"archive.zip", "textCandidate"},
        {"index.html", "source"},  {"logo.svg", "svg"},
        {"photo.jpg", "raster"},   {"site", "folder"},
        {"site.css", "source"},    {"site/index.html", "source"},
        {"snippets", "folder"},    {"snippets/Card.HTML.Snippet", "source"},
        {"sub", "folder"},
    };
    EXPECT_EQ(entries, expected);
}

TEST(ScanProject, SwitchesOffListOnlyEditableSources) {
    TempProject p;
    p.write("index.html", "<p>");
    p.write("logo.svg", "<svg/>");
    p.write("photo.png", "png");
    p.write(".env", "A=1");
    p.write(".hidden/page.html", "<p>");
    p.write("docs/readme.md", "# hi");
    p.write("data.bin", "x");
    auto entries = listing(project::scan_project(p.root(), false, false, false, false));
    // Folder rows are gone, but files inside folders stay: docs/readme.md is listed without
    // "docs". The page in .hidden is left out because of its folder, not its own name.
    std::vector<std::pair<std::string, std::string>> expected{{"docs/readme.md", "source"},
                                                              {"index.html", "source"}};
    EXPECT_EQ(entries, expected);
}

TEST(ScanProject, IgnoreFilesApplyOutsideARepository) {
    TempProject p;
    p.write(".gitignore", "secret.html\n");
    p.write("secret.html", "<p>");
    // The later rule wins, so the exception brings keep.css back after *.css has excluded it.
    p.write("nested/.gitignore", "*.css\n!keep.css\n");
    p.write("nested/drop.css", "a{}");
    p.write("nested/keep.css", "a{}");
    // Unlike the project search, the tree does honour .ignore files.
    p.write(".ignore", "scratch/\n");
    p.write("scratch/a.html", "<p>");
    auto entries = listing(project::scan_project(p.root(), false, true, false, false));
    std::vector<std::pair<std::string, std::string>> expected{{"nested/keep.css", "source"}};
    EXPECT_EQ(entries, expected);
}

TEST(ScanProject, StopsAtTwentyThousandEntries) {
    TempProject p;
    // Writes 25 folders of 1,000 files, 25,000 in all, so that the limit is reached among files
    // that would all be listed.
    for (int folder = 0; folder < 25; ++folder)
        for (int file = 0; file < 1000; ++file)
            p.write("f" + std::to_string(folder) + "/p" + std::to_string(file) + ".html", "");
    auto entries = project::scan_project(p.root(), false, false, false, false);
    // A tree that is too large is cut at the limit rather than refused, and what is left must
    // still be in order.
    EXPECT_EQ(entries.size(), project::TREE_LIMIT);
    EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end(),
                               [](const auto &a, const auto &b) { return a.path < b.path; }));
}

TEST(ScanProject, AProjectNamedNodeModulesIsStillListed) {
    TempProject p;
    p.write("node_modules/index.html", "<p>");
    // Pruning by name applies to folders found below the root. Applied to the root as well, it
    // would leave this project empty.
    auto root = p / "node_modules";
    auto entries = listing(project::scan_project(root, true, true, true, true));
    std::vector<std::pair<std::string, std::string>> expected{{"index.html", "source"}};
    EXPECT_EQ(entries, expected);
}

TEST(Describe, RecordWithFilesAndFrameworks) {
    TempProject p;
    p.write("index.html", "<p>");
    p.write("logo.svg", "<svg/>");
    p.write("photo.png", "png");
    p.write("package.json", R"({"devDependencies":{"@maizzle/framework":"5"}})");
    auto described = project::describe(p.root()).value();
    EXPECT_EQ(described.root, p.root().string());
    EXPECT_EQ(described.name, p.root().filename().string());
    // The file list is narrower than the entries: the raster image appears only among the entries,
    // while the SVG is in both.
    EXPECT_EQ(described.files, (std::vector<std::string>{"index.html", "logo.svg", "package.json"}));
    support::Json json = described;
    // Compares the whole text, so a renamed key, a changed key order or a missing field fails
    // here.
    EXPECT_EQ(
        json.dump(),
        R"({"root":")" + p.root().string() + R"(","name":")" + p.root().filename().string() +
            R"(","files":["index.html","logo.svg","package.json"],"entries":[{"path":"index.html","kind":"source"},)"
            R"({"path":"logo.svg","kind":"svg"},{"path":"package.json","kind":"source"},)"
            R"({"path":"photo.png","kind":"raster"}],"frameworks":["maizzle"]})");
}

TEST(OpenProject, MainSwitchesProjectsOtherWindowsKeepTheirOwn) {
    TempProject one, two;
    one.write("one.html", "<p>");
    two.write("two.html", "<p>");
    project::Workspace workspace;
    int closed = 0;
    // Counts how often the open project's watcher is told to close, which should happen only when
    // "main" really changes its folder.
    auto close_watch = [&] { ++closed; };

    auto opened = project::open_project(workspace, "main", one.root().string(), close_watch);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->files, std::vector<std::string>{"one.html"});
    // The first open counts as a change too, although no project was open before.
    EXPECT_EQ(closed, 1);
    // The trailing "/." is another spelling of the same folder, so the comparison has to use the
    // resolved path and not the text passed in.
    ASSERT_TRUE(project::open_project(workspace, "main", one.root().string() + "/.", close_watch));
    EXPECT_EQ(closed, 1); // same folder: the repository watcher stays
    auto switched = project::open_project(workspace, "main", two.root().string(), close_watch);
    ASSERT_TRUE(switched);
    EXPECT_EQ(switched->files, std::vector<std::string>{"two.html"});
    EXPECT_EQ(closed, 2);
    EXPECT_EQ(project::project_files(workspace, "main")->root, two.root().string());

    const std::string window = "project-window-1";
    // A window other than "main" cannot pick a project through this call. Its root must already be
    // set, and then only that same root is accepted.
    EXPECT_EQ(project::open_project(workspace, window, one.root().string(), close_watch).error(),
              "The active project changed");
    // The refused call above has left the window without a project.
    EXPECT_EQ(project::project_files(workspace, window).error(), "Open a project first");
    workspace.lock(window)->set(one.root());
    EXPECT_EQ(project::open_project(workspace, window, two.root().string(), close_watch).error(),
              "The active project changed");
    EXPECT_EQ(project::open_project(workspace, window, one.root().string(), close_watch)->files,
              std::vector<std::string>{"one.html"});
    // Neither the refusals nor the successful open in the second window touched the watcher.
    EXPECT_EQ(closed, 2);
}

TEST(OpenProject, CanonicalRootAndRefusals) {
    TempProject p;
    TempDir links;
    // The project is opened through a link, yet the root it reports must be the real folder.
    links.symlink("alias", p.root());
    project::Workspace workspace;
    auto opened = project::open_project(workspace, "main", (links / "alias").string(), {});
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->root, p.root().string());
    EXPECT_EQ(project::open_project(workspace, "main", "/", {}).error(), "Choose a project folder");
    EXPECT_EQ(project::open_project(workspace, "main", p.write("file.html", "").string(), {}).error(),
              "Choose a project folder");
    // For a path that does not exist the system's own message is passed on, unlike for the
    // unsuitable paths around it.
    EXPECT_EQ(project::open_project(workspace, "main", (p / "missing").string(), {}).error(),
              "No such file or directory");
    // A relative root would depend on the process's working folder; an empty one names nothing.
    ASSERT_EQ(::mkfifo((p / "pipe").c_str(), 0600), 0);
    // The pipe is here because opening one for reading can wait until somebody writes to it. A
    // root that is no folder has to be refused without getting stuck.
    for (std::string root :
         {std::string(""), std::string("."), p.root().filename().string(), (p / "pipe").string()})
        EXPECT_EQ(project::open_project(workspace, "main", root, {}).error(), "Choose a project folder")
            << root;
    // None of the refused roots has replaced the project that was already open.
    EXPECT_EQ(project::project_files(workspace, "main")->root, p.root().string());
}

// Runs of "**/" (and "*/**/") used to make the matcher retry every split of the folders between the
// stars, so a project nine folders deep took seconds and every level multiplied it. The watchdog
// ends the test process if that comes back; the listing must still honour the rules.
TEST(OpenProject, PathologicalIgnorePatternsStayFast) {
    TempProject p;
    std::string rules, deep;
    for (int i = 0; i < 30; ++i)
        rules += "**/";
    rules += "x.html\n";
    for (const char *head : {"a/", "*/"}) {
        // Repeated twenty times, each of these rules needs at least twenty folders above b.html,
        // named "a" for the first rule and anything for the second.
        for (int i = 0; i < 20; ++i)
            rules += std::string(head) + "**/";
        rules += "b.html\n";
    }
    p.write(".gitignore", rules);
    // With 22 folders the path is deep enough for both long rules to match, with folders to spare
    // that can be split among the stars in many ways.
    for (int i = 0; i < 22; ++i)
        deep += "a/";
    for (const char *name : {"x.html", "b.html", "keep.html"})
        p.write(deep + name, "");
    // Only one folder deep, so the rules for b.html do not reach it and it has to stay in the
    // list.
    p.write("a/b.html", "");
    p.write("q/keep.html", "");
    ::alarm(60);
    project::Workspace workspace;
    auto opened = project::open_project(workspace, "main", p.root().string(), {});
    ::alarm(0);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->files, (std::vector<std::string>{deep + "keep.html", "a/b.html", "q/keep.html"}));
}

TEST(Describe, TreeSwitchesFollowTheFeatureKeys) {
    using build_info::testing::ScopedDisable;
    TempProject p;
    p.write("index.html", "<p>");
    p.write("logo.svg", "<svg/>");
    p.write("photo.jpg", "jpg");
    p.write(".env", "A=1");
    p.write("data.bin", "x");
    p.write("docs/readme.md", "#");
    // Describes the project afresh on each call, so that it sees the switches as they are at that
    // moment.
    auto kinds = [&] { return listing(project::describe(p.root())->entries); };
    using Listing = std::vector<std::pair<std::string, std::string>>;
    {
        ScopedDisable off("workspace.assetPreview.enabled");
        // With asset previews off as a whole, the SVG loses its row altogether, while the photo
        // stays as "other".
        EXPECT_EQ(kinds(), (Listing{{".env", "textCandidate"},
                                    {"data.bin", "textCandidate"},
                                    {"docs", "folder"},
                                    {"docs/readme.md", "source"},
                                    {"index.html", "source"},
                                    {"photo.jpg", "other"}}));
    }
    {
        ScopedDisable off("workspace.assetPreview.raster");
        // Turning off raster previews alone leaves the SVG as it was. Places 5 and 6 are the last
        // two of the seven entries.
        EXPECT_EQ(kinds()[5], (std::pair<std::string, std::string>{"logo.svg", "svg"}));
        EXPECT_EQ(kinds()[6], (std::pair<std::string, std::string>{"photo.jpg", "other"}));
    }
    {
        ScopedDisable off("workspace.plainTextFallback");
        // The file keeps its row without the text fallback; only its kind changes.
        EXPECT_EQ(kinds()[0], (std::pair<std::string, std::string>{".env", "other"}));
    }
    {
        ScopedDisable off("workspace.fileTree.enabled");
        ScopedDisable hidden("workspace.fileTree.dotfiles");
        // With both switches off, the row for "docs" and the dotfile disappear, but the file
        // inside "docs" is still listed by its path.
        EXPECT_EQ(kinds(), (Listing{{"data.bin", "textCandidate"},
                                    {"docs/readme.md", "source"},
                                    {"index.html", "source"},
                                    {"logo.svg", "svg"},
                                    {"photo.jpg", "raster"}}));
    }
}

TEST(Describe, ARootThatIsNotUtf8IsWrittenAsText) {
    // The byte E9 standing alone is not valid UTF-8, although a Linux file system accepts it in a
    // name.
    TempDir parent;
    auto root = parent.mkdir("caf\xe9");
    parent.write("caf\xe9/index.html", "<p>");
    parent.write("caf\xe9/caf\xe9/page.html", "<p>");
    parent.write("caf\xe9/menu\xff.html", "<p>");
    auto described = project::describe(root).value();
    // The bad byte becomes U+FFFD, the three bytes EF BF BD, so the root can be written as JSON.
    // The result is for display and no longer names the folder on disk.
    EXPECT_EQ(described.root, parent.path().string() + "/caf\xEF\xBF\xBD");
    // A last component that is not text is not repaired like the root but replaced by "/".
    EXPECT_EQ(described.name, "/");
    // The files whose path below the root holds a bad byte are left out. The root's own bad byte
    // does not count against index.html.
    EXPECT_EQ(described.files, std::vector<std::string>{"index.html"});
    EXPECT_TRUE(support::lossy_utf8(described.root) == described.root);
}

// The tree is walked from the folder the window opened: once another folder stands at its path, or a
// link to one, the tree answers as every other file command does instead of listing that folder.
TEST(ProjectFiles, RefusesAProjectFolderThatIsGoneOrReplaced) {
    TempDir t;
    project::Workspace workspace;
    // The root sits one level down, so that a later step can put a link above it and not only in
    // its place.
    auto root = t.mkdir("a/site");
    t.write("a/site/own.html", "<p>");
    ASSERT_TRUE(project::open_project(workspace, "main", root.string(), {}));
    const std::string unavailable = "Project folder is unavailable";

    // Another folder moved in at the root's path.
    fs::rename(root, t / "aside");
    // Writing this file creates a new folder at the old path, while the one the window opened now
    // stands at "aside".
    t.write("a/site/other.html", "<p>");
    EXPECT_EQ(project::project_files(workspace, "main").error(), unavailable);
    // A link to another folder in its place, and a link above it.
    fs::remove_all(root);
    t.write("elsewhere/other.html", "<p>");
    t.symlink("a/site", t / "elsewhere");
    EXPECT_EQ(project::project_files(workspace, "main").error(), unavailable);
    fs::remove(root);
    t.mkdir("b");
    // The folder that was opened moves below "b", so once "a" links to "b", the old path leads to
    // that very folder again. It is still refused, because a link is on the way.
    fs::rename(t / "aside", t / "b/site");
    fs::remove_all(t / "a");
    t.symlink("a", t / "b");
    EXPECT_EQ(project::project_files(workspace, "main").error(), unavailable);
    // Gone altogether: nothing is made at its path.
    fs::remove(t / "a");
    EXPECT_EQ(project::project_files(workspace, "main").error(), unavailable);
    // Asking for the files must not create the missing folder as a side effect.
    EXPECT_FALSE(fs::exists(t / "a"));

    // Opened again, the folder now at the path is the project.
    auto again = t.mkdir("a/site");
    // The new folder has the same path as the first one. Only the new call to open_project makes
    // the window accept it.
    t.write("a/site/new.html", "<p>");
    auto reopened = project::open_project(workspace, "main", again.string(), {});
    ASSERT_TRUE(reopened) << reopened.error();
    EXPECT_EQ(reopened->files, std::vector<std::string>{"new.html"});
    // Reading the files again succeeds too, so reopening replaced the folder the window holds and
    // did not just answer once.
    EXPECT_EQ(project::project_files(workspace, "main")->files, std::vector<std::string>{"new.html"});
}
