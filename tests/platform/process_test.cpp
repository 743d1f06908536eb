// Child processes: explicit environment and streams, a group of their own, bounded captured runs
// that leave nothing behind, and reaping on every path.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/child_groups.h"
#include "platform/process.h"
#include "support/fake_agent.h"
#include "support/temp_project.h"

namespace process_test {

namespace {

namespace fs = std::filesystem;
using platform::process::Captured;
using platform::process::Child;
using platform::process::Options;
using platform::process::Stdio;
using testing_support::write_fake_agent;

// The first argument is the program's own path, as is usual for argv[0], so a shell script sees
// "$@" start at "first arg". The empty last argument shows whether empty strings survive the trip.
// Both streams are pipes, which a captured run reads from.
Options script(const fs::path &program, std::vector<std::string> env = {}) {
    return {.program = program,
            .args = {program.string(), "first arg", ""},
            .environment = std::move(env),
            .out = Stdio::pipe(),
            .err = Stdio::pipe()};
}

// Bounds small enough for a test that is meant to hit them: 300 ms in all and 10 ms a slice. Tests
// that should end for another reason raise the deadline after calling this.
platform::process::Limits quick(std::size_t cap = 64 * 1024) {
    return {.deadline = std::chrono::milliseconds(300),
            .output_cap = cap,
            .slice = std::chrono::milliseconds(10)};
}

TEST(Process, RunsWithExactlyTheGivenArgumentsEnvironmentAndFolder) {
    TempDir dir;
    // Each argument is printed with a bar after it. The environment is read from /proc because
    // that shows what the process was started with, leaving out variables the shell sets for
    // itself later; its entries end in NUL bytes, which tr turns into lines.
    auto program = write_fake_agent(dir / "bin", "tool",
                                    "printf '%s|' \"$@\"; /usr/bin/tr '\\0' '\\n' < /proc/$$/environ; pwd\n"
                                    "echo oops >&2; exit 3");
    auto options = script(program, {"ONLY=one value", "PATH=/usr/bin:/bin"});
    options.directory = dir.path();
    auto run = platform::process::run(options, {.deadline = std::chrono::seconds(30)});
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->end, Captured::End::exited);
    EXPECT_FALSE(run->exit.signalled);
    EXPECT_EQ(run->exit.code, 3);
    // The two arguments give "first arg|" and "|", hence the double bar. The two variables follow
    // in the order they were given with nothing added, and pwd prints the folder set in the
    // options.
    EXPECT_EQ(run->out, "first arg||ONLY=one value\nPATH=/usr/bin:/bin\n" + dir.path().string() + "\n");
    EXPECT_EQ(run->err, "oops\n");
}

TEST(Process, StreamsFromAndToFiles) {
    TempDir dir;
    auto program = write_fake_agent(dir / "bin", "tool", "/bin/cat; echo err >&2");
    dir.write("in.txt", "stdin bytes");
    Options options{.program = program,
                    .args = {program.string()},
                    .in = Stdio::file(dir / "in.txt"),
                    .out = Stdio::file(dir / "out.txt"),
                    .err = Stdio::file(dir / "err.txt")};
    auto child = Child::spawn(options);
    ASSERT_TRUE(child) << child.error();
    // Waiting comes before reading: until the child has ended, the two output files may still be
    // incomplete.
    EXPECT_TRUE(child->wait().success());
    EXPECT_EQ(dir.read("out.txt"), "stdin bytes");
    EXPECT_EQ(dir.read("err.txt"), "err\n");
    // The mask keeps the permission bits and drops the set-id and sticky ones, so this asks for
    // exactly 0600: nobody but the owner may read captured output.
    EXPECT_EQ(fs::status(dir / "out.txt").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // An output file is never written through a symbolic link.
    fs::create_symlink(dir / "elsewhere", dir / "link.txt");
    // The other options stay as they were for the run that succeeded, so the link alone can
    // explain the refusal. The link's target does not exist, and it must not be created by the
    // attempt either.
    options.out = Stdio::file(dir / "link.txt");
    EXPECT_FALSE(Child::spawn(options));
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

// Three ways to fail at the start: a path with nothing there, a script without the execute bit,
// and a folder. Each must come back as an error from spawn itself, not as a child that exits with
// a failure code.
TEST(Process, ProgramsThatCannotStartAreErrors) {
    TempDir dir;
    dir.write("not-executable", "#!/bin/sh\n");
    for (fs::path program : {dir / "missing", dir / "not-executable", dir.path()})
        EXPECT_FALSE(Child::spawn({.program = program, .args = {program.string()}})) << program;
}

TEST(Process, LeadsAGroupOfItsOwnAndTheDestructorKillsAndReaps) {
    // On Linux an orphan is handed to its nearest subreaper. Without this call the background
    // sleep would go to another process once its parent died, and this test could not collect it
    // to see how it ended.
    testing_support::become_subreaper();
    TempDir dir;
    // The shell starts a second process, writes that one's pid beside the script, then replaces
    // itself by exec. The leader thus keeps the pid that spawn returned, and the group holds two
    // processes.
    auto program =
        write_fake_agent(dir / "bin", "tool", "/bin/sleep 1000 & echo $! > \"$0.pid\"; exec /bin/sleep 1000");
    pid_t pid;
    {
        auto child = Child::spawn({.program = program, .args = {program.string()}});
        ASSERT_TRUE(child) << child.error();
        pid = child->pid();
        // A process whose group id equals its own pid leads that group. The next line makes sure
        // it is not the group of the test, which a group kill would otherwise hit.
        EXPECT_EQ(::getpgid(pid), pid);
        EXPECT_NE(::getpgid(pid), ::getpgid(0));
        EXPECT_FALSE(child->poll());
        // Reading the pid inside the scope makes sure the background process exists before the
        // destructor kills the group; otherwise the last check would have nothing to look at.
        ASSERT_GT(testing_support::read_pid(program.string() + ".pid"), 0);
    }
    // The leader was reaped by the destructor; what it started died with the group.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_TRUE(testing_support::reaped_killed(testing_support::read_pid(program.string() + ".pid")));
}

TEST(Process, CapturedRunsStopAtTheirBoundsAndLeaveNothingBehind) {
    testing_support::become_subreaper();
    TempDir dir;
    struct Case {
        const char *name;
        const char *body;
        Captured::End end;
    };
    // Every body leaves a background sleep with its pid on file, so each way of ending is also
    // tested for what it leaves behind. The two flooding cases differ just in the stream they
    // fill.
    const Case cases[] = {
        {"never-ends", "/bin/sleep 1000 & echo $! > \"$0.pid\"; exec /bin/sleep 1000",
         Captured::End::deadline},
        {"floods", "/bin/sleep 1000 & echo $! > \"$0.pid\"; exec /usr/bin/yes", Captured::End::too_large},
        {"floods-stderr", "/bin/sleep 1000 & echo $! > \"$0.pid\"; exec /usr/bin/yes >&2",
         Captured::End::too_large},
        // The leader ends at once, but its child keeps the output pipe open.
        {"leaves-a-child", "/bin/sleep 1000 & echo $! > \"$0.pid\"; echo done", Captured::End::exited},
    };
    for (const auto &c : cases) {
        auto program = write_fake_agent(dir / "bin", c.name, c.body);
        auto limits = quick(1000);
        // The one case that should end by itself gets a long deadline, so that a slow machine does
        // not turn its result into a timeout.
        if (c.end == Captured::End::exited)
            limits.deadline = std::chrono::seconds(30);
        auto run = platform::process::run(script(program), limits);
        ASSERT_TRUE(run) << run.error();
        EXPECT_EQ(run->end, c.end) << c.name;
        // The cap covers both streams together. One byte beyond it is enough to tell output that
        // is too large from output that just fits, so 1001 is the most that may be held for a cap
        // of 1000.
        EXPECT_LE(run->out.size() + run->err.size(), 1001u) << c.name;
        if (c.end == Captured::End::exited) {
            EXPECT_TRUE(run->exit.success());
            EXPECT_EQ(run->out, "done\n");
        }
        EXPECT_TRUE(testing_support::reaped_killed(testing_support::read_pid(program.string() + ".pid")))
            << c.name;
    }
}

TEST(Process, OutputUpToTheCapPasses) {
    TempDir dir;
    // Exactly as many bytes as the cap allows: 1000 of 1000 must count as a normal end, which puts
    // the first refused size at 1001.
    auto program = write_fake_agent(dir / "bin", "tool", "/usr/bin/head -c 1000 /dev/zero");
    auto run =
        platform::process::run(script(program), {.deadline = std::chrono::seconds(30), .output_cap = 1000});
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->end, Captured::End::exited);
    EXPECT_EQ(run->out.size(), 1000u);
}

TEST(Process, AFailingCheckStopsTheRun) {
    testing_support::become_subreaper();
    TempDir dir;
    auto program = write_fake_agent(dir / "bin", "tool", "echo $$ > \"$0.pid\"; exec /bin/sleep 1000");
    int passes = 0;
    auto limits = quick();
    // With the 300 ms of quick() the deadline could come before the check refuses, and the run
    // would then end for the wrong reason.
    limits.deadline = std::chrono::seconds(30);
    // The check is called repeatedly during the run. It agrees at least twice, so the third call
    // is the earliest that can refuse, and its error must come out of run unchanged.
    limits.check = [&]() -> Status {
        // Let it start and write its pid before refusing.
        if (++passes < 3 || !testing_support::pid_written(program.string() + ".pid"))
            return {};
        return fail("chat_stale_patch");
    };
    auto run = platform::process::run(script(program), limits);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), "chat_stale_patch");
    pid_t pid = testing_support::read_pid(program.string() + ".pid");
    ASSERT_GT(pid, 0);
    // Signal 0 sends nothing and just asks whether the pid exists. A killed process that nobody
    // has waited for still exists, so -1 shows that it was reaped as well.
    EXPECT_EQ(::kill(pid, 0), -1); // the leader is killed and reaped
}

// Every child is listed while it runs; the exit path's end_all kills each listed group, and a
// leader seen to end takes what it left in its group with it.
TEST(Process, ChildrenAreListedUntilReapedAndEndAllKillsTheirGroups) {
    testing_support::become_subreaper();
    TempDir dir;
    auto program =
        write_fake_agent(dir / "bin", "tool", "/bin/sleep 1000 & echo $! > \"$0.pid\"; exec /bin/sleep 1000");
    // The list is shared by the whole process, so the test compares with the count it found
    // instead of assuming zero.
    const std::size_t before = platform::children::count();
    auto child = Child::spawn({.program = program, .args = {program.string()}});
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ(platform::children::count(), before + 1);
    // The pid is read before end_all, so the background process is known to be in the group when
    // the group is killed.
    const pid_t left = testing_support::read_pid(program.string() + ".pid");
    platform::children::end_all();
    auto ended = child->wait();
    EXPECT_TRUE(ended.signalled);
    // For a child ended by a signal, code holds the signal's number and not an exit status.
    EXPECT_EQ(ended.code, SIGKILL);
    EXPECT_TRUE(testing_support::reaped_killed(left));
    EXPECT_EQ(platform::children::count(), before);

    // The leader ends by itself: the child it left behind goes at the first sight of that end.
    auto quick_leader = write_fake_agent(dir / "bin", "quick", "/bin/sleep 1000 & echo $! > \"$0.pid\"");
    auto second = Child::spawn({.program = quick_leader, .args = {quick_leader.string()}});
    ASSERT_TRUE(second) << second.error();
    const pid_t orphan = testing_support::read_pid(quick_leader.string() + ".pid");
    // Success here means the leader's own exit status is reported, even though its group is killed
    // on the same path.
    EXPECT_TRUE(second->wait().success());
    EXPECT_TRUE(testing_support::reaped_killed(orphan));
    EXPECT_EQ(platform::children::count(), before);
}

// A child dies with this process (its parent-death signal), but not with the thread that asked for
// it: pool threads come and go while their children keep running.
TEST(Process, ChildrenOutliveTheThreadThatStartedThem) {
    TempDir dir;
    auto program = write_fake_agent(dir / "bin", "tool", "exec /bin/sleep 1000");
    std::optional<Child> child;
    // Linux ties the parent-death signal to the thread that created the child. Joining at once
    // ends the asking thread, so a child started directly from it would be killed here.
    std::thread([&] {
        child.emplace(std::move(*Child::spawn({.program = program, .args = {program.string()}})));
    }).join();
    ASSERT_TRUE(child);
    // Twenty looks 5 ms apart watch for about 100 ms, since a signal sent at the thread's end
    // could take a moment to show.
    for (int i = 0; i < 20; ++i) {
        EXPECT_FALSE(child->poll());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace

} // namespace process_test
