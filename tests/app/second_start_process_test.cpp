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
#include "support/temp_project.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::ChildProcess;

namespace {

constexpr auto START_LIMIT = 30s;

// An installed application in a folder of its own (its socket follows its path, so no other test's
// application answers it), a scratch home, its socket folder and lock folder in scratch folders,
// and the session of an earlier run to restore.
struct Installed {
    TempDir dir;
    fs::path executable;
    fs::path socket;
    fs::path claim; // the running copy's lock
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
        const std::string digest = support::sha256_hex(executable.native()).substr(0, 20);
        // "<base>/lanternix-cli-<euid>/<digest>.sock", its folder made as the application makes it.
        socket = dir / "sockets" / ("lanternix-cli-" + std::to_string(::geteuid())) / (digest + ".sock");
        fs::create_directories(socket.parent_path());
        fs::permissions(socket.parent_path(), fs::perms::owner_all, fs::perm_options::replace);
        fs::create_directories(dir / "run");
        fs::permissions(dir / "run", fs::perms::owner_all, fs::perm_options::replace);
        claim = dir / "run" / ("lanternix-" + digest + ".lock");
        env = {{"HOME", (dir / "home").string()},
               {"XDG_DATA_HOME", (dir / "home/data").string()},
               {"XDG_CONFIG_HOME", (dir / "home/config").string()},
               {"XDG_CACHE_HOME", (dir / "home/cache").string()},
               {"XDG_RUNTIME_DIR", (dir / "run").string()},
               {"_LANTERNIX_TEST_SOCKET_BASE", (dir / "sockets").string()},
               {"_LANTERNIX_TEST_ANSWER_WAIT_MS", std::nullopt},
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
        std::vector<std::string> args{executable.string()};
        args.insert(args.end(), files.begin(), files.end());
        auto changes = env;
        changes.insert(changes.end(), more.begin(), more.end());
        return std::make_unique<ChildProcess>(executable, args, changes);
    }
    bool listening() const { return command_line::connect_socket(socket).has_value(); }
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
        support::Descriptor turn(::open(installed.claim.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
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

namespace {

// A listener at an installed application's socket, run by the test: it records every request line
// and answers as `respond` says.
class FakeListener {
public:
    // Answers one request line on `fd`; the connection closes when it returns.
    using Respond = std::function<void(int fd, const support::Json &request)>;

    FakeListener(const fs::path &socket, Respond respond) : respond_(std::move(respond)) {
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
    support::Descriptor fd_;
    std::atomic<bool> stopped_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

void expect_handed_over(ChildProcess &second) {
    auto ended = second.wait(START_LIMIT);
    ASSERT_TRUE(ended) << "the second start is still running";
    EXPECT_FALSE(ended->signalled);
    EXPECT_EQ(ended->code, 0) << ended->err;
    EXPECT_EQ(ended->err.find(BUILT), std::string::npos) << ended->err;
}

// The start ended with status 1, without building the application, saying `why`.
void expect_refused(ChildProcess &second, std::string_view why) {
    auto ended = second.wait(START_LIMIT);
    ASSERT_TRUE(ended) << "the second start is still running";
    EXPECT_FALSE(ended->signalled);
    EXPECT_EQ(ended->code, 1) << ended->err;
    EXPECT_NE(ended->err.find(why), std::string::npos) << ended->err;
    EXPECT_EQ(ended->err.find(BUILT), std::string::npos) << ended->err;
}

} // namespace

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
// waits for it as long as it lives (here stopped past the 30 seconds a start once gave up after),
// and its file is handed over once it listens.
TEST(SecondStart, WaitsForACopyStillStartingHoweverLong) {
    Installed installed(300);
    auto first = installed.start();
    ASSERT_TRUE(testing_support::poll_until(START_LIMIT, [&] { return installed.claimed(); }))
        << "the first start never took the lock";
    first->signal(SIGSTOP);
    ASSERT_FALSE(installed.listening()) << "the first start listened before it could be stopped";
    const fs::path page = installed.dir.write("page.html", "<p>a</p>");
    auto second = installed.start({page.string()});
    EXPECT_TRUE(second->still_running_after(32s)) << "the second start gave up on a copy that lives";
    first->signal(SIGCONT);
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
    if (::geteuid() == 0)
        ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    else
        fs::permissions(folder, fs::perms::all, fs::perm_options::replace);
    auto first = installed.start();
    ASSERT_TRUE(testing_support::poll_until(START_LIMIT, [&] { return installed.claimed(); }));
    const fs::path page = installed.dir.write("page.html", "<p>a</p>");
    // Once its start-up is through, the running copy has said it has no listener.
    ASSERT_TRUE(testing_support::poll_until(START_LIMIT, [&] {
        std::ifstream in(installed.claim);
        std::string state((std::istreambuf_iterator<char>(in)), {});
        return state == "no listener\n";
    }));
    auto second = installed.start({page.string()});
    expect_refused(*second, "the folder " + folder.string() + " belongs to another user");
    EXPECT_TRUE(first->still_running_after(300ms));
    end(*first);
}

// A listener of another user at the socket is never sent a path, by a second start or by the
// `lanternix` command. Needs root, to run that listener as another user.
TEST(SecondStart, NoPathGoesToAListenerOfAnotherUser) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "running a listener as another user needs root";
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
