// Terminal sessions with a real /bin/sh on a real pseudo-terminal, output read from the headless
// shell's channel log.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "context/build_info_testing.h"
#include "platform/pty.h"
#include "platform/shell_headless.h"
#include "project/project.h"
#include "support/random.h"
#include "support/temp_project.h"
#include "windows/terminal.h"

using namespace std::chrono_literals;
using build_info::testing::ScopedDisable;
using support::Json;
namespace fs = std::filesystem;

namespace {

// Polls `done` until it holds or ten seconds pass (a generous bound for a loaded machine; a pass
// returns as soon as the shell has answered).
bool eventually(const std::function<bool()> &done) {
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
        if (done())
            return true;
        std::this_thread::sleep_for(2ms);
    }
    return done();
}

// Whether a live (not zombie) process belongs to the terminal session led by `leader`.
bool session_has_live_process(pid_t leader) {
    for (const auto &entry : fs::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        // pid (comm) state ppid pgrp session ...
        auto close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        long ppid, pgrp, session;
        rest >> state >> ppid >> pgrp >> session;
        if (session == leader && state != 'Z' && state != 'X')
            return true;
    }
    return false;
}

class TerminalTest : public ::testing::Test {
protected:
    TerminalTest() {
        if (const char *shell = std::getenv("SHELL"))
            old_shell = shell;
        ::setenv("SHELL", "/bin/sh", 1);
        // A shell that ignores the hang-up is killed after this, rather than the usual half second.
        terminal::testing::set_hang_up_grace(std::chrono::milliseconds(100));
        app.manage(std::make_shared<project::Workspace>());
        app.manage(std::make_shared<terminal::Terminals>());
        for (auto label : {"main", "other"}) {
            shell::WindowConfig config;
            config.label = label;
            EXPECT_TRUE(app.create_window(config));
            workspace().lock(label)->set(project.root());
        }
    }
    ~TerminalTest() override {
        terminals().close_all();
        terminal::testing::set_hang_up_grace(std::nullopt);
        build_info::testing::restore_all();
        if (old_shell)
            ::setenv("SHELL", old_shell->c_str(), 1);
        else
            ::unsetenv("SHELL");
    }
    project::Workspace &workspace() { return app.state<project::Workspace>(); }
    terminal::Terminals &terminals() { return app.state<terminal::Terminals>(); }
    std::string root() const { return project.root().string(); }

    Result<terminal::Started> open(const std::string &window = "main", std::uint16_t cols = 80,
                                   std::uint16_t rows = 24, std::uint32_t channel = 7) {
        return terminal::terminal_open(app, window, terminals(), root(), cols, rows,
                                       app.channel(window, channel));
    }
    Status write(const std::string &id, const std::string &data, const std::string &window = "main") {
        return terminal::terminal_write(app, window, terminals(), root(), id, data);
    }
    // Everything the channel carried: the data bytes joined, and the exit codes.
    std::string output(std::uint32_t channel = 7) const {
        std::string bytes;
        for (const auto &m : app.channel_messages())
            if (m.id == channel && m.message["type"] == "data")
                for (const auto &b : m.message["data"])
                    bytes += static_cast<char>(b.get<int>());
        return bytes;
    }
    std::vector<Json> exits(std::uint32_t channel = 7) const {
        std::vector<Json> out;
        for (const auto &m : app.channel_messages())
            if (m.id == channel && m.message["type"] == "exit")
                out.push_back(m.message);
        return out;
    }
    bool prints(const std::string &text, std::uint32_t channel = 7) {
        return eventually([&] { return output(channel).find(text) != std::string::npos; });
    }
    std::shared_ptr<terminal::Session> session(const std::string &id, const std::string &window = "main") {
        return *terminals().session(window, id);
    }
    pid_t shell_pid(const std::string &id) { return (*session(id)->io.lock())->child->pid(); }

    std::optional<std::string> old_shell;
    TempProject project;
    shell::HeadlessApp app;
};

} // namespace

TEST_F(TerminalTest, RunsTheShellInTheProjectAndReportsItsExitOnce) {
    auto started = open();
    ASSERT_TRUE(started) << started.error();
    EXPECT_TRUE(support::is_uuid(started->id));
    EXPECT_EQ(Json(*started), (Json{{"id", started->id}, {"shell", "sh"}}));
    const auto &id = started->id;

    ASSERT_TRUE(write(id, "echo lx-$((6*7)) $TERM $COLORTERM $TERM_PROGRAM; pwd\n"));
    EXPECT_TRUE(prints("lx-42 xterm-256color truecolor Lanternix"));
    EXPECT_TRUE(prints(root()));

    ASSERT_TRUE(terminal::terminal_resize(app, "main", terminals(), root() + "/", id, 100, 30));
    ASSERT_TRUE(write(id, "stty size\n"));
    EXPECT_TRUE(prints("30 100"));

    ASSERT_TRUE(write(id, "exit 3\n"));
    ASSERT_TRUE(eventually([&] { return !exits().empty(); }));
    EXPECT_EQ(write(id, "echo\n").error(), "terminal_exited");
    EXPECT_EQ(exits(), std::vector<Json>{(Json{{"type", "exit"}, {"code", 3}})});
    // An exited session stays listed until the page closes it.
    EXPECT_TRUE(terminals().session("main", id));
    EXPECT_TRUE(terminal::terminal_close("main", terminals(), id));
    EXPECT_EQ(terminal::terminal_ack("main", terminals(), id, 1).error(), "terminal_unavailable");
    EXPECT_EQ(exits().size(), 1u);
}

TEST_F(TerminalTest, RefusesBadSizesForeignIdsAndAnotherProject) {
    for (auto [cols, rows] :
         std::initializer_list<std::pair<int, int>>{{1, 24}, {1001, 24}, {80, 0}, {80, 501}})
        EXPECT_EQ(open("main", cols, rows).error(), "terminal_invalid_size") << cols << "x" << rows;
    auto small = open("main", 2, 1);
    ASSERT_TRUE(small) << small.error();
    auto large = open("main", 1000, 500);
    ASSERT_TRUE(large) << large.error();
    const auto &id = small->id;

    EXPECT_EQ(terminal::terminal_resize(app, "main", terminals(), root(), id, 1, 24).error(),
              "terminal_invalid_size");
    EXPECT_EQ(write(id, "x", "other").error(), "terminal_unavailable");
    EXPECT_EQ(terminal::terminal_resize(app, "other", terminals(), root(), id, 80, 24).error(),
              "terminal_unavailable");
    EXPECT_EQ(terminal::terminal_ack("other", terminals(), id, 1).error(), "terminal_unavailable");
    EXPECT_EQ(terminal::terminal_close("other", terminals(), id).error(), "terminal_unavailable");
    EXPECT_EQ(terminal::terminal_close("main", terminals(), support::uuid_v4()).error(),
              "terminal_unavailable");

    EXPECT_EQ(write(id, std::string(terminal::INPUT_LIMIT + 1, 'a')).error(), "terminal_input_limit");
    EXPECT_EQ(terminal::terminal_open(app, "main", terminals(), "/elsewhere", 80, 24, app.channel("main", 7))
                  .error(),
              "terminal_workspace_changed");

    // The window moves to another project: its old sessions refuse input but still close.
    TempProject next;
    workspace().lock("main")->set(next.root());
    auto next_root = next.root().string();
    EXPECT_EQ(terminal::terminal_write(app, "main", terminals(), next_root, id, "x").error(),
              "terminal_workspace_changed");
    EXPECT_EQ(terminal::terminal_resize(app, "main", terminals(), next_root, id, 80, 24).error(),
              "terminal_workspace_changed");
    EXPECT_TRUE(terminal::terminal_close("main", terminals(), id));

    ScopedDisable off("workspace.terminal.enabled");
    EXPECT_EQ(terminal::terminal_ack("main", terminals(), large->id, 1).error(), "terminal_disabled");
}

TEST_F(TerminalTest, WritesExactlyTheInputLimit) {
    auto started = open();
    ASSERT_TRUE(started);
    ASSERT_TRUE(write(started->id, "stty -echo; cat > typed.txt\n"));
    std::string input;
    while (input.size() < terminal::INPUT_LIMIT)
        input += std::string(63, 'a') + "\n";
    ASSERT_EQ(input.size(), terminal::INPUT_LIMIT);
    ASSERT_TRUE(write(started->id, input));
    ASSERT_TRUE(write(started->id, "\x04"));
    EXPECT_TRUE(eventually([&] {
        std::error_code error;
        return fs::file_size(project.root() / "typed.txt", error) == terminal::INPUT_LIMIT;
    }));
}

TEST_F(TerminalTest, CountsSessionsPerWindowAndInAll) {
    {
        ScopedDisable tabs("workspace.terminal.tabs");
        auto first = open("main");
        ASSERT_TRUE(first);
        EXPECT_EQ(open("main").error(), "terminal_limit");
        EXPECT_TRUE(open("other"));
        terminals().close_all();
    }
    std::vector<std::string> labels, ids;
    for (int w = 0; w < 4; ++w) {
        labels.push_back("project-window-" + support::uuid_v4());
        shell::WindowConfig config;
        config.label = labels.back();
        ASSERT_TRUE(app.create_window(config));
        workspace().lock(labels.back())->set(project.root());
        for (int i = 0; i < 8; ++i) {
            auto started = open(labels.back());
            ASSERT_TRUE(started) << w << "/" << i << ": " << started.error();
            ids.push_back(started->id);
        }
        if (w == 0) {
            EXPECT_EQ(open(labels.back()).error(), "terminal_limit");
        }
    }
    EXPECT_EQ(open("main").error(), "terminal_limit");
    // Closing one window's sessions leaves the others running.
    terminals().close_window(labels[0]);
    EXPECT_EQ(terminals().session(labels[0], ids[0]).error(), "terminal_unavailable");
    EXPECT_FALSE((*session(ids[8], labels[1])->io.lock())->stopped);
    EXPECT_TRUE(open("main"));
}

TEST_F(TerminalTest, OutputWaitsForCreditAndResumesAfterAnAcknowledgement) {
    auto started = open();
    ASSERT_TRUE(started);
    auto s = session(started->id);
    ASSERT_TRUE(write(started->id, "yes\n"));
    ASSERT_TRUE(eventually([&] { return s->flow.unacknowledged() >= terminal::CREDIT_WINDOW; }));
    const auto held = s->flow.unacknowledged();
    EXPECT_LE(held, terminal::CREDIT_WINDOW - 1 + terminal::READ_CHUNK);
    // Credit counts exactly the bytes sent; the last of them may still be on the way to the window.
    EXPECT_TRUE(eventually([&] { return output().size() == held; })) << output().size() << " of " << held;
    EXPECT_EQ(s->flow.unacknowledged(), held); // and nothing more is sent without credit

    // The last chunk may have taken the count up to a whole chunk past the window: acknowledging a
    // chunk is what surely brings it back under.
    ASSERT_TRUE(terminal::terminal_ack("main", terminals(), started->id, terminal::READ_CHUNK));
    EXPECT_TRUE(eventually([&] { return output().size() > held; }));
    // One acknowledgement returns at most the window and never takes the count below zero.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(terminal::terminal_ack("main", terminals(), started->id, ~0ull));
    EXPECT_LE(s->flow.unacknowledged(), terminal::CREDIT_WINDOW - 1 + terminal::READ_CHUNK);
    ASSERT_TRUE(terminal::terminal_close("main", terminals(), started->id));
    EXPECT_TRUE(exits().empty());
}

TEST_F(TerminalTest, CloseEndsTheForegroundJob) {
    auto started = open();
    ASSERT_TRUE(started);
    const pid_t leader = shell_pid(started->id);
    ASSERT_TRUE(write(started->id, "sleep 1000\n"));
    ASSERT_TRUE(eventually([&] {
        auto group = (*session(started->id)->io.lock())->master->foreground_group();
        return group && *group != leader;
    }));
    ASSERT_TRUE(terminal::terminal_close("main", terminals(), started->id));
    EXPECT_TRUE(eventually([&] { return !session_has_live_process(leader); }));
    EXPECT_EQ(write(started->id, "x").error(), "terminal_unavailable");
    EXPECT_TRUE(exits().empty());
}

// Closing hangs the shell up and then kills what is left of its session: a background job,
// hung up by the shell (bash) or not (dash), one that ignores the hang-up, and a shell that
// ignores it itself.
TEST_F(TerminalTest, CloseEndsEveryProcessOfTheShellsSession) {
    // Interactive shells without start-up files: what is tested is how they end.
    const terminal::ShellCommand dash{"/bin/sh", {"-i"}, "sh"};
    const terminal::ShellCommand bash{"/bin/bash", {"--noprofile", "--norc", "-i"}, "bash"};
    struct Case {
        const terminal::ShellCommand &shell;
        const char *input;
    };
    const Case cases[] = {
        {dash, "sleep 7771 &"},
        {bash, "sleep 7771 &"},
        {dash, "nohup sleep 7772 >/dev/null 2>&1 &"},
        {bash, "trap '' HUP; sleep 7773 &"},
    };
    std::uint32_t channel = 20;
    for (const auto &c : cases) {
        auto id =
            terminals().open(workspace(), "main", project.root(), c.shell, 80, 24,
                             [out = app.channel("main", ++channel)](const Json &m) { return out.send(m); });
        ASSERT_TRUE(id) << id.error();
        const pid_t leader = shell_pid(*id);
        // One line, so an interactive shell cannot drop the rest as typed ahead; the terminal's echo of
        // it shows the sum unworked, so only the shell's output matches.
        ASSERT_TRUE(write(*id, std::string(c.input) + " echo bg-$((100+" + std::to_string(channel) + "))\n"));
        ASSERT_TRUE(prints("bg-" + std::to_string(100 + channel), channel)) << c.shell.name << " " << c.input;
        ASSERT_TRUE(terminal::terminal_close("main", terminals(), *id));
        EXPECT_TRUE(eventually([&] { return !session_has_live_process(leader); }))
            << c.shell.name << " " << c.input;
    }
}

// The core's exit closes every terminal the same way, all of them hung up together.
TEST_F(TerminalTest, CloseAllEndsTheSessionsOfEveryWindow) {
    std::vector<pid_t> leaders;
    for (auto [window, channel] : {std::pair{"main", 7u}, std::pair{"other", 8u}}) {
        auto started = open(window, 80, 24, channel);
        ASSERT_TRUE(started) << started.error();
        leaders.push_back((*session(started->id, window)->io.lock())->child->pid());
        ASSERT_TRUE(write(started->id, "sleep 7774 & echo bg-$((6*7))\n", window));
        ASSERT_TRUE(prints("bg-42", channel));
    }
    terminals().close_all();
    for (pid_t leader : leaders)
        EXPECT_TRUE(eventually([&] { return !session_has_live_process(leader); }));
}

TEST_F(TerminalTest, AShellThatOutlivesItsOutputDoesNotHoldUpClosing) {
    terminal::ShellCommand quiet{"/bin/sh", {"-c", "exec </dev/null >/dev/null 2>&1; sleep 1000"}, "sh"};
    auto id = terminals().open(workspace(), "main", project.root(), quiet, 80, 24,
                               [](const Json &) -> Status { return {}; });
    ASSERT_TRUE(id) << id.error();
    auto s = session(*id);
    const pid_t leader = shell_pid(*id);
    ASSERT_TRUE(eventually([&] { return s->output_ended(); }));
    terminals().close_window("main");
    EXPECT_TRUE((*s->io.lock())->stopped);
    EXPECT_TRUE(eventually([&] { return !session_has_live_process(leader); }));
}

TEST_F(TerminalTest, AFailedSendStopsTheSession) {
    auto started = open("main", 80, 24, 9);
    ASSERT_TRUE(started);
    auto s = session(started->id);
    app.fail_delivery("main", "page gone");
    ASSERT_TRUE(write(started->id, "echo hi\n"));
    EXPECT_TRUE(eventually([&] { return (*s->io.lock())->stopped; }));
    EXPECT_TRUE(s->flow.closed());
    app.fail_delivery("main", "");
    EXPECT_EQ(write(started->id, "x").error(), "terminal_exited");
    EXPECT_TRUE(terminal::terminal_close("main", terminals(), started->id));
}
