#include "platform/child_groups.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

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
}

void remove(pid_t id) {
    std::lock_guard lock(registry_mutex);
    registry().erase(id);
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
