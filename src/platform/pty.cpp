#include "platform/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/child_groups.h"
#include "platform/program_lookup.h"

extern char **environ;

namespace platform::pty {

namespace {

std::string system_error(std::string_view what) {
    return std::string(what) + ": " + std::strerror(errno);
}

std::uint32_t exit_code(int status) {
    return WIFEXITED(status) ? static_cast<std::uint32_t>(WEXITSTATUS(status)) : 1u;
}

bool executable_file(const char *path) {
    struct stat info {};
    return path && *path && ::stat(path, &info) == 0 && S_ISREG(info.st_mode) && ::access(path, X_OK) == 0;
}

// The caller's environment with the command's variables set on top, as "NAME=value" strings.
std::vector<std::string> child_environment(const Command &command) {
    std::vector<std::string> out;
    for (char **entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        const auto name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const auto &[key, value] : command.environment)
            replaced = replaced || key == name;
        if (!replaced)
            out.emplace_back(text);
    }
    for (const auto &[key, value] : command.environment)
        out.push_back(key + "=" + value);
    return out;
}

std::vector<char *> pointers(std::vector<std::string> &strings) {
    std::vector<char *> out;
    for (auto &s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

} // namespace

// --- Child

Child::~Child() {
    // Reap a program that already ended so it does not linger as a zombie; a running one is left
    // to whoever stopped it.
    (void)try_wait();
}

Status Child::signal(int signal) {
    std::lock_guard lock(mutex_);
    if (status_)
        return {};
    if (::kill(pid_, signal) != 0 && errno != ESRCH)
        return fail(system_error("kill"));
    return {};
}

Result<std::uint32_t> Child::wait() {
    {
        std::lock_guard lock(mutex_);
        if (status_)
            return *status_;
    }
    // Wait for the end without reaping, so the pid stays ours while signal() may still use it.
    siginfo_t info{};
    int waited;
    do
        waited = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    while (waited != 0 && errno == EINTR);
    std::lock_guard lock(mutex_);
    if (status_)
        return *status_;
    if (waited != 0)
        return fail(system_error("waitid"));
    int status = 0;
    pid_t reaped;
    do
        reaped = ::waitpid(pid_, &status, 0);
    while (reaped < 0 && errno == EINTR);
    if (reaped != pid_)
        return fail(system_error("waitpid"));
    status_ = exit_code(status);
    return *status_;
}

std::optional<std::uint32_t> Child::try_wait() {
    std::lock_guard lock(mutex_);
    if (status_)
        return status_;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_)
        status_ = exit_code(status);
    return status_;
}

// --- Master

Master::~Master() {
    ::close(fd_);
    ::close(wake_fd_);
}

std::size_t Master::read(char *buffer, std::size_t size) {
    for (;;) {
        pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return 0;
        }
        if (fds[0].revents)
            return 0;
        const ssize_t n = ::read(fd_, buffer, size);
        if (n > 0)
            return static_cast<std::size_t>(n);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        return 0; // end of output (EIO once the last subordinate handle closed) or an error
    }
}

Status Master::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(system_error("write"));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Status Master::resize(Size size) {
    winsize ws{size.rows, size.cols, 0, 0};
    if (::ioctl(fd_, TIOCSWINSZ, &ws) != 0)
        return fail(system_error("resize"));
    return {};
}

std::optional<pid_t> Master::foreground_group() const {
    const pid_t group = ::tcgetpgrp(fd_);
    if (group < 0)
        return std::nullopt;
    return group;
}

void Master::interrupt() {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
}

// --- Spawning

Result<Spawned> spawn(const Command &command, Size size) {
    if (!command.directory.empty()) {
        struct stat info {};
        if (::stat(command.directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            return fail("not a folder: " + command.directory.string());
    }
    // Everything the child needs is built before fork: after it only async-signal-safe calls run.
    std::vector<std::string> argv_strings{command.program};
    argv_strings.insert(argv_strings.end(), command.args.begin(), command.args.end());
    auto argv = pointers(argv_strings);
    auto env_strings = child_environment(command);
    auto envp = pointers(env_strings);
    const std::string directory = command.directory.string();
    // A bare name is looked up here, on absolute PATH entries only (never the project folder).
    std::string program = command.program;
    if (program.find('/') == std::string::npos) {
        auto found = platform::find_program({program});
        if (!found)
            return fail("not found: " + program);
        program = found->string();
    }

    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0)
        return fail(system_error("eventfd"));
    winsize ws{size.rows, size.cols, 0, 0};
    int master = -1;
    pid_t pid = -1;
    std::string error;
    // Forked on the spawning thread, which lives as long as this process: the shell's hang-up on
    // our death is tied to the thread that started it.
    platform::children::on_spawn_thread([&] {
        sigset_t all, previous;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &previous);
        const pid_t parent = ::getpid();
        pid = ::forkpty(&master, nullptr, nullptr, &ws);
        if (pid == 0) {
            struct sigaction default_action {};
            default_action.sa_handler = SIG_DFL;
            for (int sig = 1; sig < NSIG; ++sig)
                if (sig != SIGKILL && sig != SIGSTOP)
                    ::sigaction(sig, &default_action, nullptr);
            // A killed core hangs up its shells, as a closed terminal window does; the shell then
            // hangs up its jobs.
            if (::prctl(PR_SET_PDEATHSIG, SIGHUP) != 0 || ::getppid() != parent)
                ::_exit(127);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::close_range(3, ~0U, 0);
            if (!directory.empty() && ::chdir(directory.c_str()) != 0)
                ::_exit(126);
            ::execve(program.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        if (pid < 0)
            error = system_error("forkpty");
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    });
    if (pid < 0) {
        ::close(wake);
        return fail(error);
    }
    // Other programs this process starts must not keep the terminal open.
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    return Spawned{std::make_shared<Master>(master, wake), std::make_shared<Child>(pid)};
}

std::string default_shell() {
    if (const char *shell = std::getenv("SHELL"); executable_file(shell))
        return shell;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd *found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        executable_file(found->pw_shell))
        return found->pw_shell;
    return "/bin/sh";
}

} // namespace platform::pty
