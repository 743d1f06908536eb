// The status view and the changed-path list, checked against git's own porcelain status.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <map>

#include "context/build_info_testing.h"
#include "project/project.h"

#include "git/git.h"
#include "git/impl.h"
#include "git/index.h"
#include "git/status_oracle.h"
#include "support/temp_repo.h"

namespace fs = std::filesystem;

using status_oracle::flags_of;

namespace {

using Flags = std::pair<bool, bool>; // staged, working

// What git reports, read the same way: index column for `staged`; worktree column, untracked and
// unmerged for `working`. Renames are off on both sides.
std::map<std::string, Flags> flags_from_git(const TempRepo &repo) {
    // With -z the paths come unquoted and end in NUL, so odd names need no decoding.
    // --untracked-files=all names every file in a new folder instead of the folder alone.
    std::string out = repo.git({"status", "--porcelain=v1", "-z", "--no-renames", "--untracked-files=all"});
    std::map<std::string, Flags> flags;
    size_t at = 0;
    while (at < out.size()) {
        // A record is two status letters, a space and the path, hence the path at offset 3 below.
        // Without renames a record never carries a second path, so one NUL ends each.
        size_t end = out.find('\0', at);
        std::string record = out.substr(at, end - at);
        at = end + 1;
        char x = record[0], y = record[1];
        std::string xy = record.substr(0, 2);
        // Git marks an unmerged path by a U on either side, or by AA (both added) or DD (both
        // deleted), which hold no U.
        bool conflict = x == 'U' || y == 'U' || xy == "AA" || xy == "DD";
        bool untracked = xy == "??";
        flags[record.substr(3)] = {!conflict && !untracked && x != ' ', conflict || untracked || y != ' '};
    }
    return flags;
}

} // namespace

TEST(Status, FixtureMatchesThePartAndGit) {
    TempRepo repo;
    repo.commit("first", {{"modified.html", "m"},
                          {"deleted.html", "d"},
                          {"staged.html", "s"},
                          {"both.html", "b"},
                          {"renamed.html", "r"},
                          {"conflict.html", "base"},
                          {"clean.html", "c"},
                          {".gitignore", "*.log\n"}});
    repo.git({"checkout", "-q", "-b", "side"});
    repo.commit("side", {{"conflict.html", "side"}});
    repo.git({"checkout", "-q", "main"});
    repo.commit("main", {{"conflict.html", "main"}});
    // Both branches changed conflict.html, so the merge has to fail; one that succeeded would
    // leave no unmerged path to test.
    EXPECT_NE(repo.git_status_code({"merge", "-q", "side"}), 0);

    repo.write("modified.html", "m2");
    fs::remove(repo / "deleted.html");
    repo.write("staged.html", "s2");
    repo.git({"add", "staged.html"});
    repo.write("both.html", "b2");
    repo.git({"add", "both.html"});
    // The index keeps "b2" while the file moves on to "b3", so the path differs both between HEAD
    // and index and between index and file.
    repo.write("both.html", "b3");
    // With renames off this gives two staged rows, one for the old name going and one for the new
    // name coming.
    repo.git({"mv", "renamed.html", "moved.html"});
    repo.write("untracked.html", "u");
    repo.write("newdir/deeper/one.html", "1");
    repo.write("newdir/two.html", "2");
    // Matches the "*.log" rule, so it must be missing from the view.
    repo.write("debug.log", "ignored");

    auto opened = repo.open();
    auto view = git::detail(*opened);
    ASSERT_TRUE(view) << view.error();
    std::map<std::string, Flags> expected = {
        {"both.html", {true, true}},        {"conflict.html", {false, true}},
        {"deleted.html", {false, true}},    {"modified.html", {false, true}},
        {"moved.html", {true, false}},      {"newdir/deeper/one.html", {false, true}},
        {"newdir/two.html", {false, true}}, {"renamed.html", {true, false}},
        {"staged.html", {true, false}},     {"untracked.html", {false, true}},
    };
    // Checked against a table written by hand and then against git, so a misreading shared by our
    // view and flags_from_git would still be caught by the first.
    EXPECT_EQ(flags_of(*view), expected);
    EXPECT_EQ(flags_of(*view), flags_from_git(repo));
    EXPECT_EQ(view->branch, "main");
    EXPECT_EQ(view->head, repo.head());
    // Path order, one entry per path.
    EXPECT_TRUE(std::is_sorted(view->files.begin(), view->files.end(),
                               [](const auto &a, const auto &b) { return a.path < b.path; }));

    auto changes = git::tree_changes(repo.root());
    ASSERT_TRUE(changes);
    std::vector<std::string> paths;
    // The map iterates in byte order of its keys, which is the order tree_changes must return. The
    // flags play no part: a path counts as changed whichever side it changed on.
    for (const auto &[path, flags] : expected)
        paths.push_back(path);
    EXPECT_EQ(*changes, paths);
}

TEST(Status, NewRepositoryListsEveryFile) {
    TempRepo repo;
    repo.write("index.html", "i");
    repo.write("emails/a.html", "a");
    auto view = git::status(repo.root());
    ASSERT_TRUE(view && *view) << view.error();
    // The ordered form keeps the fields in the order they were written, so the comparison below
    // fixes their order as well as their values. With no commit yet, the branch is already known
    // but "head" is null and no branch is listed.
    nlohmann::ordered_json json = **view;
    EXPECT_EQ(json.dump(), R"({"branch":"main","head":null,"files":[)"
                           R"({"path":"emails/a.html","staged":false,"working":true},)"
                           R"({"path":"index.html","staged":false,"working":true}],)"
                           R"("branches":[],"name":"","email":""})");
}

TEST(Status, BranchesHeadAndIdentity) {
    TempRepo repo;
    repo.commit("first", {{"a.html", "a"}});
    repo.git({"branch", "zeta"});
    repo.git({"branch", "alpha"});
    repo.git({"config", "user.name", "Ada"});
    repo.git({"config", "user.email", "ada@example.com"});
    auto view = git::status(repo.root());
    ASSERT_TRUE(view && *view);
    auto branches = (*view)->branches;
    // Sorted on a copy, so the test does not depend on the order in which the view lists branches.
    std::sort(branches.begin(), branches.end());
    EXPECT_EQ(branches, (std::vector<std::string>{"alpha", "main", "zeta"}));
    EXPECT_EQ((*view)->name, "Ada");
    EXPECT_EQ((*view)->email, "ada@example.com");
    EXPECT_TRUE((*view)->files.empty());

    // Detaching takes away the branch and leaves the commit, so `branch` becomes empty while
    // `head` still names it.
    repo.git({"checkout", "-q", "--detach"});
    view = git::status(repo.root());
    EXPECT_EQ((*view)->branch, std::nullopt);
    EXPECT_EQ((*view)->head, repo.head());
}

TEST(Status, WithoutRepository) {
    TempProject plain;
    plain.write("a.html", "a");
    auto view = git::status(plain.root());
    ASSERT_TRUE(view);
    // No repository is a success that holds nothing, not an error; the list of changes is likewise
    // empty rather than failed.
    EXPECT_FALSE(*view);
    auto changes = git::tree_changes(plain.root());
    ASSERT_TRUE(changes);
    EXPECT_TRUE(changes->empty());

    TempRepo moved;
    TempDir elsewhere;
    // Points the working tree at another folder, so the folder opened holds the repository but is
    // not its worktree root, and both calls must refuse it.
    moved.git({"config", "core.worktree", elsewhere.path().string()});
    EXPECT_EQ(git::status(moved.root()).error(), "Open the Git worktree root");
    EXPECT_EQ(git::tree_changes(moved.root()).error(), "Open the Git worktree root");
}

TEST(Status, TreeChangesInByteOrderWithoutNonUtf8Names) {
    TempRepo repo;
    repo.write("b.html", "b");
    repo.write("B.html", "B");
    repo.write("a.html", "a");
    // The byte 0xff cannot occur in UTF-8. Git can hold such a name, but both lists leave it out,
    // so three of the four files remain.
    repo.write("bad-\xff.html", "x");
    auto changes = git::tree_changes(repo.root());
    ASSERT_TRUE(changes);
    // Byte order puts "B" (0x42) before "a" (0x61), where an order that ignores case would not.
    EXPECT_EQ(*changes, (std::vector<std::string>{"B.html", "a.html", "b.html"}));
    auto view = git::status(repo.root());
    EXPECT_EQ((*view)->files.size(), 3u);
}

TEST(Status, IndexTreeRecordIsReadInEveryIndexVersion) {
    TempRepo repo;
    repo.commit("first", {{"a.html", "a"}, {"dir/b.html", "b"}, {std::string(200, 'x') + ".html", "long"}});
    auto index_tree = [&] {
        auto index = git::read_index(repo.root() / ".git" / "index");
        // An unreadable index, one without the record and one whose record is invalid all read as
        // "none", so the checks below cannot tell these cases apart.
        if (!index || !index->tree || !index->tree->valid())
            return std::string("none");
        git_oid id;
        std::memcpy(id.id, index->tree->id.data(), 20);
        return git::oid_text(id);
    };
    std::string head_tree = repo.git({"rev-parse", "HEAD^{tree}"});
    // Git ends its output with a newline, which the id from the index does not have.
    head_tree.pop_back();
    for (std::string version : {"2", "3", "4"}) {
        repo.git({"update-index", "--index-version", version});
        repo.git({"read-tree", "HEAD"}); // a fresh, valid tree record
        EXPECT_EQ(index_tree(), head_tree) << version;
    }
    // Staging invalidates the record; then the status compares HEAD with the index in full.
    repo.write("dir/b.html", "b2");
    // Changes the entry below "dir", so the recorded tree of that folder, and with it the one of
    // the root, no longer describes the index.
    repo.git({"add", "dir/b.html"});
    EXPECT_EQ(index_tree(), "none");
    auto view = git::status(repo.root());
    ASSERT_TRUE(view && *view);
    ASSERT_EQ((*view)->files.size(), 1u);
    EXPECT_TRUE((*view)->files[0].staged);

    // An entry added with intent (extended flags) also invalidates it.
    repo.git({"commit", "-q", "-m", "second"});
    repo.write("later.html", "l");
    // Puts the path in the index without its content, so a tree written from the index would not
    // hold the file.
    repo.git({"add", "-N", "later.html"});
    EXPECT_EQ(index_tree(), "none");
    // Not staged, as git shows it (" A").
    EXPECT_EQ(flags_of(**git::status(repo.root())),
              (std::map<std::string, Flags>{{"later.html", {false, true}}}));
}

TEST(Status, FileStatusOfOneProjectFile) {
    TempRepo repo;
    repo.commit("first", {{"clean.html", "c"}, {"edited.html", "e"}, {".gitignore", "*.log\n"}});
    repo.write("edited.html", "e2");
    repo.write("new.html", "n");
    repo.write("debug.log", "ignored");
    project::Workspace workspace;
    workspace.lock("main")->set(repo.root());
    auto status = [&](std::string_view path) {
        return git::git_file_status(workspace, "main", repo.root().string(), path);
    };
    EXPECT_EQ(status("clean.html"), Result<std::optional<std::string>>("clean"));
    EXPECT_EQ(status("edited.html"), Result<std::optional<std::string>>("changed"));
    EXPECT_EQ(status("new.html"), Result<std::optional<std::string>>("changed"));
    // An ignored file reads as clean although HEAD does not have it, because git does not report
    // it.
    EXPECT_EQ(status("debug.log"), Result<std::optional<std::string>>("clean"));
    // The path would resolve to an existing project file, but any step through ".." is refused by
    // its form.
    EXPECT_EQ(status("a/../clean.html").error(), "Path must stay inside the project");
    EXPECT_FALSE(status("nowhere.html")); // in neither HEAD, the index nor the working tree
    // The caller passes the root it believes to be open; one that differs from the workspace's is
    // refused before the path can be answered for the wrong project.
    EXPECT_EQ(git::git_file_status(workspace, "main", std::string("/other"), "clean.html").error(),
              "The active project changed");
    {
        // Kept in its own block so that the operation is enabled again for the checks that follow.
        build_info::testing::ScopedDisable off("git.fileStatus");
        EXPECT_EQ(status("clean.html").error(), "operation_disabled");
    }

    TempRepo plain(false);
    workspace.lock("main")->set(plain.root());
    // Without a repository the answer is a success with no status, distinct from both "clean" and
    // an error. No expected root is passed, so none is compared.
    EXPECT_EQ(git::git_file_status(workspace, "main", std::nullopt, "clean.html"),
              Result<std::optional<std::string>>(std::nullopt));
}

TEST(Status, RootChecksOfTheStatusCommands) {
    TempRepo repo;
    project::Workspace workspace;
    // The workspace has no project yet, and that is reported even though the caller names no root.
    EXPECT_EQ(git::status_root(workspace, "main", std::nullopt).error(), "Open a project first");
    workspace.lock("main")->set(repo.root());
    // Without an expected root, the active project is returned as it is.
    EXPECT_EQ(git::status_root(workspace, "main", std::nullopt), Result<fs::path>(repo.root()));
    EXPECT_EQ(git::status_root(workspace, "main", std::string("/other")).error(),
              "The active project changed");
    EXPECT_EQ(git::tree_changes_root(workspace, "main", repo.root().string()), Result<fs::path>(repo.root()));
    build_info::testing::ScopedDisable off("git.projectTreeChanges");
    // The same call with the same root succeeded two lines above, so the refusal comes from the
    // switch alone.
    EXPECT_EQ(git::tree_changes_root(workspace, "main", repo.root().string()).error(), "operation_disabled");
}
