// Rename, Trash and reveal of single project items.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>

#include "context/build_info_testing.h"
#include "project/delete.h"
#include "project/finder.h"
#include "project/rename.h"
#include "project/standalone_files.h"
#include "support/data_home.h"
#include "support/link_swap.h"
#include "support/open_project.h"
#include "support/recording_desktop.h"
#include "windows/tab_windows.h"

namespace fs = std::filesystem;
using build_info::testing::ScopedDisable;
using Kind = project_rename::Kind;

namespace {

// Fixture over one open project. The helpers act for window "main" and pass the project's own root
// as the one the caller expects, so a test spells only the path, the name and the kind.
struct Items : ::testing::Test {
    // Puts the build switches back after each test, so that a feature turned off in one does not
    // stay off in the next.
    ~Items() override { build_info::testing::restore_all(); }
    // The kind defaults to a file. A folder needs Kind::folder spelled out, since a kind that does
    // not match the item is refused.
    Result<std::string> rename(std::string_view path, std::string_view name, Kind kind = Kind::file) {
        return project_rename::rename_project_item("main", p.workspace, standalone, p.files.root().string(),
                                                   path, name, kind);
    }
    Status trash(std::string_view path, Kind kind = Kind::file) {
        return project_delete::trash_project_item("main", p.workspace, p.files.root().string(), path, kind);
    }
    // With a root, the path is relative to it. Without one, the path has to be the absolute path
    // of a file the window itself was given. The window can be changed to ask as a detached tab.
    Status reveal(std::optional<std::string> root, std::string_view path, finder::Origin origin,
                  std::string_view window = "main") {
        return finder::view_in_finder(window, p.workspace, standalone, &tabs, root, path, origin);
    }

    OpenProject p;
    project::StandaloneFiles standalone;
    tab_windows::TabWindows tabs;
    RecordingDesktop desktop;
};

} // namespace

TEST_F(Items, RenameMovesWithinItsFolderAndNeverReplaces) {
    p.files.write("a/b.html", "b");
    p.files.write("a/c.html", "c");
    // Renaming an item to the name it already has succeeds and answers the same path, although an
    // item of that name exists.
    EXPECT_EQ(rename("a/b.html", "b.html").value(), "a/b.html");
    EXPECT_EQ(rename("a/b.html", "c.html").error(), "rename_exists");
    // Both files are read back, because the refusal must leave the item and the one in its way as
    // they were.
    EXPECT_EQ(p.files.read("a/b.html"), "b");
    EXPECT_EQ(p.files.read("a/c.html"), "c");
    // A leading space is part of the name and is kept, not trimmed. Only names that are empty or
    // all spaces are refused for it, as the next test shows.
    EXPECT_EQ(rename("a/b.html", " d.html").value(), "a/ d.html");
    EXPECT_EQ(p.files.read("a/ d.html"), "b");
    // The answer is relative to the root, so a top-level folder answers just its new name. Its
    // content moves along, and " d.html" sorts first because a space is a lower byte than "c".
    EXPECT_EQ(rename("a", "z", Kind::folder).value(), "z");
    EXPECT_EQ(p.files.names("z"), (std::vector<std::string>{" d.html", "c.html"}));
}

TEST_F(Items, RenameRefusesBadNamesPathsAndKinds) {
    p.files.write("a/b.html", "b");
    p.files.write("site/.lanternix/x.json", "{}");
    // Rows go from bad names, through reserved folder names in any letter case and items inside
    // such a folder, to a kind that does not fit the item, a missing item and a path that leaves
    // the project. Only the missing item has an error of its own.
    struct Case {
        std::string path, name;
        Kind kind;
        std::string error;
    } cases[] = {
        {"a/b.html", "   ", Kind::file, "rename_invalid"},
        {"a/b.html", "", Kind::file, "rename_invalid"},
        {"a/b.html", "x/y", Kind::file, "rename_invalid"},
        {"a/b.html", "x\\y", Kind::file, "rename_invalid"},
        {"a/b.html", "tab\there", Kind::file, "rename_invalid"},
        {"a/b.html", "c\xC2\x85.html", Kind::file, "rename_invalid"}, // U+0085 is a control character
        {"a/b.html", ".GIT", Kind::file, "rename_invalid"},
        {"a/b.html", ".Lanternix", Kind::file, "rename_invalid"},
        {"site/.lanternix/x.json", "y.json", Kind::file, "rename_invalid"},
        {"a", "q", Kind::file, "rename_invalid"},
        {"a/b.html", "q", Kind::folder, "rename_invalid"},
        {"a/missing.html", "q", Kind::file, "rename_missing"},
        {"../x", "q", Kind::file, "rename_invalid"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(rename(c.path, c.name, c.kind).error(), c.error) << c.path << " -> " << c.name;
    // After all the refusals the folder still holds its one file under its old name, so no row
    // renamed anything before answering.
    EXPECT_EQ(p.files.names("a"), (std::vector<std::string>{"b.html"}));

    // The item exists and the name is good, so the error can only come from the expected root not
    // being the one the window has open.
    EXPECT_EQ(project_rename::rename_project_item("main", p.workspace, standalone, "/elsewhere", "a/b.html",
                                                  "c", Kind::file)
                  .error(),
              "rename_workspace_changed");
    // Folder renames have a switch of their own. The request is otherwise valid, so the switch
    // alone decides the answer.
    ScopedDisable off("workspace.fileTree.rename.folders");
    EXPECT_EQ(rename("a", "q", Kind::folder).error(), "rename_disabled");
}

// The check covers a root below the item ("sites") as well as the item being the root itself
// ("sites/inner"), and it holds for rename and trash alike.
TEST_F(Items, AnotherWindowsProjectInsideTheItemKeepsItInPlace) {
    auto inner = p.files.mkdir("sites/inner");
    // Gives the second window its root directly in the workspace, because open_project refuses a
    // window that has none yet.
    p.workspace.lock("project-window-1")->set(inner);
    EXPECT_EQ(rename("sites", "moved", Kind::folder).error(), "rename_project_in_use");
    EXPECT_EQ(rename("sites/inner", "moved", Kind::folder).error(), "rename_project_in_use");
    EXPECT_EQ(trash("sites", Kind::folder).error(), "delete_project_in_use");
    // The refusal comes before the desktop is asked for anything.
    EXPECT_TRUE(desktop.calls().empty());
    // The calling window's own root inside the folder does not count.
    p.workspace.lock("project-window-1")->set(std::nullopt);
    // The same rename now goes through, so the other window's root was the only thing that blocked
    // it.
    EXPECT_EQ(rename("sites", "moved", Kind::folder).value(), "moved");
}

TEST_F(Items, RenameCarriesTheWindowsOpenedFilesAlong) {
    auto page = p.files.write("a/page.html", "x");
    // A bare string comparison with "a" would match this path too. Only one that ends at a folder
    // boundary leaves it alone.
    auto other = p.files.write("ab/page.html", "y");
    ASSERT_TRUE(standalone.authorize("main", std::vector<fs::path>{page, other}));
    ASSERT_TRUE(standalone.authorize("project-window-1", page));
    EXPECT_EQ(rename("a", "b", Kind::folder).value(), "b");
    // The part below the renamed folder is kept: a/page.html becomes b/page.html in the window's
    // list.
    EXPECT_TRUE(*standalone.contains("main", p.files / "b/page.html"));
    // The old path is dropped rather than kept beside the new one, so a file created there later
    // is not already opened for the window.
    EXPECT_FALSE(*standalone.contains("main", page));
    EXPECT_TRUE(*standalone.contains("main", other));            // "ab" is not under "a"
    EXPECT_TRUE(*standalone.contains("project-window-1", page)); // other windows are not told

    // With the list of opened files unusable, the rename has to fail before it touches the disk.
    // Otherwise the folder would have moved while the list still named the old path.
    standalone.poison_for_test();
    EXPECT_EQ(rename("b", "c", Kind::folder).error(), "Opened files are unavailable");
    EXPECT_TRUE(fs::is_directory(p.files / "b"));
}

// The desktop here only records what it is asked, so the files stay on disk. That is why the page
// can be trashed first and its folder after it.
TEST_F(Items, TrashHandsTheItemToTheDesktopAndNeverDeletes) {
    auto page = p.files.write("a/page.html", "x");
    EXPECT_TRUE(trash("a/page.html"));
    EXPECT_TRUE(trash("a", Kind::folder));
    // The desktop gets absolute paths. The third field stays empty for trash; reveal fills it with
    // the folder that holds the item.
    EXPECT_EQ(desktop.calls(), (std::vector<RecordingDesktop::Call>{
                                   {"trash", page.native(), ""}, {"trash", (p.files / "a").native(), ""}}));
    // The desktop's own message is not passed on: the caller gets the fixed code "delete_failed",
    // and the file stays.
    desktop.fail("trash", "Unable to find or create trash directory");
    EXPECT_EQ(trash("a/page.html").error(), "delete_failed");
    EXPECT_TRUE(fs::exists(page));

    p.files.write("site/.lanternix/x.json", "{}");
    // The folder on disk is spelled in lower case, yet the answer is "invalid" and not "missing":
    // the reserved name is matched in any letter case.
    EXPECT_EQ(trash("site/.LANTERNIX/x.json").error(), "delete_invalid");
    EXPECT_EQ(trash("a", Kind::file).error(), "delete_invalid");
    EXPECT_EQ(trash("gone.html").error(), "delete_missing");
    EXPECT_EQ(project_delete::trash_project_item("main", p.workspace, "/elsewhere", "a/page.html", Kind::file)
                  .error(),
              "delete_workspace_changed");
    ScopedDisable off("workspace.fileTree.delete.files");
    EXPECT_EQ(trash("a/page.html").error(), "delete_disabled");
    // Two successful requests and the failed one make three. The refusals after them never reached
    // the desktop.
    EXPECT_EQ(desktop.calls().size(), 3u);
}

TEST_F(Items, RevealTakesProjectItemsOpenedFilesAndTheDetachedWindowsFile) {
    auto page = p.files.write("a/page.html", "x");
    using O = finder::Origin;
    // An empty path from the project tree stands for the root itself, which is shown inside its
    // parent folder.
    EXPECT_TRUE(reveal(p.root(), "", O::projectTree));
    EXPECT_TRUE(reveal(p.root(), "a", O::projectTree));
    EXPECT_TRUE(reveal(p.root(), "a/page.html", O::tabs));
    EXPECT_EQ(desktop.calls(), (std::vector<RecordingDesktop::Call>{
                                   {"reveal", p.files.root().native(), p.files.root().parent_path().native()},
                                   {"reveal", (p.files / "a").native(), p.files.root().native()},
                                   {"reveal", page.native(), (p.files / "a").native()}}));

    TempDir outside;
    auto opened = outside.write("opened.html", "x");
    auto detached_file = outside.write("detached.html", "x");
    // A file outside the project is refused until the window has been authorized for it. The same
    // request passes right after authorize.
    EXPECT_EQ(reveal(std::nullopt, opened.native(), O::tabs).error(), "finder_invalid");
    ASSERT_TRUE(standalone.authorize("main", opened));
    EXPECT_TRUE(reveal(std::nullopt, opened.native(), O::tabs));
    // The window's label doubles as the key of its entry in the detached tabs, which is how the
    // command finds the one file that window shows.
    const std::string detached = "detached-tab-0b6c3c43-3f5e-4e0c-9d0a-3f1f3c5b9d21";
    tabs.tabs.lock().value()->emplace(detached,
                                      tab_windows::DetachedTab{.kind = tab_windows::DetachedTab::Kind::text,
                                                               .path = detached_file.native()});
    EXPECT_TRUE(reveal(std::nullopt, detached_file.native(), O::tabs, detached));
    // This file was authorized for "main" only. A detached window may reveal the file of its own
    // tab, not what another window has opened.
    EXPECT_EQ(reveal(std::nullopt, opened.native(), O::tabs, detached).error(), "finder_invalid");

    // The root and the folder "a" were accepted from the project tree above, but tabs take only
    // files. Without a root, the project tree has nothing to refer to, and a relative path names
    // no opened file.
    struct Case {
        std::optional<std::string> root;
        std::string path;
        O origin;
        std::string error;
    } cases[] = {
        {p.root(), "", O::tabs, "finder_invalid"},
        {p.root(), "a", O::tabs, "finder_invalid"},
        {p.root(), "missing.html", O::tabs, "finder_missing"},
        {p.root(), "../x", O::projectTree, "finder_invalid"},
        {"/elsewhere", "a", O::projectTree, "finder_workspace_changed"},
        {std::nullopt, opened.native(), O::projectTree, "finder_invalid"},
        {std::nullopt, "opened.html", O::tabs, "finder_invalid"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(reveal(c.root, c.path, c.origin).error(), c.error) << c.path;

    // As with trash, the desktop's message is replaced by a fixed code.
    desktop.fail("reveal", "no file manager");
    EXPECT_EQ(reveal(p.root(), "a/page.html", O::tabs).error(), "finder_open_failed");
    ScopedDisable off("workspace.finder.tabs");
    EXPECT_EQ(reveal(p.root(), "a/page.html", O::tabs).error(), "finder_disabled");
}

namespace {

// The error a command answered, or "ok".
template <class T> std::string said(const Result<T> &answer) {
    // error() is read only when there is no value. An unexpected success then shows up as the text
    // "ok" in a failed comparison.
    return answer ? "ok" : answer.error();
}

// A project of the test's own, with the system's Trash kept in the test's folder: for what another
// process does to the project's folders while the window holds it.
struct HeldItems : ::testing::Test {
    // The members are initialized before this body runs, so the folder already exists when the
    // window takes it as its root.
    HeldItems() { workspace.lock("main")->set(root); }
    Result<std::string> rename(std::string_view path, std::string_view name, Kind kind = Kind::file) {
        return project_rename::rename_project_item("main", workspace, standalone, root.string(), path, name,
                                                   kind);
    }
    Status trash(std::string_view path, Kind kind = Kind::file) {
        return project_delete::trash_project_item("main", workspace, root.string(), path, kind);
    }
    // No detached window takes part in these tests, so no tabs are passed.
    Status reveal(std::string_view path, finder::Origin origin) {
        return finder::view_in_finder("main", workspace, standalone, nullptr, root.string(), path, origin);
    }
    // What the Trash holds: each trashed name with its bytes ("" for a folder).
    std::map<std::string, std::string> trashed() const {
        std::map<std::string, std::string> items;
        // A Trash folder that does not exist yet counts as an empty Trash.
        if (fs::exists(t / "data/Trash/files"))
            for (const auto &name : t.names("data/Trash/files"))
                items[name] =
                    fs::is_directory(t / "data/Trash/files" / name) ? "" : t.read("data/Trash/files/" + name);
        return items;
    }

    // The order of the members matters: the data home and the root are both made from this folder,
    // and it must outlive them.
    TempDir t;
    ScopedDataHome data{t / "data"};
    fs::path root = t.mkdir("site");
    project::Workspace workspace;
    project::StandaloneFiles standalone;
};

} // namespace

// The project folder renamed away and another folder, or a link to one, put at its path: the
// commands answer as every other file command does, and nothing of the other folder is renamed,
// trashed or shown.
TEST_F(HeldItems, AnotherFolderAtTheProjectsPathIsNeverActedOn) {
    const std::string unavailable = "Project folder is unavailable";
    // Both folders are given exactly these names, so a listing shows a rename or a removal, while
    // the bytes, "project" or "other", tell which folder is being read.
    const std::vector<std::string> names = {"gone.html", "keep.html", "sub", "victim.html"};
    struct Case {
        std::string name;
        std::function<void(const fs::path &other)> replace;
    } cases[] = {
        {"another folder moved in", [&](const fs::path &other) { fs::rename(other, root); }},
        {"a link to another folder",
         [&](const fs::path &other) { fs::create_directory_symlink(other, root); }},
    };
    int round = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each round rebuilds the project, since the end of the round before removed whatever
        // stood at its path.
        for (auto file : {"victim.html", "gone.html", "keep.html", "sub/x.html"})
            t.write("site/" + std::string(file), "project");
        // Set again in each round, because the folder the window took before has been moved away
        // and a new one now stands at the path.
        workspace.lock("main")->set(root);
        // The round number keeps the folders of the two rounds apart: site-real-0 with other-0,
        // then site-real-1 with other-1. It is raised only in its second use, so that a pair
        // shares one number.
        const auto moved = t / ("site-real-" + std::to_string(round));
        const auto other = t / ("other-" + std::to_string(round++));
        for (auto file : {"victim.html", "gone.html", "keep.html", "sub/x.html"})
            t.write(other.filename().string() + "/" + file, "other");
        // The path has to be free first: the replacement renames a folder, or creates a link, at
        // exactly this place.
        fs::rename(root, moved);
        c.replace(other);

        // Created anew for each round, so that its list of calls starts empty.
        RecordingDesktop desktop;
        EXPECT_EQ(said(rename("victim.html", "renamed.html")), unavailable);
        EXPECT_EQ(said(rename("sub", "moved", Kind::folder)), unavailable);
        EXPECT_EQ(said(rename("sub/x.html", "y.html")), unavailable);
        EXPECT_EQ(said(trash("gone.html")), unavailable);
        EXPECT_EQ(said(trash("sub", Kind::folder)), unavailable);
        EXPECT_EQ(said(reveal("keep.html", finder::Origin::tabs)), unavailable);
        EXPECT_EQ(said(reveal("", finder::Origin::projectTree)), unavailable);
        EXPECT_TRUE(desktop.calls().empty());
        EXPECT_EQ(t.names("site"), names); // the other folder, moved in or reached through the link
        EXPECT_EQ(t.names("site/sub"), std::vector<std::string>{"x.html"});
        EXPECT_EQ(t.read("site/victim.html"), "other");
        // The project's real folder, now under another name, must be untouched as well: the
        // commands may not follow it there.
        EXPECT_EQ(t.names(moved.filename().string()), names);
        EXPECT_TRUE(trashed().empty());
        fs::remove_all(root); // the folder moved in, or only the link
    }
}

// Another process swaps a folder of the project for a link to a folder outside, over and over,
// while its items are renamed and trashed: whatever each command answers, every item it moved
// came from the project, and no file outside was renamed or moved to the Trash.
TEST_F(HeldItems, AFolderSwappedForALinkNeverCarriesAMoveOutside) {
    using namespace std::chrono_literals;
    constexpr int TRIES = 200;
    auto outside = t.mkdir("outside");
    for (int i = 0; i < TRIES; ++i) {
        // The "r" files are for renaming and the "t" files for trashing. Both folders hold the
        // same names, so a command that went through the link would find a file to act on, and its
        // bytes would give it away.
        for (auto prefix : {"r", "t"}) {
            auto name = prefix + std::to_string(i) + ".html";
            t.write("site/sub/" + name, "project");
            t.write("outside/" + name, "outside");
        }
    }
    // Taken before the swapping starts, as the state to compare with afterwards.
    const auto outside_names = t.names("outside");
    int runs = 0;
    {
        // The inner block ends the swapping before the checks below read through root/sub.
        testing_support::LinkSwap swap(root / "sub", outside);
        // The answers are dropped because they depend on where the swap stood at that moment. The
        // time limit may end the loop before 200 tries, so the checks below go only as far as the
        // returned count.
        runs = testing_support::LinkSwap::run(TRIES, 5000ms, [&](int i) {
            (void)rename("sub/r" + std::to_string(i) + ".html", "renamed-" + std::to_string(i) + ".html");
            (void)trash("sub/t" + std::to_string(i) + ".html");
        });
    }
    EXPECT_EQ(t.names("outside"), outside_names);
    for (const auto &name : t.names("outside"))
        EXPECT_EQ(t.read("outside/" + name), "outside") << name;
    const auto in_trash = trashed();
    for (const auto &[name, bytes] : in_trash)
        EXPECT_EQ(bytes, "project") << name;
    // Each project item is where it was, under its new name, or in the Trash: none went astray.
    for (int i = 0; i < runs; ++i) {
        const auto n = std::to_string(i);
        // Comparing two booleans for inequality demands exactly one of them. For number 7, either
        // r7.html or renamed-7.html exists; both would mean a copy, neither a lost file.
        EXPECT_NE(fs::exists(root / ("sub/r" + n + ".html")),
                  fs::exists(root / ("sub/renamed-" + n + ".html")))
            << n;
        // The same rule for the trashed half: a file is either still in the folder or in the
        // Trash.
        EXPECT_NE(fs::exists(root / ("sub/t" + n + ".html")), in_trash.contains("t" + n + ".html")) << n;
    }
}
