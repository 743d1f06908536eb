#include "fake_agent.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>

namespace testing_support {

namespace fs = std::filesystem;

namespace {
// Only a guard against a hung test: every wait here normally ends at once.
constexpr auto BOUND = std::chrono::seconds(30);
} // namespace

fs::path write_fake_agent(const fs::path &folder, std::string_view name, std::string_view body) {
    fs::create_directories(folder);
    fs::path file = folder / name;
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << "#!/bin/sh\n" << body;
        if (!body.empty() && body.back() != '\n')
            out << '\n';
    }
    fs::permissions(file, fs::perms::owner_all, fs::perm_options::replace);
    return file;
}

void become_subreaper() {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
}

bool reaped_killed(pid_t pid) {
    if (pid <= 0)
        return false;
    auto until = std::chrono::steady_clock::now() + BOUND;
    while (true) {
        int status = 0;
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        if (done < 0 && errno != EINTR)
            return false; // not ours to wait for: it was never reparented here
        if (std::chrono::steady_clock::now() >= until) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

pid_t read_pid(const fs::path &file) {
    auto until = std::chrono::steady_clock::now() + BOUND;
    while (std::chrono::steady_clock::now() < until) {
        std::ifstream in(file);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!text.empty() && text.back() == '\n')
            return static_cast<pid_t>(std::stol(text));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

} // namespace testing_support
