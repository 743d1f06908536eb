#include "app/signal_watch.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "platform/shell.h"

namespace entry {

namespace {

// Where the handler writes; a handler may do no more than that safely.
int write_end = -1;

} // namespace

// The handler only writes a byte to a pipe, and a watcher thread turns that into an exit on the
// main loop.
SignalWatch::SignalWatch(shell::App &app) {
    if (pipe2(pipe_, O_CLOEXEC) != 0)
        return;
    write_end = pipe_[1];
    struct sigaction action {};
    action.sa_handler = [](int) {
        const char byte = 1;
        [[maybe_unused]] auto written = ::write(write_end, &byte, 1);
    };
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    watcher_ = std::thread([this, &app] {
        char byte = 0;
        ssize_t got;
        do {
            got = ::read(pipe_[0], &byte, 1);
        } while (got < 0 && errno == EINTR);
        if (got == 1 && byte == 1)
            app.exit(0);
    });
}

SignalWatch::~SignalWatch() {
    if (!watcher_.joinable())
        return;
    const char stop = 0;
    [[maybe_unused]] auto written = ::write(pipe_[1], &stop, 1);
    watcher_.join();
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    close(pipe_[0]);
    close(pipe_[1]);
}

} // namespace entry
