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
#include <mutex>
#include <set>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/bundle.h"
#include "app/command_line.h"
#include "platform/shell.h"
#include "support/child_process.h"
#include "support/digest.h"
#include "support/fd_io.h"
#include "support/installed_copy.h"
#include "support/temp_project.h"
#include "support/another_user.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::ChildProcess;
using namespace testing_support::second_start;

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
    Installed installed;
    for (const char *round : {"nothing ran before", "a killed copy left its socket"}) {
        SCOPED_TRACE(round);
        // The turn is held until both have looked for a listener and opened the lock, so that both
        // decide by the lock; and the one that takes it is held before it listens, so that the other
        // finds a copy still starting rather than a listener.
        auto held = installed.hold_listening();
        support::Descriptor turn(::open(installed.claim.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_EQ(::flock(turn.get(), LOCK_EX), 0);
        auto one = installed.start();
        auto two = installed.start();
        ASSERT_TRUE(testing_support::poll_until(START_LIMIT, [&] {
            return Installed::has_open(*one, installed.claim) && Installed::has_open(*two, installed.claim);
        })) << "the starts never opened the lock";
        turn = support::Descriptor();
        ASSERT_TRUE(testing_support::poll_until(START_LIMIT, [&] { return installed.claimed(); }));
        EXPECT_TRUE(one->still_running_after(0ms) && two->still_running_after(0ms))
            << "a start ended while the copy could not listen";
        held = support::Descriptor();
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

// `make install` of another build while the application runs: a start of the new build is a start
// of the same application, and the running copy takes its file.
TEST(SecondStart, HandsOverToTheRunningCopyOfAnotherBuild) {
    Installed installed;
    auto first = installed.start();
    ASSERT_TRUE(testing_support::poll_until(START_LIMIT, [&] { return installed.listening(); }));
    const auto session = installed.session();
    installed.install_another_build();
    const fs::path page = installed.dir.write("page.html", "<p>a</p>");
    auto second = installed.start({page.string()});
    expect_handed_over(*second);
    EXPECT_TRUE(first->still_running_after(300ms));
    EXPECT_EQ(installed.session(), session) << "a window record was written again";

    // A copy from before builds were let through answers only a start that names its own build:
    // the start asks it again under that build, once.
    end(*first);
    FakeListener old(installed.socket, [](int fd, const support::Json &request) {
        const auto &start = request.at("start");
        (void)command_line::reply(
            fd, support::Json{
                    {"running",
                     {{"executable", start.at("executable")}, {"version", "1.0.21"}, {"build", "0ld"}}}});
        if (start.at("build") == "0ld" && start.at("version") == "1.0.21")
            (void)command_line::reply(fd, support::Json{{"ok", true}});
    });
    auto third = installed.start({page.string()});
    expect_handed_over(*third);
    EXPECT_EQ(old.lines().size(), 2u);
}

// A copy still restoring its session holds the lock and has no listener yet: a start with a file
// waits for it as long as it lives (here held before it listens past the 30 seconds a start once
// gave up after), and its file is handed over once it listens.
TEST(SecondStart, WaitsForACopyStillStartingHoweverLong) {
    Installed installed;
    auto held = installed.hold_listening();
    auto first = installed.start();
    ASSERT_TRUE(testing_support::poll_until(START_LIMIT, [&] { return installed.claimed(); }))
        << "the first start never took the lock";
    const fs::path page = installed.dir.write("page.html", "<p>a</p>");
    auto second = installed.start({page.string()});
    EXPECT_TRUE(second->still_running_after(32s)) << "the second start gave up on a copy that lives";
    EXPECT_FALSE(installed.listening());
    held = support::Descriptor();
    expect_handed_over(*second);
    EXPECT_TRUE(installed.listening());
    EXPECT_TRUE(first->still_running_after(300ms));
    end(*first);
}

// A copy that takes a connection and then says nothing in time (stopped, or stuck) is not another
// application: the start says Lanternix is not responding and ends, and no second copy runs.
TEST(SecondStart, ACopyThatDoesNotAnswerIsNotRespondingAndNoSecondRuns) {
    const std::vector<ChildProcess::EnvChange> quick = {{"_LANTERNIX_TEST_ANSWER_WAIT_MS", "1000"}};
    {
        SCOPED_TRACE("a stopped copy");
        Installed installed;
        auto first = installed.start();
        ASSERT_TRUE(testing_support::poll_until(START_LIMIT, [&] { return installed.listening(); }));
        first->signal(SIGSTOP);
        auto second = installed.start({installed.dir.write("page.html", "").string()}, quick);
        expect_refused(*second, "Lanternix is already running but is not responding");
        first->signal(SIGCONT);
        EXPECT_TRUE(first->still_running_after(300ms));
        end(*first);
    }
    {
        SCOPED_TRACE("a copy that introduces itself, then is silent");
        Installed installed;
        FakeListener silent(installed.socket, [](int fd, const support::Json &request) {
            FakeListener::introduce(fd, request);
            std::this_thread::sleep_for(3s);
        });
        auto second = installed.start({installed.dir.write("page.html", "").string()}, quick);
        expect_refused(*second, "Lanternix is already running but is not responding");
        EXPECT_EQ(silent.lines().size(), 1u) << "the request was sent again";
    }
}

// The socket folder in /tmp made first by another user: the copy that runs cannot listen there,
// and a second start says so and ends rather than run beside it.
TEST(SecondStart, ASocketFolderOfAnotherUserLeavesOneCopy) {
    Installed installed;
    const fs::path folder = installed.socket.parent_path();
    if (testing_support::no_other_user().empty())
        ASSERT_EQ(::chown(folder.c_str(), testing_support::another_user(), testing_support::another_user()), 0);
    else
        fs::permissions(folder, fs::perms::all, fs::perm_options::replace);
    auto first = installed.start();
    ASSERT_TRUE(testing_support::poll_until(START_LIMIT, [&] { return installed.claimed(); }));
    const fs::path page = installed.dir.write("page.html", "<p>a</p>");
    // Once its start-up is through, the running copy has said it has no listener.
    ASSERT_TRUE(
        testing_support::poll_until(START_LIMIT, [&] { return installed.lock_state() == "no listener\n"; }));
    auto second = installed.start({page.string()});
    expect_refused(*second, "the folder " + folder.string() + " belongs to another user");
    EXPECT_TRUE(first->still_running_after(300ms));
    end(*first);
}

// A listener of another user at the socket is never sent a path, by a second start or by the
// `lanternix` command. Needs root, to run that listener as another user.
TEST(SecondStart, NoPathGoesToAListenerOfAnotherUser) {
    if (!testing_support::no_other_user().empty())
        GTEST_SKIP() << "a listener of another user: " << testing_support::no_other_user();
    Installed installed;
    const fs::path page = installed.dir.write("page.html", "<p>a</p>");
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    auto addr = sockaddr_un{};
    addr.sun_family = AF_UNIX;
    std::copy(installed.socket.native().begin(), installed.socket.native().end(), addr.sun_path);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Bound where only root may, then listening as user 65534: the credentials a client sees.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0 ||
            ::listen(fd, 16) != 0)
            ::_exit(2);
        while (true) {
            const int connection = ::accept(fd, nullptr, nullptr);
            if (connection < 0)
                ::_exit(3);
            char bytes[4096];
            timeval tv{2, 0};
            ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            ssize_t got;
            while ((got = ::recv(connection, bytes, sizeof bytes, 0)) > 0)
                (void)!::write(report[1], bytes, std::size_t(got));
            ::close(connection);
        }
    }
    ::close(report[1]);
    ASSERT_TRUE(testing_support::poll_until(START_LIMIT, [&] { return fs::exists(installed.socket); }));
    ASSERT_TRUE(testing_support::poll_until(START_LIMIT, [&] { return installed.listening(); }));

    auto second = installed.start({page.string()});
    expect_refused(*second, "is served by another user (user id 65534)");
    ChildProcess command(installed.executable, {installed.executable.string(), "--cli", page.string()},
                         installed.env);
    auto ended = command.wait(START_LIMIT);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->code, 1);
    EXPECT_NE(ended->err.find("is served by another user (user id 65534)"), std::string::npos) << ended->err;

    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    std::string received;
    char bytes[4096];
    ssize_t got;
    while ((got = ::read(report[0], bytes, sizeof bytes)) > 0)
        received.append(bytes, std::size_t(got));
    ::close(report[0]);
    EXPECT_EQ(received, "") << "the listener of another user was sent a request";
}

// 700 files whose addresses pass one line of the listener: every file is handed over, in several
// requests, each sent once.
TEST(SecondStart, SevenHundredFilesAreHandedOverInSeveralRequests) {
    Installed installed;
    const std::string deep = std::string(200, 'd') + "/" + std::string(200, 'e');
    std::vector<std::string> files;
    std::set<std::string> urls;
    for (int i = 0; i < 700; ++i) {
        const fs::path file = installed.dir.write(
            "many/" + deep + "/" + std::to_string(i) + std::string(200, 'f') + ".html", "<p>a</p>");
        files.push_back(file.string());
        urls.insert(shell::file_url(file));
    }
    {
        SCOPED_TRACE("a listener that records the requests");
        FakeListener fake(installed.socket, [](int fd, const support::Json &request) {
            FakeListener::introduce(fd, request);
            (void)command_line::reply(fd, support::Json{{"ok", true}});
        });
        auto second = installed.start(files);
        expect_handed_over(*second);
        std::set<std::string> received;
        const auto lines = fake.lines();
        EXPECT_GT(lines.size(), 1u);
        for (const auto &line : lines) {
            EXPECT_LE(line.size(), command_line::LINE_LIMIT);
            const auto request = support::parse_json(line).value();
            for (const auto &url : request.at("start").at("urls"))
                EXPECT_TRUE(received.insert(url.get<std::string>()).second) << "sent twice: " << url;
        }
        EXPECT_TRUE(received == urls) << received.size() << " of " << urls.size() << " files handed over";
    }
    {
        SCOPED_TRACE("the running copy");
        auto first = installed.start();
        ASSERT_TRUE(testing_support::poll_until(START_LIMIT, [&] { return installed.listening(); }));
        auto second = installed.start(files);
        expect_handed_over(*second);
        EXPECT_TRUE(first->still_running_after(300ms));
        end(*first);
    }
}
