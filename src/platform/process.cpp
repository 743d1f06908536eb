#include "platform/process.h"
#include "platform/child_groups.h"
#include "platform/program_lookup.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

extern char **environ;

namespace platform::process {
namespace {

Exit exit_of(int status) {
    if (WIFSIGNALED(status))
        return {true, WTERMSIG(status)};
    return {false, WIFEXITED(status) ? WEXITSTATUS(status) : 0};
}

// Everything the forked child needs, prepared before the fork: after it only async-signal-safe
// calls run.
struct Start {
    const char *program = nullptr;
    char **argv = nullptr;
    char **envp = nullptr;
    const char *directory = nullptr;
    int streams[3] = {-1, -1, -1}; // each above the standard streams, so no dup2 overwrites another
    int report = -1;               // close-on-exec; carries errno when the start fails
    // The gate: the child goes on only once the parent has listed its group and says so here; the
    // child closes its copy of the writing end first.
    int gate = -1, gate_writer = -1;
    int death_signal = 0;
    pid_t parent = -1;
};

[[noreturn]] void give_up(int report) {
    const int error = errno;
    [[maybe_unused]] auto written = ::write(report, &error, sizeof error);
    ::_exit(127);
}

// In the forked child: a group of its own, default signal handling with nothing blocked (whatever
// this process changed for itself), death with the parent, its streams, its folder, none of our
// other descriptors (sockets, pipes, files, the keyring's), then the program.
[[noreturn]] void become(const Start &start) {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP)
            ::sigaction(sig, &default_action, nullptr);
    if (::setpgid(0, 0) != 0)
        give_up(start.report);
    // Nothing of the program runs before its group is listed: a parent killed before then lists
    // nothing, and nothing would end what the program starts.
    ::close(start.gate_writer);
    char listed = 0;
    ssize_t got;
    do
        got = ::read(start.gate, &listed, 1);
    while (got < 0 && errno == EINTR);
    if (got != 1)
        ::_exit(127);
    if (start.death_signal != 0) {
        if (::prctl(PR_SET_PDEATHSIG, start.death_signal) != 0)
            give_up(start.report);
        // The parent may have ended before the request took hold.
        if (::getppid() != start.parent)
            ::_exit(127);
    }
    for (int fd = 0; fd < 3; ++fd)
        if (::dup2(start.streams[fd], fd) < 0)
            give_up(start.report);
    if (start.directory && ::chdir(start.directory) != 0)
        give_up(start.report);
    if (start.report > 3)
        ::close_range(3, static_cast<unsigned>(start.report) - 1, 0);
    ::close_range(static_cast<unsigned>(start.report) + 1, ~0U, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(start.program, start.argv, start.envp);
    give_up(start.report);
}

// A close-on-exec copy of `fd` above the standard streams (the original closed), so that placing
// the child's streams never overwrites another descriptor it still needs.
int above_stdio(int fd) {
    if (fd > 2)
        return fd;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

// Opens the child's side of one stream in this process (close-on-exec, so no other child started
// meanwhile inherits it); `ours` receives the parent's end of a pipe.
Result<support::Descriptor> child_end(const Stdio &stdio, int target, support::Descriptor &ours) {
    const bool reading = target == STDIN_FILENO;
    switch (stdio.kind) {
    case Stdio::Kind::null: {
        int fd = ::open("/dev/null", (reading ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
        if (fd < 0)
            return fail(support::os_error(errno));
        return support::Descriptor(above_stdio(fd));
    }
    case Stdio::Kind::file: {
        int flags = reading ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC;
        int fd = ::open(stdio.path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0)
            return fail(support::os_error(errno));
        return support::Descriptor(above_stdio(fd));
    }
    case Stdio::Kind::pipe: {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return fail(support::os_error(errno));
        ours = support::Descriptor(reading ? fds[1] : fds[0]);
        return support::Descriptor(above_stdio(reading ? fds[0] : fds[1]));
    }
    }
    return fail("unknown stream");
}

} // namespace

std::vector<std::string> current_environment() {
    std::vector<std::string> out;
    for (char **entry = environ; entry && *entry; ++entry) {
        if (std::string_view(*entry).starts_with("PATH=")) {
            // An empty PATH is the current folder to a lookup, as an empty entry is.
            const std::string path = platform::path_value();
            out.push_back("PATH=" + (path.empty() ? std::string("/usr/bin:/bin") : path));
        } else {
            out.emplace_back(*entry);
        }
    }
    return out;
}

Result<Child> Child::spawn(const Options &options) {
    support::Descriptor ours[3];
    support::Descriptor theirs[3];
    const Stdio *streams[3] = {&options.in, &options.out, &options.err};
    for (int fd = 0; fd < 3; ++fd)
        theirs[fd] = LX_TRY(child_end(*streams[fd], fd, ours[fd]));

    Start start;
    start.program = options.program.c_str();
    std::vector<char *> argv;
    for (const auto &arg : options.args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    if (argv.empty())
        argv.push_back(const_cast<char *>(options.program.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (const auto &entry : options.environment)
        envp.push_back(const_cast<char *>(entry.c_str()));
    envp.push_back(nullptr);
    start.argv = argv.data();
    start.envp = envp.data();
    start.directory = options.directory ? options.directory->c_str() : nullptr;
    start.death_signal = options.death_signal;
    for (int fd = 0; fd < 3; ++fd)
        start.streams[fd] = theirs[fd].get();

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return fail(support::os_error(errno));
    support::Descriptor report_read(above_stdio(report[0]));
    support::Descriptor report_write(above_stdio(report[1]));
    start.report = report_write.get();

    int gate[2];
    if (::pipe2(gate, O_CLOEXEC) != 0)
        return fail(support::os_error(errno));
    support::Descriptor gate_read(above_stdio(gate[0]));
    support::Descriptor gate_write(above_stdio(gate[1]));
    start.gate = gate_read.get();
    start.gate_writer = gate_write.get();

    pid_t pid = -1;
    int fork_error = 0;
    platform::children::on_spawn_thread([&] {
        // Nothing reaches the child before it has reset its handlers: ours would run in it.
        sigset_t all, previous;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &previous);
        start.parent = ::getpid();
        pid = ::fork();
        if (pid == 0)
            become(start);
        if (pid < 0)
            fork_error = errno;
        // Listed before the child may start anything of its own (it waits at the gate): a core
        // killed from here on leaves its group to the watcher of listed groups.
        if (pid > 0) {
            platform::children::add(pid, platform::children::Scope::group);
            (void)support::write_all_to_pipe(gate_write.get(), "+");
        }
        gate_write = support::Descriptor();
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    });
    report_write = support::Descriptor();
    if (pid < 0)
        return fail(support::os_error(fork_error));
    // The pipe closes on a successful exec; otherwise it carries the reason it failed.
    int child_error = 0;
    ssize_t got;
    do
        got = ::read(report_read.get(), &child_error, sizeof child_error);
    while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof child_error)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        platform::children::remove(pid);
        return fail(support::os_error(child_error));
    }
    Child child(pid);
    child.in_ = std::move(ours[0]);
    child.out_ = std::move(ours[1]);
    child.err_ = std::move(ours[2]);
    return child;
}

Child::Child(Child &&other) noexcept
    : pid_(std::exchange(other.pid_, -1)), exit_(other.exit_), in_(std::move(other.in_)),
      out_(std::move(other.out_)), err_(std::move(other.err_)) {}

Child::~Child() {
    if (pid_ <= 0 || exit_)
        return;
    kill_group();
    wait();
}

Exit Child::settle() {
    // The unreaped leader keeps its number, so this reaches only its own group.
    ::kill(-pid_, SIGKILL);
    platform::children::remove(pid_);
    int status = 0;
    pid_t done;
    do
        done = ::waitpid(pid_, &status, 0);
    while (done < 0 && errno == EINTR);
    exit_ = done == pid_ ? exit_of(status) : Exit{true, SIGKILL};
    return *exit_;
}

std::optional<Exit> Child::poll() {
    if (exit_ || pid_ <= 0)
        return exit_;
    siginfo_t info{};
    int waited;
    do
        waited = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    while (waited < 0 && errno == EINTR);
    if (waited < 0) {
        // Already reaped elsewhere: nothing left to wait for, and the number is no longer ours.
        platform::children::remove(pid_);
        exit_ = Exit{true, SIGKILL};
        return exit_;
    }
    if (info.si_pid == 0)
        return std::nullopt;
    return settle();
}

Exit Child::wait() {
    if (exit_ || pid_ <= 0)
        return exit_.value_or(Exit{});
    siginfo_t info{};
    int waited;
    do
        waited = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    while (waited < 0 && errno == EINTR);
    if (waited < 0) {
        platform::children::remove(pid_);
        exit_ = Exit{true, SIGKILL};
        return *exit_;
    }
    return settle();
}

void Child::await(std::chrono::milliseconds most) {
    if (exit_ || pid_ <= 0)
        return;
    // The leader is ours and unreaped, so its number names it: the descriptor becomes readable
    // when it ends. Where the kernel has no pidfd_open, the whole slice is slept.
    support::Descriptor ended(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    if (!ended.valid()) {
        ::poll(nullptr, 0, static_cast<int>(most.count()));
        return;
    }
    pollfd fd{ended.get(), POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(most.count()));
}

void Child::kill_group() {
    if (pid_ > 0 && !exit_)
        ::kill(-pid_, SIGKILL);
}

Result<Captured> run(const Options &options, const Limits &limits) {
    auto child = LX_TRY(Child::spawn(options));
    child.input() = support::Descriptor();
    Captured captured;
    const auto deadline = std::chrono::steady_clock::now() + limits.deadline;
    std::size_t total = 0;

    // Reads what is there now from each open pipe; false when the cap is passed.
    auto drain = [&](int timeout_ms) {
        pollfd fds[2];
        std::string *sinks[2];
        support::Descriptor *owners[2];
        nfds_t count = 0;
        for (auto [owner, sink] :
             {std::pair{&child.output(), &captured.out}, std::pair{&child.error(), &captured.err}})
            if (owner->valid()) {
                fds[count] = {owner->get(), POLLIN, 0};
                sinks[count] = sink;
                owners[count++] = owner;
            }
        if (count == 0) {
            if (timeout_ms > 0)
                child.await(std::chrono::milliseconds(timeout_ms));
            return true;
        }
        if (::poll(fds, count, timeout_ms) <= 0)
            return true;
        for (nfds_t i = 0; i < count; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[16 * 1024];
            // Never ask for more than one byte past the cap: that byte alone proves it passed.
            std::size_t room = std::min(sizeof buffer, limits.output_cap + 1 - total);
            ssize_t n = ::read(fds[i].fd, buffer, room);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                *owners[i] = support::Descriptor();
                continue;
            }
            sinks[i]->append(buffer, static_cast<std::size_t>(n));
            total += static_cast<std::size_t>(n);
            if (total > limits.output_cap)
                return false;
        }
        return true;
    };
    auto stop = [&](Captured::End end) {
        captured.end = end;
        child.kill_group();
        child.wait();
    };

    while (true) {
        if (limits.check)
            if (auto checked = limits.check(); !checked) {
                stop(Captured::End::deadline);
                return fail(checked.error());
            }
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            stop(Captured::End::deadline);
            return captured;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        if (!drain(static_cast<int>(std::clamp(left, std::chrono::milliseconds(1), limits.slice).count()))) {
            stop(Captured::End::too_large);
            return captured;
        }
        if (auto ended = child.poll()) {
            // What the leader wrote before it ended is still in the pipes; a child it left
            // behind may hold them open, so take only what is there now.
            while (child.output().valid() || child.error().valid()) {
                auto before = total;
                if (!drain(0)) {
                    stop(Captured::End::too_large);
                    return captured;
                }
                if (total == before)
                    break;
            }
            captured.exit = *ended;
            captured.end = Captured::End::exited;
            child.kill_group();
            return captured;
        }
    }
}

} // namespace platform::process
