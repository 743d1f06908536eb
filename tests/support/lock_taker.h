#pragma once
// Another git at work on a repository: a process that keeps taking one of git's lock files as git
// takes it (created, never one that is there), holds it a while, removes it and pauses, again and
// again, while the test runs the operation under attack. Where the lock is there, it tries again
// at once, so it takes the lock in any gap a writer leaves between letting it go and taking it back.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <new>
#include <string>
#include <utility>

namespace testing_support {

class LockTaker {
public:
    LockTaker(const std::filesystem::path &lock, std::chrono::milliseconds hold,
              std::chrono::milliseconds pause)
        : lock_(lock.string()) {
        void *shared = ::mmap(nullptr, sizeof(std::atomic<std::uint64_t>), PROT_READ | PROT_WRITE,
                              MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED)
            return;
        taken_ = new (shared) std::atomic<std::uint64_t>(0);
        int stop[2];
        if (::pipe2(stop, O_CLOEXEC) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only system calls from here: the parent has threads.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::close(stop[1]);
            ::fcntl(stop[0], F_SETFL, O_NONBLOCK);
            const timespec held = span(hold), paused = span(pause), again = {0, 20'000};
            char byte;
            while (::read(stop[0], &byte, 1) < 0 && errno == EAGAIN) {
                int fd = ::open(lock_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
                if (fd < 0) {
                    ::nanosleep(&again, nullptr);
                    continue;
                }
                ::close(fd);
                taken_->fetch_add(1);
                ::nanosleep(&held, nullptr);
                ::unlink(lock_.c_str());
                ::nanosleep(&paused, nullptr);
            }
            ::_exit(0);
        }
        ::close(stop[0]);
        stop_ = stop[1];
    }
    ~LockTaker() {
        stop();
        if (taken_)
            ::munmap(static_cast<void *>(taken_), sizeof(std::atomic<std::uint64_t>));
    }
    LockTaker(const LockTaker &) = delete;
    LockTaker &operator=(const LockTaker &) = delete;

    bool started() const { return pid_ > 0; }
    // How often it has taken the lock so far.
    std::uint64_t taken() const { return taken_ ? taken_->load() : 0; }

    // Ends the taking once the lock it holds, if any, is removed.
    void stop() {
        if (stop_ >= 0)
            ::close(std::exchange(stop_, -1));
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(std::exchange(pid_, -1), &status, 0);
        }
    }

private:
    static timespec span(std::chrono::milliseconds ms) {
        return {static_cast<time_t>(ms.count() / 1000), static_cast<long>(ms.count() % 1000) * 1'000'000};
    }

    std::string lock_;
    std::atomic<std::uint64_t> *taken_ = nullptr;
    pid_t pid_ = -1;
    int stop_ = -1;
};

} // namespace testing_support
