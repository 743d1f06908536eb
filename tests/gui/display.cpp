/*
 * Finds an X display once per process and runs the command line tools that act on it. The first
 * call to display() tries the server named in DISPLAY by running xdpyinfo through run_tool, and
 * otherwise starts a private Xvfb; the outcome, a failure too, is kept for later calls. A private
 * server's name goes into this process's environment, which tools inherit, so display() comes
 * before any tool that needs it.
 */
#include "display.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace gui_test {

namespace {

// Gives the child's id, or -1 when it could not be started. A negative out_fd leaves the child
// this process's own standard output.
pid_t spawn(const std::vector<std::string> &argv, int out_fd) {
    std::vector<char *> args;
    for (const auto &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// A private X server; stopped when the test process ends.
struct Xvfb {
    pid_t pid = -1;
    ~Xvfb() {
        // An unset pid must be skipped: kill with -1 signals every process this one may signal.
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

Display open_display() {
    ::setenv("GDK_BACKEND", "x11", 1);
    if (const char *current = std::getenv("DISPLAY"); current && *current)
        if (run_tool({"xdpyinfo", "-display", current}))
            return {current, ""};
    // Xvfb writes the display number it chose on the descriptor it is given, once it accepts clients.
    int fds[2];
    if (pipe(fds) != 0)
        return {std::nullopt, std::strerror(errno)};
    static Xvfb server;
    // The child inherits the pipe's writing end under the same number: if pipe gave 5 and 6, Xvfb
    // is told to write to 6.
    std::vector<std::string> argv = {"Xvfb",      "-displayfd", std::to_string(fds[1]),
                                     "-screen",   "0",          "1920x1080x24",
                                     "-nolisten", "tcp",        "-noreset"};
    std::vector<char *> args;
    for (auto &arg : argv)
        args.push_back(arg.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, "Xvfb", &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With this copy closed, an Xvfb that dies early ends the read below at once, not after the
    // full wait.
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        return {std::nullopt, "Xvfb is not installed (scripts/install-deps installs it)"};
    }
    // Set before the wait, so that a server that never reports a number is still stopped at exit.
    server.pid = pid;
    std::string number;
    char c;
    pollfd pfd{fds[0], POLLIN, 0};
    // Bounded so that a server that never comes up fails the test instead of hanging it.
    while (poll(&pfd, 1, 30000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n')
        number += c;
    close(fds[0]);
    if (number.empty())
        return {std::nullopt, "Xvfb did not start"};
    const std::string name = ":" + number;
    ::setenv("DISPLAY", name.c_str(), 1);
    return {name, ""};
}

} // namespace

const Display &display() {
    static const Display d = open_display();
    return d;
}

std::optional<std::string> run_tool(const std::vector<std::string> &argv) {
    int fds[2];
    if (pipe(fds) != 0)
        return std::nullopt;
    pid_t pid = spawn(argv, fds[1]);
    // The read below meets the end of the output only once no writer is left, this process
    // included.
    close(fds[1]);
    std::string out;
    char buffer[4096];
    ssize_t got;
    while ((got = read(fds[0], buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR))
        if (got > 0)
            out.append(buffer, got);
    close(fds[0]);
    if (pid < 0)
        return std::nullopt;
    int status = 0;
    // Waits only after reading everything: a tool that filled the pipe would otherwise block and
    // never end.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return out;
}

std::function<bool()> start_tool(const std::vector<std::string> &argv) {
    auto pid = std::make_shared<pid_t>(spawn(argv, -1));
    return [pid] {
        if (*pid <= 0)
            return true;
        int status = 0;
        // WNOHANG gives 0 while the tool runs. Once it is reaped, -1 keeps later calls from
        // waiting on an id the system may reuse.
        if (waitpid(*pid, &status, WNOHANG) == *pid)
            *pid = -1;
        return *pid <= 0;
    };
}

} // namespace gui_test
