#include "platform/child_groups.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "support/fd_io.h"
#include "support/result.h"

namespace platform::children {

namespace {

std::mutex registry_mutex;
std::map<pid_t, Scope> &registry() {
    static auto *listed = new std::map<pid_t, Scope>; // outlives every static destructor
    return *listed;
}

// The session id in /proc/<pid>/stat: "pid (comm) state ppid pgrp session ...", where comm may
// hold anything but ends at the last ")".
pid_t session_of(const char *pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%s/stat", pid);
    std::FILE *file = std::fopen(path, "re");
    if (!file)
        return -1;
    char line[1024];
    const bool read = std::fgets(line, sizeof line, file) != nullptr;
    std::fclose(file);
    if (!read)
        return -1;
    const char *close = nullptr;
    for (const char *c = line; *c; ++c)
        if (*c == ')')
            close = c;
    if (!close)
        return -1;
    char state = 0;
    long parent = 0, group = 0, session = 0;
    if (std::sscanf(close + 1, " %c %ld %ld %ld", &state, &parent, &group, &session) != 4)
        return -1;
    return static_cast<pid_t>(session);
}

// The watcher of the listed groups: a shell that outlives this process by design. It reads the
// groups as they are listed ("+<id>") and unlisted ("-<id>") from a pipe whose only writer is this
// process; when the pipe ends it kills every group still listed, then ends. The pipe ends when this
// process is gone, however it ended (SIGKILL included), and when nothing is listed any more (the
// list is then empty). A leader's parent-death signal ends the leader alone; what it started in its
// group would otherwise run on with nobody to end it.
//
// It runs in the background of a shell that ends at once, so it is nobody's child to reap; it leads
// a group of its own and ignores the signals a terminal sends, so that it survives whatever ends us.
constexpr const char *WATCHER_SCRIPT = R"({
trap '' HUP INT QUIT TERM PIPE
listed=' '
while read -r line; do
    case $line in
    +*) listed="$listed${line#+} " ;;
    -*) id=${line#-}
        case $listed in *" $id "*) listed="${listed%%" $id "*} ${listed#*" $id "}" ;; esac ;;
    esac
done
for id in $listed; do kill -9 "-$id" 2>/dev/null; done
} <&3 3<&- &
)";

// The writing end of the watcher's pipe while a group is listed; -1 otherwise, or when none could
// be started (the exit path and the parent-death signals still end what they can). Under
// registry_mutex.
int watcher_fd = -1;
// The process the descriptor was opened in: a forked copy of this process holds the same
// descriptor, which belongs to the process it was forked from.
pid_t watcher_owner = -1;

Result<void> start_watcher() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return fail(support::os_error(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 3);
    posix_spawn_file_actions_addclosefrom_np(&actions, 4);
    posix_spawn_file_actions_addchdir_np(&actions, "/");
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigfillset(&defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::string program = "/bin/sh", flag = "-c", script = WATCHER_SCRIPT, name = "lanternix-children";
    char *argv[] = {program.data(), flag.data(), script.data(), name.data(), nullptr};
    std::string path = "PATH=/usr/bin:/bin";
    char *envp[] = {path.data(), nullptr};
    pid_t pid = -1;
    const int error = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(fds[0]);
    if (error != 0) {
        ::close(fds[1]);
        return fail(support::os_error(error));
    }
    // The shell ends as soon as it has put the watcher in the background.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    watcher_fd = fds[1];
    watcher_owner = ::getpid();
    return {};
}

void stop_watcher() {
    if (watcher_fd >= 0 && watcher_owner == ::getpid())
        ::close(watcher_fd);
    watcher_fd = -1;
}

// Under registry_mutex. A watcher that went away is replaced, and told every group still listed.
void tell_watcher(char change, pid_t id) {
    if (watcher_owner != ::getpid())
        watcher_fd = -1;
    const bool fresh = watcher_fd < 0;
    if (fresh && (change == '-' || !start_watcher()))
        return;
    std::string lines;
    if (fresh) {
        for (const auto &[listed, scope] : registry())
            if (scope == Scope::group && listed != id)
                lines += '+' + std::to_string(listed) + '\n';
    }
    lines += change + std::to_string(id) + '\n';
    if (!support::write_all_to_pipe(watcher_fd, lines))
        stop_watcher();
}

bool any_group_listed() {
    for (const auto &[id, scope] : registry())
        if (scope == Scope::group)
            return true;
    return false;
}

// One thread, started on first use and never ended, that forks every child.
class SpawnThread {
public:
    SpawnThread() {
        std::thread([this] { serve(); }).detach();
    }

    void run(const std::function<void()> &work) {
        std::unique_lock lock(mutex_);
        if (std::this_thread::get_id() == id_) {
            lock.unlock();
            work();
            return;
        }
        bool done = false;
        queue_.push_back({&work, &done});
        wake_.notify_all();
        finished_.wait(lock, [&] { return done; });
    }

private:
    struct Job {
        const std::function<void()> *work;
        bool *done;
    };
    void serve() {
        std::unique_lock lock(mutex_);
        id_ = std::this_thread::get_id();
        while (true) {
            wake_.wait(lock, [&] { return !queue_.empty(); });
            Job job = queue_.front();
            queue_.pop_front();
            lock.unlock();
            (*job.work)();
            lock.lock();
            *job.done = true;
            finished_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_, finished_;
    std::deque<Job> queue_;
    std::thread::id id_;
};

} // namespace

void add(pid_t id, Scope scope) {
    if (id <= 1)
        return;
    std::lock_guard lock(registry_mutex);
    registry()[id] = scope;
    if (scope == Scope::group)
        tell_watcher('+', id);
}

void remove(pid_t id) {
    std::lock_guard lock(registry_mutex);
    auto it = registry().find(id);
    if (it == registry().end())
        return;
    const bool group = it->second == Scope::group;
    registry().erase(it);
    if (!group)
        return;
    tell_watcher('-', id);
    if (!any_group_listed())
        stop_watcher();
}

std::size_t count() {
    std::lock_guard lock(registry_mutex);
    return registry().size();
}

void signal_session(pid_t session, int signal) {
    if (session <= 1)
        return;
    DIR *proc = ::opendir("/proc");
    if (!proc)
        return;
    while (const dirent *entry = ::readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        if (session_of(entry->d_name) == session)
            ::kill(static_cast<pid_t>(std::atol(entry->d_name)), signal);
    }
    ::closedir(proc);
}

void end_all() {
    std::map<pid_t, Scope> listed;
    {
        std::lock_guard lock(registry_mutex);
        listed.swap(registry());
    }
    for (const auto &[id, scope] : listed) {
        if (scope == Scope::session)
            signal_session(id, SIGKILL);
        ::kill(-id, SIGKILL);
    }
    // Ended here, and nothing is listed any more: the watcher must not signal these numbers once
    // their owners have reaped them.
    std::lock_guard lock(registry_mutex);
    for (const auto &[id, scope] : listed)
        if (scope == Scope::group && watcher_fd >= 0)
            tell_watcher('-', id);
    if (!any_group_listed())
        stop_watcher();
}

void on_spawn_thread(const std::function<void()> &work) {
    // Never destroyed: children started late still need it. A forked copy of this process has
    // none of our threads, so it makes its own.
    static std::mutex mutex;
    static SpawnThread *thread = nullptr;
    static pid_t owner = -1;
    SpawnThread *current;
    {
        std::lock_guard lock(mutex);
        if (!thread || owner != ::getpid()) {
            thread = new SpawnThread;
            owner = ::getpid();
        }
        current = thread;
    }
    current->run(work);
}

} // namespace platform::children
