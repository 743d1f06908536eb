// Streams a file through a terminal session (`cat FILE` on a pseudo-terminal) whose page
// acknowledges every chunk at once, as bench/terminal.sh times it against `script`. The messages
// go to a stand-in main thread, which acknowledges them; with --report it prints that thread's CPU
// time per MiB of output on standard error.
#include <time.h>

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

    struct Message {
        std::size_t bytes = 0;
        bool exit = false;
    };
    runtime::Channel<Message> to_main;
    terminal::ShellCommand cat{"/bin/cat", {file.string()}, "cat"};
    auto id =
        terminals.open(workspace, "main", file.parent_path(), cat, 80, 24, [&](const support::Json &message) {
            if (message["type"] == "exit")
                to_main.send(Message{0, true});
            else
                to_main.send(Message{message["data"].size(), false});
            return Status{};
        });
    if (!id) {
        std::fprintf(stderr, "lx_terminal_cat: %s\n", id.error().c_str());
        return 1;
    }
    const double start = thread_seconds();
    std::size_t total = 0;
    while (auto message = to_main.recv()) {
        if (message->exit)
            break;
        total += message->bytes;
        (void)terminal::terminal_ack("main", terminals, *id, message->bytes);
    }
    const double spent = thread_seconds() - start;
    (void)terminals.close("main", *id);
    if (report)
        std::fprintf(stderr, "main thread: %.1f us per MiB over %.1f MiB\n",
                     spent * 1e6 / (static_cast<double>(total) / 1048576.0),
                     static_cast<double>(total) / 1048576.0);
    return 0;
}
