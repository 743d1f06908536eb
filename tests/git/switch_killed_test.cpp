// A 300-file branch switch killed at points spread over its run, then followed by what a user does
// next: git's `checkout -- .`, git's `reset --hard` (each after removing the locks git names), the
// app's stage and commit, or nothing. Whatever git wrote in between, the next switch of the app
// ends where `git switch` ends from that state on a copy (HEAD, the index, the working bytes), or
// refuses naming the record of the killed switch; it never takes an index a git wrote for the one
// the killed switch put in place, and leaves none of the killed switch's tagged files behind.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "git/commands.h"
#include "git/fault.h"
#include "git/switch_journal.h"
#include "git/writer_state.h"
#include "project/project.h"
#include "support/child_process.h"
#include "support/killed_switch.h"
#include "support/temp_repo.h"

namespace fs = std::filesystem;

namespace {
namespace switch_killed_detail {

constexpr int FILES = 300;
constexpr const char *ROOT_VARIABLE = "LX_TEST_SWITCH_KILLED_ROOT";
constexpr const char *STEP_VARIABLE = "LX_TEST_SWITCH_KILLED_STEP";
constexpr const char *INDEX_VARIABLE = "LX_TEST_SWITCH_KILLED_INDEX";
const std::string RECORD(git::SWITCH_JOURNAL);

// main and target: target changes two thirds of main's pages (each larger), adds the rest in the same
// folders and removes the folder "old"; the user has an edit both branches share, a staged new
// file, untracked and ignored files. Objects packed, so a copy is quick.
void make_scene(TempRepo &repo) {
    repo.git({"config", "user.name", "Ada"});
    repo.git({"config", "user.email", "ada@example.com"});
    repo.write(".gitignore", "*.log\n");
    repo.write("notes.html", "notes\n");
    repo.write("old/a.html", "old a\n");
    repo.write("old/b.html", "old b\n");
    for (const char *branch : {"main", "target"}) {
        const bool target = std::string_view(branch) == "target";
        if (target) {
            repo.git({"checkout", "-q", "-b", "target"});
            repo.git({"rm", "-q", "-r", "old"});
        }
        for (int k = 0; k < (target ? FILES : FILES * 2 / 3); ++k) {
            std::string page = "<p>" + std::string(branch) + " " + std::to_string(k) + "</p>\n";
            for (int row = 0; target && row < 20; ++row)
                page += "<tr><td>" + std::to_string(k * row) + "</td></tr>\n";
            repo.write("emails/" + std::to_string(k % 7) + "/" + std::to_string(k) + ".html", page);
        }
        repo.commit(branch);
    }
    repo.git({"checkout", "-q", "main"});
    repo.git({"repack", "-a", "-d", "-q"});
    repo.write("notes.html", "my notes\n");
    repo.write("draft.html", "my staged draft\n");
    repo.git({"add", "draft.html"});
    repo.write("loose.html", "my loose file\n");
    repo.write("build.log", "my ignored log\n");
    repo.write("old/cache.log", "my ignored cache\n");
}

// A copy of `from` in `to`, its index refreshed as git's next command would.
void copy(const TempRepo &from, const TempRepo &to) {
    fs::copy(from.root(), to.root(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    (void)to.git_status_code({"update-index", "-q", "--refresh"});
}

struct Point {
    const char *step;
    std::size_t index;
};

// A handful of points over the switch's phases: its files being prepared and written, moved into
// place, its index written (in its lock before its file is noted, and after), HEAD, the clean-up.
const Point POINTS[] = {{"switch-prepare", 0},     {"switch-prepare", 150}, {"switch-write", 5},
                        {"switch-write", 280},     {"switch-rename", 0},    {"switch-rename", 150},
                        {"switch-rename", 299},    {"switch-index", 0},     {"switch-index-written", 0},
                        {"switch-index-noted", 0}, {"switch-head", 0},      {"switch-finish", 0}};

// The switch to target in `repo`, in a process of its own (this executable started afresh),
// killed at `point`; false where it ended without reaching it.
bool killed_at(const TempRepo &repo, const Point &point) {
    const auto self = fs::read_symlink("/proc/self/exe");
    testing_support::ChildProcess child(self,
                                        {self.string(), "--gtest_filter=SwitchKilled.DISABLED_KilledAtAPoint",
                                         "--gtest_also_run_disabled_tests"},
                                        {{ROOT_VARIABLE, repo.root().string()},
                                         {STEP_VARIABLE, point.step},
                                         {INDEX_VARIABLE, std::to_string(point.index)}});
    if (!child.started())
        return false;
    auto ended = child.wait(std::chrono::minutes(5));
    return ended && ended->signalled && ended->code == SIGKILL;
}

// git's command as a user runs it after a kill: where git refuses on a lock, naming it, the lock is
// removed as git says and the command run again.
void git_removing_locks(const TempRepo &repo, const std::vector<std::string> &args) {
    static const std::regex named("Unable to create '([^']+\\.lock)': File exists");
    for (int round = 0; round < 4; ++round) {
        try {
            repo.git(args);
            return;
        } catch (const std::exception &e) {
            std::smatch found;
            const std::string text = e.what();
            if (!std::regex_search(text, found, named))
                throw;
            fs::remove(found[1].str());
        }
    }
    repo.git(args);
}

enum class Next { Checkout, Reset, StageAndCommit, Nothing };

const char *name_of(Next next) {
    switch (next) {
    case Next::Checkout:
        return "git checkout -- .";
    case Next::Reset:
        return "git reset --hard";
    case Next::StageAndCommit:
        return "the app's stage and commit";
    case Next::Nothing:
        break;
    }
    return "nothing";
}

std::string head_of(const TempRepo &repo) {
    return repo.git({"symbolic-ref", "-q", "HEAD"});
}

// The files of the killed switch's own form left anywhere in the working tree.
std::vector<std::string> tagged(const TempRepo &repo) {
    std::vector<std::string> found;
    for (auto it = fs::recursive_directory_iterator(repo.root()); it != fs::recursive_directory_iterator();
         ++it) {
        if (it->path().filename() == ".git") {
            it.disable_recursion_pending();
            continue;
        }
        if (it->path().filename().string().starts_with(git::SWITCH_NAME_PREFIX))
            found.push_back(fs::relative(it->path(), repo.root()).string());
    }
    return found;
}

// The killed switch's side, started by killed_at.
TEST(SwitchKilled, DISABLED_KilledAtAPoint) {
    testing_support::switch_killed_at_step(ROOT_VARIABLE, STEP_VARIABLE, INDEX_VARIABLE,
                                           "SwitchKilled.TheNextSwitchEndsWhereGitsEndsWhateverGitDidInBetween");
}

TEST(SwitchKilled, TheNextSwitchEndsWhereGitsEndsWhateverGitDidInBetween) {
    TempRepo scene;
    make_scene(scene);
    int switched = 0, refused = 0;
    for (const auto &point : POINTS) {
        SCOPED_TRACE(std::string(point.step) + " " + std::to_string(point.index));
        for (Next next : {Next::Checkout, Next::Reset, Next::StageAndCommit, Next::Nothing}) {
            SCOPED_TRACE(name_of(next));
            // Killed in place: the record names its files by identity, and its note the git folder.
            TempRepo ours(false), twin(false);
            copy(scene, ours);
            copy(scene, twin);
            if (!killed_at(ours, point)) {
                ADD_FAILURE() << "the switch was not killed there";
                continue;
            }

            // What the user does next, and the same on the copy from before the switch, where git
            // switches first if the killed switch (or the app, ending it) had HEAD moved.
            std::function<void(const TempRepo &)> same_on_twin = [](const TempRepo &) {};
            switch (next) {
            case Next::Checkout:
                git_removing_locks(ours, {"checkout", "--", "."});
                same_on_twin = [](const TempRepo &r) { r.git({"checkout", "--", "."}); };
                break;
            case Next::Reset:
                git_removing_locks(ours, {"reset", "-q", "--hard"});
                same_on_twin = [](const TempRepo &r) { r.git({"reset", "-q", "--hard"}); };
                break;
            case Next::StageAndCommit: {
                project::Workspace workspace;
                workspace.lock("main")->set(ours.root());
                auto staged = git::git_stage(workspace, "main", "notes.html", true);
                auto committed = staged ? git::git_commit(workspace, "main", "Mine", "", "")
                                        : Result<std::string>(fail(staged.error()));
                if (!committed) {
                    EXPECT_NE(committed.error().find(RECORD), std::string::npos) << committed.error();
                    continue;
                }
                same_on_twin = [](const TempRepo &r) {
                    r.git({"add", "notes.html"});
                    r.git({"commit", "-q", "-m", "Mine"});
                };
                break;
            }
            case Next::Nothing:
                break;
            }
            if (head_of(ours) == "refs/heads/target\n")
                twin.git({"switch", "-q", "target"});
            same_on_twin(twin);
            twin.git({"switch", "-q", "target"});

            auto handle = ours.open();
            auto reply = git::checkout_branch(*handle, "target", false);
            if (!reply) {
                ++refused;
                EXPECT_NE(reply.error().find(RECORD), std::string::npos) << reply.error();
                EXPECT_TRUE(fs::exists(ours / ".git" / RECORD)) << reply.error();
                continue;
            }
            ++switched;
            EXPECT_EQ(writer_state::state(ours), writer_state::state(twin));
            EXPECT_EQ(tagged(ours), std::vector<std::string>{});
            for (const char *left : {"index.lock", "HEAD.lock", "index.lock.lock"})
                EXPECT_FALSE(fs::exists(ours / ".git" / left)) << left;
            EXPECT_FALSE(fs::exists(ours / ".git" / RECORD));
        }
    }
    // Every state a kill and a git command leave here is one the switch can tell.
    EXPECT_EQ(refused, 0);
    EXPECT_GT(switched, 0);
}

// git's own commit or staging of everything after a kill (once the locks git names are removed)
// goes on from the state the killed switch left: the app's next switch never ends the switch over
// it (which would revert the commit, or the staged files, to one side of the switch). It refuses,
// naming the record, and changes nothing.
TEST(SwitchKilled, GitsCommitOrStagingAfterAKillIsNeverUndone) {
    TempRepo scene;
    make_scene(scene);
    const Point points[] = {{"switch-prepare", 150},     {"switch-write", 280},     {"switch-rename", 150},
                            {"switch-index-written", 0}, {"switch-index-noted", 0}, {"switch-head", 0},
                            {"switch-finish", 0}};
    for (const auto &point : points) {
        SCOPED_TRACE(std::string(point.step) + " " + std::to_string(point.index));
        for (const std::vector<std::string> &command :
             {std::vector<std::string>{"commit", "-q", "-a", "-m", "Mine"},
              std::vector<std::string>{"add", "-A"}}) {
            SCOPED_TRACE("git " + command.front());
            TempRepo ours(false);
            copy(scene, ours);
            ASSERT_TRUE(killed_at(ours, point)) << "the switch was not killed there";
            git_removing_locks(ours, command);
            const auto head = ours.git({"rev-parse", "HEAD"});
            const auto before = writer_state::standing(ours.root());

            auto handle = ours.open();
            auto reply = git::checkout_branch(*handle, "target", false);
            ASSERT_FALSE(reply) << "the switch ended over git's " << command.front();
            EXPECT_NE(reply.error().find(RECORD), std::string::npos) << reply.error();
            EXPECT_EQ(writer_state::standing(ours.root()), before) << reply.error();
            EXPECT_EQ(ours.git({"rev-parse", "HEAD"}), head);
        }
    }
}

} // namespace switch_killed_detail
} // namespace
