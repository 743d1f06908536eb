#pragma once
// Pseudo-terminals: a program started on the subordinate side of a new pseudo-terminal (its
// controlling terminal), and the controlling side held here for reading its output, writing its
// input, resizing it and asking for its foreground process group.
//
// Threads: one reader may block in read() while other threads write, resize, signal and wait;
// interrupt() releases a blocked reader for good.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.h"

namespace platform::pty {

struct Size {
    std::uint16_t rows = 24;
    std::uint16_t cols = 80;
};

struct Command {
    std::string program;             // a path, or a name looked up in PATH's absolute folders
    std::vector<std::string> args;   // after the program's own name
    std::filesystem::path directory; // working folder; empty: the caller's
    // Set in the child's environment on top of the caller's (replacing a variable of the same name).
    std::vector<std::pair<std::string, std::string>> environment;
};

// The started program. Reaping is done once, here, so a signal can never reach a process that
// reused the pid after the program was waited for.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {}
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    pid_t pid() const { return pid_; }
    // Sends `signal` unless the program was already reaped.
    Status signal(int signal);
    // Blocks until the program ends (no lock held while blocked, so other threads may signal it);
    // its exit status, or 1 when it ended through a signal. Every caller gets the same answer.
    Result<std::uint32_t> wait();
    // The exit status when the program has ended and been reaped; none while it runs.
    std::optional<std::uint32_t> try_wait();

private:
    pid_t pid_;
    std::mutex mutex_;
    std::optional<std::uint32_t> status_;
};

// The controlling side of one pseudo-terminal.
class Master {
public:
    Master(int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd) {}
    ~Master();
    Master(const Master &) = delete;
    Master &operator=(const Master &) = delete;

    // Up to `size` bytes of output; 0 at the end of output (every subordinate handle closed), after
    // interrupt(), or on a read error.
    std::size_t read(char *buffer, std::size_t size);
    // Writes every byte (input to the program); the system's error text on failure.
    Status write_all(std::string_view bytes);
    Status resize(Size size);
    // The terminal's foreground process group; none when it cannot be read.
    std::optional<pid_t> foreground_group() const;
    // Makes every current and later read() return 0.
    void interrupt();

private:
    int fd_;
    int wake_fd_;
};

struct Spawned {
    std::shared_ptr<Master> master;
    std::shared_ptr<Child> child;
};

// Opens a pseudo-terminal of `size` and starts the command on it as a session leader with the
// terminal as its controlling terminal. Descriptors of this process other than the terminal are
// not passed on. The program receives SIGHUP when this process ends, as on a closed terminal.
Result<Spawned> spawn(const Command &command, Size size);

// The user's shell: SHELL when it names an executable file, else the account's login shell when
// that is executable, else /bin/sh.
std::string default_shell();

} // namespace platform::pty
