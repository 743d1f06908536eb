// Streams a file through a terminal session (`cat FILE` on a pseudo-terminal) whose channel
// acknowledges every chunk at once, as bench/terminal.sh times it against `script`. With --report
// it prints the time the acknowledgements take per MiB of output: that is the session's work on the
// main thread, where terminal_ack runs.
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/runtime.h"
#include "project/project.h"
#include "windows/terminal.h"

namespace {

double thread_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: lx_terminal_cat FILE [--report]\n");
        return 2;
    }
    const std::filesystem::path file = std::filesystem::absolute(argv[1]);
    const bool report = argc > 2 && std::strcmp(argv[2], "--report") == 0;
    project::Workspace workspace;
    workspace.lock("main")->set(file.parent_path());
    terminal::Terminals terminals;

    auto [exited, ended] = runtime::oneshot<bool>();
    std::string id;
    std::atomic<bool> ready{false};
    std::size_t total = 0, chunks = 0;
    double acking = 0;
    terminal::ShellCommand cat{"/bin/cat", {file.string()}, "cat"};
    auto opened =
        terminals.open(workspace, "main", file.parent_path(), cat, 80, 24, [&](const support::Json &message) {
            if (message["type"] == "exit") {
                exited.send(true);
                return Status{};
            }
            while (!ready.load())
                ; // the id is known a moment after the reader starts
            const std::size_t bytes = message["data"].size();
            total += bytes;
            ++chunks;
            const double start = thread_seconds();
            (void)terminal::terminal_ack("main", terminals, id, bytes);
            acking += thread_seconds() - start;
            return Status{};
        });
    if (!opened) {
        std::fprintf(stderr, "lx_terminal_cat: %s\n", opened.error().c_str());
        return 1;
    }
    id = *opened;
    ready = true;
    (void)ended.wait();
    (void)terminals.close("main", id);
    const double mib = static_cast<double>(total) / 1048576.0;
    if (report)
        std::fprintf(stderr, "main thread (terminal_ack): %.1f us per MiB; %.1f MiB in %zu chunks\n",
                     acking * 1e6 / mib, mib, chunks);
    return 0;
}
