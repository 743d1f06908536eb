/*
 * Starts a child with posix_spawn and gathers its output through two pipes. The constructor keeps
 * the read ends; `wait` then alternates between asking whether the child has ended and calling
 * `drain`, so a child that writes a lot is not left blocked on a full pipe. Output is collected
 * only during such a wait. Once the child is reaped its result is kept in `exit_`, and from then
 * on neither `signal` nor the destructor uses the pid, which the system may have given to another
 * process.
 */
#include "support/child_process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/fd_io.h"

extern char **environ;

namespace testing_support {

namespace {

// Drops each inherited variable that a change names, then appends those with a value. For an
// inherited `A=1`, a change to "2" leaves just `A=2`, an empty value leaves `A=`, and no value
// leaves nothing.
std::vector<std::string> environment_with(const std::vector<ChildProcess::EnvChange> &changes) {
    std::vector<std::string> env;
    for (char **entry = environ; *entry; ++entry) {
        std::string text(*entry);
        auto name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const auto &change : changes)
            replaced = replaced || change.first == name;
        if (!replaced)
            env.push_back(std::move(text));
    }
    for (const auto &[name, value] : changes)
        if (value)
            env.push_back(name + "=" + *value);
    return env;
}

// The pointers lead into `texts`, which must outlive them and stay unchanged. The closing null is
// how posix_spawn finds the end of the list.
std::vector<char *> pointers(std::vector<std::string> &texts) {
    std::vector<char *> out;
    for (auto &text : texts)
        out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

} // namespace

ChildProcess::ChildProcess(const std::filesystem::path &program, const std::vector<std::string> &args,
                           const std::vector<EnvChange> &env) {
    int out_pipe[2], err_pipe[2];
    // Close-on-exec keeps these descriptors out of other programs the test starts, where a stray
    // write end would hold back the end of the stream. The copies made below as 1 and 2 do not
    // inherit the flag and stay open in the child.
    if (pipe2(out_pipe, O_CLOEXEC) != 0)
        return;
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

    // The child starts with default signal dispositions and nothing blocked, whatever the test
    // runner did to its own.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    auto argv_texts = args;
    auto env_texts = environment_with(env);
    auto argv = pointers(argv_texts);
    auto envp = pointers(env_texts);
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data()) == 0)
        pid_ = pid;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write ends, or reading would never reach the end of the stream
    // even after the child is gone.
    close(out_pipe[1]);
    close(err_pipe[1]);
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
}

ChildProcess::~ChildProcess() {
    // SIGKILL cannot be caught or ignored, so the blocking wait that follows comes to an end and
    // leaves no zombie.
    if (pid_ > 0 && !exit_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    if (out_fd_ >= 0)
        close(out_fd_);
    if (err_fd_ >= 0)
        close(err_fd_);
}

void ChildProcess::signal(int number) const {
    if (pid_ > 0 && !exit_)
        ::kill(pid_, number);
}

bool ChildProcess::catches(int number) const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (!line.starts_with("SigCgt:"))
            continue;
        // The mask is hexadecimal, with signal n at bit n - 1: SIGTERM, 15, is bit 14, so a mask
        // of 4000 means it is caught.
        auto mask = std::stoull(line.substr(7), nullptr, 16);
        return (mask >> (number - 1)) & 1;
    }
    return false;
}

void ChildProcess::drain(int timeout_ms) {
    // poll skips a negative descriptor and reports nothing for it, so a closed stream can keep its
    // slot.
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (out_fd_ < 0 && err_fd_ < 0) {
        // Stands in for the poll, so that `wait` does not spin when both streams have ended but
        // the child has not.
        usleep(useconds_t(timeout_ms) * 1000);
        return;
    }
    if (poll(fds, 2, timeout_ms) <= 0)
        return;
    char buffer[4096];
    for (int i = 0; i < 2; ++i) {
        // A hang-up can arrive with data still in the pipe, so it is read as well; the end shows
        // only when read returns 0.
        if (!(fds[i].revents & (POLLIN | POLLHUP)))
            continue;
        auto n = read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
            (i == 0 ? out_ : err_).append(buffer, std::size_t(n));
        } else if (n == 0) {
            // End of that stream: stop polling it so a quiet child does not spin the loop.
            int &fd = i == 0 ? out_fd_ : err_fd_;
            close(fd);
            fd = -1;
        }
    }
}

// Can be called again after it gave up, and returns the stored result once there is one. The child
// is asked about before the deadline is checked, so even a limit of zero looks once.
std::optional<ChildExit> ChildProcess::wait(std::chrono::milliseconds limit) {
    if (exit_)
        return exit_;
    if (pid_ <= 0)
        return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // Whatever is still in the pipes belongs to the child's output.
            for (int i = 0; i < 50; ++i) {
                auto before = out_.size() + err_.size();
                drain(10);
                // Stops at the first round that adds nothing. The bound on rounds matters when a
                // process started by the child still holds the pipe and keeps writing.
                if (out_.size() + err_.size() == before)
                    break;
            }
            ChildExit result;
            result.signalled = WIFSIGNALED(status);
            result.code = result.signalled ? WTERMSIG(status) : WEXITSTATUS(status);
            result.out = out_;
            result.err = err_;
            exit_ = result;
            return exit_;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        drain(10);
    }
}

bool ChildProcess::still_running_after(std::chrono::milliseconds limit) {
    return !wait(limit).has_value();
}

std::optional<std::string> process_file(pid_t pid, std::string_view name) {
    // Far above anything a test reads there; a file of /proc tells no size to size it by.
    constexpr std::uint64_t LIMIT = 1 << 20;
    const std::string path = "/proc/" + std::to_string(pid) + "/" + std::string(name);
    support::Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return std::nullopt;
    auto text = support::read_bounded(fd.get(), 0, LIMIT);
    return text ? std::optional(std::move(*text)) : std::nullopt;
}

std::filesystem::path lanternix_executable() {
    std::error_code error;
    // On failure the path is empty, and the result is then just the relative name `lanternix`.
    auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    return self.parent_path().parent_path() / "lanternix";
}

} // namespace testing_support
