// The git commands through the driver, one line at a time, on a temporary repository, with the git
// command line as the oracle: staging, commits, history, diffs, branches, the merge, the watcher
// and the assistant's commit setting.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "driver_session.h"
#include "git/git.h"
#include "support/json.h"
#include "support/temp_repo.h"

namespace fs = std::filesystem;
using support::Json;

// Runs the panel's commands in the order a user would, and compares the results with what git
// itself prints. The steps build on each other: the commit needs the staged file, the history
// needs that commit.
TEST(IpcDriverGit, PanelCommandsAgreeWithGit) {
    TempRepo repo;
    repo.git({"config", "user.name", "Ada"});
    repo.git({"config", "user.email", "ada@example.com"});
    repo.commit("first", {{"emails/base.html", "one\ntwo\nthree\n"}});
    repo.write("emails/a.html", "a\n");
    // Read as a git pattern, this name would also match a.html. It is there to show that paths are
    // taken literally.
    repo.write("emails/[ab].html", "ab\n");
    std::string root = repo.root().string();
    DriverSession d;
    ok(d.call("open_project", {{"root", root}}));

    ok(d.call("git_stage", {{"path", "emails/a.html"}, {"staged", true}}));
    ok(d.call("git_stage", {{"path", "emails/[ab].html"}, {"staged", true}}));
    // Unstaging by pattern would take a.html out of the index too; the check below expects it to
    // remain, alone.
    ok(d.call("git_stage", {{"path", "emails/[ab].html"}, {"staged", false}}));
    EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "emails/a.html\n");

    // Tried while a change is staged, so the blank message is the reason for the refusal.
    EXPECT_EQ(err(d.call("git_commit", {{"message", "  "}, {"name", "x"}, {"email", "x@y"}})),
              "Provide a commit message");
    // The answer is the full hash; git ends its output with a line break, hence the one added
    // below.
    auto id = ok(d.call("git_commit", {{"message", "Add a"}, {"name", "x"}, {"email", "x@y"}}));
    EXPECT_EQ(id.get<std::string>() + "\n", repo.git({"rev-parse", "HEAD"}));
    // The index now equals the last commit. The untracked [ab].html is still in the folder and
    // does not count as a staged change.
    EXPECT_EQ(err(d.call("git_commit", {{"message", "Again"}, {"name", "x"}, {"email", "x@y"}})),
              "There are no staged changes");

    auto page = ok(d.call("git_history", {{"root", root}, {"head", repo.head()}, {"offset", 0}}));
    std::string ids;
    for (const auto &row : page["rows"])
        ids += row["id"].get<std::string>() + "\n";
    // Both sides list one full hash per line, so this checks the set of commits and their order at
    // once.
    EXPECT_EQ(ids, repo.git({"log", "--format=%H"}));
    // The two commits fit in the first page, so there is nothing further to ask for.
    EXPECT_EQ(page["more"], false);

    repo.write("emails/base.html", "one\nTWO\nthree\n");
    auto patch =
        ok(d.call("git_file_diff", {{"root", root}, {"path", "emails/base.html"}, {"staged", false}}));
    auto git_patch = repo.git({"diff", "--", "emails/base.html"});
    // Compares from the first `@@` on, so the header lines above the hunk may differ from those of
    // git.
    auto hunk = git_patch.substr(git_patch.find("@@"));
    EXPECT_NE(patch.get<std::string>().find(hunk), std::string::npos) << patch;

    // Done with base.html still modified from the step above: creating the branch and switching to
    // it must work with a changed file in the folder.
    ok(d.call("git_switch_branch", {{"branch", "feature"}, {"create", true}}));
    EXPECT_EQ(repo.git({"symbolic-ref", "--short", "HEAD"}), "feature\n");

    // Merges three texts given in the call. Both sides change the middle line, so it is a
    // conflict, which is reported in a successful reply by `conflict` and the markers, not as an
    // error.
    auto merged =
        ok(d.call("git_merge_html", {{"base", "a\nb\nc\n"}, {"ours", "a\nX\nc\n"}, {"theirs", "a\nY\nc\n"}}));
    EXPECT_EQ(merged, Json({{"content", "a\n<<<<<<< email.html\nX\n=======\nY\n>>>>>>> email.html\nc\n"},
                            {"conflict", true}}));

    EXPECT_EQ(
        err(d.call("git_scoped_commit", {{"message", "m"},
                                         {"name", "n"},
                                         {"email", "e@x"},
                                         {"edits", Json::array({{{"path", "x.html"}, {"content", "x"}}})},
                                         {"operation", "Import"}})),
        "Unknown provider operation");
}

// In a sparse index, which libgit2 cannot write, the writers a page calls refuse in words that say
// how to turn it off, and the refused branch creation leaves no branch behind.
TEST(IpcDriverGit, WritersRefuseASparseIndexAndLeaveNoBranch) {
    // Tries staging, committing and creating a branch, then checks that neither the index nor the
    // branches changed.
    TempRepo repo;
    repo.git({"config", "user.name", "Ada"});
    repo.git({"config", "user.email", "ada@example.com"});
    repo.commit("first", {{"site/a.html", "a\n"}, {"other/o.html", "o\n"}});
    // Keeps `site` in the folder and collapses `other` into a single entry of the index. `other`
    // has to be committed before this, or there would be nothing to collapse.
    repo.git({"sparse-checkout", "set", "--cone", "site", "--sparse-index"});
    // Inside the kept folder, so that staging it is a real change to write.
    repo.write("site/a.html", "a2\n");
    // Kept as bytes for the comparison at the end. Git commands that refresh the index, such as
    // `git status`, must not run in between, or the bytes could differ for another reason.
    const std::string index = repo.read(".git/index");
    DriverSession d;
    ok(d.call("open_project", {{"root", repo.root().string()}}));
    EXPECT_EQ(err(d.call("git_stage", {{"path", "site/a.html"}, {"staged", true}})),
              git::SPARSE_INDEX_UNWRITABLE);
    EXPECT_EQ(err(d.call("git_commit", {{"message", "m"}, {"name", "x"}, {"email", "x@y"}})),
              git::SPARSE_INDEX_UNWRITABLE);
    // Done twice because a branch left by the first attempt would make the second fail with a
    // different error.
    for (int attempt = 0; attempt < 2; ++attempt)
        EXPECT_EQ(err(d.call("git_switch_branch", {{"branch", "nb"}, {"create", true}})),
                  git::SPARSE_INDEX_UNWRITABLE);
    // With `--verify -q` git says nothing and exits with 1 when the name does not exist.
    EXPECT_EQ(repo.git_status_code({"rev-parse", "--verify", "-q", "refs/heads/nb"}), 1);
    EXPECT_EQ(repo.read(".git/index"), index);
}

TEST(IpcDriverGit, WatcherTellsTheWindowItStartedIn) {
    TempRepo repo;
    repo.commit("first", {{"a.html", "a"}});
    TempProject other;
    std::string root = repo.root().string();
    DriverSession d;
    ok(d.call("open_project", {{"root", root}}));
    // The answer is the token of this watch: it comes back in the event's payload and is what
    // `stop_git_watch` takes.
    auto watch = ok(d.call("start_git_watch", {{"root", root}}));
    ASSERT_TRUE(watch.is_string());

    // Made by the git command line and not through the driver, so the watcher must notice it on
    // disk.
    repo.commit("outside", {{"a.html", "b"}});
    EXPECT_EQ(ok(d.send({{"wait", "lanternix:git-changed"}, {"ms", 10000}})), true);
    // Fatal, because `back()` on an empty list is undefined.
    ASSERT_FALSE(d.events.empty());
    EXPECT_EQ(d.events.back(), Json({{"event", "lanternix:git-changed"},
                                     {"target", "main"},
                                     {"payload", {{"root", root}, {"watch", watch}}}}));

    // After the stop a further commit must stay silent: the wait runs out after 1.5 seconds and
    // answers false.
    ok(d.call("stop_git_watch", {{"watch", watch}}));
    repo.commit("after stop", {{"a.html", "c"}});
    EXPECT_EQ(ok(d.send({{"wait", "lanternix:git-changed"}, {"ms", 1500}})), false);

    // A watch of `main` ends when `main` opens another folder; reopening the first brings nothing.
    ok(d.call("start_git_watch", {{"root", root}}));
    ok(d.call("open_project", {{"root", other.root().string()}}));
    // With the first folder active again, silence cannot be put down to another project being
    // open: the watch itself has ended.
    ok(d.call("open_project", {{"root", root}}));
    repo.commit("after reopen", {{"a.html", "d"}});
    EXPECT_EQ(ok(d.send({{"wait", "lanternix:git-changed"}, {"ms", 1500}})), false);
}

TEST(IpcDriverGit, AssistantCommitSetting) {
    DriverSession d;
    // A second window, so the change concerns more than the one that saves it.
    ok(d.send({{"window", "other-window"}, {"open", true}}));
    // Nothing has been saved in this home yet, so this is the default.
    EXPECT_EQ(ok(d.call("chat_git_settings", Json::object())), Json({{"automatic", false}}));
    EXPECT_EQ(ok(d.call("save_chat_git_settings", {{"automatic", true}})), Json({{"automatic", true}}));
    EXPECT_EQ(d.home().read("data/app.lanternix.desktop/ai-workflow.json"), R"({"automatic":true})");
    ASSERT_FALSE(d.events.empty());
    // A null target means that the event goes to all windows, unlike the git event above, which
    // names `main`.
    EXPECT_EQ(d.events.back(), Json({{"event", "lanternix:ai-workflow-changed"},
                                     {"target", nullptr},
                                     {"payload", {{"automatic", true}}}}));
    EXPECT_EQ(ok(d.call("chat_git_settings", Json::object())), Json({{"automatic", true}}));
}
