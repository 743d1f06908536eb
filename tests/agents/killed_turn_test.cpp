// A core killed while an agent runs: nothing of the agent's process tree outlives it, and the next
// start removes the turn's work folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <set>

#include "agents/chat_cli.h"
#include "agents/work_folders.h"
#include "platform/temp_folder.h"
#include "support/child_process.h"
#include "support/fake_agent.h"
#include "support/temp_project.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ChildProcess;

constexpr const char *AGENT_VARIABLE = "LX_TEST_KILLED_TURN_AGENT";

std::vector<fs::path> work_folders(const fs::path &temp) {
    std::vector<fs::path> found;
    for (const auto &entry : fs::directory_iterator(temp))
        if (entry.path().filename().string().starts_with("lanternix-agent-"))
            found.push_back(entry.path());
    return found;
}

// Ended: no such process, or one that only waits to be reaped.
bool ended(pid_t pid) {
    auto stat = testing_support::process_file(pid, "stat");
    if (!stat)
        return true;
    auto close = stat->rfind(')');
    return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

// The core's side, started as a process of its own by the test below: one turn of the fake agent
// in a work folder of its own, killed by the test while the agent runs.
TEST(KilledTurn, DISABLED_CoreRunsATurn) {
    const char *program = std::getenv(AGENT_VARIABLE);
    if (!program)
        GTEST_SKIP() << "started by KilledTurn.NothingOfTheTurnOutlivesTheCore";
    auto folder = platform::TempFolder::create("lanternix-agent-");
    ASSERT_TRUE(folder);
    (void)chat::cli::collect(chat::cli::command(program, folder->path()), folder->path(),
                             std::chrono::minutes(10), 1 << 20);
}

// The agent leaves two children in its group; the core is killed. Once the next start has run, no
// process of that tree runs and no work folder of that turn remains.
TEST(KilledTurn, NothingOfTheTurnOutlivesTheCore) {
    TempDir scratch;
    const auto temp = scratch.path() / "tmp";
    fs::create_directories(temp);
    const auto agent = testing_support::write_fake_agent(scratch.path() / "bin", "agent",
                                                         "/bin/sleep 600 &\n"
                                                         "first=$!\n"
                                                         "/bin/sleep 600 &\n"
                                                         "echo \"$first $!\" > \"$0.children\"\n"
                                                         "echo $$ > \"$0.pid\"\n"
                                                         "exec /bin/sleep 600\n");
    const auto self = fs::read_symlink("/proc/self/exe");
    std::vector<pid_t> tree;
    {
        ChildProcess core(self,
                          {self.string(), "--gtest_filter=KilledTurn.DISABLED_CoreRunsATurn",
                           "--gtest_also_run_disabled_tests"},
                          {{"TMPDIR", temp.string()}, {AGENT_VARIABLE, agent.string()}});
        ASSERT_TRUE(core.started());
        const pid_t leader = testing_support::read_pid(agent.string() + ".pid");
        ASSERT_GT(leader, 0) << core.err();
        tree.push_back(leader);
        std::ifstream children(agent.string() + ".children");
        for (pid_t pid; children >> pid;)
            tree.push_back(pid);
        ASSERT_EQ(tree.size(), 3u);
        ASSERT_EQ(work_folders(temp).size(), 1u);

        core.signal(SIGKILL);
        ASSERT_TRUE(core.wait(std::chrono::seconds(30)));
    }
    EXPECT_TRUE(testing_support::poll_until(std::chrono::seconds(30),
                                            [&] { return std::all_of(tree.begin(), tree.end(), ended); }));
    for (pid_t pid : tree)
        if (!ended(pid))
            ::kill(pid, SIGKILL);             // left by a failure above, never by a pass
    EXPECT_EQ(work_folders(temp).size(), 1u); // nothing but a start removes it

    agent::remove_work_leftovers(temp, std::chrono::seconds(0));
    EXPECT_TRUE(work_folders(temp).empty());
}

// The start removes only work folders of our names that no process holds: a folder a live agent
// works in, one changed within the grace, and other names stay.
TEST(KilledTurn, TheStartRemovesOnlyWorkFoldersNoProcessHolds) {
    TempDir scratch;
    const auto temp = scratch.path();
    for (const char *name : {"lanternix-agent-abc123", "lanternix-agent-job-XYZ789", "lanternix-agent-busy00",
                             "lanternix-agent-toolong1", "lanternix-agent-", "other-abc123"})
        fs::create_directories(temp / name / "inside");
    fs::create_directories(temp / "elsewhere");
    fs::create_directory_symlink(temp / "elsewhere", temp / "lanternix-agent-link00");
    ChildProcess busy("/bin/sh", {"/bin/sh", "-c", "cd \"$0\" && exec /bin/sleep 600",
                                  (temp / "lanternix-agent-busy00").string()});
    ASSERT_TRUE(testing_support::poll_until(std::chrono::seconds(30), [&] {
        std::error_code error;
        return fs::read_symlink("/proc/" + std::to_string(busy.pid()) + "/cwd", error) ==
               temp / "lanternix-agent-busy00";
    }));

    agent::remove_work_leftovers(temp, std::chrono::minutes(1)); // all were just made
    EXPECT_EQ(work_folders(temp).size(), 6u);

    agent::remove_work_leftovers(temp, std::chrono::seconds(0));
    std::set<std::string> left;
    for (const auto &entry : fs::directory_iterator(temp))
        left.insert(entry.path().filename().string());
    EXPECT_EQ(left,
              (std::set<std::string>{"lanternix-agent-busy00", "lanternix-agent-toolong1", "lanternix-agent-",
                                     "other-abc123", "elsewhere", "lanternix-agent-link00"}));
    EXPECT_TRUE(fs::exists(temp / "elsewhere"));
}

} // namespace
