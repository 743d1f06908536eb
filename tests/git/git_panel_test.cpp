// The git panel's commands on real repositories, with the git command line as the oracle.
#include <gtest/gtest.h>

#include <sstream>

#include "context/build_info_testing.h"
#include "git/commands.h"
#include "support/git_window.h"

using support::Json;
namespace fs = std::filesystem;

namespace {

// Adds two helpers to the window fixture. Tests change the index through the commands and then ask
// git itself what it holds.
class GitPanel : public GitWindow {
protected:
    // Sends git_stage without a root. With staged false it unstages, and the Result is handed back
    // so that a test can check a refusal as well.
    Result<Json> stage(std::string path, bool staged) {
        return invoke("git_stage", Json{{"path", path}, {"staged", staged}});
    }
    // Lists the paths whose index entry differs from HEAD, one to a line; an empty string means
    // nothing is staged.
    std::string cached() const { return repo.git({"diff", "--cached", "--name-only"}); }
};

} // namespace

TEST_F(GitPanel, UnstagingMatchesThePathLiterally) {
    repo.commit("first", {{"keep.html", "k"}});
    repo.write("emails/a.html", "a");
    repo.write("emails/[ab].html", "ab");
    ASSERT_TRUE(stage("emails/a.html", true));
    ASSERT_TRUE(stage("emails/[ab].html", true));
    // Read as a pattern, "[ab].html" matches a.html and b.html but not the file of that very name.
    // A pattern match would therefore unstage a.html and keep the wrong entry.
    ASSERT_TRUE(stage("emails/[ab].html", false));
    EXPECT_EQ(cached(), "emails/a.html\n");

    // A modified tracked file goes back to HEAD's entry; a folder unstages what is under it.
    repo.write("keep.html", "k2");
    ASSERT_TRUE(stage("keep.html", true));
    ASSERT_TRUE(stage("emails/[ab].html", true));
    ASSERT_TRUE(stage("keep.html", false));
    ASSERT_TRUE(stage("emails", false));
    EXPECT_EQ(cached(), "");
    // The index equals HEAD again while the working files keep their edits: " M" is a change that
    // is not staged, and git shows the wholly untracked folder as one line.
    EXPECT_EQ(repo.git({"status", "--porcelain"}), " M keep.html\n?? emails/\n");

    // Staging a deleted file stages the deletion.
    fs::remove(repo / "keep.html");
    ASSERT_TRUE(stage("keep.html", true));
    EXPECT_EQ(repo.git({"diff", "--cached", "--name-status"}), "D\tkeep.html\n");
    EXPECT_EQ(stage("../x", true).error(), "Path must stay inside the project");
}

TEST_F(GitPanel, UnstagingOnABranchWithoutCommits) {
    repo.write("a.html", "a");
    ASSERT_TRUE(stage("a.html", true));
    // There is no HEAD entry to go back to, so unstaging has to drop the path from the index. The
    // file itself stays and is untracked again.
    ASSERT_TRUE(stage("a.html", false));
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "?? a.html\n");
}

TEST_F(GitPanel, CommitAnswersAndRefusals) {
    repo.git({"config", "user.name", "Ada"});
    repo.git({"config", "user.email", "ada@example.com"});
    // Nothing is staged at this point either, so the answer shows that the message is checked
    // first. A message of whitespace counts as empty.
    EXPECT_EQ(invoke("git_commit", Json{{"message", " \n "}, {"name", ""}, {"email", ""}}).error(),
              "Provide a commit message");
    EXPECT_EQ(invoke("git_commit", Json{{"message", "empty"}, {"name", ""}, {"email", ""}}).error(),
              "There are no staged changes");
    repo.write("a.html", "a");
    ASSERT_TRUE(stage("a.html", true));
    // The message is trimmed, and the configured identity wins over the name and email sent with
    // the command.
    auto id = invoke("git_commit", Json{{"message", "  First  "}, {"name", "ignored"}, {"email", "x@y"}});
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(id->get<std::string>() + "\n", repo.git({"rev-parse", "HEAD"}));
    EXPECT_EQ(repo.git({"log", "-1", "--format=%s|%an|%ae"}), "First|Ada|ada@example.com\n");
    EXPECT_EQ(repo.git({"symbolic-ref", "HEAD"}), "refs/heads/main\n");
    // After the commit the index equals HEAD's tree, so a second commit is refused instead of
    // making an empty one.
    EXPECT_EQ(invoke("git_commit", Json{{"message", "again"}, {"name", ""}, {"email", ""}}).error(),
              "There are no staged changes");
}

TEST_F(GitPanel, StageAllAndFolders) {
    repo.commit("first", {{"src/a.html", "a"}, {"gone.html", "g"}});
    repo.write(".gitignore", "*.log\n");
    repo.write("debug.log", "x");
    repo.write("src/a.html", "a2");
    // The folder srcx shares the letters of src, so a folder match that compared bare prefixes
    // would stage this file too.
    repo.write("srcx/b.html", "b");
    repo.write("src/new.html", "n");
    fs::remove(repo / "gone.html");

    ASSERT_TRUE(invoke("git_stage_folder", Json{{"root", root()}, {"path", "src"}, {"staged", true}}));
    EXPECT_EQ(cached(), "src/a.html\nsrc/new.html\n");
    ASSERT_TRUE(invoke("git_stage_folder", Json{{"root", root()}, {"path", "src"}, {"staged", false}}));
    EXPECT_EQ(cached(), "");

    ASSERT_TRUE(invoke("git_stage_all", Json{{"root", root()}, {"staged", true}}));
    // Staging everything records the deletion as D and takes in new files, but leaves out
    // debug.log, which .gitignore excludes.
    EXPECT_EQ(repo.git({"diff", "--cached", "--name-status"}),
              "A\t.gitignore\nD\tgone.html\nM\tsrc/a.html\nA\tsrc/new.html\nA\tsrcx/b.html\n");
    ASSERT_TRUE(invoke("git_stage_all", Json{{"root", root()}, {"staged", false}}));
    EXPECT_EQ(cached(), "");

    {
        // The key covers the unstaging direction; staging everything has just worked with it on.
        build_info::testing::ScopedDisable off("git.bulkStaging.unstage");
        EXPECT_EQ(invoke("git_stage_all", Json{{"root", root()}, {"staged", false}}).error(),
                  "operation_disabled");
    }
    repo.symlink("src/link.html", "a.html");
    // One link under the folder refuses the whole request, so the changed src/a.html is not staged
    // either. Staging every change, in contrast, records a link as a link, as GitStaging shows
    // below.
    EXPECT_EQ(invoke("git_stage_folder", Json{{"root", root()}, {"path", "src"}, {"staged", true}}).error(),
              "Symbolic links are outside the project file scope");
    EXPECT_EQ(cached(), "");
}

TEST_F(GitPanel, StageAllRefusesDuringAConflictedMerge) {
    repo.commit("first", {{"a.html", "1\n"}});
    repo.git({"checkout", "-q", "-b", "other"});
    repo.commit("other", {{"a.html", "2\n"}});
    repo.git({"checkout", "-q", "main"});
    repo.commit("main", {{"a.html", "3\n"}});
    // Both branches changed the same line, so the merge stops and the index holds a.html in three
    // versions: base, ours and theirs.
    EXPECT_NE(repo.git_status_code({"merge", "-q", "other"}), 0);
    auto index = repo.git({"ls-files", "-s"});
    EXPECT_EQ(invoke("git_stage_all", Json{{"root", root()}, {"staged", true}}).error(),
              "Finish the current Git operation first");
    // Staging would replace the three versions by one entry holding the conflict markers. An
    // unchanged listing shows that the refusal came before any write to the index.
    EXPECT_EQ(repo.git({"ls-files", "-s"}), index);
}

TEST_F(GitPanel, Initialize) {
    TempRepo plain(false);
    // Points the fixture's window at a folder without a repository, in place of the one it was set
    // up with.
    workspace->lock("main")->set(plain.root());
    plain.write("emails/a.html", "a");
    auto view = invoke("git_initialize");
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ((*view)["branch"], "main");
    // HEAD already names main, but there is no commit yet, so head is null.
    EXPECT_TRUE((*view)["head"].is_null());
    EXPECT_EQ((*view)["files"].size(), 1u);
    EXPECT_EQ(plain.git({"symbolic-ref", "HEAD"}), "refs/heads/main\n");
    // A second call on the same folder answers the same view, so repeating the command does no
    // harm to the state.
    EXPECT_EQ(invoke("git_initialize", Json{{"root", plain.root().string()}}).value(), *view);
}

TEST_F(GitPanel, Branches) {
    EXPECT_EQ(invoke("git_branch", Json{{"root", root()}}).value(),
              Json({{"kind", "branch"}, {"value", "main"}}));
    // A new branch needs a commit to point to, which a repository without commits cannot give.
    EXPECT_EQ(invoke("git_switch_branch", Json{{"branch", "x"}, {"create", true}}).error(),
              "Make a first commit before creating branches");
    auto first = repo.commit("first", {{"a.html", "1"}});
    ASSERT_TRUE(invoke("git_switch_branch", Json{{"branch", "feature"}, {"create", true}}));
    EXPECT_EQ(repo.git({"symbolic-ref", "--short", "HEAD"}), "feature\n");
    repo.commit("on feature", {{"a.html", "2"}});
    repo.git({"branch", "Zeta"});
    // The current branch is given as head and left out of the list. "Zeta" comes before "main"
    // because capitals sort first in byte order.
    EXPECT_EQ(invoke("git_branch_choices", Json{{"root", root()}}).value(),
              Json({{"head", {{"kind", "branch"}, {"value", "feature"}}}, {"branches", {"Zeta", "main"}}}));
    // With create set, an existing name is refused even when it is the current branch; the same
    // call without create succeeds below.
    EXPECT_FALSE(invoke("git_switch_branch", Json{{"branch", "feature"}, {"create", true}}));

    // Uncommitted work the switch would overwrite: refused, nothing changes.
    repo.write("a.html", "dirty");
    EXPECT_FALSE(invoke("git_switch_status_branch", Json{{"root", root()}, {"branch", "main"}}));
    EXPECT_EQ(repo.read("a.html"), "dirty");
    EXPECT_EQ(repo.git({"symbolic-ref", "--short", "HEAD"}), "feature\n");
    // Already checked out: success, untouched.
    ASSERT_TRUE(invoke("git_switch_branch", Json{{"branch", "feature"}, {"create", false}}));
    // Puts back the content committed on feature, so the switch has no local change to overwrite
    // and can bring in main's "1".
    repo.write("a.html", "2");
    EXPECT_EQ(invoke("git_switch_status_branch", Json{{"root", root()}, {"branch", "main"}}).value(),
              Json({{"kind", "branch"}, {"value", "main"}}));
    EXPECT_EQ(repo.read("a.html"), "1");

    // A detached HEAD has no branch name, so the value is the full commit id and kind tells the
    // two apart.
    repo.git({"checkout", "-q", "--detach", first});
    EXPECT_EQ(invoke("git_branch", Json{{"root", root()}}).value(),
              Json({{"kind", "detached"}, {"value", first}}));
}

// A new branch whose switch fails after it was created (a lock git holds on the index or on HEAD) is
// taken back, reflog included, so the retry is not told that it exists; a branch of the user's
// that a create names is refused and never removed.
TEST_F(GitPanel, RefusedBranchCreationLeavesNoBranch) {
    auto first = repo.commit("first", {{"a.html", "1"}});
    repo.git({"branch", "side"});
    auto side_log = repo.read(".git/logs/refs/heads/side");
    for (const char *lock : {".git/index.lock", ".git/HEAD.lock"}) {
        SCOPED_TRACE(lock);
        // The file's presence is the lock, so it can be empty. The two locks stop the switch at
        // different steps: writing the index, and moving HEAD to the new branch.
        repo.write(lock, "");
        auto refused = invoke("git_switch_branch", Json{{"branch", "nb"}, {"create", true}});
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().find("lock"), std::string::npos) << refused.error();
        // With --verify -q git exits with 1 when the name does not exist; asking for exactly 1
        // keeps another failure of git from passing as a missing branch.
        EXPECT_EQ(repo.git_status_code({"rev-parse", "--verify", "-q", "refs/heads/nb"}), 1);
        EXPECT_FALSE(fs::exists(repo / ".git/logs/refs/heads/nb"));
        EXPECT_EQ(repo.git({"symbolic-ref", "--short", "HEAD"}), "main\n");
        fs::remove(repo / lock);
        // The same request must now succeed, which it could not if the refused one had left the
        // branch behind.
        auto created = invoke("git_switch_branch", Json{{"branch", "nb"}, {"create", true}});
        ASSERT_TRUE(created) << created.error();
        EXPECT_EQ(repo.git({"symbolic-ref", "--short", "HEAD"}), "nb\n");
        // Git does not delete the branch that is checked out, so the test goes back to main first.
        // The next lock then starts from the same state.
        repo.git({"checkout", "-q", "main"});
        repo.git({"branch", "-D", "nb"});
    }
    auto taken = invoke("git_switch_branch", Json{{"branch", "side"}, {"create", true}});
    ASSERT_FALSE(taken);
    EXPECT_NE(taken.error().find("already exists"), std::string::npos) << taken.error();
    EXPECT_EQ(repo.git({"rev-parse", "side"}), first + "\n");
    // Side and main point to the same commit, so the id alone would not reveal a branch that was
    // removed and made again. The unchanged reflog does.
    EXPECT_EQ(repo.read(".git/logs/refs/heads/side"), side_log);
}

TEST_F(GitPanel, HistoryPages) {
    // One commit more than a page of 20, so the first page is full and the second holds a single
    // row. The newest, "commit 20", comes first.
    for (int i = 0; i < 21; ++i)
        repo.commit("commit " + std::to_string(i), {{"a.html", std::to_string(i)}});
    std::string head = repo.head();
    auto page = invoke("git_history", Json{{"root", root()}, {"head", head}, {"offset", 0}});
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ((*page)["rows"].size(), 20u);
    EXPECT_EQ((*page)["more"], true);
    EXPECT_EQ((*page)["rows"][0]["title"], "commit 20");
    EXPECT_EQ((*page)["rows"][0]["author"], "Test Author");
    auto last = invoke("git_history", Json{{"root", root()}, {"head", head}, {"offset", 20}}).value();
    EXPECT_EQ(last["rows"].size(), 1u);
    EXPECT_EQ(last["more"], false);
    // An offset past the end is an empty last page, not an error.
    auto beyond = invoke("git_history", Json{{"root", root()}, {"head", head}, {"offset", 99}}).value();
    EXPECT_EQ(beyond, Json({{"rows", Json::array()}, {"more", false}}));
    // The head has to be a full commit id; a prefix of 12 digits is refused, although git itself
    // accepts such short forms.
    EXPECT_FALSE(invoke("git_history", Json{{"root", root()}, {"head", head.substr(0, 12)}, {"offset", 0}}));
    // A negative offset is stopped when the arguments are read, before the command runs.
    EXPECT_TRUE(invoke("git_history", Json{{"root", root()}, {"head", head}, {"offset", -1}})
                    .error()
                    .starts_with("invalid args `offset`"));

    build_info::testing::ScopedDisable off("git.historyPagination");
    // Without pagination an offset other than 0 is refused, and offset 0 answers all 21 rows at
    // once with more false, so no commit becomes unreachable.
    EXPECT_EQ(invoke("git_history", Json{{"root", root()}, {"head", head}, {"offset", 1}}).error(),
              "Git history pagination is disabled in this build");
    page = invoke("git_history", Json{{"root", root()}, {"head", head}, {"offset", 0}});
    EXPECT_EQ((*page)["rows"].size(), 21u);
    EXPECT_EQ((*page)["more"], false);
}

TEST_F(GitPanel, Diffs) {
    auto first = repo.commit("first", {{"a.html", "one\ntwo\n"}, {"b*.html", "star\n"}});
    // The first commit has no parent, so its patch shows each line as added.
    auto diff = invoke("git_commit_diff", Json{{"root", root()}, {"id", first}}).value();
    EXPECT_EQ(diff["commit"]["id"], first);
    EXPECT_EQ(diff["truncated"], false);
    EXPECT_NE(diff["patch"].get<std::string>().find("+one\n+two\n"), std::string::npos);

    repo.write("a.html", "one\nTWO\n");
    repo.write("b*.html", "moon\n");
    auto patch =
        invoke("git_file_diff", Json{{"root", root()}, {"path", "a.html"}, {"staged", false}}).value();
    EXPECT_EQ(patch.get<std::string>(), repo.git({"diff", "--", "a.html"}));
    // "*" is matched literally.
    patch = invoke("git_file_diff", Json{{"root", root()}, {"path", "b*.html"}, {"staged", false}}).value();
    EXPECT_EQ(patch.get<std::string>().find("a.html"), std::string::npos);
    // A text file without a staged change answers an empty string; null is kept for binary
    // content, as below.
    EXPECT_EQ(invoke("git_file_diff", Json{{"root", root()}, {"path", "a.html"}, {"staged", true}}).value(),
              "");

    repo.write("new.html", "fresh\n");
    // An untracked file is shown as wholly added, although plain git diff leaves such files out.
    patch = invoke("git_file_diff", Json{{"root", root()}, {"path", "new.html"}, {"staged", false}}).value();
    EXPECT_NE(patch.get<std::string>().find("+fresh\n"), std::string::npos);
    // The length is given because the text starts with a zero byte, at which a plain literal would
    // end. That byte also makes git treat the file as binary.
    repo.write("img.bin", std::string("\0\1\2", 3));
    EXPECT_EQ(invoke("git_file_diff", Json{{"root", root()}, {"path", "img.bin"}, {"staged", false}}).value(),
              nullptr);
    repo.mkdir("folder");
    EXPECT_EQ(invoke("git_file_diff", Json{{"root", root()}, {"path", "folder"}, {"staged", false}}).error(),
              "Choose a project file");

    std::string big;
    for (int i = 0; i < 40'000; ++i)
        big += "line " + std::to_string(i) + "\n";
    auto large = repo.commit("large", {{"big.html", big}});
    diff = invoke("git_commit_diff", Json{{"root", root()}, {"id", large}}).value();
    EXPECT_EQ(diff["truncated"], true);
    auto text = diff["patch"].get<std::string>();
    EXPECT_LE(text.size(), 262'144u);
    // A truncated patch is cut at a line end, so no half line reaches the reader.
    EXPECT_EQ(text.back(), '\n');
    // Appending the text once more adds another 428,890 bytes to the diff. For a single file that
    // is refused outright, where the commit's patch was shortened and marked as truncated.
    repo.write("big.html", big + big);
    EXPECT_EQ(
        invoke("git_file_diff", Json{{"root", root()}, {"path", "big.html"}, {"staged", false}}).error(),
        "Git diff exceeds the size limit");

    // With no commit named, HEAD is read. It already holds "TWO", so the large commit took in the
    // earlier edit of a.html too.
    EXPECT_EQ(invoke("git_read_commit", Json{{"path", "a.html"}}).value(),
              Json({{"id", repo.head()}, {"content", "one\nTWO\n"}}));
    // A path the commit does not contain answers null as a success, so a missing file can be told
    // from a failed read.
    EXPECT_EQ(invoke("git_read_commit", Json{{"path", "zzz.html"}, {"commit", first}}).value(), nullptr);
}

// An unstaged diff of one tracked file answers what `git diff` prints, whichever road it takes:
// plain files, clean filters, executables, conflicts and gone files alike.
TEST_F(GitPanel, UnstagedFileDiffsMatchGit) {
    struct Case {
        std::string name, committed, working;
    };
    // Each row gives the committed text and the text then left in the folder. In crlf-same.html
    // the filter turns "one\r\n" back into "one\n", which equals the blob, so the diff is empty
    // although the bytes differ.
    const Case cases[] = {
        {"plain.html", "a\nb\nc\n", "a\nB\nc\n"},
        {"same.html", "same\n", "same\n"},
        {"no-eol.html", "x\ny", "x\nz"},
        {"crlf.html", "one\ntwo\n", "one\r\nTWO\r\n"}, // eol=crlf: the clean filter turns CRLF into LF
        {"crlf-same.html", "one\n", "one\r\n"},
        {"run.sh", "echo 1\n", "echo 2\n"}, // executable: mode in the header
        {"gone.html", "bye\n", ""},         // deleted below
        {"bin.dat", std::string("\0a", 2), std::string("\0b", 2)},
        {"from-empty.html", "", "now\n"},
        {"to-empty.html", "was\n", ""},
        {"no-eol-added.html", "x\n", "x\ny"},
    };
    // Written before the other files are committed, so the filter applies to them from the start.
    repo.write(".gitattributes", "crlf*.html text eol=crlf\n");
    for (const auto &c : cases)
        repo.write(c.name, c.committed);
    repo.commit("first");
    // The mode change gets a commit of its own, so the later diff of run.sh changes text alone and
    // its header carries one executable mode.
    fs::permissions(repo / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
    repo.git({"add", "run.sh"});
    repo.git({"commit", "-q", "-m", "exec"});
    for (const auto &c : cases)
        repo.write(c.name, c.working);
    // Has to follow the loop above, which writes every case's working text and would bring the
    // file back.
    fs::remove(repo / "gone.html");

    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto patch = invoke("git_file_diff", Json{{"root", root()}, {"path", c.name}, {"staged", false}});
        ASSERT_TRUE(patch) << patch.error();
        if (c.name == "bin.dat")
            EXPECT_EQ(*patch, nullptr);
        else
            EXPECT_EQ(patch->get<std::string>(), repo.git({"diff", "--", c.name}));
    }

    // A conflicted entry has no single blob to compare with.
    repo.git({"checkout", "-q", "-b", "other"});
    repo.write("plain.html", "other\n");
    // The -a also commits the edits left over from the cases, so the switch back meets no local
    // changes.
    repo.git({"commit", "-q", "-am", "other"});
    repo.git({"checkout", "-q", "-"});
    repo.write("plain.html", "mine\n");
    repo.git({"commit", "-q", "-am", "mine"});
    ASSERT_NE(repo.git_status_code({"merge", "-q", "other"}), 0);
    auto conflicted =
        invoke("git_file_diff", Json{{"root", root()}, {"path", "plain.html"}, {"staged", false}});
    ASSERT_TRUE(conflicted) << conflicted.error();
}

// Staging reads each working file itself, beneath the project folder, and stages what `git add`
// stages: the blob after the clean filters with the working file's size, the mode git gives (or
// keeps, where the repository distrusts file modes), a link as a link, a conflict settled with its
// sides kept for undoing the resolution.
TEST(GitStaging, StagesWhatGitAddStages) {
    // The preparation runs once in each of two repositories; one is then staged by the commands
    // and the other by git.
    struct Case {
        const char *name;
        std::function<void(TempRepo &)> prepare;
        std::vector<std::string> paths; // staged one by one; none: every change at once
    };
    auto executable = [](TempRepo &r, const char *path) {
        fs::permissions(r / path, fs::perms::owner_exec, fs::perm_options::add);
    };
    const Case cases[] = {
        {"a changed file",
         [](TempRepo &r) {
             r.commit("c", {{"a.html", "1\n"}});
             r.write("a.html", "2\n");
         },
         {"a.html"}},
        {"a new executable file",
         [&](TempRepo &r) {
             r.commit("c", {{"a.html", "1\n"}});
             r.write("run.sh", "#!/bin/sh\n");
             executable(r, "run.sh");
         },
         {"run.sh"}},
        {"line ends the attributes convert",
         [](TempRepo &r) {
             // The working file has 6 bytes and the converted blob 4. The index must record 6,
             // because git compares that number with the file on disk to tell whether it changed.
             r.commit("c", {{".gitattributes", "*.txt text eol=lf\n"}});
             r.write("a.txt", "1\r\n2\r\n");
         },
         {"a.txt"}},
        {"file modes distrusted",
         [&](TempRepo &r) {
             // With core.filemode off the executable bit on disk does not count, so the entry must
             // keep the plain mode it was committed with. The new text gives the command something
             // to stage.
             r.commit("c", {{"run.sh", "x\n"}});
             r.git({"config", "core.filemode", "false"});
             r.write("run.sh", "y\n");
             executable(r, "run.sh");
         },
         {"run.sh"}},
        {"a conflict resolved",
         [](TempRepo &r) {
             r.commit("c", {{"a.html", "1\n"}});
             r.git({"checkout", "-q", "-b", "other"});
             r.commit("other", {{"a.html", "2\n"}});
             r.git({"checkout", "-q", "main"});
             r.commit("main", {{"a.html", "3\n"}});
             // This merge is meant to stop with a conflict. The write that follows replaces git's
             // conflict markers with the resolved text.
             r.git_status_code({"merge", "-q", "other"});
             r.write("a.html", "resolved\n");
         },
         {"a.html"}},
        {"every change, a link among them",
         [](TempRepo &r) {
             r.commit("c", {{"a.html", "1\n"}, {"gone.html", "g\n"}, {"sub/b.txt", "b\n"}});
             r.write("a.html", "2\n");
             r.write("sub/new.txt", "n\r\n");
             r.symlink("link", "a.html");
             fs::remove(r / "gone.html");
         },
         {}},
    };
    // The index as git lists it, each entry's recorded size, and what git's status makes of it.
    auto staged = [](const TempRepo &r) {
        // The debug listing also holds times and inode numbers, which differ between two folders,
        // so just the part from "size: " up to the tab is kept.
        std::istringstream debug(r.git({"ls-files", "--debug"}));
        std::string sizes;
        for (std::string line; std::getline(debug, line);)
            if (auto at = line.find("size: "); at != std::string::npos)
                sizes += line.substr(at, line.find('\t', at) - at) + "\n";
        return r.git({"ls-files", "-s"}) + r.git({"ls-files", "--resolve-undo"}) + sizes +
               r.git({"status", "--porcelain"});
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Blob ids depend on content alone, so the two listings can be compared although the
        // repositories lie in different folders.
        TempRepo ours, theirs;
        c.prepare(ours);
        c.prepare(theirs);
        project::Workspace workspace;
        workspace.lock("main")->set(ours.root());
        // An empty path list stands for staging every change, held against git add -A; the loop
        // below then has nothing to do.
        if (c.paths.empty()) {
            auto all = git::git_stage_all(workspace, "main", ours.root().string(), true);
            ASSERT_TRUE(all) << all.error();
            theirs.git({"add", "-A"});
        }
        for (const auto &path : c.paths) {
            auto done = git::git_stage(workspace, "main", path, true);
            ASSERT_TRUE(done) << done.error();
            theirs.git({"add", "--", path});
        }
        EXPECT_EQ(staged(ours), staged(theirs));
    }
}

TEST(GitMerge, ThreeWayMerge) {
    struct Case {
        std::string base, ours, theirs, content;
        bool conflict;
    };
    const Case cases[] = {
        {"a\nb\nc\n", "a\nb\nc\n", "a\nB\nc\n", "a\nB\nc\n", false},
        {"a\nb\nc\n", "A\nb\nc\n", "a\nb\nc\n", "A\nb\nc\n", false},
        {"a\nb\nc\n", "A\nb\nc\n", "a\nb\nC\n", "A\nb\nC\n", false},
        {"a\nb\nc\n", "a\nX\nc\n", "a\nX\nc\n", "a\nX\nc\n", false},
        {"", "", "", "", false},
        {"a\nb\nc\n", "a\nX\nc\n", "a\nY\nc\n",
         "a\n<<<<<<< email.html\nX\n=======\nY\n>>>>>>> email.html\nc\n", true},
    };
    // A temporary folder of the test's own, so that no other test's merge is counted.
    TempDir tmp;
    // The value is copied into a string because the pointer from getenv may no longer hold it
    // after setenv.
    std::optional<std::string> old_tmpdir;
    if (const char *value = std::getenv("TMPDIR"))
        old_tmpdir = value;
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    for (const auto &c : cases) {
        auto merged = git::git_merge_html(c.base, c.ours, c.theirs);
        ASSERT_TRUE(merged) << merged.error();
        EXPECT_EQ(merged->content, c.content) << c.ours << c.theirs;
        EXPECT_EQ(merged->conflict, c.conflict);
    }
    // No merge has left a temporary file behind, whether it conflicted or not.
    EXPECT_TRUE(tmp.names().empty());
    // The environment is shared by the whole process, so later tests would otherwise inherit a
    // folder that is gone. A variable that was not set is removed again, which is not the same as
    // setting it to an empty string.
    if (old_tmpdir)
        ::setenv("TMPDIR", old_tmpdir->c_str(), 1);
    else
        ::unsetenv("TMPDIR");
}
