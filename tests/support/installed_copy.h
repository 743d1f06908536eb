#pragma once
// An installed copy of the application for tests of real processes: the executable in an
// application folder of its own, a scratch home with a session to restore, and its socket and lock
// in scratch folders; with a listener the test runs at its socket, and the ends a start can come to.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/bundle.h"
#include "app/command_line.h"
#include "support/another_user.h"
#include "support/child_process.h"
#include "support/digest.h"
#include "support/fd_io.h"
#include "support/json.h"
#include "support/temp_project.h"

namespace testing_support::second_start {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto START_LIMIT = 30s;

// An installed application in a folder of its own (its socket follows its path, so no other test's
// application answers it), a scratch home, its socket folder and lock folder in scratch folders,
// and the session of an earlier run to restore.
struct Installed {
    TempDir dir;
    fs::path executable;
    fs::path socket;
    fs::path claim; // the running copy's lock, in its first place (the home's)
    // The lock's other places: the user's runtime folder (a scratch one for "/run/user/<uid>") and the
    // socket folder.
    fs::path runtime_claim;
    fs::path socket_claim;
    fs::path gate; // held by `hold_listening`: a copy that has taken its lock waits there to listen
    fs::path records;
    // The copy's own name, an abstract socket address (its first byte NUL).
    std::string name;
    std::vector<ChildProcess::EnvChange> env;
    // The program and its first arguments that every start runs the executable through (a namespace
    // of its own, say); none: the executable itself.
    std::vector<std::string> wrapper;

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
        const std::string digest = support::sha256_hex(executable.native()).substr(0, 20);
        // "<base>/lanternix-cli-<euid>/<digest>.sock", its folder made as the application makes it.
        socket = dir / "sockets" / ("lanternix-cli-" + std::to_string(::geteuid())) / (digest + ".sock");
        fs::create_directories(socket.parent_path());
        fs::permissions(socket.parent_path(), fs::perms::owner_all, fs::perm_options::replace);
        fs::create_directories(dir / "run");
        fs::permissions(dir / "run", fs::perms::owner_all, fs::perm_options::replace);
        // A runtime folder as a desktop session has one; the lock is not in it, but in a folder the
        // user id alone decides, under the home in the password database (here a scratch "locks").
        const fs::path claims = dir / "locks/.local/state/app.lanternix.desktop";
        fs::create_directories(claims);
        fs::permissions(claims, fs::perms::owner_all, fs::perm_options::replace);
        claim = claims / ("lanternix-" + digest + ".lock");
        name = std::string(1, '\0') + "app.lanternix.desktop/one-copy/" + std::to_string(::geteuid()) + "/" +
               digest;
        const fs::path runtime = dir / "runbase" / std::to_string(::geteuid());
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
        runtime_claim = runtime / "app.lanternix.desktop" / claim.filename();
        socket_claim = socket.parent_path() / claim.filename();
        // No other user may open it: the copy passes over a gate another user could hold.
        gate = dir.write("listen-gate", "");
        fs::permissions(gate, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
        env = {{"HOME", (dir / "home").string()},
               {"XDG_DATA_HOME", (dir / "home/data").string()},
               {"XDG_CONFIG_HOME", (dir / "home/config").string()},
               {"XDG_CACHE_HOME", (dir / "home/cache").string()},
               {"XDG_RUNTIME_DIR", (dir / "run").string()},
               {"_LANTERNIX_TEST_SOCKET_BASE", (dir / "sockets").string()},
               {"_LANTERNIX_TEST_LOCK_BASE", (dir / "locks").string()},
               {"_LANTERNIX_TEST_RUN_BASE", (dir / "runbase").string()},
               {"_LANTERNIX_TEST_ANSWER_WAIT_MS", std::nullopt},
               {"_LANTERNIX_TEST_LISTEN_GATE", gate.string()},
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

    std::unique_ptr<ChildProcess> start(std::vector<std::string> files = {},
                                        std::vector<ChildProcess::EnvChange> more = {}) const {
        std::vector<std::string> args = wrapper;
        args.push_back(executable.string());
        args.insert(args.end(), files.begin(), files.end());
        // A change in `more` takes the place of the fixture's for the same variable.
        std::vector<ChildProcess::EnvChange> changes;
        for (const auto &change : env)
            if (std::none_of(more.begin(), more.end(),
                             [&](const auto &m) { return m.first == change.first; }))
                changes.push_back(change);
        changes.insert(changes.end(), more.begin(), more.end());
        return std::make_unique<ChildProcess>(wrapper.empty() ? executable : fs::path(wrapper.front()), args,
                                              changes);
    }
    // Whether a listener takes connections at the socket; the connection is closed at once, so a
    // listener of the test's own reads its end.
    bool listening() const {
        auto connected = command_line::connect_socket(socket);
        if (connected)
            support::Descriptor closed(*connected);
        return connected.has_value();
    }
    // Whether a process holds the running copy's lock.
    bool claimed() const {
        support::Descriptor fd(::open(claim.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd.valid())
            return false;
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
            ::flock(fd.get(), LOCK_UN);
            return false;
        }
        return true;
    }

    // What the running copy's lock says of its state: its first line ("listening\n"); where it runs
    // follows.
    std::string lock_state() const {
        std::ifstream in(claim);
        std::string line;
        return std::getline(in, line) ? line + "\n" : std::string();
    }

    // Holds the running copy's lock as a copy that says `state` ("starting\n", "listening\n") does,
    // for as long as the descriptor stays open.
    support::Descriptor hold_claim(std::string_view state) const {
        support::Descriptor fd(::open(claim.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        EXPECT_TRUE(fd.valid()) << claim;
        EXPECT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0) << "another process holds " << claim;
        EXPECT_EQ(::pwrite(fd.get(), state.data(), state.size(), 0), ssize_t(state.size()));
        EXPECT_EQ(::ftruncate(fd.get(), off_t(state.size())), 0);
        return fd;
    }

    // Holds every copy started from here before it listens, for as long as the descriptor stays open:
    // a copy that has taken its lock is then still starting, however quick the machine.
    support::Descriptor hold_listening() const {
        support::Descriptor fd(::open(gate.c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_TRUE(fd.valid()) << gate;
        EXPECT_EQ(::flock(fd.get(), LOCK_EX), 0);
        return fd;
    }

    // Whether the process has the running copy's lock file open: a start that has it open has
    // looked for a listener once and now decides by the lock.
    static bool has_open(const ChildProcess &process, const fs::path &file) {
        std::error_code error;
        const fs::path wanted = fs::weakly_canonical(file, error);
        const fs::path fds = "/proc/" + std::to_string(process.pid()) + "/fd";
        // The process may end, and its descriptors close, while they are listed.
        for (fs::directory_iterator entry(fds, error), end; !error && entry != end; entry.increment(error)) {
            std::error_code unreadable;
            if (fs::read_symlink(entry->path(), unreadable) == wanted)
                return true;
        }
        return false;
    }

    // The executable's modules beside it, as install lays them out: the desktop shell among them.
    void add_modules() const {
        for (const auto &entry :
             fs::directory_iterator(testing_support::lanternix_executable().parent_path())) {
            const std::string name = entry.path().filename().string();
            if (!name.starts_with("lanternix-") || !name.ends_with(".so"))
                continue;
            std::error_code error;
            fs::create_hard_link(entry.path(), executable.parent_path() / name, error);
            if (error)
                fs::copy_file(entry.path(), executable.parent_path() / name);
        }
    }

    // What `make install` of another build does while a copy runs: a new file at the same path,
    // differing in its build id.
    void install_another_build() const {
        std::ifstream in(executable, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        support::Descriptor fd(::open(executable.c_str(), O_RDONLY | O_CLOEXEC));
        const std::string id = command_line::build_id(fd.get());
        if (!id.empty()) {
            std::string raw;
            for (std::size_t i = 0; i + 1 < id.size(); i += 2)
                raw += static_cast<char>(std::stoi(id.substr(i, 2), nullptr, 16));
            const auto at = bytes.find(raw);
            ASSERT_NE(at, std::string::npos);
            bytes[at] = static_cast<char>(bytes[at] ^ 0x5a);
        }
        const fs::path next = executable.string() + ".new";
        {
            std::ofstream out(next, std::ios::binary);
            out << bytes;
        }
        fs::permissions(next, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        fs::rename(next, executable);
        fd = support::Descriptor(::open(executable.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_NE(command_line::build_id(fd.get()), id) << "the build id was not changed";
    }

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

inline void end(ChildProcess &app) {
    if (testing_support::poll_until(10s, [&] { return app.catches(SIGTERM); }))
        app.signal(SIGTERM);
    else
        app.signal(SIGKILL);
    ASSERT_TRUE(app.wait(START_LIMIT));
}

// A listener at an installed application's socket, run by the test: it records every request line
// and answers as `respond` says.
class FakeListener {
public:
    // Answers one request line on `fd`; the connection closes when it returns.
    using Respond = std::function<void(int fd, const support::Json &request)>;

    // The first `unread` connections are closed without a word and with the request unread, as a
    // listener with all its places taken closes them.
    FakeListener(const fs::path &socket, Respond respond, int unread = 0)
        : respond_(std::move(respond)), unread_(unread) {
        ::unlink(socket.c_str());
        auto addr = sockaddr_un{};
        addr.sun_family = AF_UNIX;
        std::copy(socket.native().begin(), socket.native().end(), addr.sun_path);
        fd_ = support::Descriptor(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd_.get(), 16), 0);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeListener() {
        stopped_ = true;
        ::shutdown(fd_.get(), SHUT_RDWR);
        thread_.join();
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    // The introduction a listener of this application gives: the identity it was asked for.
    static void introduce(int fd, const support::Json &request) {
        (void)command_line::reply(fd, support::Json{{"running", request.at("start")}});
    }

private:
    void serve() {
        while (!stopped_) {
            const int accepted = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (accepted < 0)
                return;
            support::Descriptor connection(accepted);
            if (unread_ > 0) {
                --unread_;
                // Closed once the request has arrived, so that it is unread when it closes.
                pollfd ready{accepted, POLLIN, 0};
                (void)::poll(&ready, 1, 5000);
                continue;
            }
            command_line::LineReader reader(accepted);
            auto bytes = reader.read_line(1 << 22);
            if (!bytes || bytes->empty())
                continue;
            {
                std::lock_guard lock(mutex_);
                lines_.push_back(*bytes);
            }
            auto request = support::parse_json(*bytes);
            if (request)
                respond_(accepted, *request);
        }
    }

    Respond respond_;
    int unread_ = 0;
    support::Descriptor fd_;
    std::atomic<bool> stopped_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A process forked from the test as `user` (no change when that is the test's own) that does what
// `hold` does and keeps it until the object goes: a peer of another user. Forked from a threaded
// process, `hold` and `keep` make only the calls such a child may make; `hold` answers whether it
// could do its part, and `keep`, when given, runs for as long as the process lives.
class Peer {
public:
    Peer(uid_t user, const std::function<bool()> &hold, const std::function<void()> &keep = {}) {
        int ready[2];
        EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            if (user != ::geteuid() &&
                (::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0))
                ::_exit(2);
            if (!hold())
                ::_exit(3);
            (void)!::write(ready[1], "1", 1);
            if (keep)
                keep();
            while (true)
                ::pause();
        }
        ::close(ready[1]);
        char byte = 0;
        EXPECT_EQ(::read(ready[0], &byte, 1), 1) << "the peer could not do its part";
        ::close(ready[0]);
    }
    ~Peer() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// The address of the abstract socket `name` (its first byte NUL) and its length. Only what a child
// forked from a threaded process may call.
inline std::pair<sockaddr_un, socklen_t> abstract_address(const std::string &name) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::copy(name.begin(), name.end(), addr.sun_path);
    return {addr, socklen_t(offsetof(sockaddr_un, sun_path) + name.size())};
}

using testing_support::another_user;

inline void expect_handed_over(ChildProcess &second, std::chrono::milliseconds limit = START_LIMIT) {
    auto ended = second.wait(limit);
    ASSERT_TRUE(ended) << "the second start is still running";
    EXPECT_FALSE(ended->signalled);
    EXPECT_EQ(ended->code, 0) << ended->err;
    EXPECT_EQ(ended->err.find(BUILT), std::string::npos) << ended->err;
}

// The start ended with status 1, without building the application, saying `why`.
inline void expect_refused(ChildProcess &second, std::string_view why,
                           std::chrono::milliseconds limit = START_LIMIT) {
    auto ended = second.wait(limit);
    ASSERT_TRUE(ended) << "the second start is still running";
    EXPECT_FALSE(ended->signalled);
    EXPECT_EQ(ended->code, 1) << ended->err;
    EXPECT_NE(ended->err.find(why), std::string::npos) << ended->err;
    EXPECT_EQ(ended->err.find(BUILT), std::string::npos) << ended->err;
}

} // namespace testing_support::second_start
