// The running copy's listener against what happens to its socket's path while it runs: a cleaner of
// old files in /tmp removes it, another listener takes it. The copy always quits (SIGTERM, Quit),
// listens again while it holds the one-copy lock, and the lock says whether it listens. And the
// lock is one place whatever the environment of a start. Real processes, headless.
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "app/command_line.h"
#include "context/configuration.h"
#include "providers/connections.h"
#include "providers/secret_journal.h"
#include "storage/s3_storage.h"
#include "support/child_process.h"
#include "support/data_home.h"
#include "support/digest.h"
#include "support/fd_io.h"
#include "support/json.h"
#include "support/random.h"
#include "support/temp_project.h"

#include "support/installed_copy.h"
#include "support/another_user.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing_support::second_start;
using testing_support::ChildProcess;

namespace {

// Generous: a copy that quits takes well under a second; one that hangs never ends.
constexpr auto QUIT_LIMIT = 10s;

std::string lock_says(const Installed &installed) {
    return installed.lock_state();
}

// The copy ends by itself, with status 0, once asked to.
void expect_quits(ChildProcess &app) {
    auto ended = app.wait(QUIT_LIMIT);
    ASSERT_TRUE(ended) << "the copy did not quit";
    EXPECT_FALSE(ended->signalled) << ended->err;
    EXPECT_EQ(ended->code, 0) << ended->err;
}

void terminate(ChildProcess &app) {
    ASSERT_TRUE(testing_support::poll_until(10s, [&] { return app.catches(SIGTERM); }));
    app.signal(SIGTERM);
}

} // namespace

// The socket file removed under the running copy: a start hands its file over all the same (the copy
// listens again), one process remains, and then the copy quits on SIGTERM even when its socket has
// just been removed again.
TEST(RunningCopy, ListensAgainOnceItsSocketIsRemovedAndStillQuits) {
    Installed installed;
    auto first = installed.start();
    ASSERT_TRUE(testing_support::poll_until(START_LIMIT, [&] { return installed.listening(); }));
    ASSERT_TRUE(
        testing_support::poll_until(START_LIMIT, [&] { return lock_says(installed) == "listening\n"; }));
    const auto session = installed.session();
    const fs::path page = installed.dir.write("page.html", "<p>a</p>");
    for (const char *when : {"at once", "once the copy listens again"}) {
        SCOPED_TRACE(when);
        ASSERT_TRUE(fs::remove(installed.socket));
        if (std::string_view(when) != "at once") {
            ASSERT_TRUE(testing_support::poll_until(10s, [&] { return installed.listening(); }))
                << "the copy did not listen again";
        }
        auto second = installed.start({page.string()});
        expect_handed_over(*second);
        EXPECT_TRUE(first->still_running_after(300ms));
        EXPECT_EQ(installed.session(), session) << "a second copy wrote the session";
        EXPECT_TRUE(installed.listening());
        EXPECT_EQ(lock_says(installed), "listening\n");
    }
    ASSERT_TRUE(fs::remove(installed.socket));
    terminate(*first);
    expect_quits(*first);
}

// A folder at the socket's path as the copy starts (left there while it ran before): it cannot listen
// at first, says so, and tries the path every second as it does when its socket goes away later. Once
// the folder has gone it listens, and a start hands its file over without a wait; on SIGTERM the copy
// removes the socket it made.
TEST(RunningCopy, ListensOnceThePathItCouldNotTakeAtItsStartIsFree) {
    Installed installed;
    ASSERT_EQ(::mkdir(installed.socket.c_str(), 0700), 0);
    auto first = installed.start();
    ASSERT_TRUE(
        testing_support::poll_until(START_LIMIT,
                                    [&] {
                                        (void)first->still_running_after(20ms); // collects what it says
                                        return lock_says(installed) == "no listener\n" &&
                                               first->err().find("Command line: ") != std::string::npos;
                                    }))
        << lock_says(installed) << first->err();
    const auto session = installed.session();
    ASSERT_TRUE(fs::remove(installed.socket));
    ASSERT_TRUE(
        testing_support::poll_until(START_LIMIT, [&] { return lock_says(installed) == "listening\n"; }))
        << "the copy did not listen once its path was free: " << first->err();
    auto second = installed.start({installed.dir.write("page.html", "<p>a</p>").string()});
    expect_handed_over(*second);
    const std::string err = second->wait(1s)->err;
    EXPECT_EQ(err.find("making its command-line socket again"), std::string::npos) << err;
    EXPECT_TRUE(first->still_running_after(300ms));
    EXPECT_EQ(installed.session(), session) << "a second copy wrote the session";
    terminate(*first);
    expect_quits(*first);
    EXPECT_FALSE(fs::exists(installed.socket));
}

// Another listener at the copy's path: the copy leaves it alone, its lock says it does not listen,
// and it listens again once that listener has gone. With the other listener there, SIGTERM still
// ends the copy, which removes no socket file but its own.
TEST(RunningCopy, LeavesAnotherListenerAtItsPathAloneAndQuits) {
    Installed installed;
    auto first = installed.start();
    ASSERT_TRUE(testing_support::poll_until(START_LIMIT, [&] { return installed.listening(); }));
    {
        SCOPED_TRACE("another listener, then none");
        auto other = std::make_unique<FakeListener>(installed.socket, FakeListener::introduce);
        ASSERT_TRUE(testing_support::poll_until(10s, [&] { return lock_says(installed) == "no listener\n"; }))
            << lock_says(installed);
        EXPECT_TRUE(installed.listening());
        other.reset(); // its socket file stays behind, as a killed process leaves it
        ASSERT_TRUE(fs::exists(installed.socket));
        ASSERT_TRUE(testing_support::poll_until(10s, [&] { return lock_says(installed) == "listening\n"; }))
            << lock_says(installed);
        EXPECT_TRUE(installed.listening());
        auto second = installed.start({installed.dir.write("page.html", "<p>a</p>").string()});
        expect_handed_over(*second);
    }
    {
        SCOPED_TRACE("SIGTERM with another listener there");
        FakeListener other(installed.socket, FakeListener::introduce);
        struct stat before {};
        ASSERT_EQ(::lstat(installed.socket.c_str(), &before), 0);
        terminate(*first);
        expect_quits(*first);
        struct stat after {};
        ASSERT_EQ(::lstat(installed.socket.c_str(), &after), 0)
            << "the copy removed another listener's socket";
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_TRUE(installed.listening());
    }
}

// Any local user may connect to the copy's name (it is listed in /proc/net/unix), as fast and for as
// long as they like. Several processes of another user connecting and closing without a pause keep
// the copy neither from making its removed lock files again nor from ending on SIGTERM.
TEST(RunningCopy, QuitsAndKeepsItsLockWhileAnotherUserFloodsItsName) {
    Installed installed;
    auto first = installed.start();
    ASSERT_TRUE(testing_support::poll_until(START_LIMIT, [&] { return installed.listening(); }));
    const auto address = abstract_address(installed.name);
    auto knock = [address] {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        const bool connected =
            ::connect(fd, reinterpret_cast<const sockaddr *>(&address.first), address.second) == 0;
        ::close(fd);
        return connected;
    };
    std::vector<std::unique_ptr<Peer>> flood;
    for (int i = 0; i < 8; ++i)
        flood.push_back(std::make_unique<Peer>(another_user(), knock, [knock] {
            while (true)
                knock();
        }));
    for (const auto &file : {installed.claim, installed.runtime_claim, installed.socket_claim})
        ASSERT_TRUE(fs::remove(file)) << file;
    ASSERT_TRUE(testing_support::poll_until(START_LIMIT, [&] { return installed.claimed(); }))
        << "the copy did not make its lock files again";
    terminate(*first);
    expect_quits(*first);
}

// Quit Lanternix with the socket file gone: the application core as the ipc-driver runs it, which
// holds no one-copy lock and so does not listen again. The quit ends the process.
TEST(RunningCopy, QuitEndsTheApplicationWhoseSocketWasRemoved) {
    TempDir dir;
    const fs::path driver = fs::canonical(LX_IPC_DRIVER);
    const fs::path socket = dir / "sockets" / ("lanternix-cli-" + std::to_string(::geteuid())) /
                            (support::sha256_hex(driver.native()).substr(0, 20) + ".sock");
    fs::create_directories(socket.parent_path());
    fs::permissions(socket.parent_path(), fs::perms::owner_all, fs::perm_options::replace);
    const fs::path input = dir / "input";
    ASSERT_EQ(::mkfifo(input.c_str(), 0600), 0);
    ChildProcess app("/bin/sh", {"sh", "-c", "exec \"$0\" < \"$1\"", driver.string(), input.string()},
                     {{"HOME", (dir / "home").string()},
                      {"XDG_DATA_HOME", (dir / "home/data").string()},
                      {"XDG_CONFIG_HOME", (dir / "home/config").string()},
                      {"XDG_CACHE_HOME", (dir / "home/cache").string()},
                      {"_LANTERNIX_TEST_SOCKET_BASE", (dir / "sockets").string()},
                      {"DISPLAY", std::nullopt},
                      {"WAYLAND_DISPLAY", std::nullopt}});
    support::Descriptor lines;
    ASSERT_TRUE(testing_support::poll_until(START_LIMIT, [&] {
        lines = support::Descriptor(::open(input.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        return lines.valid();
    }));
    // Not connected to: a connection would wake the listener, which could then see the quit on its
    // own. It is given the time to wait for connections instead.
    ASSERT_TRUE(testing_support::poll_until(START_LIMIT, [&] { return fs::is_socket(socket); }))
        << "the driver never listened";
    ASSERT_TRUE(app.still_running_after(500ms));
    ASSERT_TRUE(fs::remove(socket));
    ASSERT_TRUE(support::write_all(lines.get(), "{\"menu\":\"quit-lanternix\",\"id\":1}\n"));
    expect_quits(app);
}

// A copy started from a desktop session (XDG_RUNTIME_DIR set) and still restoring its session; a
// start from a shell without that variable, and with another HOME and data folder (su, ssh, cron),
// finds the same lock: it waits for the copy, hands its file over and ends, and one copy runs.
TEST(OneCopyLock, AStartFromAnotherEnvironmentFindsTheSameLock) {
    Installed installed;
    auto held = installed.hold_listening();
    auto first = installed.start();
    ASSERT_TRUE(testing_support::poll_until(START_LIMIT, [&] { return installed.claimed(); }))
        << "the first start never took the lock";
    const fs::path page = installed.dir.write("page.html", "<p>a</p>");
    auto second =
        installed.start({page.string()}, {{"XDG_RUNTIME_DIR", std::nullopt},
                                          {"HOME", (installed.dir / "elsewhere").string()},
                                          {"XDG_DATA_HOME", (installed.dir / "elsewhere/data").string()}});
    EXPECT_TRUE(second->still_running_after(2s)) << "the start did not wait for the copy";
    held = support::Descriptor();
    expect_handed_over(*second);
    EXPECT_TRUE(first->still_running_after(300ms));
    EXPECT_FALSE(fs::exists(installed.dir / "elsewhere/data/app.lanternix.desktop"))
        << "the start ran as a second copy";
    end(*first);
}

// The listen gate that tests hold a starting copy at holds up nothing else: a pipe at its path, a
// file of another user that it holds locked, or a file of its own that others may open, held locked by
// another user, is passed over, and the copy listens. A copy held there by its own user still ends on
// SIGTERM, and lets the next start run.
TEST(RunningCopy, TheListenGateHoldsUpNothingButAHeldFileOfItsOwn) {
    struct Case {
        const char *name;
        std::function<std::shared_ptr<void>(const Installed &)> put; // what holds the gate, if anything
    };
    std::vector<Case> cases = {
        {"a pipe",
         [](const Installed &i) {
             fs::remove(i.gate);
             EXPECT_EQ(::mkfifo(i.gate.c_str(), 0600), 0);
             return std::shared_ptr<void>();
         }},
        {"its own file that others may open, held locked by another user", [](const Installed &i) {
             fs::permissions(i.gate, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read,
                             fs::perm_options::replace);
             // The other user reaches it as anyone may: through folders others may pass.
             fs::permissions(i.dir.path(), fs::perms::owner_all | fs::perms::others_exec,
                             fs::perm_options::replace);
             const std::string gate = i.gate.string();
             return std::shared_ptr<void>(std::make_shared<Peer>(another_user(), [gate] {
                 const int fd = ::open(gate.c_str(), O_RDONLY);
                 return fd >= 0 && ::flock(fd, LOCK_EX) == 0;
             }));
         }}};
    if (testing_support::no_other_user().empty())
        cases.push_back({"a file of another user, held locked", [](const Installed &i) {
                             EXPECT_EQ(::chown(i.gate.c_str(), 65534, 65534), 0);
                             support::Descriptor fd(::open(i.gate.c_str(), O_RDONLY | O_CLOEXEC));
                             EXPECT_EQ(::flock(fd.get(), LOCK_EX), 0);
                             return std::shared_ptr<void>(
                                 std::make_shared<support::Descriptor>(std::move(fd)));
                         }});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Installed installed;
        const auto holder = c.put(installed);
        auto first = installed.start();
        ASSERT_TRUE(testing_support::poll_until(
            START_LIMIT, [&] { return installed.listening() || !first->still_running_after(0ms); }));
        EXPECT_TRUE(installed.listening()) << first->err();
        terminate(*first);
        expect_quits(*first);
    }
    {
        SCOPED_TRACE("its own file, held locked");
        Installed installed;
        const auto held = installed.hold_listening();
        auto first = installed.start();
        ASSERT_TRUE(testing_support::poll_until(START_LIMIT, [&] { return installed.claimed(); }));
        terminate(*first);
        expect_quits(*first);
        EXPECT_FALSE(installed.claimed());
    }
}

// Every exit of a copy ends cleanly whichever places hold its lock. A place left out is looked at
// every second by the thread that makes lock files again; that thread ends before the process
// destroys what it reads (a sanitizer build reports it otherwise).
TEST(RunningCopy, ExitsCleanlyWhicheverPlacesHoldItsLock) {
    struct Layout {
        const char *name;
        std::function<void(const Installed &)> make;
    };
    const Layout layouts[] = {
        {"every place", [](const Installed &) {}},
        {"no runtime folder",
         [](const Installed &i) { fs::remove_all(i.runtime_claim.parent_path().parent_path()); }},
        {"the socket folder alone",
         [](const Installed &i) {
             fs::remove_all(i.dir / "locks/.local/state");
             i.dir.write("locks/.local/state", "");
             fs::remove_all(i.runtime_claim.parent_path().parent_path());
         }},
    };
    for (const auto &layout : layouts) {
        SCOPED_TRACE(layout.name);
        Installed installed;
        layout.make(installed);
        for (int round = 0; round < 2; ++round) {
            auto copy = installed.start();
            ASSERT_TRUE(testing_support::poll_until(START_LIMIT, [&] { return installed.listening(); }))
                << copy->err();
            // Past the keeper's first look, so that it looks while the copy ends.
            ASSERT_TRUE(copy->still_running_after(1200ms));
            terminate(*copy);
            expect_quits(*copy);
            EXPECT_EQ(copy->err().find("Sanitizer"), std::string::npos) << copy->err();
        }
    }
}

// The start's sweep of keychain items runs on the blocking pool, which exit does not wait for: it
// reads the data folder's journal and every record, and asks the keychain, which an installed copy
// without its keychain module answers with the module loader's reason. A copy that quits while the
// sweep still runs ends cleanly (a sanitizer build reports any read of what exit destroyed), and
// leaves the notes the keychain could not settle.
TEST(RunningCopy, ExitsCleanlyWhileTheStartsKeychainSweepStillRuns) {
    Installed installed;
    const fs::path home = installed.dir / "home/data";
    const fs::path data = home / std::string(context::IDENTIFIER);
    // Records in many profiles give the sweep work to do as the copy quits.
    for (int i = 0; i < 200; ++i) {
        char id[65];
        std::snprintf(id, sizeof id, "%064x", i);
        installed.dir.write(
            "home/data/" + std::string(context::IDENTIFIER) + "/profiles/" + id + "/providers.json", "[]");
    }
    {
        ScopedDataHome there(home);
        for (const auto &[service, account] :
             {std::pair{providers::keychain_service(), support::uuid_v4()},
              std::pair{s3_storage::keychain_service(),
                        "profile:" + std::string(64, 'a') + ":" + support::uuid_v4()}})
            ASSERT_TRUE(providers::secret_journal::Note::take(service, account));
    }
    for (int round = 0; round < 2; ++round) {
        auto copy = installed.start();
        ASSERT_TRUE(testing_support::poll_until(START_LIMIT, [&] { return installed.listening(); }))
            << copy->err();
        terminate(*copy);
        expect_quits(*copy);
        EXPECT_EQ(copy->err().find("Sanitizer"), std::string::npos) << copy->err();
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(data / "secret-journal"), fs::directory_iterator()), 2);
}

// The `lanternix` command meeting an answer over one line, or one that is not JSON text: it says
// so in words of its own, not as a request that was too long.
TEST(CommandLineClient, AnAnswerTooLongOrMalformedHasItsOwnWords) {
    Installed installed;
    const fs::path page = installed.dir.write("page.html", "<p>a</p>");
    struct Case {
        std::string answer;
        std::string_view says;
    };
    for (const auto &c : {Case{std::string(70000, 'a') + "\n", command_line::ANSWER_TOO_LONG},
                          Case{"{\"ok\":tru\n", command_line::ANSWER_MALFORMED},
                          Case{"\xff\xfe\n", command_line::ANSWER_MALFORMED}}) {
        SCOPED_TRACE(c.says);
        FakeListener listener(installed.socket, [&](int fd, const support::Json &) {
            (void)command_line::send_all(fd, c.answer);
        });
        ChildProcess command(installed.executable, {installed.executable.string(), "--cli", page.string()},
                             installed.env);
        auto ended = command.wait(START_LIMIT);
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->code, 1);
        EXPECT_EQ(ended->err, "lanternix: " + std::string(c.says) + "\n");
    }
}
