#include "platform/process.h"
#include "platform/spawn_setup.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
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

using platform::SpawnSetup;

// Opens the child's side of one stream in this process (close-on-exec, so no other child started
// meanwhile inherits it); `ours` receives the parent's end of a pipe.
Result<support::Descriptor> child_end(const Stdio &stdio, int target, support::Descriptor &ours) {
    const bool reading = target == STDIN_FILENO;
    switch (stdio.kind) {
    case Stdio::Kind::null: {
        int fd = ::open("/dev/null", (reading ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
        if (fd < 0)
            return fail(support::os_error(errno));
        return support::Descriptor(fd);
    }
    case Stdio::Kind::file: {
        int flags = reading ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC;
        int fd = ::open(stdio.path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0)
            return fail(support::os_error(errno));
        return support::Descriptor(fd);
    }
    case Stdio::Kind::pipe: {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return fail(support::os_error(errno));
        ours = support::Descriptor(reading ? fds[1] : fds[0]);
        return support::Descriptor(reading ? fds[0] : fds[1]);
    }
    }
    return fail("unknown stream");
}

} // namespace

std::vector<std::string> current_environment() {
    std::vector<std::string> out;
    for (char **entry = environ; entry && *entry; ++entry)
        out.emplace_back(*entry);
    return out;
}

Result<Child> Child::spawn(const Options &options) {
    SpawnSetup setup;
    support::Descriptor ours[3];
    support::Descriptor theirs[3];
    const Stdio *streams[3] = {&options.in, &options.out, &options.err};
    for (int fd = 0; fd < 3; ++fd) {
        theirs[fd] = LX_TRY(child_end(*streams[fd], fd, ours[fd]));
        posix_spawn_file_actions_adddup2(&setup.actions, theirs[fd].get(), fd);
    }
    if (options.directory)
        posix_spawn_file_actions_addchdir_np(&setup.actions, options.directory->c_str());
    // None of our other descriptors (sockets, pipes, files, the keyring's) reaches the child.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

    // A group of its own, with default signal handling and nothing blocked, whatever this
    // process changed for itself.
    posix_spawnattr_setflags(&setup.attributes,
                             POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&setup.attributes, 0);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setsigdefault(&setup.attributes, &all);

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

    pid_t pid = -1;
    int error = ::posix_spawn(&pid, options.program.c_str(), &setup.actions, &setup.attributes, argv.data(),
                              envp.data());
    if (error != 0)
        return fail(support::os_error(error));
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
    if (pid_ <= 0)
        return;
    // The group's id stays reserved while any member lives, even after the leader is reaped, so
    // this reaches only what the child started.
    kill_group();
    wait();
}

std::optional<Exit> Child::poll() {
    if (exit_ || pid_ <= 0)
        return exit_;
    int status = 0;
    pid_t done;
    do
        done = ::waitpid(pid_, &status, WNOHANG);
    while (done < 0 && errno == EINTR);
    if (done == pid_)
        exit_ = exit_of(status);
    else if (done < 0)
        exit_ = Exit{true, SIGKILL}; // already reaped elsewhere: nothing left to wait for
    return exit_;
}

Exit Child::wait() {
    if (exit_ || pid_ <= 0)
        return exit_.value_or(Exit{});
    int status = 0;
    pid_t done;
    do
        done = ::waitpid(pid_, &status, 0);
    while (done < 0 && errno == EINTR);
    exit_ = done == pid_ ? exit_of(status) : Exit{true, SIGKILL};
    return *exit_;
}

void Child::kill_group() {
    if (pid_ > 0)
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
                ::poll(nullptr, 0, timeout_ms);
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
