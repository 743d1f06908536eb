#pragma once
// Another process at work beside a project that no window holds: two real folders that trade places
// (renameat2 with RENAME_EXCHANGE) again and again, so that one path names the project and then the
// folder beside it, with no link anywhere. The exchanging runs in a process forked as another user
// (a teammate who can write the shared folder both stand in), or in a thread of the test when that
// user is the test's own. It is bounded by the caller's rounds, as LinkSwap is, and always ends
// with both folders back at their own names.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <new>
#include <thread>

namespace testing_support {

class FolderExchange {
public:
    FolderExchange(const std::filesystem::path &a, const std::filesystem::path &b, uid_t user)
        : a_(a), b_(b) {
        void *shared =
            ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        shared_ = shared == MAP_FAILED ? nullptr : new (shared) Shared;
        if (!shared_)
            return;
        if (user == ::geteuid()) {
            thread_ = std::thread([this] { exchange(); });
            return;
        }
        // Forked from a threaded process: the child makes only calls such a child may make.
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::setresgid(user, user, user) == 0 && ::setresuid(user, user, user) == 0)
                exchange();
            else
                shared_->gone = true;
            ::_exit(0);
        }
    }
    ~FolderExchange() {
        stop();
        if (shared_)
            ::munmap(shared_, sizeof(Shared));
    }
    FolderExchange(const FolderExchange &) = delete;
    FolderExchange &operator=(const FolderExchange &) = delete;

    // Ends the exchanging once the folders are back at their own names.
    void stop() {
        if (!shared_)
            return;
        shared_->stop = true;
        if (thread_.joinable())
            thread_.join();
        if (pid_ > 0) {
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    // Completed round trips: none means the exchanger could not touch the folders, and a race test
    // that saw nothing wrong proved nothing.
    long rounds() const { return shared_ ? shared_->rounds.load() : 0; }
    // The rounds as a race counts them (`LinkSwap::race`): -1 once the exchanger has given up on its
    // own (it could not become its user, or could not exchange the folders), so that the race ends
    // at once instead of waiting out its bound for a move that will never come.
    long progress() const { return !shared_ || shared_->gone.load() ? -1 : shared_->rounds.load(); }

private:
    struct Shared {
        std::atomic<bool> stop{false};
        std::atomic<long> rounds{0};
        std::atomic<bool> gone{false};
    };
    // Two exchanges a round, so that the folders stand at their own names between rounds.
    void exchange() {
        while (!shared_->stop.load()) {
            if (::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) != 0) {
                shared_->gone = true;
                break;
            }
            // The first went through, so the way back does too; a failure is retried a bounded while.
            for (int k = 0; k < 1000; ++k)
                if (::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) == 0)
                    break;
            shared_->rounds.fetch_add(1);
        }
    }

    std::filesystem::path a_, b_;
    Shared *shared_ = nullptr;
    std::thread thread_;
    pid_t pid_ = -1;
};

} // namespace testing_support
