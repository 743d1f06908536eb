// The one-copy lock of the installed application against the homes and sessions it meets: a first
// place that cannot be made, folders that are links or not the user's alone, lock files and socket
// removed under a running copy, and a copy that runs on another machine or with a /tmp of its own.
// Real processes of an installed copy, headless.
#include <chrono>
#include <csignal>
#include <cstddef>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/installed_copy.h"
#include "support/another_user.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::ChildProcess;
using namespace testing_support::second_start;

namespace {

// The first place's folder and the home it is in, as the fixture lays them out.
fs::path locks_home(const Installed &installed) {
    return installed.dir / "locks";
}
fs::path lock_folder(const Installed &installed) {
    return installed.claim.parent_path();
}

// A start from a shell without the desktop's environment (su, ssh, cron): another HOME, no runtime
// folder in its environment.
std::vector<ChildProcess::EnvChange> another_environment(const Installed &installed,
                                                         std::vector<ChildProcess::EnvChange> more = {}) {
    more.push_back({"XDG_RUNTIME_DIR", std::nullopt});
    more.push_back({"HOME", (installed.dir / "elsewhere").string()});
    more.push_back({"XDG_DATA_HOME", (installed.dir / "elsewhere/data").string()});
    return more;
}

// Makes the socket folder unusable to this user: another user's (root), or open to all.
void take_socket_folder(const Installed &installed) {
    const fs::path folder = installed.socket.parent_path();
    if (testing_support::no_other_user().empty())
        ASSERT_EQ(::chown(folder.c_str(), another_user(), another_user()), 0);
    else
        fs::permissions(folder, fs::perms::all, fs::perm_options::replace);
}

struct Layout {
    const char *name;
    std::function<void(const Installed &)> make;
    bool no_home = false; // the password database names a home that does not exist
};

// Layouts of the home in which the first place cannot be made; each leaves the next places.
std::vector<Layout> first_place_broken() {
    std::vector<Layout> out = {
        {"~/.local/state is a file",
         [](const Installed &i) {
             fs::remove_all(locks_home(i) / ".local/state");
             i.dir.write("locks/.local/state", "");
         }},
        {"~/.local is a file",
         [](const Installed &i) {
             fs::remove_all(locks_home(i) / ".local");
             i.dir.write("locks/.local", "");
         }},
        {"the password database's home is missing", [](const Installed &) {}, true},
        {"~/.local/state is a file and there is no runtime folder",
         [](const Installed &i) {
             fs::remove_all(locks_home(i) / ".local/state");
             i.dir.write("locks/.local/state", "");
             fs::remove_all(i.runtime_claim.parent_path().parent_path());
         }},
    };
    // Root writes wherever it likes: a folder it may not write to is only one for another user.
    if (::geteuid() != 0)
        out.push_back({"~/.local/state is not writable", [](const Installed &i) {
                           fs::remove_all(lock_folder(i));
                           fs::permissions(locks_home(i) / ".local/state",
                                           fs::perms::owner_read | fs::perms::owner_exec,
                                           fs::perm_options::replace);
                       }});
    return out;
}

// Waits until the copy has built its lock, or has ended.
void wait_built(ChildProcess &copy) {
    ASSERT_TRUE(testing_support::poll_until(START_LIMIT, [&] {
        return copy.err().find(BUILT) != std::string::npos || !copy.still_running_after(50ms);
    })) << copy.err();
}

// A process that holds the copy's name, as `user`, until the object goes: bound without listening,
// listening with its queue full, or taking every connection and closing it.
class NameHolder {
public:
    enum class How { Bound, FullQueue, Accepting };

    NameHolder(const std::string &name, How how, uid_t user)
        : NameHolder(name, how, user, std::make_shared<int>(-1)) {}
    pid_t pid() const { return peer_.pid(); }

private:
    // `fd`: the name's socket, shared by what the peer does first and what it keeps doing.
    NameHolder(const std::string &name, How how, uid_t user, const std::shared_ptr<int> &fd)
        : peer_(
              user,
              [name, how, fd] {
                  const auto [addr, size] = abstract_address(name);
                  *fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                  if (::bind(*fd, reinterpret_cast<const sockaddr *>(&addr), size) != 0)
                      return false;
                  if (how != How::Bound && ::listen(*fd, how == How::FullQueue ? 0 : 16) != 0)
                      return false;
                  for (int i = 0; how == How::FullQueue && i < 64; ++i) {
                      const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
                      if (::connect(client, reinterpret_cast<const sockaddr *>(&addr), size) != 0)
                          break;
                  }
                  return true;
              },
              [how, fd] {
                  while (how == How::Accepting) {
                      const int connection = ::accept(*fd, nullptr, nullptr);
                      if (connection >= 0)
                          ::close(connection);
                  }
              }) {}

    Peer peer_;
};

// Waits until a start has the lock file at `claim` open, or has ended.
void wait_open(ChildProcess &start, const fs::path &claim) {
    ASSERT_TRUE(testing_support::poll_until(START_LIMIT, [&] {
        return Installed::has_open(start, claim) || !start.still_running_after(50ms);
    })) << start.err();
}

// Where another process holds the copy's name, a start waits 10 seconds at most for a copy to show
// itself; within this it has ended.
constexpr auto DECIDED_WITHIN = 20s;

// The running copy's lock files and socket removed, as a cleaner of /tmp or the user would, again and
// again until `start` holds the first place's lock file open, or has ended: the copy making its files
// again loses them each time, so the start meets only files it has made itself.
void remove_until_open(const Installed &installed, ChildProcess &start) {
    const auto until = std::chrono::steady_clock::now() + START_LIMIT;
    while (!Installed::has_open(start, installed.claim) && start.still_running_after(0ms)) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "the start never opened the lock";
        for (const auto &file :
             {installed.claim, installed.runtime_claim, installed.socket_claim, installed.socket})
            fs::remove(file);
        std::this_thread::sleep_for(2ms);
    }
}

// A session with a /tmp of its own: its socket folder, and the lock's place there, are not the copy's.
std::vector<ChildProcess::EnvChange> own_tmp(const Installed &installed) {
    const fs::path folder = installed.dir / "own-tmp";
    fs::create_directories(folder);
    return {{"_LANTERNIX_TEST_SOCKET_BASE", folder.string()}};
}

} // namespace

// Each home whose first place cannot be made still starts one copy, which the lock's next place
// names: a start from another environment of the same user waits for it while it cannot listen, and
// hands its file over once it does.
TEST(OneCopyLock, AFirstPlaceThatCannotBeMadeLeavesTheNext) {
    for (const auto &layout : first_place_broken()) {
        SCOPED_TRACE(layout.name);
        Installed installed;
        layout.make(installed);
        std::vector<ChildProcess::EnvChange> env;
        if (layout.no_home)
            env.push_back({"_LANTERNIX_TEST_LOCK_BASE", (installed.dir / "no-such-home").string()});
        auto held = installed.hold_listening();
        auto first = installed.start({}, env);
        ASSERT_NO_FATAL_FAILURE(wait_built(*first));
        ASSERT_TRUE(first->still_running_after(0ms)) << first->err();
        auto second = installed.start({installed.dir.write("page.html", "<p>a</p>").string()},
                                      another_environment(installed, env));
        ASSERT_NO_FATAL_FAILURE(wait_open(*second, installed.socket_claim));
        held = support::Descriptor();
        expect_handed_over(*second);
        EXPECT_TRUE(first->still_running_after(300ms));
        end(*first);
    }
}

// Every start of the user reaches the same decision: a copy that started while the first place could
// not be made holds the next ones, and a start that can make the first place again finds that copy.
TEST(OneCopyLock, AStartThatCanUseTheFirstPlaceFindsTheCopyHoldingTheNext) {
    Installed installed;
    fs::remove_all(locks_home(installed) / ".local/state");
    installed.dir.write("locks/.local/state", "");
    auto held = installed.hold_listening();
    auto first = installed.start();
    ASSERT_NO_FATAL_FAILURE(wait_built(*first));
    fs::remove(locks_home(installed) / ".local/state");
    auto second = installed.start({installed.dir.write("page.html", "<p>a</p>").string()},
                                  another_environment(installed));
    ASSERT_NO_FATAL_FAILURE(wait_open(*second, installed.claim));
    held = support::Descriptor();
    expect_handed_over(*second);
    EXPECT_TRUE(first->still_running_after(300ms));
    end(*first);
}

// With no place usable the start ends, naming each place with what is wrong with it and what to do;
// a folder the lock cannot trust is named by its cause.
TEST(OneCopyLock, NoUsablePlaceIsRefusedWithItsReasonAndRemedy) {
    struct Case {
        const char *name;
        std::function<void(const Installed &)> make;
        std::string says;
    };
    std::vector<Case> cases = {
        {"~/.local/state is a file",
         [](const Installed &i) {
             fs::remove_all(locks_home(i) / ".local/state");
             i.dir.write("locks/.local/state", "");
         },
         "something other than a folder stands in its way. Remove it"},
        {"the lock folder may be written by others",
         [](const Installed &i) {
             fs::permissions(lock_folder(i),
                             fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read |
                                 fs::perms::others_exec,
                             fs::perm_options::replace);
         },
         "others can write to it (mode 0775). Make it yours alone (chmod 700"},
        {"the lock folder links to a folder others may write to",
         [](const Installed &i) {
             const fs::path open = i.dir / "open";
             fs::create_directory(open);
             fs::permissions(open, fs::perms::all, fs::perm_options::replace);
             fs::remove_all(lock_folder(i));
             fs::create_directory_symlink(open, lock_folder(i));
         },
         "it is a link to "},
    };
    if (testing_support::no_other_user().empty())
        cases.push_back(
            {"the lock folder is another user's",
             [](const Installed &i) { ASSERT_EQ(::chown(lock_folder(i).c_str(), 65534, 65534), 0); },
             "it belongs to user id 65534. Make it yours again (sudo chown"});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Installed installed;
        c.make(installed);
        fs::remove_all(installed.runtime_claim.parent_path().parent_path());
        take_socket_folder(installed);
        auto start = installed.start({installed.dir.write("page.html", "<p>a</p>").string()});
        expect_refused(*start, "it has no place for its one-copy lock.");
        const std::string err = start->wait(1s)->err;
        EXPECT_NE(err.find(lock_folder(installed).string() + ": "), std::string::npos) << err;
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
        EXPECT_NE(err.find(installed.socket.parent_path().string() + ": "), std::string::npos) << err;
    }
}

// A lock folder that is a link to a folder of the user's alone is as safe as that folder: the copy
// holds its lock there, and a start finds it.
TEST(OneCopyLock, ALinkToAPrivateFolderHoldsTheLock) {
    Installed installed;
    const fs::path own = installed.dir / "own";
    fs::create_directory(own);
    fs::permissions(own, fs::perms::owner_all, fs::perm_options::replace);
    fs::remove_all(lock_folder(installed));
    fs::create_directory_symlink(own, lock_folder(installed));
    auto first = installed.start();
    ASSERT_TRUE(testing_support::poll_until(START_LIMIT, [&] { return installed.listening(); }))
        << first->err();
    EXPECT_TRUE(installed.claimed());
    EXPECT_TRUE(fs::exists(own / installed.claim.filename()));
    auto second = installed.start({installed.dir.write("page.html", "<p>a</p>").string()});
    expect_handed_over(*second);
    EXPECT_TRUE(first->still_running_after(300ms));
    end(*first);
}

// The lock files removed under the running copy (following the start's own advice, say), with its
// socket or without, while it listens or is still starting: a start never runs as a second copy. It
// hands its file over, and the copy holds its lock files again.
TEST(OneCopyLock, RemovedLockFilesAndSocketLeaveOneCopy) {
    struct Case {
        const char *name;
        bool socket;   // the socket removed too
        bool starting; // the copy held before it listens
    };
    for (const auto &c :
         {Case{"the lock files", false, false}, Case{"the lock files and the socket", true, false},
          Case{"the lock files of a copy still starting", false, true}}) {
        SCOPED_TRACE(c.name);
        Installed installed;
        support::Descriptor held;
        if (c.starting)
            held = installed.hold_listening();
        auto first = installed.start();
        ASSERT_TRUE(testing_support::poll_until(START_LIMIT, [&] {
            return c.starting ? installed.claimed() : installed.listening();
        })) << first->err();
        ASSERT_TRUE(fs::remove(installed.claim));
        for (const auto &file : {installed.runtime_claim, installed.socket_claim})
            fs::remove(file);
        if (c.socket) {
            ASSERT_TRUE(fs::remove(installed.socket));
        }
        auto second = installed.start({installed.dir.write("page.html", "<p>a</p>").string()});
        if (c.starting) {
            ASSERT_NO_FATAL_FAILURE(wait_open(*second, installed.claim));
            held = support::Descriptor();
        }
        expect_handed_over(*second);
        EXPECT_TRUE(first->still_running_after(300ms));
        ASSERT_TRUE(testing_support::poll_until(START_LIMIT, [&] { return installed.claimed(); }))
            << "the copy did not make its lock again";
        auto third = installed.start({installed.dir.write("page.html", "<p>a</p>").string()});
        expect_handed_over(*third);
        end(*first);
    }
}

// A copy that runs where this start cannot reach it is named at once: on another machine sharing the
// home (its lock says so), or in a session of this user with a /tmp of its own (a service, a
// sandbox).
TEST(OneCopyLock, ACopyElsewhereIsNamedAtOnce) {
    {
        SCOPED_TRACE("another machine");
        Installed installed;
        const auto holder = installed.hold_claim("listening\nboot 00000000-0000-4000-8000-000000000000\nhost "
                                                 "far-away\nsockets 1:2 /tmp/lanternix-cli-1000\n");
        auto second = installed.start({installed.dir.write("page.html", "<p>a</p>").string()});
        expect_refused(*second, "Lanternix is already running on far-away");
    }
    // With the home's and the runtime folder's places, the start finds the copy's lock there; with the
    // socket folder's alone (a home whose ~/.local/state is not the user's, no /run/user/<uid>), only the
    // copy's name reaches the start, and the copy says through it where it runs.
    for (const auto &layout : {Layout{"a session with a /tmp of its own", [](const Installed &) {}},
                               Layout{"a session with a /tmp of its own, the socket folder the only place",
                                      [](const Installed &i) {
                                          fs::remove_all(locks_home(i) / ".local/state");
                                          i.dir.write("locks/.local/state", "");
                                          fs::remove_all(i.runtime_claim.parent_path().parent_path());
                                      }}}) {
        SCOPED_TRACE(layout.name);
        Installed installed;
        layout.make(installed);
        auto first = installed.start();
        ASSERT_TRUE(testing_support::poll_until(START_LIMIT, [&] { return installed.listening(); }));
        const fs::path own_tmp = installed.dir / "own-tmp";
        fs::create_directory(own_tmp);
        auto second = installed.start({installed.dir.write("page.html", "<p>a</p>").string()},
                                      {{"_LANTERNIX_TEST_SOCKET_BASE", own_tmp.string()}});
        expect_refused(*second, "Lanternix is already running in another session of this user");
        EXPECT_TRUE(first->still_running_after(300ms));
        end(*first);
    }
}

// Any local user may take the copy's name before it starts: bound without listening, listening with
// its queue full, or taking connections as another user. None of them keeps a start from running
// when no copy runs (it waits a bounded time for a copy to show itself), and none makes a second copy:
// the start runs, and the next hands its file over to it.
TEST(OneCopyLock, ANameTakenByAnotherProcessKeepsNoStartFromRunning) {
    // Another user's where the test can be that user; the same user's otherwise, which proves no more.
    const uid_t other = another_user();
    struct Case {
        const char *name;
        NameHolder::How how;
    };
    std::vector<Case> cases = {{"bound without listening", NameHolder::How::Bound},
                               {"listening with its queue full", NameHolder::How::FullQueue}};
    if (other != ::geteuid())
        cases.push_back({"taking connections as another user", NameHolder::How::Accepting});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Installed installed;
        NameHolder holder(installed.name, c.how, other);
        auto first = installed.start();
        ASSERT_TRUE(testing_support::poll_until(
            START_LIMIT, [&] { return installed.listening() || !first->still_running_after(0ms); }));
        ASSERT_TRUE(installed.listening()) << first->err();
        EXPECT_TRUE(installed.claimed());
        auto second = installed.start({installed.dir.write("page.html", "<p>a</p>").string()});
        expect_handed_over(*second);
        EXPECT_TRUE(first->still_running_after(300ms));
        end(*first);
        // It waited holding a place every session shares: that wait ends in its files opened, either way.
        const std::string err = first->wait(1s)->err;
        EXPECT_NE(err.find("It will open what was asked in a few seconds"), std::string::npos) << err;
    }
}

// A process of this user that holds the copy's name while no lock file is held is waited for a
// bounded time, as a copy whose lock files were removed (it makes them again within a second or two);
// then the start names that process and ends, rather than wait for ever or run beside it.
TEST(OneCopyLock, ANameHeldWithoutItsLockFilesIsWaitedForABoundedTimeAndNamed) {
    Installed installed;
    NameHolder holder(installed.name, NameHolder::How::Accepting, ::geteuid());
    auto start = installed.start({installed.dir.write("page.html", "<p>a</p>").string()});
    expect_refused(*start, "process " + std::to_string(holder.pid()) + " (");
    const std::string err = start->wait(1s)->err;
    EXPECT_NE(err.find("holds the name of a running Lanternix, but none of its one-copy lock files"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("Lanternix is already running but is not ready yet"), std::string::npos) << err;
    EXPECT_FALSE(installed.claimed());
}

// A home that turned read-only after it held the lock folder (a read-only network home, a sandbox, a
// disk remounted read-only) leaves its place out, as one whose folder cannot be made: the copy runs
// on the other places and starts find it there. Root makes the home read-only in a mount namespace of
// each start's own; another user has a lock folder that it may not write to.
TEST(OneCopyLock, AReadOnlyHomeLeavesItsPlaceOut) {
    struct Case {
        const char *name;
        bool earlier_lock; // the lock file of an earlier run is there
    };
    std::vector<Case> cases;
    const bool root = ::geteuid() == 0;
    if (root) {
        ChildProcess probe("/usr/bin/unshare",
                           {"unshare", "--mount", "--propagation", "private", "/bin/true"});
        auto probed = probe.wait(START_LIMIT);
        if (!probed || probed->code != 0)
            GTEST_SKIP() << "no mount namespace can be made here to mount the home read-only";
        cases = {{"a read-only home with the lock folder", false},
                 {"a read-only home with an earlier run's lock file", true}};
    } else {
        cases = {{"a lock folder the user may not write to", false}};
    }
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Installed installed;
        if (c.earlier_lock) {
            installed.dir.write(fs::relative(installed.claim, installed.dir.path()).string(), "quitting\n");
            fs::permissions(installed.claim, fs::perms::owner_read | fs::perms::owner_write,
                            fs::perm_options::replace);
        }
        if (root)
            installed.wrapper = {"/usr/bin/unshare",
                                 "--mount",
                                 "--propagation",
                                 "private",
                                 "/bin/sh",
                                 "-c",
                                 "mount -o bind,ro \"$0\" \"$0\" && exec \"$@\"",
                                 locks_home(installed).string()};
        else
            fs::permissions(lock_folder(installed), fs::perms::owner_read | fs::perms::owner_exec,
                            fs::perm_options::replace);
        auto first = installed.start();
        ASSERT_TRUE(testing_support::poll_until(
            START_LIMIT, [&] { return installed.listening() || !first->still_running_after(0ms); }));
        ASSERT_TRUE(installed.listening()) << first->err();
        auto second = installed.start({installed.dir.write("page.html", "<p>a</p>").string()});
        expect_handed_over(*second);
        EXPECT_TRUE(first->still_running_after(300ms));
        EXPECT_EQ(fs::exists(installed.claim), c.earlier_lock) << "a lock file was written in the home";
        EXPECT_TRUE(Installed::has_open(*first, installed.socket_claim));
        end(*first);
        EXPECT_EQ(first->wait(1s)->err.find("one-copy lock"), std::string::npos) << first->err();
    }
}

// A home whose ~/.local/state cannot be made and no runtime folder leave the lock only the socket
// folder, which a session with a /tmp of its own does not share. While another process holds the
// copy's name, nothing tells a start whether a copy runs in such a session: a start from either
// session waits a bounded time for a copy to show itself, then ends naming that process and the
// places it could not use, rather than run where a copy may already run.
TEST(OneCopyLock, ANameHeldByAnotherWithNoSharedPlaceEndsTheStartNamingIt) {
    struct Case {
        const char *name;
        NameHolder::How how;
        std::string says;
    };
    std::vector<Case> cases = {{"bound without listening", NameHolder::How::Bound,
                                "a process that takes no connection holds the name"}};
    if (another_user() != ::geteuid())
        cases.push_back({"taking connections as another user", NameHolder::How::Accepting,
                         " of another user (user id " + std::to_string(another_user()) + ") holds the name"});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Installed installed;
        fs::remove_all(locks_home(installed) / ".local/state");
        installed.dir.write("locks/.local/state", "");
        fs::remove_all(installed.runtime_claim.parent_path().parent_path());
        NameHolder holder(installed.name, c.how, another_user());
        const fs::path page = installed.dir.write("page.html", "<p>a</p>");
        auto here = installed.start({page.string()});
        auto there = installed.start({page.string()}, own_tmp(installed));
        for (auto *start : {here.get(), there.get()}) {
            expect_refused(*start, "Lanternix cannot tell whether it is already running in another session",
                           DECIDED_WITHIN);
            const std::string err = start->err();
            EXPECT_NE(err.find(c.says), std::string::npos) << err;
            if (c.how == NameHolder::How::Accepting) {
                EXPECT_NE(err.find("process " + std::to_string(holder.pid())), std::string::npos) << err;
            }
            EXPECT_NE(err.find(lock_folder(installed).string() + ": "), std::string::npos) << err;
            // Every such wait could end refused: it says what it waits for, and promises nothing.
            EXPECT_NE(err.find("Waiting a few seconds for a running Lanternix to show itself"),
                      std::string::npos)
                << err;
            EXPECT_EQ(err.find("It will open what was asked"), std::string::npos) << err;
        }
    }
}

// The running copy's lock files and socket removed while another process holds the copy's name
// (taken before the copy started): the copy makes them again within a second or two, and a start
// right after waits for that rather than run on lock files it has just made itself. Each round it
// hands its file over, and one copy runs.
TEST(OneCopyLock, RemovedLockFilesLeaveOneCopyWhileAnotherHoldsTheName) {
    struct Case {
        const char *name;
        NameHolder::How how;
    };
    std::vector<Case> cases = {{"bound without listening", NameHolder::How::Bound}};
    if (another_user() != ::geteuid())
        cases.push_back({"taking connections as another user", NameHolder::How::Accepting});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Installed installed;
        NameHolder holder(installed.name, c.how, another_user());
        // No lock file says yet that a copy ran and ended: the first start waits a bounded time for a
        // copy to show itself, then runs.
        auto first = installed.start();
        ASSERT_TRUE(testing_support::poll_until(
            START_LIMIT, [&] { return installed.listening() || !first->still_running_after(0ms); }));
        ASSERT_TRUE(installed.listening()) << first->err();
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            auto second = installed.start({installed.dir.write("page.html", "<p>a</p>").string()});
            ASSERT_NO_FATAL_FAILURE(remove_until_open(installed, *second));
            expect_handed_over(*second, DECIDED_WITHIN);
            EXPECT_TRUE(first->still_running_after(300ms));
            ASSERT_TRUE(testing_support::poll_until(START_LIMIT, [&] {
                return installed.claimed() && installed.listening();
            })) << "the copy did not make its lock and socket again";
        }
        end(*first);
    }
}

// A home whose file system is full when the copy starts (no block left, inodes left): the copy holds a
// lock file there that says nothing, and says so on standard error. A start from a session with a
// /tmp of its own meets that silent lock: it asks the copy's name and is told at once that the copy
// runs there; while another user holds that name, it waits a bounded time, promising nothing, and
// then names it. It neither waits for ever nor runs as a second copy, and a start from the copy's
// session hands over. Once room is made, the copy writes its lock while it runs, and the start from
// the other session is told at once where it runs.
// Root mounts the small file system in a mount namespace that the copy and the starts share.
TEST(OneCopyLock, ALockFileOnAFullDiskSendsTheStartToTheName) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a small file system needs root";
    struct Case {
        const char *name;
        bool name_taken; // by another user, before the copy starts
        const char *says;
    };
    std::vector<Case> cases = {
        {"the copy holds its name", false, "Lanternix is already running in another session of this user"}};
    if (testing_support::no_other_user().empty())
        cases.push_back(
            {"another user holds the copy's name", true, "but has written nothing in it (its disk may be full)"});
    else
        testing_support::skip_rows("another user's name holder");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Installed installed;
        fs::remove_all(installed.runtime_claim.parent_path().parent_path());
        ChildProcess space("/usr/bin/unshare",
                           {"unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                            "mount -t tmpfs -o size=64k,mode=0700 lanternix-full \"$0\" || exit 1; "
                            "cat /dev/zero >\"$0/filler\" 2>/dev/null; echo full >&2; exec sleep 600",
                            lock_folder(installed).string()});
        ASSERT_TRUE(testing_support::poll_until(START_LIMIT, [&] {
            return space.err().find("full") != std::string::npos || !space.still_running_after(20ms);
        }));
        if (!space.still_running_after(0ms))
            GTEST_SKIP() << "no mount namespace can be made here to mount a full file system: "
                         << space.err();
        installed.wrapper = {"/usr/bin/nsenter", "--mount=/proc/" + std::to_string(space.pid()) + "/ns/mnt",
                             "--"};
        std::optional<NameHolder> holder;
        if (c.name_taken)
            holder.emplace(installed.name, NameHolder::How::Accepting, another_user());
        auto first = installed.start();
        ASSERT_TRUE(testing_support::poll_until(
            START_LIMIT, [&] { return installed.listening() || !first->still_running_after(0ms); }));
        ASSERT_TRUE(installed.listening()) << first->err();
        const std::string unwritten = "Command line: could not write the one-copy lock " +
                                      installed.claim.string() + ": No space left on device";
        testing_support::poll_until(START_LIMIT, [&] {
            return first->err().find(unwritten) != std::string::npos || !first->still_running_after(20ms);
        });
        EXPECT_NE(first->err().find(unwritten), std::string::npos) << first->err();
        const fs::path page = installed.dir.write("page.html", "<p>a</p>");
        auto there = installed.start({page.string()}, own_tmp(installed));
        expect_refused(*there, c.says, DECIDED_WITHIN);
        if (c.name_taken) {
            EXPECT_NE(there->err().find("process " + std::to_string(holder->pid())), std::string::npos);
            EXPECT_NE(there->err().find("Waiting a few seconds for it to say"), std::string::npos)
                << there->err();
            EXPECT_EQ(there->err().find("It will open what was asked"), std::string::npos) << there->err();
        }
        auto here = installed.start({page.string()});
        expect_handed_over(*here, DECIDED_WITHIN);
        EXPECT_TRUE(first->still_running_after(300ms));

        // The small file system as the copy sees it, in the namespace it shares with the starts.
        const fs::path full = fs::path("/proc/" + std::to_string(space.pid()) + "/root") /
                              lock_folder(installed).relative_path();
        ASSERT_TRUE(fs::remove(full / "filler"));
        ASSERT_TRUE(testing_support::poll_until(START_LIMIT, [&] {
            std::ifstream in(full / installed.claim.filename());
            std::string line;
            return std::getline(in, line) && line == "listening";
        })) << "the copy did not write its lock once there was room";
        auto again = installed.start({page.string()}, own_tmp(installed));
        expect_refused(*again, "Lanternix is already running in another session of this user");
        end(*first);
    }
}
