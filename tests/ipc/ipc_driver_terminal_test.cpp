// A terminal session driven through the ipc-driver, line by line, as a page would: each request
// waits for the reply before the next one is written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/child_process.h"
#include "support/json.h"
#include "support/random.h"

namespace {

namespace fs = std::filesystem;
using support::Json;

// Starts the driver as a child process with pipes for its input and output, and talks to it one
// request at a time. `call` sends a numbered request and reads until the reply with that number,
// putting the lines that come in between into `lines`, where terminal output and exit messages can
// be checked later. The destructor ends the driver's input and waits for it, so the tests use
// inner blocks to decide when it stops. Whether a shell's jobs are really gone is read from
// `/proc`, using sleep times random enough to tell one job from another.
class Driver {
public:
    explicit Driver(const fs::path &home) {
        int to_child[2], from_child[2];
        // Close-on-exec keeps the spare pipe ends out of the driver. If it inherited the write end
        // of its own input, closing `in_` here would not give it an end of input. `dup2` clears
        // the flag on the copies at 0 and 1.
        EXPECT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
        // This is the driver's whole environment; nothing is inherited from the test run. The list
        // has to live until the exec, because `envp` points into its strings.
        const std::vector<std::string> env = {"HOME=" + home.string(),
                                              "XDG_DATA_HOME=" + (home / "data").string(),
                                              "XDG_CONFIG_HOME=" + (home / "config").string(),
                                              "XDG_CACHE_HOME=" + (home / "cache").string(),
                                              "SHELL=/bin/sh",
                                              "PATH=/usr/local/bin:/usr/bin:/bin"};
        std::vector<char *> envp;
        for (const auto &e : env)
            envp.push_back(const_cast<char *>(e.c_str()));
        // `execve` finds the end of the list by this null pointer. The list is built before the
        // fork so that the child has little left to do but set up its pipes and exec.
        envp.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(to_child[0], 0);
            ::dup2(from_child[1], 1);
            char *argv[] = {const_cast<char *>(LX_IPC_DRIVER), nullptr};
            ::execve(LX_IPC_DRIVER, argv, envp.data());
            ::_exit(127);
        }
        ::close(to_child[0]);
        ::close(from_child[1]);
        in_ = to_child[1];
        out_ = from_child[0];
    }
    // Closing the input comes first, as it tells the driver to finish. The output is then read to
    // its end, because a driver blocked on a full pipe could not exit and `waitpid` would hang.
    // Once this returns, the process is gone and reaped.
    ~Driver() {
        ::close(in_);
        std::string rest;
        while (read_line(rest))
            lines.push_back(*support::parse_json(rest));
        ::close(out_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }

    // Sends one request and answers its reply line; every other line is kept in `lines`.
    Json call(Json request) {
        // Ids start at 1 and are never reused by this driver, so a reply cannot be taken for an
        // earlier request's.
        request["id"] = ++next_id_;
        const std::string text = support::dump(request) + "\n";
        EXPECT_EQ(::write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        std::string line;
        while (read_line(line)) {
            auto value = support::parse_json(line);
            EXPECT_TRUE(value) << line;
            if (value && value->contains("id") && (*value)["id"] == next_id_)
                return *value;
            if (value)
                lines.push_back(*value);
        }
        // Reached when the output ends, fails or stays silent too long. The object has no "ok", so
        // a test that looks for one fails instead of hanging.
        return Json{{"err", "driver ended"}};
    }
    // Reaches the driver process alone, not the shells it started.
    void signal(int number) const { ::kill(pid_, number); }
    // Requests without a command name, such as "await", go straight to `call`.
    Json cmd(const std::string &name, Json args) {
        return call(Json{{"window", "main"}, {"cmd", name}, {"args", std::move(args)}});
    }

    std::vector<Json> lines;

private:
    // Hands out lines already buffered before reading more, since one read can bring several lines
    // or part of one. False means end of output, an error or silence; an unfinished last line is
    // dropped.
    bool read_line(std::string &line) {
        line.clear();
        for (;;) {
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return true;
            }
            pollfd fd{out_, POLLIN, 0};
            // The 30 seconds apply to each wait for more bytes, not to the whole line.
            if (::poll(&fd, 1, 30'000) <= 0)
                return false;
            char chunk[4096];
            const ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0)
                return false;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    int next_id_ = 0;
    std::string buffer_;
};

// A live process whose command line is exactly these words.
bool running(const std::vector<std::string> &words) {
    // `/proc/<pid>/cmdline` ends each argument with a NUL byte, so {"sleep", "123456"} must equal
    // "sleep\0123456\0" in full, where \0 is that byte.
    std::string wanted;
    for (const auto &w : words)
        wanted += w + '\0';
    // With an error code, a failure while listing ends the loop instead of throwing.
    std::error_code error;
    for (fs::directory_iterator entry("/proc", error), end; !error && entry != end; entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        // Process folders have names made of digits; the other entries of `/proc` are passed over.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = pid_t(std::stol(name));
        // A process that ends while it is read is left out.
        if (testing_support::process_file(pid, "cmdline") != wanted)
            continue;
        // The state letter follows the program name, which stands in brackets and may itself hold
        // a bracket, so the last one is searched for. In "812 (sleep) S 1" it is at index 10 and
        // the state at index 12. `Z` is a zombie, which has already ended.
        const std::string line = testing_support::process_file(pid, "stat").value_or("");
        auto close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z')
            return true;
    }
    return false;
}

} // namespace

TEST(IpcDriverTerminal, RunsAShellSessionFromThePage) {
    const auto home = fs::temp_directory_path() / ("ipc-driver-home-" + support::random_text(8));
    fs::create_directories(home / "project");
    const std::string root = fs::canonical(home / "project").string();
    // Gives a number from 100000 to 199999: "00042" becomes 100042. Another sleep on the machine
    // is unlikely to match it, and at more than 27 hours it will not run out during the test.
    const std::string seconds = std::to_string(100000 + std::stoi(support::random_text(5, "0123456789")));
    {
        Driver driver(home);
        ASSERT_TRUE(driver.cmd("open_project", {{"root", root}}).contains("ok"));

        // One column is refused; the same request with 80 columns is then accepted.
        Json size = {{"root", root}, {"cols", 1}, {"rows", 24}, {"onOutput", "__CHANNEL__:7"}};
        EXPECT_EQ(driver.cmd("terminal_open", size)["err"], "terminal_invalid_size");
        size["cols"] = 80;
        auto opened = driver.cmd("terminal_open", size);
        ASSERT_TRUE(opened.contains("ok")) << opened;
        const std::string id = opened["ok"]["id"];
        EXPECT_TRUE(support::is_uuid(id));
        EXPECT_EQ(opened["ok"], (Json{{"id", id}, {"shell", "sh"}}));

        auto write = [&](const std::string &data) {
            return driver.cmd("terminal_write", {{"root", root}, {"id", id}, {"data", data}});
        };
        // The terminal echoes the typed line, but that holds `$((6*7))`. Only the shell's own
        // output can contain "lx-42", so the wait below shows that the command really ran.
        EXPECT_EQ(write("echo lx-$((6*7))\n")["ok"], nullptr);
        EXPECT_EQ(driver.call({{"await", {{"channel", 7}, {"data", "lx-42"}}}})["ok"], true);
        EXPECT_EQ(
            driver.cmd("terminal_resize", {{"root", root}, {"id", id}, {"cols", 100}, {"rows", 30}})["ok"],
            nullptr);
        write("stty size\n");
        // `stty size` prints rows before columns, so 100 columns by 30 rows reads "30 100".
        EXPECT_EQ(driver.call({{"await", {{"channel", 7}, {"data", "30 100"}}}})["ok"], true);
        write("exit 3\n");
        // Waiting for the exit message makes sure that the next write meets a finished session and
        // not one still closing.
        EXPECT_EQ(driver.call({{"await", {{"channel", 7}, {"type", "exit"}}}})["ok"], true);
        EXPECT_EQ(write("echo\n")["err"], "terminal_exited");

        // A foreground job does not outlive the session's close.
        size["onOutput"] = "__CHANNEL__:8";
        // A channel of its own keeps this session's messages apart from the exit count for channel
        // 7 below.
        auto second = driver.cmd("terminal_open", size);
        ASSERT_TRUE(second.contains("ok")) << second;
        const std::string other = second["ok"]["id"];
        driver.cmd("terminal_write", {{"root", root}, {"id", other}, {"data", "sleep " + seconds + "\n"}});
        // The write is answered before the shell has necessarily started the job, so this polls
        // every 2 ms, for about ten seconds at least.
        for (int i = 0; i < 5000 && !running({"sleep", seconds}); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_TRUE(running({"sleep", seconds}));
        EXPECT_EQ(driver.cmd("terminal_close", {{"id", other}})["ok"], nullptr);
        // Killed with its group; a zombie left to whoever inherited it does not count.
        for (int i = 0; i < 5000 && running({"sleep", seconds}); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_FALSE(running({"sleep", seconds}));
        // The first close removed the session, so its id is no longer known.
        EXPECT_EQ(driver.cmd("terminal_close", {{"id", other}})["err"], "terminal_unavailable");

        auto url = driver.cmd("prepare_tools_window", Json::object());
        const std::string prefix = "lanternix://localhost/tools-window.html?lanternix-tools=";
        // Must hold before the string is taken out and cut at the prefix length below.
        ASSERT_TRUE(url["ok"].is_string()) << url;
        EXPECT_TRUE(url["ok"].get<std::string>().starts_with(prefix));
        EXPECT_TRUE(support::is_uuid(url["ok"].get<std::string>().substr(prefix.size())));

        EXPECT_TRUE(driver.cmd("take_open_requests", {{"root", root}})["ok"].is_null());

        // The exit message was set aside in `lines` while `call` waited for another reply. It must
        // appear exactly once, with the code given to `exit 3`.
        std::size_t exits = 0;
        for (const auto &line : driver.lines)
            if (line.contains("channel") && line["channel"] == 7 && line["message"]["type"] == "exit") {
                ++exits;
                EXPECT_EQ(line["message"], (Json{{"type", "exit"}, {"code", 3}}));
            }
        EXPECT_EQ(exits, 1u);
    }
    // The inner block has already ended the driver, so nothing is still using the folder.
    fs::remove_all(home);
}

// A background job typed into a terminal ends with the core, whether its input ends or it is told
// to stop with SIGTERM: the exit clean-up hangs the shells up and kills what is left of their
// sessions.
TEST(IpcDriverTerminal, BackgroundJobsEndWithTheCore) {
    const auto home = fs::temp_directory_path() / ("ipc-driver-home-" + support::random_text(8));
    fs::create_directories(home / "project");
    const std::string root = fs::canonical(home / "project").string();
    for (bool terminated : {false, true}) {
        // A new number on each turn keeps a job left by the first turn from being taken for the
        // second one's.
        const std::string seconds = std::to_string(100000 + std::stoi(support::random_text(5, "0123456789")));
        {
            Driver driver(home);
            ASSERT_TRUE(driver.cmd("open_project", {{"root", root}}).contains("ok"));
            auto opened = driver.cmd(
                "terminal_open", {{"root", root}, {"cols", 80}, {"rows", 24}, {"onOutput", "__CHANNEL__:7"}});
            ASSERT_TRUE(opened.contains("ok")) << opened;
            const std::string id = opened["ok"]["id"];
            driver.cmd("terminal_write", {{"root", root}, {"id", id}, {"data", "sleep " + seconds + " &\n"}});
            for (int i = 0; i < 5000 && !running({"sleep", seconds}); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            // If the job had not started, the check that it is gone would pass without proving
            // anything.
            ASSERT_TRUE(running({"sleep", seconds}));
            // The signal goes out before the destructor closes the input. Without it, the closed
            // input is what ends the driver.
            if (terminated)
                driver.signal(SIGTERM);
        }
        // The driver has been waited for by now, but the job may take a moment longer to vanish
        // from `/proc`.
        for (int i = 0; i < 5000 && running({"sleep", seconds}); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_FALSE(running({"sleep", seconds})) << (terminated ? "SIGTERM" : "end of input");
    }
    fs::remove_all(home);
}
