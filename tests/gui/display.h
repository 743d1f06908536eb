#pragma once
// A display for the desktop shell's tests: the one in DISPLAY when it answers, else a private Xvfb
// started for this test process (and stopped with it). Tests skip, saying why, only when no X
// server can be had at all.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace gui_test {

// The display name (":7"), or the reason none is available.
struct Display {
    std::optional<std::string> name;
    std::string why;
};
const Display &display();

// Runs a tool of the display (xdotool, xwininfo, xprop, import) to its end; its standard output,
// none when it could not run or failed.
std::optional<std::string> run_tool(const std::vector<std::string> &argv);

// Starts a tool without waiting; `done` answers once it has ended.
std::function<bool()> start_tool(const std::vector<std::string> &argv);

} // namespace gui_test

#define LX_REQUIRE_DISPLAY()                                                                                 \
    do {                                                                                                     \
        if (!gui_test::display().name)                                                                       \
            GTEST_SKIP() << "no X server could be started: " << gui_test::display().why;                     \
    } while (0)
