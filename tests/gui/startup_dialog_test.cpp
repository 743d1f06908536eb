// The installed application whose windows' pages never start: the start-up watchdog asks the user
// whether to retry or quit, and a SIGTERM still ends the copy while that question is open.
#include <gtest/gtest.h>

#include <csignal>

#include "display.h"
#include "support/child_process.h"
#include "support/installed_copy.h"

using testing_support::ChildProcess;
using namespace testing_support::second_start;

namespace {

// The silent-page module's line for each message dialog shown.
constexpr std::string_view DIALOG = "silent page: dialog: ";

} // namespace

// The question comes on a nested loop of the main thread, one for each window restored (three
// here, the later ones inside the first); SIGTERM ends the copy as Quit does, with status 0, and
// waits for no answer.
TEST(StartupDialog, SigtermEndsTheCopyWhileTheQuestionIsOpen) {
    LX_REQUIRE_DISPLAY();
    Installed installed;
    installed.add_modules();
    auto app = installed.start({}, {{"DISPLAY", *gui_test::display().name},
                                    {"GDK_BACKEND", "x11"},
                                    {"GTK_MODULES", LX_GUI_SILENT_PAGE},
                                    {"LANG", "C.UTF-8"}});
    ASSERT_TRUE(app->started());
    // The watchdog asks 10 s after the window was made; the bound only keeps a broken start from
    // holding the test for ever.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (app->err().find(DIALOG) == std::string::npos && std::chrono::steady_clock::now() < deadline)
        ASSERT_TRUE(app->still_running_after(std::chrono::milliseconds(200))) << app->err();
    ASSERT_NE(app->err().find(std::string(DIALOG) + "Lanternix couldn\u2019t start this window."),
              std::string::npos)
        << app->err();
    ASSERT_TRUE(app->catches(SIGTERM));

    app->signal(SIGTERM);
    auto ended = app->wait(std::chrono::seconds(60));
    ASSERT_TRUE(ended) << "the copy did not end on SIGTERM while its start-up dialog was open\n"
                       << app->err();
    EXPECT_FALSE(ended->signalled) << "ended by signal " << ended->code << "\n" << ended->err;
    EXPECT_EQ(ended->code, 0) << ended->err;
}
