// A start of the installed application from the desktop while its copy is still starting: after a
// few seconds it shows that it waits, and the notice goes once the wait ends, by the hand-over or by
// the failure's own dialog.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <sstream>

#include "display.h"
#include "support/child_process.h"
#include "support/installed_copy.h"

using testing_support::ChildProcess;
using namespace testing_support::second_start;

namespace {

// The processes whose parent is `parent`. Any process of the machine may end while it is looked at:
// one that has gone is left out.
std::vector<pid_t> children(pid_t parent) {
    std::vector<pid_t> out;
    std::error_code error;
    for (fs::directory_iterator entry("/proc", error), end; !error && entry != end; entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = pid_t(std::stol(name));
        const auto stat = testing_support::process_file(pid, "stat");
        if (!stat)
            continue;
        // "pid (command) state ppid ...": the command may hold spaces and parentheses.
        const auto close = stat->rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(stat->substr(close + 1));
        std::string state;
        pid_t ppid = 0;
        if (rest >> state >> ppid && ppid == parent)
            out.push_back(pid);
    }
    return out;
}

bool shows_a_window(pid_t pid) {
    auto ids = gui_test::run_tool({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)});
    return ids && !ids->empty();
}

bool gone(pid_t pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// A GTK process that maps its first window on one core shared with a busy loop (and with this test,
// the start and the X server) takes tens of seconds: the bound covers several times that, and the
// look, which lists every process and runs xdotool, is made only a few times a second so that it
// takes little of the core the window waits for.
constexpr auto MAP_LIMIT = 120s;
constexpr auto LOOK_PAUSE = 300ms;

// Looks until `shown` answers true or MAP_LIMIT has passed; between looks the start's output is
// collected.
bool within_map_limit(ChildProcess &start, const std::function<bool()> &shown) {
    return testing_support::poll_until(MAP_LIMIT, [&] {
        (void)start.still_running_after(LOOK_PAUSE);
        return shown();
    });
}

} // namespace

TEST(SecondStartNotice, ShowsTheWaitAndGoesWhenItEnds) {
    LX_REQUIRE_DISPLAY();
    Installed installed;
    installed.add_modules();
    const fs::path page = installed.dir.write("page.html", "<p>a</p>");
    const std::vector<ChildProcess::EnvChange> desktop = {{"DISPLAY", *gui_test::display().name},
                                                          {"GDK_BACKEND", "x11"}};
    const auto holder = installed.hold_claim("starting\n");
    struct Case {
        const char *name;
        FakeListener::Respond respond;
        bool handed_over;
    };
    const Case cases[] = {
        {"the copy takes the file",
         [](int fd, const support::Json &request) {
             FakeListener::introduce(fd, request);
             (void)command_line::reply(fd, support::Json{{"ok", true}});
         },
         true},
        {"the copy refuses it",
         [](int fd, const support::Json &) {
             (void)command_line::reply(fd, support::Json{{"error", "Command line unavailable"}});
         },
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto second = installed.start({page.string()}, desktop);
        pid_t notice = 0;
        ASSERT_TRUE(within_map_limit(*second,
                                     [&] {
                                         for (pid_t child : children(second->pid()))
                                             if (shows_a_window(child))
                                                 notice = child;
                                         return notice != 0;
                                     }))
            << "no notice was shown: " << second->err();
        EXPECT_NE(second->err().find("Lanternix is still starting"), std::string::npos) << second->err();
        ASSERT_TRUE(second->still_running_after(0ms));

        FakeListener copy(installed.socket, c.respond);
        if (c.handed_over) {
            expect_handed_over(*second);
        } else {
            // The failure's dialog, shown by the start itself, takes the notice's place.
            EXPECT_TRUE(within_map_limit(*second, [&] { return shows_a_window(second->pid()); }));
            EXPECT_TRUE(children(second->pid()).empty());
            second->signal(SIGKILL);
            ASSERT_TRUE(second->wait(10s));
        }
        EXPECT_TRUE(gone(notice)) << "the notice outlived the wait";
    }
}
