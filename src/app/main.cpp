// Minimal process entry: runs a headless application until SIGINT or SIGTERM. The full entry
// (roles, managed state, handlers) replaces this file.
#include <csignal>
#include <pthread.h>
#include <thread>

#include "platform/shell_headless.h"

int main() {
    // Block the signals before any thread starts, so only the waiter below receives them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    shell::HeadlessApp app;
    std::thread waiter([&] {
        int received = 0;
        sigwait(&signals, &received);
        app.exit(0);
    });
    waiter.detach();
    return app.run();
}
