// A branch switch that stops part way, killed or failing at each of its steps: a failure leaves
// HEAD, the index and every working file as they were; a process killed there loses nothing of the
// user's, and the next switch, from the journal the killed one left, undoes it or finishes it, then
// goes on to end where `git switch` ends on a copy.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "everyday_states.h"
#include "git/commands.h"
#include "git/switch_journal.h"
#include "support/child_process.h"
#include "support/killed_switch.h"
#include "support/fault_scope.h"

namespace {

using namespace everyday;

// main and target differ in every way a switch writes: a changed file, an added one in a new folder,
// a removed one, a file made a folder and a folder made a file, a mode and a link; the user has an
// edit the switch leaves alone, an untracked file, and an ignored file where the target adds one.
void make_scene(const TempRepo &r) {
    const Setting &plain = setting("plain");
    make(r, plain,
         {{"page.html", {"page\n"}},
          {"old.html", {"old\n"}},
          {"notes.html", {"notes\n"}},
          {"run.sh", {"echo\n"}},
          {"box", {"a file\n"}},
          {"dir/inner.html", {"inner\n"}}},
         Tree{{"page.html", {"their page\n"}},
              {"new/deep/added.html", {"added\n"}},
              {"notes.html", {"notes\n"}},
              {"run.sh", {"echo\n", true}},
              {"box/inside.html", {"inside\n"}},
              {"dir", {"a file now\n"}},
              {"link.html", {"page.html", false, true}},
              {"build.log", {"committed log\n"}}});
    std::ofstream(r / ".git/info/exclude", std::ios::app) << "*.log\n";
    // Where a file replaces a folder, git reads the folders' ignore files alone.
    r.write(".gitignore", "debug.log\n");
    r.write("notes.html", "my notes\n");
    r.write("loose.html", "my loose file\n");
    r.write("build.log", "my log\n");
    r.write("dir/debug.log", "ignored in a folder a file replaces\n");
}

constexpr const char *ROOT_VARIABLE = "LX_TEST_KILLED_SWITCH_ROOT";
constexpr const char *STEP_VARIABLE = "LX_TEST_KILLED_SWITCH_STEP";
constexpr const char *INDEX_VARIABLE = "LX_TEST_KILLED_SWITCH_INDEX";

// Runs the switch in a process of its own (this executable started afresh, so that none of this
// process's threads or their locks are copied into it), killed when it reaches `step` (with
// `index`); false where it ended without reaching it.
bool killed_at(const TempRepo &r, const std::string &step, std::size_t index) {
    const auto self = fs::read_symlink("/proc/self/exe");
    testing_support::ChildProcess child(self,
                                        {self.string(), "--gtest_filter=SwitchInterrupted.DISABLED_SwitchKilledAtAStep",
                                         "--gtest_also_run_disabled_tests"},
                                        {{ROOT_VARIABLE, r.root().string()},
                                         {STEP_VARIABLE, step},
                                         {INDEX_VARIABLE, std::to_string(index)}});
    if (!child.started())
        return false;
    auto ended = child.wait(std::chrono::minutes(5));
    return ended && ended->signalled && ended->code == SIGKILL;
}

Status switch_to(const TempRepo &r, const std::string &branch) {
    auto handle = r.open();
    return git::checkout_branch(*handle, branch, false);
}

std::string head_branch(const TempRepo &r) {
    return r.git({"symbolic-ref", "--short", "HEAD"});
}

struct Point {
    std::string step;
    std::size_t index;
};

// Every step a fault can stop: each file prepared and written, each rename, the index, HEAD, the clean-up.
std::vector<Point> points() {
    std::vector<Point> out;
    for (std::size_t k = 0; k < 9; ++k)
        out.push_back({"switch-prepare", k});
    for (std::size_t k = 0; k < 9; ++k)
        out.push_back({"switch-write", k});
    for (std::size_t k = 0; k < 14; ++k)
        out.push_back({"switch-rename", k});
    out.push_back({"switch-index", 0});
    out.push_back({"switch-head", 0});
    out.push_back({"switch-finish", 0});
    return out;
}

} // namespace

// The killed switch's side, started by killed_at: the switch, ended by SIGKILL at the step named.
TEST(SwitchInterrupted, DISABLED_SwitchKilledAtAStep) {
    testing_support::switch_killed_at_step(ROOT_VARIABLE, STEP_VARIABLE, INDEX_VARIABLE,
                                           "SwitchInterrupted.AKilledSwitchIsUndoneOrFinishedByTheNext");
}

TEST(SwitchInterrupted, AFailureAtAnyStepChangesNothing) {
    for (const auto &point : points()) {
        if (point.step == "switch-finish")
            continue; // past the switch: nothing fails there
        SCOPED_TRACE(point.step + " " + std::to_string(point.index));
        Pair pair;
        make_scene(pair.ours);
        auto before = standing(pair.ours);
        Status refused;
        {
            FaultScope fault([&](std::string_view at, std::size_t i) -> Status {
                if (at == point.step && i == point.index)
                    return fail("No space left on device");
                return {};
            });
            refused = switch_to(pair.ours, "target");
        }
        if (refused)
            continue; // the switch has fewer steps of this kind
        EXPECT_EQ(refused.error(), "No space left on device");
        EXPECT_TRUE(standing(pair.ours) == before) << logical(pair.ours);
        EXPECT_FALSE(fs::exists(pair.ours / ".git" / std::string(git::SWITCH_JOURNAL)));
    }
}

TEST(SwitchInterrupted, AKilledSwitchIsUndoneOrFinishedByTheNext) {
    for (const auto &point : points()) {
        SCOPED_TRACE(point.step + " " + std::to_string(point.index));
        Pair pair;
        make_scene(pair.ours);
        pair.twin_up();
        auto before = standing(pair.ours);
        if (!killed_at(pair.ours, point.step, point.index))
            continue; // the switch has fewer steps of this kind

        // The user's own work is where they left it, whatever the switch had done.
        EXPECT_EQ(pair.ours.read("notes.html"), "my notes\n");
        EXPECT_EQ(pair.ours.read("loose.html"), "my loose file\n");

        // What the killed switch left is finished or undone first, and nothing else is done.
        {
            auto handle = pair.ours.open();
            auto settled = git::recover_switch(*handle, pair.ours.root());
            ASSERT_TRUE(settled) << settled.error();
        }
        EXPECT_FALSE(fs::exists(pair.ours / ".git" / std::string(git::SWITCH_JOURNAL)));
        EXPECT_FALSE(fs::exists(pair.ours / ".git/index.lock"));
        EXPECT_FALSE(fs::exists(pair.ours / ".git/HEAD.lock"));
        ASSERT_EQ(pair.twin.git_status_code({"switch", "-q", "target"}), 0);
        if (head_branch(pair.ours) == "main\n")
            EXPECT_TRUE(standing(pair.ours) == before) << logical(pair.ours);
        else
            EXPECT_EQ(logical(pair.ours), logical(pair.twin));

        // Then the next switch ends where git's ends.
        auto switched = switch_to(pair.ours, "target");
        ASSERT_TRUE(switched) << switched.error();
        EXPECT_EQ(logical(pair.ours), logical(pair.twin));
    }
}

// A journal is never acted on while the switch that wrote it runs, nor where it cannot be read.
TEST(SwitchInterrupted, AJournalOfAnotherRunningSwitchOrUnreadableIsLeftAlone) {
    Pair pair;
    make_scene(pair.ours);
    auto journal_path = pair.ours / ".git" / std::string(git::SWITCH_JOURNAL);

    git::SwitchJournal running;
    running.pid = ::getppid(); // a process that runs: the test's parent
    running.started = "0";
    {
        // The parent's own start time, as the journal of a running switch names it.
        std::ifstream stat("/proc/" + std::to_string(running.pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        for (int k = 3; k <= 22 && fields >> field; ++k)
            running.started = field;
        std::ifstream boot("/proc/sys/kernel/random/boot_id");
        std::getline(boot, running.boot);
    }
    running.tag = "Tag0fRun";
    running.head = "refs/heads/main";
    running.branch = "refs/heads/target";
    running.commit = pair.ours.git({"rev-parse", "main"}).substr(0, 40);
    running.target = pair.ours.git({"rev-parse", "target"}).substr(0, 40);
    pair.ours.write(".git/" + std::string(git::SWITCH_JOURNAL), git::journal_text(running));
    pair.ours.write(".git/index.lock", "");
    auto before = standing(pair.ours);
    auto refused = switch_to(pair.ours, "target");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("in progress"), std::string::npos) << refused.error();
    EXPECT_TRUE(standing(pair.ours) == before);

    pair.ours.write(".git/" + std::string(git::SWITCH_JOURNAL), "{\"version\": 1, \"steps\": [");
    refused = switch_to(pair.ours, "target");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("cannot be read"), std::string::npos) << refused.error();
    EXPECT_TRUE(fs::exists(journal_path));
    EXPECT_TRUE(fs::exists(pair.ours / ".git/index.lock"));
}
