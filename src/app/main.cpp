// Minimal process entry: runs a headless application until SIGINT or SIGTERM. The full entry
// (roles, managed state, handlers) replaces this file.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

#include "agents/mcp.h"
#include "app/build_info.h"

#include "platform/shell_headless.h"

int main(int argc, char** argv) {
    // The local MCP server role: no window, no event loop.
    if (argc >= 2 && std::strcmp(argv[1], "--mcp") == 0) {
        if (!build_info::enabled("integrations.mcp.enabled")) {
            std::fputs("The local MCP server is disabled in this build\n", stderr);
            return 1;
        }
        auto served = mcp::launch(std::vector<std::string>(argv + 2, argv + argc));
        if (!served) {
            std::fprintf(stderr, "%s\n", served.error().c_str());
            return 1;
        }
        return 0;
    }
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
