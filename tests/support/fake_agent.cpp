/*
 * Writes shell scripts that stand in for command-line agents and watches the processes they leave
 * behind. A FakeAgent and its script share only files named after the program: the script sources
 * .scenario while it runs and fills .rec, and the accessors read .rec back, so a scenario can
 * change between runs without rewriting the script. The process helpers poll every 5 ms up to one
 * common bound. Orphans can be waited for only if become_subreaper ran before they lost their
 * parent.
 */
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
        // The inner scope closes the stream before the path is handed out, because Linux refuses
        // to execute a file still open for writing (ETXTBSY).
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
    // waitpid and kill read 0 and negative numbers as groups or as any process, so the -1 of a
    // failed read_pid must stop here.
    if (pid <= 0)
        return false;
    auto until = std::chrono::steady_clock::now() + BOUND;
    while (true) {
        int status = 0;
        // A result of 0 means the process still runs; that and EINTR fall through to the bound
        // check and another round.
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        // Not ours to wait for: a parent killed with it may have reaped it on its way out. It is
        // gone when no such process exists.
        if (done < 0 && errno != EINTR)
            return ::kill(pid, 0) != 0 && errno == ESRCH;
        if (std::chrono::steady_clock::now() >= until) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            // False although SIGKILL ended it: this kill was the helper's own, not that of the
            // code being tested.
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool no_descendant_left() {
    auto until = std::chrono::steady_clock::now() + BOUND;
    while (true) {
        int status = 0;
        // Takes any child, so a direct child whose exit status is still wanted elsewhere must be
        // waited for before this call.
        pid_t pid = ::waitpid(-1, &status, WNOHANG);
        if (pid < 0 && errno == EINTR)
            continue;
        if (pid < 0)
            return true;
        if (pid == 0) {
            if (std::chrono::steady_clock::now() >= until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
}

bool pid_written(const fs::path &file) {
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return !text.empty() && text.back() == '\n';
}

pid_t read_pid(const fs::path &file) {
    auto until = std::chrono::steady_clock::now() + BOUND;
    while (std::chrono::steady_clock::now() < until) {
        std::ifstream in(file);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The newline marks a finished write: "12" could be the start of "1234\n", so the file is
        // read again until it ends in one.
        if (!text.empty() && text.back() == '\n')
            return static_cast<pid_t>(std::stol(text));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

FakeAgent::FakeAgent(fs::path bin, std::string name, bool reads_input) {
    // Standard input is read to its end, so the scenario starts only once the caller closes it.
    // printf repeats its format for each argument: a and b give "a\0b\0", while no arguments at
    // all give a single NUL, which argv() returns as one empty string.
    program_ = write_fake_agent(bin, name,
                                "rec=\"$0.rec\"\n"
                                "/bin/mkdir -p \"$rec\"\n"
                                "printf '%s\\000' \"$@\" > \"$rec/argv\"\n"
                                "/bin/cat /proc/$$/environ > \"$rec/environ\"\n" +
                                    std::string(reads_input ? "/bin/cat > \"$rec/stdin\"\n" : "") +
                                    "pwd > \"$rec/cwd\"\n"
                                    "/usr/bin/stat -c %a . > \"$rec/mode\"\n"
                                    ". \"$0.scenario\"\n");
    scenario("exit 0");
}

void FakeAgent::scenario(std::string_view code) const {
    std::ofstream(program_.string() + ".scenario", std::ios::binary | std::ios::trunc) << code << "\n";
}

void FakeAgent::prints(std::string_view out, int status) const {
    // The text gets a file of its own so that quotes and dollar signs in it are never interpreted
    // by the shell.
    std::ofstream(program_.string() + ".out", std::ios::binary | std::ios::trunc) << out;
    scenario("/bin/cat \"$0.out\"; exit " + std::to_string(status));
}

std::string FakeAgent::recorded(std::string_view file) const {
    std::ifstream in(program_.string() + ".rec/" + std::string(file), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> split_nul(const std::string &text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // Only terminated strings count: "a\0\0" gives "a" and "", and a tail without its NUL is
    // dropped.
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\0') {
            out.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    return out;
}

std::vector<std::string> FakeAgent::argv() const {
    return split_nul(recorded("argv"));
}
std::vector<std::string> FakeAgent::environment() const {
    return split_nul(recorded("environ"));
}
std::string FakeAgent::input() const {
    return recorded("stdin");
}
std::string FakeAgent::folder() const {
    auto text = recorded("cwd");
    return text.empty() ? text : text.substr(0, text.size() - 1);
}
std::string FakeAgent::folder_mode() const {
    auto text = recorded("mode");
    return text.empty() ? text : text.substr(0, text.size() - 1);
}
bool FakeAgent::ran() const {
    // The arguments are recorded first, so this can be true while the script is still running.
    return fs::exists(program_.string() + ".rec/argv");
}

std::string acp_scenario(const std::vector<std::string> &replies) {
    std::string code =
        ": > \"$0.rec/lines\"\n"
        "say() { printf '%s\\n' \"$1\"; }\n"
        "ask() { printf '%s\\n' \"$1\"; IFS= read -r a; printf '%s\\n' \"$a\" >> \"$0.rec/lines\"; }\n"
        "while IFS= read -r line; do\n"
        "  printf '%s\\n' \"$line\" >> \"$0.rec/lines\"\n"
        "  case \"$line\" in\n";
    // Ids start at 1 and the vector at 0, so replies[0] answers a line beginning
    // {"id":1,"jsonrpc". The comma keeps 1 from matching 10, and a line with another key order or
    // spacing is logged but gets no reply.
    for (std::size_t i = 0; i < replies.size(); ++i)
        code += "  '{\"id\":" + std::to_string(i + 1) + ",\"jsonrpc\"'*)\n" + replies[i] + "\n  ;;\n";
    code += "  esac\ndone\n";
    return code;
}

} // namespace testing_support
