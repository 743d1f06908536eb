// A second start of the installed application that cannot hand over at once: it never runs beside a
// copy that holds the one-copy lock, never waits for ever on a copy whose socket is gone, and says
// that it waits. Real processes of an installed copy, headless.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/installed_copy.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::ChildProcess;
using namespace testing_support::second_start;

namespace {

constexpr std::string_view STILL_STARTING = "Lanternix is still starting";
constexpr std::string_view RELISTENING = "Lanternix is running and is making its command-line socket again";
constexpr std::string_view NOT_ANSWERED = "Lanternix is running but has not answered yet";
constexpr std::string_view QUITTING = "Lanternix is quitting";

// Watches the start until it says `notice` or ends; whether it said it.
bool says(ChildProcess &start, std::string_view notice) {
    return testing_support::poll_until(START_LIMIT,
                                       [&] {
                                           return !start.still_running_after(50ms) ||
                                                  start.err().find(notice) != std::string::npos;
                                       }) &&
           start.err().find(notice) != std::string::npos;
}

std::size_t count(std::string_view text, std::string_view part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// The listener of the running copy: it introduces itself as asked and takes the files.
void take(int fd, const support::Json &request) {
    FakeListener::introduce(fd, request);
    (void)command_line::reply(fd, support::Json{{"ok", true}});
}

} // namespace

// Something else at the lock's path while a copy still starting holds the lock it opened: a start
// cannot tell whether a copy runs, so it says why and ends rather than run as a second copy.
TEST(SecondStart, ALockItCannotUseEndsTheStart) {
    struct Case {
        const char *name;
        std::function<void(const fs::path &lock, const fs::path &held)> put;
        const char *why;
    };
    const Case cases[] = {
        {"a folder", [](const fs::path &lock, const fs::path &) { fs::create_directory(lock); },
         "it is a folder"},
        {"a pipe", [](const fs::path &lock, const fs::path &) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); },
         "it is a pipe"},
        {"a link to the lock",
         [](const fs::path &lock, const fs::path &held) { fs::create_symlink(held, lock); }, "it is a link"},
        {"a hard link to the lock",
         [](const fs::path &lock, const fs::path &held) { fs::create_hard_link(held, lock); },
         "it has another name"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Installed installed;
        // The copy still starting keeps its lock open after the lock's path was taken from it.
        const auto holder = installed.hold_claim("starting\n");
        const fs::path held = installed.dir / "held.lock";
        fs::rename(installed.claim, held);
        c.put(installed.claim, held);
        auto second = installed.start({installed.dir.write("page.html", "<p>a</p>").string()});
        expect_refused(*second,
                       "its one-copy lock " + installed.claim.string() + " cannot be used (" + c.why);
    }
}

// What answers at the socket is judged only after the lock: a listener that names another
// executable, or answers with an error, while this application's copy holds the lock, or a
// listener that closes a connection unread, makes no second copy.
TEST(SecondStart, NoAnswerAtTheSocketMakesASecondCopy) {
    const std::string page_text = "<p>a</p>";
    {
        SCOPED_TRACE("a listener naming another executable beside a copy still starting");
        Installed installed;
        const auto holder = installed.hold_claim("starting\n");
        FakeListener other(installed.socket, [](int fd, const support::Json &) {
            (void)command_line::reply(
                fd,
                support::Json{
                    {"running", {{"executable", "/opt/else/lanternix"}, {"version", "9"}, {"build", ""}}}});
        });
        auto second = installed.start({installed.dir.write("page.html", page_text).string()});
        expect_refused(*second, "Lanternix is already running without its command line");
    }
    {
        SCOPED_TRACE("an error answer, with no copy holding the lock");
        Installed installed;
        FakeListener refusing(installed.socket, [](int fd, const support::Json &) {
            (void)command_line::reply(fd, support::Json{{"error", "Command line unavailable"}});
        });
        auto second = installed.start({installed.dir.write("page.html", page_text).string()});
        expect_refused(*second, "refused what was asked (Command line unavailable)");
        EXPECT_FALSE(installed.claimed());
    }
    {
        SCOPED_TRACE("a connection closed unread, then the files taken");
        Installed installed;
        FakeListener full(installed.socket, take, 1);
        auto second = installed.start({installed.dir.write("page.html", page_text).string()});
        expect_handed_over(*second);
        EXPECT_EQ(full.lines().size(), 1u);
    }
}

// One argument whose file address alone is longer than a line of the listener: the start names it,
// cut to a readable length, and ends before it sends anything; the running copy stays the one.
TEST(SecondStart, AnArgumentTooLongToHandOverIsRefusedByName) {
    Installed installed;
    auto first = installed.start();
    ASSERT_TRUE(testing_support::poll_until(START_LIMIT, [&] { return installed.listening(); }));
    const std::string name = (installed.dir / ("start-" + std::string(70000, 'a') + "-end.html")).string();
    auto second = installed.start({name});
    expect_refused(*second, "This file's name is too long for Lanternix to open");
    auto ended = second->wait(1s);
    ASSERT_TRUE(ended);
    EXPECT_NE(ended->err.find(name.substr(0, 30)), std::string::npos) << "the file is not named";
    EXPECT_NE(ended->err.find("-end.html"), std::string::npos) << "the file is not named";
    EXPECT_LT(ended->err.size(), 2000u) << "the name was not cut";
    EXPECT_TRUE(first->still_running_after(300ms));
    EXPECT_TRUE(installed.listening());
    end(*first);
}

// A copy that nothing listens for at its socket, whether it says it listens (the file removed) or
// that it has no listener (it could not take its path again), is given a bounded time to listen
// again, and the start says meanwhile that it makes its socket again (not that it is still
// starting); after it the start says why and ends.
TEST(SecondStart, ACopyWhoseSocketIsGoneIsWaitedForABoundedTime) {
    Installed installed;
    const struct {
        const char *says;
        std::string why;
    } cases[] = {
        {"listening\n", "its command-line socket " + installed.socket.string() + " is gone"},
        {"no listener\n", "Lanternix is already running without its command line"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.says);
        const auto holder = installed.hold_claim(c.says);
        auto second = installed.start({installed.dir.write("page.html", "<p>a</p>").string()});
        expect_refused(*second, c.why);
        const std::string err = second->wait(1s)->err;
        EXPECT_EQ(count(err, RELISTENING), 1u) << err;
        EXPECT_EQ(err.find(STILL_STARTING), std::string::npos) << err;
    }
}

// The copy's socket removed and its path then taken by a folder, which it cannot clear: it says it
// has no listener and tries its path again every second. A start meanwhile waits, saying so, and
// hands its file over once the folder has gone and the copy listens again; no second copy runs.
TEST(SecondStart, ACopyThatCouldNotListenAgainIsWaitedForAndTakesTheFile) {
    Installed installed;
    auto first = installed.start();
    ASSERT_TRUE(testing_support::poll_until(START_LIMIT, [&] {
        return installed.lock_state() == "listening\n";
    })) << first->err();
    const auto session = installed.session();
    // Removed and taken at once; the copy may make its socket again in between, and lose it again.
    ASSERT_TRUE(testing_support::poll_until(START_LIMIT, [&] {
        std::error_code ignored;
        fs::remove(installed.socket, ignored);
        return ::mkdir(installed.socket.c_str(), 0700) == 0;
    }));
    ASSERT_TRUE(
        testing_support::poll_until(START_LIMIT, [&] { return installed.lock_state() == "no listener\n"; }))
        << installed.lock_state() << first->err();
    auto second = installed.start({installed.dir.write("page.html", "<p>a</p>").string()});
    ASSERT_TRUE(says(*second, RELISTENING)) << second->err();
    ASSERT_TRUE(fs::remove(installed.socket));
    expect_handed_over(*second);
    EXPECT_EQ(count(second->wait(1s)->err, RELISTENING), 1u);
    EXPECT_TRUE(first->still_running_after(300ms));
    EXPECT_EQ(installed.session(), session) << "a second copy wrote the session";
    EXPECT_EQ(installed.lock_state(), "listening\n");
    end(*first);
}

// A start that has waited a few seconds for the copy to listen again (its socket's path taken by a
// folder meanwhile) hands its file over once the copy listens, and says nothing of a copy that has
// not answered: the copy answers at once.
TEST(SecondStart, AStartThatWaitedSaysNothingOfACopyThatAnswersAtOnce) {
    Installed installed;
    const auto holder = installed.hold_claim("listening\n");
    ASSERT_EQ(::mkdir(installed.socket.c_str(), 0700), 0);
    auto second = installed.start({installed.dir.write("page.html", "<p>a</p>").string()});
    ASSERT_TRUE(says(*second, RELISTENING)) << second->err();
    ASSERT_TRUE(fs::remove(installed.socket));
    FakeListener copy(installed.socket, take);
    expect_handed_over(*second);
    const std::string err = second->wait(1s)->err;
    EXPECT_EQ(err.find(NOT_ANSWERED), std::string::npos) << err;
    EXPECT_EQ(copy.lines().size(), 1u);
}

// A copy that takes the connection and then takes its time to answer (its main thread busy): the
// start says after a few seconds that it has not answered yet, and hands its file over once it does.
TEST(SecondStart, ACopySlowToAnswerIsWaitedForWithANotice) {
    Installed installed;
    std::atomic<bool> answer{false};
    FakeListener slow(installed.socket, [&](int fd, const support::Json &request) {
        FakeListener::introduce(fd, request);
        while (!answer.load())
            std::this_thread::sleep_for(20ms);
        (void)command_line::reply(fd, support::Json{{"ok", true}});
    });
    // However the test ends, the listener answers, so that it can be stopped.
    struct Answers {
        std::atomic<bool> &answer;
        ~Answers() { answer = true; }
    } answers{answer};
    auto second = installed.start({installed.dir.write("page.html", "<p>a</p>").string()});
    ASSERT_TRUE(says(*second, NOT_ANSWERED)) << second->err();
    answer = true;
    expect_handed_over(*second);
    EXPECT_EQ(count(second->wait(1s)->err, NOT_ANSWERED), 1u);
    EXPECT_EQ(slow.lines().size(), 1u);
}

// A copy that quits closes connections unread and says in its lock that it quits: a start waits for
// it to end, saying so, and then runs itself rather than being refused.
TEST(SecondStart, AStartMeetingACopyThatQuitsRunsOnceItHasEnded) {
    Installed installed;
    auto holder = installed.hold_claim("quitting\n");
    auto quitting = std::make_unique<FakeListener>(installed.socket, take, 1 << 20);
    auto second = installed.start({installed.dir.write("page.html", "<p>a</p>").string()});
    ASSERT_TRUE(says(*second, QUITTING)) << second->err();
    quitting.reset();
    holder = support::Descriptor();
    ASSERT_TRUE(testing_support::poll_until(START_LIMIT, [&] {
        return !second->still_running_after(50ms) || second->err().find(BUILT) != std::string::npos;
    })) << second->err();
    EXPECT_NE(second->err().find(BUILT), std::string::npos) << second->err();
    EXPECT_EQ(second->err().find("refused"), std::string::npos) << second->err();
    end(*second);
}

// A start waiting for a copy still starting says so after a few seconds (on standard error, without
// a display), once, and still hands its file over when the copy listens; a hand-over done at once
// says nothing of it.
TEST(SecondStart, AWaitingStartSaysItWaitsAndStillHandsOver) {
    Installed installed;
    const fs::path page = installed.dir.write("page.html", "<p>a</p>");
    {
        SCOPED_TRACE("a copy that listens");
        FakeListener listening(installed.socket, take);
        auto second = installed.start({page.string()});
        expect_handed_over(*second);
        EXPECT_EQ(second->wait(1s)->err.find(STILL_STARTING), std::string::npos);
    }
    SCOPED_TRACE("a copy still starting");
    auto holder = installed.hold_claim("starting\n");
    auto second = installed.start({page.string()});
    ASSERT_TRUE(testing_support::poll_until(START_LIMIT, [&] {
        return !second->still_running_after(50ms) || second->err().find(STILL_STARTING) != std::string::npos;
    }));
    ASSERT_TRUE(second->still_running_after(0ms)) << second->err();
    FakeListener ready(installed.socket, take);
    expect_handed_over(*second);
    EXPECT_EQ(count(second->wait(1s)->err, STILL_STARTING), 1u);
    EXPECT_EQ(ready.lines().size(), 1u);
}
