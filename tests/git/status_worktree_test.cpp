// Repositories whose ".git" is a file: linked worktrees (`git worktree add`) and git folders kept
// elsewhere. Our engine must serve them, answer as git's own status does and as libgit2's road
// answers, and build the same view as libgit2 without setting it up.
#include <gtest/gtest.h>

#include <functional>

#include "git/commands.h"
#include "git/fetch_history.h"
#include "git/status_oracle.h"
#include "project/project.h"
#include "support/temp_repo.h"

namespace fs = std::filesystem;
using namespace status_oracle;

namespace {

// A repository of two commits with a linked worktree on a branch of its own, "side".
struct Linked {
    TempRepo main;
    TempRepo worktree{false};

    Linked() {
        main.commit("one", {{"a.txt", "a\n"}, {"dir/b.txt", "b\n"}});
        main.commit("two", {{"a.txt", "a2\n"}});
        main.git({"branch", "other", "HEAD~1"});
        main.git({"worktree", "add", "-q", "-b", "side", worktree.root().string()});
    }
};

struct WorktreeCase {
    const char *name;
    std::function<void(Linked &)> edit;
    bool libgit2_matches_git = true;
};

const std::vector<WorktreeCase> &worktree_cases() {
    static const std::vector<WorktreeCase> table = {
        {"clean, on a branch of its own", [](Linked &) {}},
        {"edited, untracked and staged files",
         [](Linked &l) {
             l.worktree.write("a.txt", "edited\n");
             l.worktree.write("dir/new.txt", "n\n");
             l.worktree.write("staged.txt", "s\n");
             l.worktree.git({"add", "staged.txt"});
             l.worktree.git({"rm", "-q", "--cached", "dir/b.txt"});
         }},
        {"detached HEAD",
         [](Linked &l) {
             l.worktree.git({"checkout", "-q", "--detach", "HEAD~1"});
         }},
        {"the main worktree's changes stay there",
         [](Linked &l) {
             l.main.write("a.txt", "main's edit\n");
             l.main.write("main-only.txt", "m\n");
             l.main.git({"add", "main-only.txt"});
         }},
        {"the repository's info/exclude",
         [](Linked &l) {
             l.main.write(".git/info/exclude", "*.log\n");
             l.worktree.write("debug.log", "l\n");
             l.worktree.write("kept.txt", "k\n");
         }},
        {"branches packed, a commit made in the worktree",
         [](Linked &l) {
             l.worktree.commit("side", {{"side.txt", "s\n"}});
             l.main.git({"pack-refs", "--all"});
             l.worktree.write("side.txt", "edited\n");
         }},
        {"the worktree's own settings",
         [](Linked &l) {
             l.main.git({"config", "extensions.worktreeConfig", "true"});
             l.worktree.git({"config", "--worktree", "core.filemode", "false"});
             l.worktree.git({"config", "--worktree", "user.name", "Worktree Author"});
             fs::permissions(l.worktree / "a.txt", fs::perms::owner_exec, fs::perm_options::add);
             l.worktree.write("dir/b.txt", "edited\n");
         },
         false}, // libgit2 reads no "config.worktree": the executable bit counts for it
    };
    return table;
}

} // namespace

TEST(StatusWorktrees, LinkedWorktreesAgreeWithGitAndTheEngineServesThem) {
    for (const auto &c : worktree_cases()) {
        Linked l;
        c.edit(l);
        FlagMap expected = git_flags(l.worktree);
        EXPECT_EQ(text(engine_flags(l.worktree)), text(expected)) << c.name;
        if (c.libgit2_matches_git) {
            EXPECT_EQ(text(fallback_flags(l.worktree)), text(expected)) << c.name << " (libgit2)";
        }
        // The whole view: the worktree's own HEAD, the branches it shares, told without libgit2.
        auto before = git::libgit2_uses();
        auto view = git::status(l.worktree.root());
        EXPECT_EQ(git::libgit2_uses(), before) << c.name;
        ASSERT_TRUE(view && *view) << c.name << ": " << (view ? "no repository" : view.error());
        if (c.libgit2_matches_git) {
            EXPECT_EQ(view_text(**view), libgit2_view(l.worktree)) << c.name;
        }
        std::string current = l.worktree.git({"branch", "--show-current"});
        EXPECT_EQ((*view)->branch.value_or("") + "\n", current.empty() ? "\n" : current) << c.name;
    }
}

TEST(StatusWorktrees, AGitFolderKeptElsewhere) {
    TempDir outside;
    TempRepo repo(false);
    repo.write("a.txt", "a\n");
    repo.git({"init", "-q", "-b", "main", "--separate-git-dir", (outside / "repo.git").string(),
              repo.root().string()});
    repo.commit("one");
    repo.write("a.txt", "edited\n");
    repo.write("new.txt", "n\n");
    FlagMap expected = git_flags(repo);
    EXPECT_EQ(text(expected), "a.txt -W\nnew.txt -W\n");
    EXPECT_EQ(text(engine_flags(repo)), text(expected));
    auto before = git::libgit2_uses();
    auto view = git::status(repo.root());
    EXPECT_EQ(git::libgit2_uses(), before);
    ASSERT_TRUE(view && *view);
    EXPECT_EQ(view_text(**view), libgit2_view(repo));
}

// Where git and libgit2 would not take the same folder for the working tree, libgit2 answers as it
// always did.
TEST(StatusWorktrees, WorktreesLibgit2AnswersFor) {
    {
        // A ".git" file naming a repository whose configuration puts its working tree elsewhere.
        TempRepo other;
        other.commit("one", {{"a.txt", "a\n"}});
        other.git({"config", "core.worktree", other.root().string()});
        TempDir elsewhere;
        elsewhere.write(".git", "gitdir: " + (other.root() / ".git").string() + "\n");
        elsewhere.write("b.txt", "b\n");
        EXPECT_FALSE(git::plain_status_items(elsewhere.path()));
        auto view = git::status(elsewhere.path());
        ASSERT_FALSE(view);
        EXPECT_EQ(view.error(), "Open the Git worktree root");
    }
    {
        // The shared configuration names a working tree, which git would take and libgit2 not.
        Linked l;
        l.main.git({"config", "core.worktree", l.main.root().string()});
        l.worktree.write("a.txt", "edited\n");
        EXPECT_FALSE(git::plain_status_items(l.worktree.root()));
        auto opened = l.worktree.open();
        auto native = git::native_status(*opened);
        ASSERT_TRUE(native) << native.error();
        EXPECT_FALSE(native->has_value());
    }
}

// A linked worktree moved by hand (`mv`, not `git worktree move`): its git folder still names the old
// place, but its ".git" file leads git to that git folder, and git works where it now is. So does
// the project: its status is git's there, and what it stages lands in the worktree's own index.
// Where the configuration names a working tree, git takes that one, and the project refuses.
TEST(StatusWorktrees, AWorktreeMovedByHandWorksWhereItIs) {
    for (bool worktree_configured : {false, true}) {
        Linked l;
        if (worktree_configured)
            l.main.git({"config", "core.worktree", l.main.root().string()});
        l.worktree.write("a.txt", "edited\n");
        l.worktree.write("new.txt", "n\n");
        TempRepo moved(false);
        fs::remove(moved.root());
        fs::rename(l.worktree.root(), moved.root());
        auto repo = git::repository(moved.root());
        auto view = git::status(moved.root());
        if (worktree_configured) {
            ASSERT_FALSE(repo);
            EXPECT_EQ(repo.error(), "Open the Git worktree root");
            ASSERT_FALSE(view);
            EXPECT_EQ(view.error(), repo.error());
        } else {
            ASSERT_TRUE(repo) << repo.error();
            EXPECT_EQ(git_repository_workdir(repo->get()), moved.root().string() + "/");
            ASSERT_TRUE(view && *view) << (view ? "no repository" : view.error());
            FlagMap shown;
            for (const auto &entry : (*view)->files)
                shown[entry.path] = {entry.staged, entry.working};
            EXPECT_EQ(text(shown), text(git_flags(moved)));
            EXPECT_EQ(text(shown), "a.txt -W\nnew.txt -W\n");

            project::Workspace workspace;
            workspace.lock("main")->set(moved.root());
            ASSERT_TRUE(git::git_stage(workspace, "main", "new.txt", true));
            EXPECT_EQ(moved.git({"diff", "--cached", "--name-only"}), "new.txt\n");
            EXPECT_EQ(l.main.git({"diff", "--cached", "--name-only"}), "");
            auto found = fetch_history::repository(moved.root());
            ASSERT_TRUE(found && *found) << (found ? "no repository" : found.error());
        }
        fs::rename(moved.root(), l.worktree.root()); // each fixture removes its own folder
        fs::create_directory(moved.root());
    }
}
