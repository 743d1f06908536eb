#pragma once
// A child process started from a test: arguments and environment changes in, standard output and
// standard error captured, signals sent, and its end awaited within a bound.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <utility>
#include <vector>

namespace testing_support {

// Asks `done` every 20 ms until it holds or `limit` has passed; its answer at the end otherwise.
inline bool poll_until(std::chrono::milliseconds limit, const std::function<bool()> &done) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

struct ChildExit {
    bool signalled = false;
    int code = 0; // the exit status, or the signal number when signalled
    std::string out;
    std::string err;
};

class ChildProcess {
public:
    // One change to the parent's environment: a value sets the variable (empty included), none
    // removes it.
    using EnvChange = std::pair<std::string, std::optional<std::string>>;

    // Starts `program` with `args` (argv[0] is the program's path); standard input reads nothing.
    ChildProcess(const std::filesystem::path &program, const std::vector<std::string> &args,
                 const std::vector<EnvChange> &env = {});
    ~ChildProcess(); // kills a child still running
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    pid_t pid() const { return pid_; }
    bool started() const { return pid_ > 0; }
    void signal(int number) const;
    // True once the child has a handler installed for `number` (read from /proc), so a test can
    // signal it only when it will be caught.
    bool catches(int number) const;
    // Collects output until the child ends; none when it is still running after `limit`.
    std::optional<ChildExit> wait(std::chrono::milliseconds limit);
    // Still running (after `limit` of watching it, collecting its output meanwhile).
    bool still_running_after(std::chrono::milliseconds limit);
    // What the child has written on standard error so far: collected while it is waited for or
    // watched.
    const std::string &err() const { return err_; }

private:
    void drain(int timeout_ms);
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
    std::string err_;
    std::optional<ChildExit> exit_;
};

// The executable built beside the test executables (build/lanternix for build/tests/test_app).
std::filesystem::path lanternix_executable();

// What /proc/<pid>/<name> holds ("stat", "cmdline"); none when the process has ended, before the
// file was opened or while it was read. Any process of the machine may end while a test looks at it,
// and a stream reading the file then throws.
std::optional<std::string> process_file(pid_t pid, std::string_view name);

} // namespace testing_support
