// The installed application started again while it runs, as a double-click in a file manager or on
// the desktop entry starts it: the second process hands over and ends before it has built anything,
// so one process keeps the session and no window record is written by two. Real processes, headless.
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/bundle.h"
#include "app/command_line.h"
#include "support/child_process.h"
#include "support/fd_io.h"
#include "support/temp_project.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::ChildProcess;

namespace {

constexpr auto START_LIMIT = 30s;

// An installed application in a folder of its own (its socket follows its path, so no other test's
// application answers it), a scratch home, and the session of an earlier run to restore.
struct Installed {
    TempDir dir;
    fs::path executable;
    fs::path socket;
    fs::path records;
    std::vector<ChildProcess::EnvChange> env;

    // `more_windows` empty project windows more in the session make the start-up slower.
    explicit Installed(int more_windows = 0) {
        dir.write("Lanternix/lanternix-application",
                  std::string(app_bundle::MARKER_HEADER) +
                      "identifier=app.lanternix.desktop\nversion=1.0.22\n");
        fs::create_directories(dir / "Lanternix/bin");
        executable = dir / "Lanternix/bin/lanternix";
        std::error_code error;
        fs::create_hard_link(testing_support::lanternix_executable(), executable, error);
        if (error)
            fs::copy_file(testing_support::lanternix_executable(), executable);
        executable = fs::canonical(executable);
        // "/tmp/lanternix-cli-<euid>/<digest>.sock", its folder made as the application makes it.
        socket = command_line::endpoint(executable).value();
        env = {{"HOME", (dir / "home").string()},
               {"XDG_DATA_HOME", (dir / "home/data").string()},
               {"XDG_CONFIG_HOME", (dir / "home/config").string()},
               {"XDG_CACHE_HOME", (dir / "home/cache").string()},
               {"DISPLAY", std::nullopt},
               {"WAYLAND_DISPLAY", std::nullopt},
               {"_LANTERNIX_SENTRY_REPORTER", std::nullopt}};
        records = dir / "home/data/app.lanternix.desktop/project-windows";
        dir.mkdir("site");
        dir.write("home/data/app.lanternix.desktop/project-windows/"
                  "project-window-6f1c2a9e-0b7d-4c52-9a3e-2d1f0e8b7c61.json",
                  "\"" + (dir / "site").string() + "\"");
        dir.write("home/data/app.lanternix.desktop/project-windows/"
                  "project-window-0d4e8b2a-5c3f-4a17-8e6b-9f2c1d7a3b45.json",
                  "null");
        for (int i = 0; i < more_windows; ++i) {
            char label[64];
            std::snprintf(label, sizeof label, "project-window-00000000-0000-4000-8000-%012d.json", i);
            dir.write("home/data/app.lanternix.desktop/project-windows/" + std::string(label), "null");
        }
    }
    ~Installed() {
        std::error_code ignored;
        fs::remove(socket, ignored);
    }

    std::unique_ptr<ChildProcess> start(std::vector<std::string> files = {}) const {
        std::vector<std::string> args{executable.string()};
        args.insert(args.end(), files.begin(), files.end());
        return std::make_unique<ChildProcess>(executable, args, env);
    }
    bool listening() const { return command_line::connect_socket(socket).has_value(); }

    // Every record with its inode, modification time and bytes: a rewrite (atomic, so a new
    // inode) or a new record changes it.
    std::map<std::string, std::string> session() const {
        std::map<std::string, std::string> out;
        std::error_code error;
        for (const auto &entry : fs::directory_iterator(records, error)) {
            struct stat info {};
            ::stat(entry.path().c_str(), &info);
            std::ifstream in(entry.path());
            out[entry.path().filename().string()] = std::to_string(info.st_ino) + " " +
                                                    std::to_string(info.st_mtim.tv_sec) + "." +
                                                    std::to_string(info.st_mtim.tv_nsec) + " " +
                                                    std::string(std::istreambuf_iterator<char>(in), {});
        }
        return out;
    }
};

// What a process says when it builds the application without a display: a start that handed over
// never gets that far.
constexpr std::string_view BUILT = "running without windows";

void end(ChildProcess &app) {
    if (testing_support::poll_until(10s, [&] { return app.catches(SIGTERM); }))
        app.signal(SIGTERM);
    else
        app.signal(SIGKILL);
    ASSERT_TRUE(app.wait(START_LIMIT));
}

} // namespace

TEST(SecondStart, HandsItsFilesToTheRunningCopyAndEnds) {
    Installed installed;
    auto first = installed.start();
    ASSERT_TRUE(testing_support::poll_until(START_LIMIT, [&] { return installed.listening(); }))
        << "the first start never listened";
    const auto session = installed.session();
    ASSERT_EQ(session.size(), 2u);

    const fs::path page = installed.dir.write("page.html", "<p>a</p>");
    struct Case {
        const char *name;
        std::vector<std::string> files;
    };
    for (const auto &c : {Case{"a file", {page.string()}}, Case{"no file", {}}}) {
        SCOPED_TRACE(c.name);
        auto second = installed.start(c.files);
        auto ended = second->wait(START_LIMIT);
        ASSERT_TRUE(ended) << "the second start is still running";
        EXPECT_FALSE(ended->signalled);
        EXPECT_EQ(ended->code, 0) << ended->err;
        EXPECT_EQ(ended->err.find(BUILT), std::string::npos) << ended->err;
        EXPECT_TRUE(first->still_running_after(300ms));
        EXPECT_EQ(installed.session(), session) << "a window record was written again";
    }
    EXPECT_TRUE(installed.listening());
    end(*first);
}

// Two starts at once with nothing running: one becomes the application, the other hands over to it
// once it listens. The same after the application was killed and left its socket behind.
TEST(SecondStart, TwoStartsAtOnceAndAStaleSocket) {
    // A session long enough to restore that a start which decided it is the application still has
    // no listener for a while: the other start must wait for it rather than decide the same.
    Installed installed(300);
    for (const char *round : {"nothing ran before", "a killed copy left its socket"}) {
        SCOPED_TRACE(round);
        // The turn is held while both start, so that both look for a listener before either has
        // one, however far apart the two processes get going.
        support::Descriptor turn(
            ::open(installed.socket.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_EQ(::flock(turn.get(), LOCK_EX), 0);
        auto one = installed.start();
        auto two = installed.start();
        std::this_thread::sleep_for(1s);
        turn = support::Descriptor();
        std::optional<testing_support::ChildExit> ended;
        ChildProcess *remaining = nullptr;
        ASSERT_TRUE(testing_support::poll_until(START_LIMIT, [&] {
            if (!one->still_running_after(0ms)) {
                ended = one->wait(1s);
                remaining = two.get();
            } else if (!two->still_running_after(0ms)) {
                ended = two->wait(1s);
                remaining = one.get();
            }
            return ended.has_value();
        })) << "both starts keep running";
        EXPECT_EQ(ended->code, 0) << ended->err;
        EXPECT_EQ(ended->err.find(BUILT), std::string::npos) << ended->err;
        EXPECT_TRUE(remaining->still_running_after(500ms));
        EXPECT_TRUE(installed.listening());

        remaining->signal(SIGKILL);
        ASSERT_TRUE(remaining->wait(START_LIMIT));
        ASSERT_TRUE(fs::exists(installed.socket)) << "the killed copy's socket should stay behind";
        ASSERT_FALSE(installed.listening());
    }
}
