// Repository states that only real work leaves behind, each compared with the git command line:
// a file re-included by a deeper ignore rule, a merge in conflict, a shallow clone, a split index,
// sparse checkouts and a sparse index, names that differ only in case under core.ignorecase, and
// filtered files' clean verdicts.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <map>
#include <thread>

#include "git/git.h"
#include "git/impl.h"
#include "git/status_engine.h"
#include "support/git_window.h"

using support::Json;
namespace fs = std::filesystem;

namespace {

class RealStates : public GitWindow {
protected:
    // Shows another folder in the window.
    void show(const fs::path &root) { workspace->lock("main")->set(root); }
    std::string file_status(const std::string &root, const std::string &path) {
        auto reply = invoke("git_file_status", Json{{"root", root}, {"path", path}});
        return reply ? support::dump(*reply) : "error: " + reply.error();
    }
    std::string file_diff(const std::string &path, bool staged) {
        auto reply = invoke("git_file_diff", Json{{"root", root()}, {"path", path}, {"staged", staged}});
        if (!reply)
            return "error: " + reply.error();
        return reply->is_string() ? reply->get<std::string>() : support::dump(*reply);
    }
    // The paths of `git_status` with their flags ("S" staged, "W" working), one a line.
    std::string status_text(const std::string &root) {
        auto reply = invoke("git_status", Json{{"root", root}});
        if (!reply)
            return "error: " + reply.error();
        std::string out;
        for (const auto &file : (*reply)["files"])
            out += file["path"].get<std::string>() + (file["staged"].get<bool>() ? " S" : " -") +
                   (file["working"].get<bool>() ? "W" : "-") + "\n";
        return out;
    }
    // git's own view in the same form: the index column staged; the worktree column, untracked and
    // unmerged paths working.
    static std::string git_text(const TempRepo &r) {
        std::string out = r.git({"--no-optional-locks", "status", "--porcelain=v1", "-z", "--no-renames",
                                 "--untracked-files=all"});
        std::map<std::string, std::pair<bool, bool>> flags;
        for (size_t at = 0; at < out.size();) {
            size_t end = out.find('\0', at);
            std::string record = out.substr(at, end - at);
            at = end + 1;
            std::string xy = record.substr(0, 2);
            bool conflict = xy[0] == 'U' || xy[1] == 'U' || xy == "AA" || xy == "DD";
            auto &f = flags[record.substr(3)];
            f.first |= !conflict && xy != "??" && xy[0] != ' ';
            f.second |= conflict || xy == "??" || xy[1] != ' ';
        }
        std::string text;
        for (const auto &[path, f] : flags)
            text += path + (f.first ? " S" : " -") + (f.second ? "W" : "-") + "\n";
        return text;
    }
    // A commit on top of HEAD adding the folder "big", which names one tree 16^5 times below it
    // ("big/0/7/f/0/c/leaf.html" is one of its files) and costs six trees to store; made without
    // touching the index.
    void commit_tree_bomb() {
        auto opened = repo.open();
        auto check = [](int rc) { ASSERT_EQ(rc, 0) << git::error_text(); };
        git_oid id;
        check(git_blob_create_from_buffer(&id, opened.get(), "<p>leaf</p>\n", 12));
        // One level: the names 0 to f for the tree below, or "leaf.html" for the blob.
        auto level = [&](bool leaf) {
            git_treebuilder *raw = nullptr;
            check(git_treebuilder_new(&raw, opened.get(), nullptr));
            for (const char *name :
                 {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "a", "b", "c", "d", "e", "f"})
                if (!leaf || name[0] == '0')
                    check(git_treebuilder_insert(nullptr, raw, leaf ? "leaf.html" : name, &id,
                                                 leaf ? GIT_FILEMODE_BLOB : GIT_FILEMODE_TREE));
            check(git_treebuilder_write(&id, raw));
            git_treebuilder_free(raw);
        };
        level(true);
        for (int k = 0; k < 5; ++k)
            level(false);
        std::string big = git::oid_text(id);
        std::string head_tree = repo.git({"rev-parse", "HEAD^{tree}"});
        head_tree.pop_back();
        // HEAD's tree with "big" beside its entries, in a commit made without touching the index.
        git_tree *raw_tree = nullptr;
        git_oid parsed = *git::parse_oid(head_tree);
        check(git_tree_lookup(&raw_tree, opened.get(), &parsed));
        git_treebuilder *raw = nullptr;
        check(git_treebuilder_new(&raw, opened.get(), raw_tree));
        git_oid big_id = *git::parse_oid(big);
        check(git_treebuilder_insert(nullptr, raw, "big", &big_id, GIT_FILEMODE_TREE));
        check(git_treebuilder_write(&id, raw));
        git_treebuilder_free(raw);
        git_tree_free(raw_tree);
        std::string commit = repo.git({"commit-tree", git::oid_text(id), "-p", "HEAD", "-m", "big"});
        commit.pop_back();
        repo.git({"update-ref", "refs/heads/main", commit});
    }
    // The status items of libgit2's path, which answers where our engine steps aside.
    static std::string fallback_paths(const TempRepo &r) {
        auto opened = r.open();
        auto items = git::status_items(*opened, git::StatusEngine::Libgit2);
        if (!items)
            return "error: " + items.error();
        std::string out;
        for (const auto &item : *items)
            out += item.path + "\n";
        return out;
    }
};

// "*.tmp" in a folder, "!b.tmp" in a folder below it: git lists the re-included file as untracked.
TEST_F(RealStates, FileReincludedByADeeperRuleIsListedWhicheverReaderServes) {
    repo.commit("rules",
                {{"nest/.gitignore", "*.tmp\n"}, {"nest/deep/.gitignore", "!b.tmp\n"}, {"a.html", "a"}});
    repo.write("nest/deep/b.tmp", "b");
    repo.write("nest/deep/c.tmp", "c");
    repo.write("nest/a.tmp", "a");
    struct State {
        const char *name;
        std::function<void()> apply;
    };
    std::vector<State> states = {
        {"plain", [] {}},
        {"untracked .gitattributes", [&] { repo.write(".gitattributes", "*.html text=auto\n"); }},
        {"core.ignorecase",
         [&] {
             repo.git({"config", "core.ignorecase", "true"});
         }},
    };
    for (const auto &state : states) {
        state.apply();
        std::string expected = git_text(repo);
        ASSERT_NE(expected.find("nest/deep/b.tmp -W\n"), std::string::npos) << state.name << "\n" << expected;
        EXPECT_EQ(status_text(root()), expected) << state.name;
        auto changes = invoke("git_tree_changes", Json{{"root", root()}});
        ASSERT_TRUE(changes) << state.name;
        EXPECT_NE(support::dump(*changes).find("\"nest/deep/b.tmp\""), std::string::npos) << state.name;
        EXPECT_EQ(file_status(root(), "nest/deep/b.tmp"), "\"changed\"") << state.name;
        EXPECT_EQ(file_status(root(), "nest/deep/c.tmp"), "\"clean\"") << state.name;
        EXPECT_EQ(file_status(root(), "nest/a.tmp"), "\"clean\"") << state.name;
        // libgit2's own list, corrected by the project's ignore matcher.
        std::string fallback = fallback_paths(repo);
        EXPECT_NE(fallback.find("nest/deep/b.tmp\n"), std::string::npos) << state.name << "\n" << fallback;
        EXPECT_EQ(fallback.find("c.tmp"), std::string::npos) << state.name << "\n" << fallback;
        EXPECT_EQ(fallback.find("a.tmp"), std::string::npos) << state.name << "\n" << fallback;
    }
}

TEST_F(RealStates, MergeConflictShowsAsGitShowsIt) {
    repo.commit("base", {{"a.html", "one\ntwo\nthree\n"}, {"b.html", "b\n"}});
    repo.git({"checkout", "-q", "-b", "side"});
    repo.commit("side", {{"a.html", "one\nTWO from side\nthree\n"}});
    repo.git({"checkout", "-q", "main"});
    repo.commit("main", {{"a.html", "one\nTWO from main\nthree\n"}, {"b.html", "b2\n"}});
    EXPECT_NE(repo.git_status_code({"merge", "-q", "side"}), 0);
    repo.write("b.html", "b3\n");

    // The status: conflicted, counted as a working-tree change, served by our own engine.
    EXPECT_EQ(status_text(root()), git_text(repo));
    EXPECT_EQ(status_text(root()), "a.html -W\nb.html -W\n");
    auto plain = git::plain_status_items(repo.root());
    ASSERT_TRUE(plain && *plain);
    EXPECT_EQ(file_status(root(), "a.html"), "\"changed\"");

    // The unstaged view: the working file with its markers against our side, its ids as long as a
    // core.abbrev value libgit2 cannot map asks.
    repo.git({"config", "core.abbrev", "no"});
    std::string unstaged = file_diff("a.html", false);
    EXPECT_EQ(unstaged.find("deleted file"), std::string::npos) << unstaged;
    EXPECT_EQ(unstaged.find("mode"), std::string::npos) << unstaged;
    std::string ours = repo.git({"rev-parse", "HEAD:a.html"});
    ours.pop_back(); // the line's end
    EXPECT_NE(unstaged.find("\nindex " + ours + ".."), std::string::npos) << unstaged;
    for (const char *line : {"\n+<<<<<<< HEAD\n", "\n+=======\n+TWO from side\n+>>>>>>> side\n"})
        EXPECT_NE(unstaged.find(line), std::string::npos) << unstaged;
    // The staged view: unmerged, as `git diff --cached` says it.
    EXPECT_EQ(file_diff("a.html", true), repo.git({"diff", "--cached", "--", "a.html"}));
    EXPECT_EQ(file_diff("a.html", true), "* Unmerged path a.html\n");
    // A path beside the conflict keeps its usual patches.
    EXPECT_NE(file_diff("b.html", false).find("-b2\n+b3\n"), std::string::npos);
}

TEST_F(RealStates, ShallowCloneHistoryEndsAtItsBoundary) {
    for (int i = 0; i < 12; ++i)
        repo.commit("change " + std::to_string(i), {{"a.html", "v" + std::to_string(i) + "\n"}});
    TempRepo clone(false);
    clone.git({"clone", "-q", "--depth", "5", "file://" + root(), "."});
    show(clone.root());
    std::string head = clone.head();
    auto page = invoke("git_history", Json{{"root", clone.root().string()}, {"head", head}, {"offset", 0}});
    ASSERT_TRUE(page) << page.error();
    std::string ids;
    for (const auto &row : (*page)["rows"])
        ids += row["id"].get<std::string>() + "\n";
    EXPECT_EQ(ids, clone.git({"log", "--topo-order", "--format=%H"}));
    EXPECT_EQ((*page)["rows"].size(), 5u);
    EXPECT_FALSE((*page)["more"].get<bool>());

    // The boundary commit against the empty tree, as `git show` shows it.
    std::string boundary = clone.git({"rev-parse", "HEAD~4"});
    boundary.pop_back();
    auto diff = invoke("git_commit_diff", Json{{"root", clone.root().string()}, {"id", boundary}});
    ASSERT_TRUE(diff) << diff.error();
    std::string patch = (*diff)["patch"].get<std::string>();
    EXPECT_NE(patch.find("new file mode 100644\n"), std::string::npos) << patch;
    EXPECT_NE(patch.find("+v7\n"), std::string::npos) << patch;
    // A commit inside the clone still shows against its parent.
    auto inner = invoke("git_commit_diff", Json{{"root", clone.root().string()}, {"id", head}});
    ASSERT_TRUE(inner) << inner.error();
    EXPECT_NE((*inner)["patch"].get<std::string>().find("-v10\n+v11\n"), std::string::npos);
}

TEST_F(RealStates, SplitIndexIsReadForStatusAndDiffs) {
    repo.commit("base", {{"a.html", "a\n"}, {"b.html", "b\n"}, {"dir/c.html", "c\n"}, {"gone.html", "g\n"}});
    repo.git({"update-index", "--split-index"});
    repo.write("a.html", "a2\n");
    repo.write("b.html", "b2\n");
    repo.git({"add", "b.html"});
    repo.write("new.html", "n\n");
    repo.git({"add", "new.html"});
    repo.git({"rm", "-q", "--cached", "gone.html"});
    repo.write("untracked.html", "u\n");
    ASSERT_NE(repo.read(".git/index").find("link"), std::string::npos);

    EXPECT_EQ(status_text(root()), git_text(repo));
    EXPECT_EQ(file_status(root(), "a.html"), "\"changed\"");
    EXPECT_EQ(file_status(root(), "dir/c.html"), "\"clean\"");
    EXPECT_EQ(file_diff("a.html", false), repo.git({"diff", "--", "a.html"}));
    EXPECT_EQ(file_diff("b.html", true), repo.git({"diff", "--cached", "--", "b.html"}));
    EXPECT_EQ(file_diff("gone.html", true), repo.git({"diff", "--cached", "--", "gone.html"}));
    // libgit2, which cannot read the "link" extension itself, answers with the merged entries.
    EXPECT_EQ(fallback_paths(repo), "a.html\nb.html\ngone.html\nnew.html\nuntracked.html\n");
}

// A merge in conflict in a repository that keeps its index split: the unstaged view still shows
// the working file, markers and all, as with a whole index.
TEST_F(RealStates, SplitIndexConflictShowsItsMarkers) {
    repo.git({"config", "core.splitIndex", "true"});
    repo.commit("base", {{"a.html", "one\ntwo\nthree\n"}, {"b.html", "b\n"}});
    repo.git({"checkout", "-q", "-b", "side"});
    repo.commit("side", {{"a.html", "one\nTWO from side\nthree\n"}});
    repo.git({"checkout", "-q", "main"});
    repo.commit("main", {{"a.html", "one\nTWO from main\nthree\n"}});
    EXPECT_NE(repo.git_status_code({"merge", "-q", "side"}), 0);
    ASSERT_NE(repo.read(".git/index").find("link"), std::string::npos);

    EXPECT_EQ(status_text(root()), git_text(repo));
    EXPECT_EQ(file_status(root(), "a.html"), "\"changed\"");
    std::string unstaged = file_diff("a.html", false);
    EXPECT_EQ(unstaged.find("deleted file"), std::string::npos) << unstaged;
    for (const char *line : {"\n+<<<<<<< HEAD\n", "\n+=======\n+TWO from side\n+>>>>>>> side\n"})
        EXPECT_NE(unstaged.find(line), std::string::npos) << unstaged;
    EXPECT_EQ(file_diff("a.html", true), "* Unmerged path a.html\n");
    EXPECT_EQ(file_diff("b.html", false), "");
}

// git never compares a skip-worktree entry with the working tree: a file marked by hand and then
// edited, and the files a sparse checkout leaves out of its cone, are clean with nothing unstaged.
TEST_F(RealStates, SkipWorktreeFilesAreCleanWithNothingUnstaged) {
    repo.commit("base",
                {{"a.html", "a\n"}, {"b.html", "b\n"}, {"dir/h.html", "h\n"}, {"other/o.html", "o\n"}});
    struct Case {
        const char *path, *status;
    };
    auto check = [&](std::initializer_list<Case> cases) {
        EXPECT_EQ(status_text(root()), git_text(repo));
        for (const auto &c : cases) {
            SCOPED_TRACE(c.path);
            EXPECT_EQ(file_status(root(), c.path), c.status);
            std::string unstaged = repo.git({"diff", "--", c.path});
            EXPECT_EQ(unstaged.empty(), std::string_view(c.status) == "\"clean\"");
            EXPECT_EQ(file_diff(c.path, false), unstaged);
            EXPECT_EQ(file_diff(c.path, true), "");
        }
    };
    {
        SCOPED_TRACE("marked by hand");
        repo.git({"update-index", "--skip-worktree", "b.html"});
        repo.write("b.html", "b2\n");
        repo.write("a.html", "a2\n");
        check({{"b.html", "\"clean\""}, {"a.html", "\"changed\""}});
        repo.git({"update-index", "--no-skip-worktree", "b.html"});
        repo.git({"checkout", "--", "a.html", "b.html"});
    }
    {
        SCOPED_TRACE("outside a sparse cone");
        repo.git({"sparse-checkout", "set", "--cone", "dir"});
        ASSERT_FALSE(fs::exists(repo / "other/o.html"));
        ASSERT_EQ(repo.git({"ls-files", "-t", "other"}), "S other/o.html\n");
        repo.write("dir/h.html", "h2\n");
        check({{"other/o.html", "\"clean\""}, {"a.html", "\"clean\""}, {"dir/h.html", "\"changed\""}});
        EXPECT_EQ(status_text(root()), "dir/h.html -W\n");
    }
}

// A sparse index keeps the folder outside the cone as one entry naming its tree ("sdir"); its files
// read as git reads them for a status: clean, with nothing staged or unstaged.
TEST_F(RealStates, SparseIndexIsReadAsGitExpandsIt) {
    repo.commit("base", {{"a.html", "a\n"},
                         {"dir/h.txt", "h\n"},
                         {"other/o.html", "o\n"},
                         {"other/deep/d.html", "d\n"},
                         {"other/deep/.gitattributes", "*.html text\n"},
                         {"zz/z.html", "z\n"}});
    repo.git({"sparse-checkout", "init", "--cone", "--sparse-index"});
    repo.git({"sparse-checkout", "set", "dir"});
    ASSERT_NE(repo.read(".git/index").find("sdir"), std::string::npos);
    ASSERT_NE(repo.git({"ls-files", "--sparse"}).find("other/\n"), std::string::npos);
    repo.write("dir/h.txt", "h2\n");
    repo.write("a.html", "a2\n");
    repo.git({"add", "a.html"});
    repo.write("dir/new.txt", "n\n");

    EXPECT_EQ(status_text(root()), git_text(repo));
    EXPECT_EQ(status_text(root()), "a.html S-\ndir/h.txt -W\ndir/new.txt -W\n");
    EXPECT_EQ(fallback_paths(repo), "a.html\ndir/h.txt\ndir/new.txt\n");
    auto changes = invoke("git_tree_changes", Json{{"root", root()}});
    ASSERT_TRUE(changes) << changes.error();
    EXPECT_EQ(support::dump(*changes), R"(["a.html","dir/h.txt","dir/new.txt"])");
    for (const char *path : {"dir/h.txt", "dir/new.txt", "a.html"})
        EXPECT_EQ(file_status(root(), path), "\"changed\"") << path;
    for (const char *path : {"other/o.html", "other/deep/d.html", "zz/z.html"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(file_status(root(), path), "\"clean\"");
        EXPECT_EQ(file_diff(path, false), "");
        EXPECT_EQ(file_diff(path, true), "");
    }
    EXPECT_EQ(file_diff("dir/h.txt", false), repo.git({"diff", "--", "dir/h.txt"}));
    EXPECT_EQ(file_diff("a.html", true), repo.git({"diff", "--cached", "--", "a.html"}));
    EXPECT_EQ(file_diff("dir/new.txt", false).find("+n\n") != std::string::npos, true);
    // git itself still reads the index sparse: nothing was written back.
    EXPECT_NE(repo.read(".git/index").find("sdir"), std::string::npos);
}

// A file outside the sparse checkout that is back in the working tree: git (2.37 and later) clears
// its skip-worktree mark and compares it as any other, unless sparse.expectFilesOutsideOfPatterns
// is set; one that is absent stays clean. The same whichever form the index has.
TEST_F(RealStates, FileBackOutsideTheConeIsComparedAsGitComparesIt) {
    repo.commit("base", {{"site/a.html", "a\n"},
                         {"other/o.html", "o\n"},
                         {"other/same.html", "s\n"},
                         {"other/gone.html", "g\n"},
                         {"other/run.sh", "r\n"},
                         {"other/deep/d.html", "d\n"}});
    for (const char *form : {"--no-sparse-index", "--sparse-index"}) {
        SCOPED_TRACE(form);
        repo.git({"sparse-checkout", "set", "--cone", "site", form});
        ASSERT_FALSE(fs::exists(repo / "other"));
        repo.write("other/o.html", "o edited\n");
        repo.write("other/same.html", "s\n");
        repo.write("other/run.sh", "r\n");
        fs::permissions(repo / "other/run.sh", fs::perms::owner_exec, fs::perm_options::add);
        repo.write("other/deep/d.html", "d edited\n");
        repo.write("other/new.html", "n\n");
        // Files expected outside the patterns keep their marks: only the untracked one shows. (First:
        // `git diff` below writes the cleared marks back.)
        repo.git({"config", "sparse.expectFilesOutsideOfPatterns", "true"});
        EXPECT_EQ(git_text(repo), "other/new.html -W\n");
        EXPECT_EQ(status_text(root()), "other/new.html -W\n");
        EXPECT_EQ(file_status(root(), "other/o.html"), "\"clean\"");
        EXPECT_EQ(file_diff("other/o.html", false), "");
        repo.git({"config", "--unset", "sparse.expectFilesOutsideOfPatterns"});

        std::string expected = git_text(repo);
        ASSERT_EQ(expected, "other/deep/d.html -W\nother/new.html -W\nother/o.html -W\nother/run.sh -W\n");
        EXPECT_EQ(status_text(root()), expected);
        auto changes = invoke("git_tree_changes", Json{{"root", root()}});
        ASSERT_TRUE(changes) << changes.error();
        EXPECT_EQ(support::dump(*changes),
                  R"(["other/deep/d.html","other/new.html","other/o.html","other/run.sh"])");
        for (const char *path :
             {"other/o.html", "other/deep/d.html", "other/run.sh", "other/same.html", "other/gone.html"}) {
            SCOPED_TRACE(path);
            std::string unstaged = repo.git({"diff", "--", path});
            EXPECT_EQ(file_status(root(), path), unstaged.empty() ? "\"clean\"" : "\"changed\"");
            EXPECT_EQ(file_diff(path, false), unstaged);
            EXPECT_EQ(file_diff(path, true), "");
        }
        EXPECT_NE(file_diff("other/o.html", false).find("-o\n+o edited\n"), std::string::npos);
        // libgit2's road, where the engine steps aside, compares them too.
        EXPECT_EQ(fallback_paths(repo), "other/deep/d.html\nother/new.html\nother/o.html\nother/run.sh\n");
        fs::remove_all(repo / "other");
    }
}

// A folder entry of a sparse index is compared with HEAD as the tree it names: after a soft reset
// the changes below it are staged, as git shows them, and only the trees that differ are read.
TEST_F(RealStates, SparseFolderNamingAnotherTreeThanHeadIsStaged) {
    repo.commit("base", {{"site/a.html", "a\n"},
                         {"other/o.html", "o\n"},
                         {"other/gone.html", "g\n"},
                         {"other/kept/k.html", "k\n"},
                         {"other/x", "file\n"}});
    fs::remove(repo / "other/x");
    repo.commit(
        "changed outside",
        {{"other/o.html", "o2\n"}, {"other/new/n.html", "n\n"}, {"other/x/inside.html", "now a folder\n"}});
    fs::remove(repo / "other/gone.html");
    std::string tip = repo.commit("removed outside");
    repo.git({"sparse-checkout", "set", "--cone", "site", "--sparse-index"});
    repo.git({"reset", "-q", "--soft", "HEAD~2"});
    ASSERT_NE(repo.git({"ls-files", "--sparse"}).find("other/\n"), std::string::npos);
    std::string expected = git_text(repo);
    ASSERT_EQ(expected, "other/gone.html S-\nother/new/n.html S-\nother/o.html S-\nother/x S-\n"
                        "other/x/inside.html S-\n");
    EXPECT_EQ(status_text(root()), expected);
    EXPECT_EQ(file_status(root(), "other/o.html"), "\"changed\"");
    // `git diff --cached` shows nothing below a sparse folder with this pathspec, though its status
    // lists the change; the index holds the tip's folder, so the patch is the one between them.
    EXPECT_EQ(file_diff("other/o.html", true), repo.git({"diff", "HEAD", tip, "--", "other/o.html"}));
    EXPECT_EQ(file_diff("other/o.html", false), "");
    EXPECT_EQ(file_status(root(), "other/kept/k.html"), "\"clean\"");
}

// A folder outside the cone naming one tree 16^5 times, which costs six trees to store. git answers
// its status without expanding it, and so do the status, file status and diffs here: no more
// memory than the cone needs. Only libgit2's road, which needs every entry, expands the index, and
// it refuses past its bound rather than exhaust memory.
TEST_F(RealStates, NestedSparseFolderIsAnsweredWithoutExpandingIt) {
    repo.commit("base", {{"site/a.html", "a\n"}, {"site/b.html", "b\n"}, {"top.html", "t\n"}});
    commit_tree_bomb();
    repo.git({"sparse-checkout", "set", "--cone", "site", "--sparse-index"});
    repo.git({"reset", "-q", "--hard"});
    ASSERT_EQ(repo.git({"ls-files", "--sparse"}), "big/\nsite/a.html\nsite/b.html\ntop.html\n");
    repo.write("site/a.html", "a edited\n");
    repo.write("site/b.html", "b staged\n");
    repo.git({"add", "site/b.html"});
    repo.write("site/later.html", "l\n");
    repo.git({"add", "-N", "site/later.html"}); // unstaged only, as in an index of any form
    repo.write("site/new.html", "n\n");

    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    std::string expected = git_text(repo);
    ASSERT_EQ(expected, "site/a.html -W\nsite/b.html S-\nsite/later.html -W\nsite/new.html -W\n");
    EXPECT_EQ(status_text(root()), expected);
    auto changes = invoke("git_tree_changes", Json{{"root", root()}});
    ASSERT_TRUE(changes) << changes.error();
    EXPECT_EQ(support::dump(*changes), R"(["site/a.html","site/b.html","site/later.html","site/new.html"])");
    const std::string leaf = "big/0/7/f/0/c/leaf.html";
    EXPECT_EQ(file_status(root(), "site/a.html"), "\"changed\"");
    EXPECT_EQ(file_status(root(), leaf), "\"clean\"");
    EXPECT_EQ(file_status(root(), "top.html"), "\"clean\"");
    EXPECT_EQ(file_diff("site/a.html", false), repo.git({"diff", "--", "site/a.html"}));
    EXPECT_EQ(file_diff("site/b.html", true), repo.git({"diff", "--cached", "--", "site/b.html"}));
    EXPECT_EQ(file_diff(leaf, false), "");
    EXPECT_EQ(file_diff(leaf, true), "");
    auto read = invoke("git_read_commit", Json{{"root", root()}, {"path", leaf}});
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ((*read)["content"], "<p>leaf</p>\n");
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    // Expanded, the folder's entries alone would take hundreds of megabytes.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 100 * 1024) << "peak resident set grew (KiB)";

    // Our engine answers the index as it is; libgit2's road refuses it.
    auto opened = repo.open();
    auto native = git::native_status(*opened);
    ASSERT_TRUE(native) << native.error();
    EXPECT_TRUE(native->has_value());
    auto fallback = git::status_items(*opened, git::StatusEngine::Libgit2);
    ASSERT_FALSE(fallback);
    EXPECT_EQ(fallback.error(), "The sparse index is too large to expand");
    // git still reads the index sparse: nothing was written back.
    EXPECT_EQ(repo.git({"ls-files", "--sparse", "big"}), "big/\n");

    // With HEAD before the folder, every file of it is staged: far too many to list.
    repo.git({"reset", "-q", "--soft", "HEAD~1"});
    EXPECT_EQ(status_text(root()), "error: The sparse index is too large to expand");
    EXPECT_EQ(file_status(root(), "site/a.html"), "error: The sparse index is too large to expand");
}

// The folder removed from the index (free for git) leaves HEAD's 16^5 files staged for deletion:
// measured against the same bound as a folder the index adds, and refused before any is listed,
// whichever form the index has and whichever road answers. A small folder removed is listed.
TEST_F(RealStates, FolderOnlyInHeadIsBoundedAsAFolderOnlyInTheIndex) {
    repo.commit("base", {{"site/a.html", "a\n"}, {"small/s.html", "s\n"}, {"top.html", "t\n"}});
    commit_tree_bomb();
    repo.git({"sparse-checkout", "set", "--cone", "site", "--sparse-index"});
    repo.git({"reset", "-q", "--hard"});
    ASSERT_EQ(repo.git({"ls-files", "--sparse"}), "big/\nsite/a.html\nsmall/\ntop.html\n");
    repo.git({"rm", "-q", "-r", "--cached", "--sparse", "small"});
    EXPECT_EQ(status_text(root()), git_text(repo));
    EXPECT_EQ(status_text(root()), "small/s.html S-\n");

    struct Form {
        const char *name;
        std::vector<std::string> command;
        const char *error;
    };
    const Form forms[] = {
        {"sparse index",
         {"rm", "-q", "-r", "--cached", "--sparse", "big"},
         "The sparse index is too large to expand"},
        // HEAD's tree read into a plain index without the folder.
        {"plain index",
         {"-c", "index.sparse=false", "read-tree", "HEAD~1"},
         "Too many staged changes to list"},
    };
    for (const auto &form : forms) {
        SCOPED_TRACE(form.name);
        repo.git(form.command);
        ASSERT_EQ(repo.git({"ls-files", "--sparse", "big"}), "");
        rusage before{};
        ::getrusage(RUSAGE_SELF, &before);
        std::string error = std::string("error: ") + form.error;
        EXPECT_EQ(status_text(root()), error);
        auto changes = invoke("git_tree_changes", Json{{"root", root()}});
        EXPECT_EQ(changes ? support::dump(*changes) : changes.error(), form.error);
        EXPECT_EQ(file_status(root(), "big/0/7/f/0/c/leaf.html"), error);
        EXPECT_EQ(fallback_paths(repo), error);
        rusage after{};
        ::getrusage(RUSAGE_SELF, &after);
        EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 100 * 1024) << "peak resident set grew (KiB)";
        // One file's staged patch reads only its own path.
        // (`git diff --cached` leaves out a path outside the cone; the index holds HEAD~1's tree.)
        EXPECT_EQ(file_diff("big/0/7/f/0/c/leaf.html", true),
                  repo.git({"diff", "HEAD", "HEAD~1", "--", "big/0/7/f/0/c/leaf.html"}));
    }
}

// A folder entry below a folder HEAD lacks (a soft reset to a commit before it, an orphan branch)
// stands for every file of its tree, each staged as new, as git lists them; so in a cone without
// a sparse index and in a plain index.
TEST_F(RealStates, SparseFolderBelowAFolderHeadLacksListsItsFiles) {
    repo.commit("before", {{"top.html", "t\n"}});
    std::string tip =
        repo.commit("p", {{"p/in/a.html", "a\n"}, {"p/out/g.html", "g\n"}, {"p/out/deep/h.html", "h\n"}});
    struct Form {
        const char *name;
        std::vector<std::string> command;
    };
    const Form forms[] = {
        {"sparse index", {"sparse-checkout", "set", "--cone", "p/in", "--sparse-index"}},
        {"cone", {"sparse-checkout", "set", "--cone", "p/in", "--no-sparse-index"}},
        {"plain", {"sparse-checkout", "disable"}},
    };
    const char *expected = "p/in/a.html S-\np/out/deep/h.html S-\np/out/g.html S-\n";
    for (const auto &form : forms) {
        for (const char *move : {"reset", "orphan"}) {
            SCOPED_TRACE(std::string(form.name) + ", " + move);
            repo.git({"checkout", "-q", "main"});
            repo.git(form.command);
            if (std::string_view(form.name) == "sparse index")
                ASSERT_NE(repo.git({"ls-files", "--sparse"}).find("p/out/\n"), std::string::npos);
            if (std::string_view(move) == "reset") {
                repo.git({"reset", "-q", "--soft", "HEAD~1"});
                expected = "p/in/a.html S-\np/out/deep/h.html S-\np/out/g.html S-\n";
            } else {
                repo.git({"checkout", "-q", "--orphan", "fresh-" + std::to_string(&form - forms)});
                expected = "p/in/a.html S-\np/out/deep/h.html S-\np/out/g.html S-\ntop.html S-\n";
            }
            EXPECT_EQ(git_text(repo), expected);
            EXPECT_EQ(status_text(root()), expected);
            EXPECT_EQ(fallback_paths(repo), std::string(expected).find("top") != std::string::npos
                                                ? "p/in/a.html\np/out/deep/h.html\np/out/g.html\ntop.html\n"
                                                : "p/in/a.html\np/out/deep/h.html\np/out/g.html\n");
            auto changes = invoke("git_tree_changes", Json{{"root", root()}});
            ASSERT_TRUE(changes) << changes.error();
            EXPECT_EQ(support::dump(*changes).find("p/out/\""), std::string::npos) << support::dump(*changes);
            EXPECT_NE(support::dump(*changes).find("\"p/out/deep/h.html\",\"p/out/g.html\""),
                      std::string::npos);
            for (const char *path : {"p/out/g.html", "p/out/deep/h.html", "p/in/a.html"}) {
                SCOPED_TRACE(path);
                EXPECT_EQ(file_status(root(), path), "\"changed\"");
                EXPECT_EQ(file_diff(path, true),
                          repo.git({"diff", "4b825dc642cb6eb9a060e54bf8d69288fbee4904", tip, "--", path}));
                EXPECT_EQ(file_diff(path, false), "");
            }
            // Back where it was: the branch and its index as committed.
            if (std::string_view(move) == "reset")
                repo.git({"reset", "-q", "--soft", tip});
            else
                repo.git({"commit", "-q", "-m", "orphan"});
        }
    }
}

// The patch of a commit reads the index for the attributes of its files, as git does: in a split
// index it is the patch a whole index gives; in a cone, sparse index or not, git reads no attribute
// file from outside the cone, and neither do we.
TEST_F(RealStates, CommitPatchReadsTheAttributesGitReadsWhateverTheIndexForm) {
    repo.commit("base", {{"site/a.html", "a\n"},
                         {"other/o.html", "o\n"},
                         {"other/deep/.gitattributes", "*.dat binary\n"},
                         {"other/deep/d.dat", "d\n"}});
    std::string id = repo.commit(
        "both sides", {{"site/a.html", "a2\n"}, {"other/o.html", "o2\n"}, {"other/deep/d.dat", "d2\n"}});
    auto patch = [&] {
        auto reply = invoke("git_commit_diff", Json{{"root", root()}, {"id", id}});
        return reply ? (*reply)["patch"].get<std::string>() : "error: " + reply.error();
    };
    std::string whole = patch();
    EXPECT_EQ(whole, repo.git({"diff", "HEAD~1", "HEAD"}));
    EXPECT_NE(whole.find("Binary files a/other/deep/d.dat and b/other/deep/d.dat differ\n"),
              std::string::npos)
        << whole;
    struct Form {
        const char *name;
        std::vector<std::vector<std::string>> commands;
        const char *extension;
    };
    const Form forms[] = {
        {"sparse index", {{"sparse-checkout", "set", "--cone", "site", "--sparse-index"}}, "sdir"},
        {"cone", {{"sparse-checkout", "set", "--cone", "site", "--no-sparse-index"}}, nullptr},
        {"split index", {{"sparse-checkout", "disable"}, {"update-index", "--split-index"}}, "link"},
        {"split sparse index",
         {{"sparse-checkout", "set", "--cone", "site", "--sparse-index"}, {"update-index", "--split-index"}},
         "link"},
    };
    for (const auto &form : forms) {
        SCOPED_TRACE(form.name);
        for (const auto &command : form.commands)
            repo.git(command);
        if (form.extension)
            ASSERT_NE(repo.read(".git/index").find(form.extension), std::string::npos);
        std::string cli = repo.git({"diff", "HEAD~1", "HEAD"});
        EXPECT_EQ(patch(), cli);
        // Outside a cone the committed attribute file applies; inside one it is not read.
        bool cone = std::string_view(form.name) != "split index";
        EXPECT_EQ(cli == whole, !cone);
    }
}

// A fresh clone whose index git has just split: its entries, read from the shared index, were
// written within the index's second, so every file is hashed again. Files holding carriage returns
// (CRLF text committed as it is, binary files) go through the end-of-line filter, which asks the
// index whether the committed content has them too; git leaves such files alone and calls them clean.
TEST_F(RealStates, FreshSplitIndexCloneWithCrlfAndBinaryFilesIsClean) {
    const std::string binary("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\x01\r\n\xff\0", 22);
    repo.commit("as they are", {{"win.html", "one\r\ntwo\r\n"},
                                {"dir/win.txt", "a\r\nb\r\n"},
                                {"logo.png", binary},
                                {"dir/icon.png", binary + "\r"},
                                {"a.html", "a\n"}});
    repo.commit("attributes", {{".gitattributes", "* text=auto\n"}});
    TempRepo clone(false);
    clone.git({"clone", "-q", "file://" + root(), "."});
    clone.git({"update-index", "--split-index"});
    ASSERT_NE(clone.read(".git/index").find("link"), std::string::npos);
    // Racily clean whatever second the clone took: the index files are older than the files.
    auto racy = [&](const fs::path &file) {
        auto written = fs::last_write_time(file) - std::chrono::seconds(5);
        for (const auto &entry : fs::directory_iterator(clone / ".git"))
            if (auto name = entry.path().filename().string();
                name == "index" || name.starts_with("sharedindex."))
                fs::last_write_time(entry.path(), written);
    };
    racy(clone / "win.html");
    show(clone.root());
    const std::string clean_paths[] = {"win.html", "dir/win.txt", "logo.png", "dir/icon.png", "a.html"};

    std::string ours = status_text(clone.root().string());
    auto changes = invoke("git_tree_changes", Json{{"root", clone.root().string()}});
    ASSERT_TRUE(changes) << changes.error();
    for (const auto &path : clean_paths) {
        SCOPED_TRACE(path);
        EXPECT_EQ(file_status(clone.root().string(), path), "\"clean\"");
        auto diff =
            invoke("git_file_diff", Json{{"root", clone.root().string()}, {"path", path}, {"staged", false}});
        ASSERT_TRUE(diff) << diff.error();
        EXPECT_EQ(*diff, "");
    }
    // The engine opened through libgit2, and libgit2's own status list, answer alike.
    auto opened = clone.open();
    auto native = git::status_items(*opened, git::StatusEngine::Automatic);
    ASSERT_TRUE(native) << native.error();
    EXPECT_EQ(native->size(), 0u);
    EXPECT_EQ(fallback_paths(clone), "");
    EXPECT_EQ(ours, git_text(clone));
    EXPECT_EQ(ours, "");
    EXPECT_EQ(support::dump(*changes), "[]");

    // A racy edit that keeps the size and the time stamp (change times not trusted): git hashes
    // the file again, and so does libgit2 with the entries handed to it.
    clone.git({"config", "core.trustctime", "false"});
    auto stamp = fs::last_write_time(clone / "a.html");
    clone.write("a.html", "b\n");
    fs::last_write_time(clone / "a.html", stamp);
    racy(clone / "a.html");
    EXPECT_EQ(fallback_paths(clone), "a.html\n");
    EXPECT_EQ(status_text(clone.root().string()), "a.html -W\n");
    EXPECT_EQ(git_text(clone), "a.html -W\n");
}

TEST_F(RealStates, NamesDifferingOnlyInCaseUnderIgnorecase) {
    repo.commit("headers",
                {{"ipt_ECN.h", "upper\n"}, {"ipt_ecn.h", "lower\n"}, {"x/Ab.h", "A\n"}, {"x/ab.h", "a\n"}});
    repo.git({"config", "core.ignorecase", "true"});
    repo.write("x/ab.h", "a changed\n");
    repo.write("NEW.h", "n\n");
    EXPECT_EQ(status_text(root()), git_text(repo));
    EXPECT_EQ(status_text(root()), "NEW.h -W\nx/ab.h -W\n");
    EXPECT_EQ(file_status(root(), "ipt_ECN.h"), "\"clean\"");
    EXPECT_EQ(file_status(root(), "x/Ab.h"), "\"clean\"");
}

// Files that pass through filters are hashed through libgit2 once; their clean verdicts are then
// kept as unfiltered files' are.
TEST_F(RealStates, FilteredFilesHashedCleanOnlyOnce) {
    repo.commit("eol",
                {{".gitattributes", "* text=auto\n"}, {"a.html", "one\r\ntwo\r\n"}, {"b.html", "b\n"}});
    for (const char *name : {"a.html", "b.html"})
        fs::last_write_time(repo / name, fs::file_time_type::clock::now() - std::chrono::seconds(5));
    // A verdict is kept only for a file whose change time the clock has passed.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    auto first = git::status(repo.root());
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->files.size(), 0u);
    auto before = git::libgit2_uses();
    auto second = git::status(repo.root());
    ASSERT_TRUE(second && *second);
    EXPECT_EQ((*second)->files.size(), 0u);
    EXPECT_EQ(git::libgit2_uses(), before) << "the clean verdicts were not kept";
}

} // namespace

// git reads the ignore file of a folder outside the checkout from the index when the working tree
// lacks it and its entry is skip-worktree: what a build writes below a folder ignored so stays out,
// and a deeper file re-includes what a higher one excludes. So do the status, the tree changes and
// a file's status, whichever reader answers.
TEST_F(RealStates, IgnoreFilesOutsideTheCheckoutAreReadFromTheIndex) {
    repo.commit("base", {{"site/a.html", "a\n"},
                         {"build/.gitignore", "*\n!.gitignore\n"},
                         {"x/.gitignore", "*.log\n"},
                         {"x/y/.gitignore", "!keep.log\n"},
                         {"x/y/f.txt", "f\n"}});
    struct Form {
        const char *name;
        std::vector<std::vector<std::string>> commands;
    };
    const Form forms[] = {
        {"sparse index", {{"sparse-checkout", "set", "--cone", "site", "--sparse-index"}}},
        {"cone", {{"sparse-checkout", "set", "--cone", "site", "--no-sparse-index"}}},
        {"marked by hand",
         {{"sparse-checkout", "disable"},
          {"update-index", "--skip-worktree", "build/.gitignore", "x/.gitignore", "x/y/.gitignore"}}},
    };
    for (const auto &form : forms) {
        SCOPED_TRACE(form.name);
        for (const auto &command : form.commands)
            repo.git(command);
        for (const char *file : {"build/.gitignore", "x/.gitignore", "x/y/.gitignore"})
            fs::remove(repo / file);
        repo.write("build/out.o", "o\n");
        repo.write("build/deep/more.o", "m\n");
        repo.write("x/a.log", "l\n");
        repo.write("x/y/keep.log", "k\n");
        repo.write("x/y/other.log", "l\n");
        std::string expected = git_text(repo);
        ASSERT_EQ(expected, "x/y/keep.log -W\n");
        EXPECT_EQ(status_text(root()), expected);
        EXPECT_EQ(fallback_paths(repo), "x/y/keep.log\n");
        auto changes = invoke("git_tree_changes", Json{{"root", root()}});
        ASSERT_TRUE(changes) << changes.error();
        EXPECT_EQ(support::dump(*changes), R"(["x/y/keep.log"])");
        EXPECT_EQ(file_status(root(), "build/out.o"), "\"clean\"");
        EXPECT_EQ(file_status(root(), "x/a.log"), "\"clean\"");
        EXPECT_EQ(file_status(root(), "x/y/keep.log"), "\"changed\"");
        fs::remove_all(repo / "build");
        fs::remove_all(repo / "x");
        if (std::string_view(form.name) == "marked by hand")
            repo.git({"checkout", "--", "."});
    }
    // An ignore file deleted from the working tree without the mark is not read: everything shows.
    repo.git({"update-index", "--no-skip-worktree", "build/.gitignore", "x/.gitignore", "x/y/.gitignore"});
    repo.git({"checkout", "--", "."});
    fs::remove(repo / "build/.gitignore");
    repo.write("build/out.o", "o\n");
    EXPECT_EQ(git_text(repo), "build/.gitignore -W\nbuild/out.o -W\n");
    EXPECT_EQ(status_text(root()), git_text(repo));
}

// In a cone git reads no attribute file from the index for a folder outside it: a file put back
// there with CRLF line ends is changed (its folder's committed "eol=crlf" would have taken them
// out), and its patch shows them. Outside a cone the committed file applies and the file is clean.
// The status, the file's status and its patch agree, in every form of the index.
TEST_F(RealStates, AttributesOutsideTheConeAreReadAsGitReadsThem) {
    repo.commit(
        "base",
        {{"site/a.html", "a\n"}, {"x/.gitattributes", "*.txt eol=crlf\n"}, {"x/f.txt", "one\ntwo\n"}});
    struct Form {
        const char *name;
        std::vector<std::vector<std::string>> commands;
        bool changed;
    };
    const Form forms[] = {
        {"sparse index", {{"sparse-checkout", "set", "--cone", "site", "--sparse-index"}}, true},
        {"cone", {{"sparse-checkout", "set", "--cone", "site", "--no-sparse-index"}}, true},
        {"patterns", {{"sparse-checkout", "set", "--no-cone", "/site/"}}, false},
        {"marked by hand",
         {{"sparse-checkout", "disable"}, {"update-index", "--skip-worktree", "x/.gitattributes", "x/f.txt"}},
         false},
    };
    for (const auto &form : forms) {
        SCOPED_TRACE(form.name);
        for (const auto &command : form.commands)
            repo.git(command);
        fs::remove(repo / "x/.gitattributes");
        repo.write("x/f.txt", "one\r\ntwo\r\n");
        std::string expected = git_text(repo);
        ASSERT_EQ(expected, form.changed ? "x/f.txt -W\n" : "");
        EXPECT_EQ(status_text(root()), expected);
        EXPECT_EQ(fallback_paths(repo), form.changed ? "x/f.txt\n" : "");
        EXPECT_EQ(file_status(root(), "x/f.txt"), form.changed ? "\"changed\"" : "\"clean\"");
        std::string patch = file_diff("x/f.txt", false);
        EXPECT_EQ(patch, repo.git({"diff", "--", "x/f.txt"}));
        EXPECT_EQ(patch.find("+one\r\n") != std::string::npos, form.changed) << patch;
        EXPECT_EQ(file_diff("x/f.txt", true), "");
        EXPECT_EQ(file_diff("x/.gitattributes", true), "");
        fs::remove_all(repo / "x");
        if (std::string_view(form.name) == "marked by hand")
            repo.git({"update-index", "--no-skip-worktree", "x/.gitattributes", "x/f.txt"});
    }
}

// A path the index holds as a folder is no file to diff, even where a sparse checkout left nothing
// of it on disk: refused as a folder on disk is, rather than read as every file of it deleted. An
// untracked file standing where the folder would be has its own unstaged patch.
TEST_F(RealStates, FolderOfTheIndexIsRefusedAsAFolderOnDiskIs) {
    repo.commit("base", {{"site/a.html", "a\n"}, {"x/y/z.html", "z\n"}, {"x/w.html", "w\n"}});
    struct Form {
        const char *name;
        std::vector<std::string> command;
    };
    const Form forms[] = {
        {"sparse index", {"sparse-checkout", "set", "--cone", "site", "--sparse-index"}},
        {"cone", {"sparse-checkout", "set", "--cone", "site", "--no-sparse-index"}},
    };
    for (const auto &form : forms) {
        SCOPED_TRACE(form.name);
        repo.git(form.command);
        ASSERT_FALSE(fs::exists(repo / "x"));
        for (const char *path : {"x", "x/y"})
            for (bool staged : {true, false})
                EXPECT_EQ(file_diff(path, staged), "error: Choose a project file") << path << staged;
        EXPECT_EQ(file_diff("x/y/z.html", true), "");
        repo.write("x", "untracked\n");
        EXPECT_EQ(git_text(repo), "x -W\n");
        EXPECT_EQ(status_text(root()), "x -W\n");
        EXPECT_EQ(file_diff("x", true), "error: Choose a project file");
        std::string added = file_diff("x", false);
        EXPECT_NE(added.find("+untracked\n"), std::string::npos) << added;
        EXPECT_EQ(added.find("deleted"), std::string::npos) << added;
        fs::remove(repo / "x");
    }
    repo.git({"sparse-checkout", "disable"});
    EXPECT_EQ(file_diff("x", true), "error: Choose a project file");
}

// A file whose working copy differs from the index only in line ends its attributes normalise has
// another size, so it may be listed as modified, yet its content is the same once cleaned: git
// prints no patch for it, in a cone as anywhere else. A real change in the same file still shows.
TEST_F(RealStates, LineEndsTheAttributesNormaliseMakeNoPatch) {
    repo.commit(
        "base",
        {{".gitattributes", "*.txt text eol=crlf\n"}, {"a/b/f.txt", "one\ntwo\n"}, {"x/x1.txt", "x\n"}});
    struct Form {
        const char *name;
        std::vector<std::string> command;
    };
    const Form forms[] = {
        {"no sparse checkout", {}},
        {"cone", {"sparse-checkout", "set", "--cone", "a/b", "--no-sparse-index"}},
        {"sparse index", {"sparse-checkout", "set", "--cone", "a/b", "--sparse-index"}},
    };
    for (const auto &form : forms) {
        SCOPED_TRACE(form.name);
        if (!form.command.empty())
            repo.git(form.command);
        // The index records the size of the file with the line ends it was added with.
        repo.write("a/b/f.txt", "one\ntwo\n");
        repo.git({"update-index", "--refresh"});
        repo.write("a/b/f.txt", "one\r\ntwo\r\n");
        ASSERT_EQ(repo.git({"diff", "--", "a/b/f.txt"}), "");
        EXPECT_EQ(status_text(root()), git_text(repo));
        EXPECT_EQ(file_diff("a/b/f.txt", false), "");
        EXPECT_EQ(file_diff("a/b/f.txt", true), "");
        repo.write("a/b/f.txt", "one\r\nthree\r\n");
        std::string changed = repo.git({"diff", "--", "a/b/f.txt"});
        ASSERT_NE(changed.find("+three\n"), std::string::npos) << changed;
        EXPECT_EQ(file_diff("a/b/f.txt", false), changed);
    }
}

// An ignore file is read whole whichever source git takes it from: the working tree, or the index
// for a folder's file that is skip-worktree and absent, by itself or inside a sparse index's
// folder. A rule at the end of a file of 17 MiB applies as the one at its start does, in the
// status and a file's status, whichever reader answers.
TEST_F(RealStates, LargeIgnoreFileAppliesWholeFromEitherSource) {
    std::string large = "*.tmp\n";
    while (large.size() < (17u << 20))
        large += "# a comment that only makes the ignore file larger than most\n";
    large += "*.log\n";
    repo.commit("base", {{"site/a.html", "a\n"}, {"x/.gitignore", large}, {"x/f.txt", "f\n"}});
    struct Form {
        const char *name;
        std::vector<std::string> command;
    };
    const Form forms[] = {
        {"working tree", {}},
        {"marked by hand", {"update-index", "--skip-worktree", "x/.gitignore"}},
        {"sparse index", {"sparse-checkout", "set", "--cone", "site", "--sparse-index"}},
    };
    for (const auto &form : forms) {
        SCOPED_TRACE(form.name);
        if (!form.command.empty())
            repo.git(form.command);
        if (std::string_view(form.name) != "working tree")
            fs::remove(repo / "x/.gitignore");
        for (const char *name : {"x/a.tmp", "x/a.log", "x/keep.txt"})
            repo.write(name, "made\n");
        std::string expected = git_text(repo);
        ASSERT_EQ(expected, "x/keep.txt -W\n");
        EXPECT_EQ(status_text(root()), expected);
        EXPECT_EQ(fallback_paths(repo), "x/keep.txt\n");
        EXPECT_EQ(file_status(root(), "x/a.log"), "\"clean\"");
        for (const char *name : {"x/a.tmp", "x/a.log", "x/keep.txt"})
            fs::remove(repo / name);
        if (std::string_view(form.name) == "marked by hand") {
            repo.git({"update-index", "--no-skip-worktree", "x/.gitignore"});
            repo.git({"checkout", "--", "x/.gitignore"});
        }
    }
}

// In a cone git reads no attribute file from outside it, but one whose mark it has cleared (its
// folder was put back) is compared as any other file: removed again, it is listed deleted beside
// the folder's other files, whichever reader answers, and staging the folder treats both alike.
TEST_F(RealStates, AttributeFileOutsideTheConeIsComparedOnceItsMarkIsCleared) {
    repo.commit("base",
                {{"site/a.html", "a\n"}, {"x/.gitattributes", "*.txt eol=crlf\n"}, {"x/x1.txt", "x\n"}});
    // Each path's flags in a status text.
    auto flags = [](const std::string &text, const std::string &path) {
        auto at = text.find(path + " ");
        return at == std::string::npos ? std::string() : text.substr(at + path.size() + 1, 2);
    };
    for (const char *form : {"--no-sparse-index", "--sparse-index"}) {
        SCOPED_TRACE(form);
        repo.git({"sparse-checkout", "set", "--cone", "site", form});
        ASSERT_FALSE(fs::exists(repo / "x"));
        repo.write("x/.gitattributes", "*.txt eol=crlf\n");
        repo.write("x/x1.txt", "x\r\n");
        // git clears the marks of the files put back, and its status writes them so.
        repo.git({"status", "--porcelain"});
        ASSERT_EQ(repo.git({"ls-files", "-t", "x"}), "H x/.gitattributes\nH x/x1.txt\n");
        fs::remove_all(repo / "x");

        std::string expected = git_text(repo);
        ASSERT_EQ(expected, "x/.gitattributes -W\nx/x1.txt -W\n");
        EXPECT_EQ(status_text(root()), expected);
        EXPECT_EQ(fallback_paths(repo), "x/.gitattributes\nx/x1.txt\n");
        auto changes = invoke("git_tree_changes", Json{{"root", root()}});
        ASSERT_TRUE(changes) << changes.error();
        EXPECT_EQ(support::dump(*changes), R"(["x/.gitattributes","x/x1.txt"])");
        EXPECT_EQ(file_status(root(), "x/.gitattributes"), "\"changed\"");
        EXPECT_EQ(file_diff("x/.gitattributes", false), repo.git({"diff", "--", "x/.gitattributes"}));

        // Whether or not staging a folder outside the checkout is taken, both deletions go alike.
        invoke("git_stage_folder", Json{{"root", root()}, {"path", "x"}, {"staged", true}});
        std::string after = git_text(repo);
        EXPECT_EQ(flags(after, "x/.gitattributes"), flags(after, "x/x1.txt")) << after;
        EXPECT_EQ(status_text(root()), after);
        repo.git({"reset", "-q", "--hard"});
    }
}
