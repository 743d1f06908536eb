#pragma once
// Child processes of outside programs (agent tools, their probes, node): started from an argument
// vector and an explicit environment, never through a shell; each leads a process group of its
// own, listed in the registry of live children (platform/child_groups.h) while it runs, so that
// whatever it starts can be killed with it and the exit path can end it; each dies with this
// process (its parent-death signal); and every child is reaped on every path out of its owner's
// scope, taking what it left running in its group with it.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "support/fd_io.h"
#include "support/result.h"

namespace platform::process {

// Where one standard stream of the child goes.
struct Stdio {
    enum class Kind { null, pipe, file };
    Kind kind = Kind::null;
    // For `file`: read from for standard input; for the output streams created (mode 0600) or
    // truncated, never through a symbolic link.
    std::filesystem::path path;

    static Stdio null() { return {}; }
    static Stdio pipe() { return {Kind::pipe, {}}; }
    static Stdio file(std::filesystem::path path) { return {Kind::file, std::move(path)}; }
};

struct Options {
    std::filesystem::path program;                  // run as given: no PATH search
    std::vector<std::string> args;                  // the whole argument vector, argv[0] included
    std::vector<std::string> environment;           // "NAME=value" entries: the child's whole environment
    std::optional<std::filesystem::path> directory; // working folder; none keeps ours
    Stdio in;
    Stdio out;
    Stdio err;
    // Sent to the child when this process ends (0: none); kept across the child's exec.
    int death_signal = 9; // SIGKILL
};

// How the leader of a child ended.
struct Exit {
    bool signalled = false;
    int code = 0; // the exit status, or the signal number when signalled
    bool success() const { return !signalled && code == 0; }
};

// This process's environment as "NAME=value" entries, for a child that keeps it; its PATH keeps only
// the absolute folders (platform::path_value).
std::vector<std::string> current_environment();

class Child {
public:
    // Starts the program; the error is the system's text for why it could not start (missing,
    // not executable, a stream that cannot be opened).
    static Result<Child> spawn(const Options &options);

    Child(Child &&other) noexcept;
    Child &operator=(Child &&) = delete;
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    // Kills the whole group and reaps the leader, whether or not it has ended.
    ~Child();

    pid_t pid() const { return pid_; }
    // The parent's ends of the pipes asked for (invalid descriptors otherwise). Close `input()`
    // to give the child end of file.
    support::Descriptor &input() { return in_; }
    support::Descriptor &output() { return out_; }
    support::Descriptor &error() { return err_; }

    // Without blocking: how the leader ended once it has, none while it runs. On the first sight
    // of its end, what it left running in its group is killed and the leader reaped.
    std::optional<Exit> poll();
    // Blocks until the leader ends; then as poll.
    Exit wait();
    // Blocks until the leader has ended or `most` has passed, whichever comes first, and reaps
    // nothing: the next poll tells how it ended. A loop that also watches a deadline or a
    // cancellation sees the end at once instead of at its next slice.
    void await(std::chrono::milliseconds most);
    // SIGKILL to every process of the group (the leader and what it started, still in the group);
    // the leader is reaped by the next poll, wait or the destructor. Nothing once it was reaped.
    void kill_group();

private:
    explicit Child(pid_t pid) : pid_(pid) {}
    // The leader has ended and is not yet reaped (so its number still names the group): the
    // group killed, the registry entry removed, the leader reaped.
    Exit settle();
    pid_t pid_ = -1;
    std::optional<Exit> exit_;
    support::Descriptor in_;
    support::Descriptor out_;
    support::Descriptor err_;
};

// The bounds of a captured run.
struct Limits {
    std::chrono::milliseconds deadline{10'000};
    std::size_t output_cap = 64 * 1024;  // bytes of standard output and error together
    std::chrono::milliseconds slice{50}; // how often the leader's end and the check are looked at
    // Runs before each slice; an error stops the run (group killed) and is returned as it is.
    std::function<Status()> check;
};

struct Captured {
    enum class End { exited, deadline, too_large };
    End end = End::exited;
    Exit exit; // meaningful when `end` is exited
    std::string out;
    std::string err;
};

// Runs a short-lived program to its end with its output in memory: `out` and `err` of `options`
// that are pipes are captured. When the deadline passes or the output outgrows the cap, the group
// is killed at once. Whatever the leader left running in its group is killed when it ends, so
// the run leaves no process behind. The error is the spawn's, or the check's.
Result<Captured> run(const Options &options, const Limits &limits);

} // namespace platform::process
