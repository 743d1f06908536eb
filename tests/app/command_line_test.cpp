// The command line: the checks shared by client and listener, the listener on a real Unix socket in
// a scratch folder, the client's arguments, and the launcher installation under a scratch home.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/command_line.h"
#include "app/entry.h"
#include "context/build_info_testing.h"
#include "maintenance/reporting.h"
#include "maintenance/updater.h"
#include "platform/shell_headless.h"
#include "support/data_home.h"
#include "support/digest.h"
#include "support/fd_io.h"
#include "support/json.h"
#include "support/scoped_env.h"
#include "support/temp_project.h"
#include "windows/labels.h"
#include "windows/open_items.h"
#include "support/another_user.h"

namespace fs = std::filesystem;
using support::Json;
using namespace std::chrono_literals;

namespace {

constexpr const char *FOLDER_ALONE = "Open a folder on its own / Abre una carpeta por separado";
constexpr const char *VANISHED = "A file no longer exists / Un archivo ya no existe";

void write_file(const fs::path &path, std::string_view bytes = "<p>x</p>") {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The socket folders go under a scratch folder for the whole test.
struct ScratchSockets {
    TempDir base;
    ScratchSockets() { command_line::testing::set_socket_base(base.path()); }
    ~ScratchSockets() { command_line::testing::set_socket_base({}); }
    fs::path folder() const { return base / ("lanternix-cli-" + std::to_string(geteuid())); }
};

support::Descriptor connect_to(const fs::path &path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::copy(path.native().begin(), path.native().end(), addr.sun_path);
    support::Descriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0) << path;
    return fd;
}

// Everything the peer sends until it closes (or 10 s pass).
std::string read_all(int fd) {
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    char chunk[4096];
    ssize_t got;
    while ((got = ::recv(fd, chunk, sizeof chunk, 0)) > 0)
        out.append(chunk, static_cast<std::size_t>(got));
    return out;
}

// The application as at launch (its listener started by the setup step) with its sockets and data
// in scratch folders.
struct Listening {
    ScratchSockets sockets;
    TempDir data;
    ScopedDataHome home{data.path()};
    shell::HeadlessApp app;
    fs::path socket;
    Listening() {
        entry::register_application(app, std::make_shared<reporting::Reporting>("app.lanternix.desktop"));
        EXPECT_TRUE(app.build().has_value());
        socket = command_line::endpoint(command_line::current_executable().value()).value();
    }
    ~Listening() { command_line::stop(app); }
    // Sends `line` from another thread while the main thread serves the application; answers
    // everything the listener wrote until it closed, or, with `first_line_only`, its first line.
    std::string exchange(const std::string &line, bool first_line_only = false) {
        auto fd = std::make_shared<support::Descriptor>(connect_to(socket));
        std::string answer;
        std::atomic<bool> done{false};
        std::thread client([&] {
            (void)support::write_all(fd->get(), line);
            if (!first_line_only)
                ::shutdown(fd->get(), SHUT_WR); // a line without its line feed ends here
            if (first_line_only) {
                command_line::LineReader reader(fd->get());
                answer = reader.read_line(1 << 20).value_or("");
            } else {
                answer = read_all(fd->get());
            }
            done = true;
        });
        app.pump_until([&] { return done.load(); }, 15s);
        client.join();
        kept = fd;
        return answer;
    }
    std::shared_ptr<support::Descriptor> kept; // the last exchange's connection
    std::string request(const std::vector<fs::path> &paths, bool wait = false) {
        Json list = Json::array();
        for (const auto &p : paths)
            list.push_back(p.string());
        return exchange(support::dump(Json{{"paths", list}, {"wait", wait}}) + "\n", wait);
    }
    std::vector<std::string> project_windows() {
        std::vector<std::string> out;
        for (const auto &label : app.window_labels())
            if (window_labels::is_project_window(label))
                out.push_back(label);
        return out;
    }
};

} // namespace

TEST(CommandLineChecks, RequestRulesInOrder) {
    TempDir dir;
    write_file(dir / "a.html");
    write_file(dir / "b.html");
    fs::create_directories(dir / "folder");
    std::vector<fs::path> many(129, dir / "a.html");
    struct Case {
        std::vector<fs::path> paths;
        bool wait;
        const char *error; // none: accepted
    };
    const std::vector<Case> cases = {
        {{}, false, nullptr},
        {{dir / "a.html", dir / "b.html"}, true, nullptr},
        {{dir / "folder"}, false, nullptr},
        {many, false, "Open at most 128 files / Abre un máximo de 128 archivos"},
        {{dir / "a.html", dir / "folder"}, false, FOLDER_ALONE},
        {{dir / "folder", dir / "gone.html"}, false, FOLDER_ALONE},
        {{dir / "gone.html"}, false, VANISHED},
        {{"a.html"}, false, VANISHED},
    };
    for (const auto &c : cases) {
        auto checked = command_line::validate({c.paths, c.wait});
        if (c.error)
            EXPECT_EQ(checked.error(), c.error) << c.paths.size();
        else
            EXPECT_TRUE(checked) << checked.error();
    }
    {
        build_info::testing::ScopedDisable off("workspace.commandLine.wait");
        EXPECT_EQ(command_line::validate({{}, true}).error(),
                  "Waiting is disabled in this build / La espera está "
                  "desactivada");
    }
    build_info::testing::ScopedDisable off("workspace.open.folders");
    EXPECT_EQ(command_line::validate({{dir / "folder"}, false}).error(), FOLDER_ALONE);
}

TEST(CommandLineChecks, BundleFolderRule) {
    EXPECT_EQ(command_line::bundle("/Applications/Lanternix.app/Contents/MacOS/lanternix").value(),
              "/Applications/Lanternix.app");
    const std::string elsewhere =
        "Run this command from an installed Lanternix.app / Usa una Lanternix.app instalada";
    for (auto path : {"/usr/bin/lanternix", "/A/Lanternix.app/Contents/macos/lanternix",
                      "/A/Lanternix.App/Contents/MacOS/lanternix", "/A/.app/Contents/MacOS/lanternix"})
        EXPECT_EQ(command_line::bundle(path).error(), elsewhere) << path;
    for (auto path : {"/lanternix", "/MacOS/lanternix"})
        EXPECT_EQ(command_line::bundle(path).error(), "Missing app bundle") << path;
}

TEST(CommandLineChecks, UnsafeSocketFolders) {
    ScratchSockets sockets;
    const auto exe = fs::path("/opt/lanternix");
    // A fresh folder is made private and the name follows the executable's path.
    auto path = command_line::endpoint(exe).value();
    EXPECT_EQ(path, sockets.folder() / (support::sha256_hex("/opt/lanternix").substr(0, 20) + ".sock"));
    EXPECT_EQ(fs::status(sockets.folder()).permissions(), fs::perms::owner_all);

    ASSERT_EQ(::chmod(sockets.folder().c_str(), 0755), 0);
    EXPECT_EQ(command_line::endpoint(exe).error(), command_line::UNSAFE_FOLDER);
    ASSERT_EQ(::chmod(sockets.folder().c_str(), 0700), 0);
    if (testing_support::no_other_user().empty()) {
        ASSERT_EQ(::chown(sockets.folder().c_str(), testing_support::another_user(), testing_support::another_user()), 0);
        EXPECT_EQ(command_line::endpoint(exe).error(), command_line::UNSAFE_FOLDER);
    }
    fs::remove_all(sockets.folder());
    TempDir elsewhere;
    ASSERT_EQ(::chmod(elsewhere.path().c_str(), 0700), 0);
    fs::create_directory_symlink(elsewhere.path(), sockets.folder());
    EXPECT_EQ(command_line::endpoint(exe).error(), command_line::UNSAFE_FOLDER);
    // The start of the application reports the same.
    shell::HeadlessApp app;
    app.manage(std::make_shared<command_line::CommandLine>());
    EXPECT_EQ(command_line::start(app).error(), command_line::UNSAFE_FOLDER);
}

TEST(CommandLineListener, OpensWindowsAndAnswersWaitingClients) {
    Listening l;
    struct stat info {};
    ASSERT_EQ(::lstat(l.socket.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::lstat(l.socket.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    TempDir files;
    write_file(files / "a.html");
    fs::create_directories(files / "site");
    EXPECT_EQ(l.request({files / "site"}), "{\"ok\":true}\n");
    EXPECT_EQ(l.request({}), "{\"ok\":true}\n") << "an empty request opens an empty window";
    EXPECT_EQ(l.project_windows().size(), 2u);

    // A waiting client hears again when its window closes.
    EXPECT_EQ(l.request({files / "a.html"}, true), "{\"ok\":true}\n");
    auto windows = l.project_windows();
    ASSERT_EQ(windows.size(), 3u);
    auto waiter = l.kept;
    ASSERT_TRUE(l.app.destroy(windows.back()));
    l.app.run_pending();
    EXPECT_EQ(read_all(waiter->get()), "{\"closed\":true}\n");

    // A path gone between the client's check and the listener's.
    EXPECT_EQ(l.request({files / "gone.html"}), "{\"error\":\"" + std::string(VANISHED) + "\"}\n");
}

TEST(CommandLineListener, RefusesMalformedRequestsWithOneErrorLine) {
    Listening l;
    const std::string too_long = "{\"paths\":[\"" + std::string(65537 - 20, 'a') + "\"],\"wait\":false}\n";
    ASSERT_GE(too_long.size(), 65537u);
    // Its own error, which no client takes for a listener that closed early and tries again.
    EXPECT_EQ(l.exchange(too_long), "{\"error\":\"" + std::string(command_line::LINE_TOO_LONG) + "\"}\n");
    for (auto bad : {"{\"paths\":[],\"wait\":false,\"extra\":1}\n", "{\"paths\":[]}\n",
                     "{\"paths\":\"/a\",\"wait\":false}\n", "{\"paths\":[],\"wait\":false,\"wait\":true}\n",
                     "[]\n", "{\"paths\":[],\"wait\":false}"}) {
        auto answer = support::parse_json(l.exchange(bad));
        ASSERT_TRUE(answer) << bad;
        EXPECT_TRUE(answer->contains("error") && (*answer)["error"].is_string())
            << bad << " " << support::dump(*answer);
    }
    EXPECT_TRUE(l.project_windows().empty());
}

// A second start of the application: the listener first says which application it is, and only for
// its own application takes the files as the system's open event would, or reopens `main`.
TEST(CommandLineListener, SecondStartOfTheSameApplicationOnly) {
    Listening l;
    const auto self = command_line::running_identity(command_line::current_executable().value());
    const std::string running = "{\"running\":" + support::dump(command_line::to_json(self)) + "}\n";
    auto start = [&](const command_line::Identity &identity, std::vector<std::string> urls) {
        auto request = command_line::to_json(identity);
        request["urls"] = urls;
        auto answer = l.exchange(support::dump(Json{{"start", request}}) + "\n");
        l.app.run_pending();
        return answer;
    };
    TempDir files;
    write_file(files / "a.html");
    const std::string url = shell::file_url(files / "a.html");
    auto queued = [&] { return l.app.state<open_items::OpenRequests>().take("main").value(); };

    // Another install is told who runs, and nothing happens.
    auto install = self;
    install.executable = "/opt/other/lib/lanternix/bin/lanternix";
    EXPECT_EQ(start(install, {url}), running);
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(l.app.window_labels(), std::vector<std::string>{"main"});

    // Another version or build installed at the same path since this copy started is the same
    // application: its files come here.
    auto version = self, build = self;
    version.version = "1.0.23";
    build.build += "0";
    for (const auto &newer : {version, build}) {
        EXPECT_EQ(start(newer, {url}), running + "{\"ok\":true}\n")
            << support::dump(command_line::to_json(newer));
        EXPECT_EQ(queued(), std::vector<std::string>{(files / "a.html").string()});
    }

    // The same application: the files go to `main` as files the system opened.
    l.app.clear_events();
    EXPECT_EQ(start(self, {url}), running + "{\"ok\":true}\n");
    EXPECT_EQ(queued(), std::vector<std::string>{(files / "a.html").string()});
    EXPECT_EQ(l.app.events_named(open_items::OPEN_ITEMS_EVENT).size(), 1u);
    EXPECT_TRUE(l.project_windows().empty()) << "files from a second start open no window of their own";

    // A copy restarting for an update takes nothing more: the start finds the connection closed
    // without a word, and tries again until the new version runs.
    l.app.state<updater::Updates>().restarting.store(true);
    EXPECT_EQ(start(self, {url}), "");
    EXPECT_TRUE(queued().empty());
    l.app.state<updater::Updates>().restarting.store(false);

    // Without files, with no window left: `main` comes back.
    ASSERT_TRUE(l.app.destroy("main"));
    l.app.run_pending();
    EXPECT_EQ(start(self, {}), running + "{\"ok\":true}\n");
    EXPECT_TRUE(l.app.has_window("main"));

    // A malformed second start gets one error line and no introduction.
    for (auto bad : {R"({"start":{"executable":"x","version":"x","build":"x"}})",
                     R"({"start":{"executable":"x","version":"x","build":"x","urls":"file:///a"}})",
                     R"({"start":{"executable":"x","version":"x","build":"x","urls":[],"wait":true}})",
                     R"({"start":{"executable":1,"version":"x","build":"x","urls":[]}})",
                     R"({"start":{},"paths":[]})", R"({"start":[]})"}) {
        auto answer = support::parse_json(l.exchange(std::string(bad) + "\n"));
        ASSERT_TRUE(answer) << bad;
        EXPECT_TRUE(answer->contains("error") && (*answer)["error"].is_string())
            << bad << " " << support::dump(*answer);
    }
    // The launcher's requests are served as before.
    EXPECT_EQ(l.request({files / "a.html"}), "{\"ok\":true}\n");
    EXPECT_EQ(l.project_windows().size(), 1u);
}

// A copy that quits while a start's files wait for its main thread (busy at logout, say) takes
// nothing more and says nothing more: the start finds the connection closed without a word, waits
// for the copy to end and runs itself, instead of being told that Lanternix refused. A connection
// that arrives once it quits is closed unread.
TEST(CommandLineListener, AStartIsLeftWithoutAWordOnceTheCopyQuits) {
    Listening l;
    const auto self = command_line::running_identity(command_line::current_executable().value());
    auto request = command_line::to_json(self);
    request["urls"] = std::vector<std::string>{};
    const std::string line = support::dump(Json{{"start", request}}) + "\n";

    // The main thread is not served meanwhile: the opening waits for it, as behind a busy loop.
    support::Descriptor fd(connect_to(l.socket));
    ASSERT_TRUE(support::write_all(fd.get(), line));
    command_line::LineReader reader(fd.get());
    auto introduction = reader.read_line(1 << 20);
    ASSERT_TRUE(introduction);
    EXPECT_EQ(*introduction, "{\"running\":" + support::dump(command_line::to_json(self)) + "}\n");
    l.app.exit(0);
    auto rest = reader.read_line(1 << 20);
    ASSERT_TRUE(rest);
    EXPECT_EQ(*rest, "") << "the start was answered by a copy that quits";

    // The copy may close the connection before the line is through: a write that fails then is no
    // fault, and must not raise the broken-pipe signal.
    support::Descriptor late(connect_to(l.socket));
    (void)command_line::send_all(late.get(), line);
    EXPECT_EQ(read_all(late.get()), "") << "a copy that quits answered a new start";
}

// An application torn down while a connection waits for its main thread (tests end so, without the
// exit event): the connection ends first, without a line, and never reaches what is gone.
TEST(CommandLineListener, AConnectionEndsBeforeTheApplicationGoes) {
    ScratchSockets sockets;
    TempDir data;
    ScopedDataHome home{data.path()};
    TempDir files;
    write_file(files / "a.html");
    auto app = std::make_unique<shell::HeadlessApp>();
    entry::register_application(*app, std::make_shared<reporting::Reporting>("app.lanternix.desktop"));
    ASSERT_TRUE(app->build().has_value());
    const auto socket = command_line::endpoint(command_line::current_executable().value()).value();

    std::vector<support::Descriptor> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(connect_to(socket));
        const Json request{{"paths", Json::array({(files / "a.html").string()})}, {"wait", false}};
        ASSERT_TRUE(support::write_all(clients.back().get(), support::dump(request) + "\n"));
    }
    // Time for the connections to reach their wait; the outcome is the same if they have not.
    std::this_thread::sleep_for(200ms);
    app.reset();
    for (auto &client : clients)
        EXPECT_EQ(read_all(client.get()), "") << "a connection answered for an application that went";
}

TEST(CommandLineListener, NinthConcurrentConnectionIsClosedWithoutALine) {
    Listening l;
    // Eight clients that have not sent their line yet keep the eight places taken.
    std::vector<support::Descriptor> held;
    for (int i = 0; i < 8; ++i)
        held.push_back(connect_to(l.socket));
    auto ninth = connect_to(l.socket);
    EXPECT_EQ(read_all(ninth.get()), "");
    held.clear();
}

TEST(CommandLineListener, DrippingClientsCannotHoldEveryPlace) {
    struct ShortDeadline {
        ShortDeadline() { command_line::testing::set_request_deadline(500ms); }
        ~ShortDeadline() { command_line::testing::set_request_deadline(0ms); }
    } deadline;
    Listening l;
    // Eight clients send their line a byte every 100 ms, well within any per-read time-out, and
    // never finish it; they go on until the listener cuts them off (or 15 s pass).
    std::atomic<bool> served{false};
    std::atomic<int> cut_off{0};
    std::vector<std::thread> drippers;
    for (int i = 0; i < 8; ++i)
        drippers.emplace_back([&, fd = std::make_shared<support::Descriptor>(connect_to(l.socket))] {
            const std::string line = R"({"paths":[],"wait":false})";
            for (int sent = 0; sent < 150; ++sent) {
                if (::send(fd->get(), &line[std::size_t(sent) % line.size()], 1, MSG_NOSIGNAL) != 1) {
                    ++cut_off;
                    return;
                }
                std::this_thread::sleep_for(100ms);
            }
        });
    // A ninth client tries again while every place is taken, for as long as the drippers drip.
    std::string answer;
    std::thread ninth([&] {
        for (int attempt = 0; attempt < 300 && answer.empty(); ++attempt) {
            auto fd = connect_to(l.socket);
            (void)command_line::send_all(fd.get(), std::string(R"({"paths":[],"wait":false})") + "\n");
            command_line::LineReader reader(fd.get());
            answer = reader.read_line(1 << 16).value_or("");
            if (answer.empty())
                std::this_thread::sleep_for(50ms);
        }
        served = true;
    });
    l.app.pump_until([&] { return served.load(); }, 20s);
    ninth.join();
    for (auto &dripper : drippers)
        dripper.join();
    EXPECT_EQ(answer, "{\"ok\":true}\n");
    EXPECT_EQ(cut_off.load(), 8);
}

TEST(CommandLineListener, LiveAndStaleSocketsAtStart) {
    Listening l;
    shell::HeadlessApp other;
    other.manage(std::make_shared<command_line::CommandLine>());
    EXPECT_EQ(command_line::start(other).error(),
              "This copy of Lanternix already has a command-line listener");

    // Stopping drops waiting clients without a line and removes the socket, not its folder.
    TempDir files;
    write_file(files / "a.html");
    EXPECT_EQ(l.request({files / "a.html"}, true), "{\"ok\":true}\n");
    auto waiter = l.kept;
    command_line::stop(l.app);
    EXPECT_EQ(read_all(waiter->get()), "");
    EXPECT_FALSE(fs::exists(l.socket));
    EXPECT_TRUE(fs::is_directory(l.socket.parent_path()));

    // A socket file left behind by a process that ended is replaced.
    {
        support::Descriptor fd(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::copy(l.socket.native().begin(), l.socket.native().end(), addr.sun_path);
        ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    }
    ASSERT_TRUE(fs::exists(l.socket));
    EXPECT_TRUE(command_line::start(other));
    EXPECT_EQ(l.app.window_labels().size(), 2u);
    command_line::stop(other);
}

TEST(CommandLineClient, ArgumentsAndTheirMessages) {
    ScratchSockets sockets; // nothing listens there
    TempDir dir;
    write_file(dir / "a.html");
    fs::create_directories(dir / "folder");
    const std::string unknown =
        "Unknown option. Use lanternix --help / Opción desconocida. Usa lanternix --help";
    const std::string bundle =
        "Run this command from an installed Lanternix.app / Usa una Lanternix.app instalada";
    std::vector<std::string> files{"lanternix", "--cli"};
    for (int i = 0; i < 129; ++i) {
        write_file(dir / ("f" + std::to_string(i) + ".html"));
        files.push_back((dir / ("f" + std::to_string(i) + ".html")).string());
    }
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const std::string a = (dir / "a.html").string();
    const std::vector<Case> cases = {
        {{"lanternix", "--cli", "-x"}, unknown},
        {{"lanternix", "--cli", "-"}, unknown},
        {{"lanternix", "--cli", "--help", a}, unknown},
        {{"lanternix", "--cli", a, "--version"}, unknown},
        {{"lanternix", "--cli", (dir / "missing.html").string()},
         "Cannot open / No se puede abrir: " + (dir / "missing.html").string()},
        {{"lanternix", "--cli", "--", "-w"}, "Cannot open / No se puede abrir: -w"},
        {{"lanternix", "--cli", (dir / "folder").string(), a}, FOLDER_ALONE},
        {files, "Open at most 128 files / Abre un máximo de 128 archivos"},
        // The same file twice is one path; nothing listens, so the client must start the
        // application, which it cannot outside a bundle.
        {{"lanternix", "--cli", "-w", a, (dir / "folder" / ".." / "a.html").string()}, bundle},
        {{"lanternix", "--cli"}, bundle},
    };
    for (const auto &c : cases)
        EXPECT_EQ(command_line::run_cli(c.args).error(), c.error) << c.args.back();
    EXPECT_EQ(command_line::run_cli({"lanternix"}).value(), command_line::Outcome::NotCommandLine);
    EXPECT_EQ(command_line::run_cli({"lanternix", "index.html", "--cli"}).value(),
              command_line::Outcome::NotCommandLine);
    build_info::testing::ScopedDisable off("workspace.commandLine.enabled");
    EXPECT_EQ(command_line::run_cli({"lanternix", "--cli", "--version"}).error(),
              "Command-line opening is disabled in this build / La apertura desde la línea de comandos está "
              "desactivada");
}

TEST(CommandLineClient, HelpAndVersion) {
    struct Case {
        const char *arg;
        std::size_t size;
        const char *start;
    };
    for (auto c : {Case{"--help", 223, "Usage / Uso: lanternix [--wait | -w]"}, Case{"-h", 223, "Usage"},
                   Case{"--version", 17, "Lanternix 1.0.22\n"}, Case{"-v", 17, "Lanternix 1.0.22\n"}}) {
        ::testing::internal::CaptureStdout();
        auto outcome = command_line::run_cli({"lanternix", "--cli", c.arg});
        auto out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(outcome.value(), command_line::Outcome::Served);
        EXPECT_EQ(out.size(), c.size) << c.arg;
        EXPECT_TRUE(out.starts_with(c.start)) << out;
    }
    build_info::testing::ScopedDisable off("workspace.commandLine.wait");
    ::testing::internal::CaptureStdout();
    (void)command_line::run_cli({"lanternix", "--cli", "--help"});
    EXPECT_EQ(
        ::testing::internal::GetCapturedStdout(),
        "Usage / Uso: lanternix [--] [file ... | folder]\nOpen files in a new window / Abre archivos en una "
        "ventana nueva\n");
}

TEST(CommandLineClient, ReadsTheReplySequences) {
    struct Case {
        std::string lines;
        bool wait;
        std::optional<std::string> error;
    };
    const std::vector<Case> cases = {
        {"{\"ok\":true}\n", false, std::nullopt},
        {"{\"ok\":true}\n{\"closed\":true}\n", true, std::nullopt},
        {"{\"error\":\"Nope\"}\n", false, "Nope"},
        {"{\"ok\":false}\n", false, "Lanternix did not open the editing window"},
        {"{\"ok\":true}\n{\"closed\":1}\n", true, "Lanternix did not finish editing"},
        {"{\"ok\":true}\n{\"error\":\"No wait\"}\n", true, "No wait"},
        {"{\"ok\":true}\n", true, std::string(command_line::CLOSED_EARLY)},
        {"{\"ok\":true}", false, std::string(command_line::CLOSED_EARLY)},
        {"", false, std::string(command_line::CLOSED_EARLY)},
        // An answer over one line, or not JSON text, in words of its own: the request may be short.
        {std::string(65537, 'a') + "\n", false, std::string(command_line::ANSWER_TOO_LONG)},
        {"{\"ok\":tru\n", false, std::string(command_line::ANSWER_MALFORMED)},
        {"{\"ok\":true}\n\xff\n", true, std::string(command_line::ANSWER_MALFORMED)},
    };
    for (const auto &c : cases) {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        support::Descriptor ours(pair[0]), theirs(pair[1]);
        ASSERT_TRUE(support::write_all(theirs.get(), c.lines));
        theirs = support::Descriptor();
        command_line::LineReader reader(ours.get());
        auto read = command_line::read_reply(reader, c.wait);
        if (c.error)
            EXPECT_EQ(read.error(), *c.error) << c.lines;
        else
            EXPECT_TRUE(read) << c.lines << read.error();
    }
}

TEST(LauncherInstall, WritesTheLauncherAndAppendsTheBlockOnce) {
    TempDir home;
    EXPECT_EQ(command_line::PATH_BLOCK.size(), 123u);
    EXPECT_EQ(command_line::LAUNCHER_HEADER.size(), 47u);
    const fs::path bundle = home / "Apps" / "Lanternix.app";
    ASSERT_TRUE(command_line::install(home.path(), bundle, "zsh"));
    EXPECT_EQ(read_file(home / ".zprofile"), command_line::PATH_BLOCK);
    const auto launcher = home / ".local" / "bin" / "lanternix";
    const auto exe = command_line::current_executable()->filename().string();
    EXPECT_EQ(read_file(launcher), std::string(command_line::LAUNCHER_HEADER) + "exec '" + bundle.string() +
                                       "/Contents/MacOS/" + exe + "' --cli \"$@\"\n");
    EXPECT_EQ(fs::status(launcher).permissions() & fs::perms::all, static_cast<fs::perms>(0755));

    // Again: the launcher is rewritten, the profile left alone; a hand-edited heading counts.
    ASSERT_TRUE(command_line::install(home.path(), bundle, "zsh"));
    EXPECT_EQ(read_file(home / ".zprofile"), command_line::PATH_BLOCK);
    write_file(home / ".bash_profile", "export A=1\n# Lanternix command line\n# (moved by hand)\n");
    ASSERT_TRUE(command_line::install(home.path(), bundle, "bash"));
    EXPECT_EQ(read_file(home / ".bash_profile"), "export A=1\n# Lanternix command line\n# (moved by hand)\n");
}

TEST(LauncherInstall, RefusesWhatItDidNotWriteAndUnsafeFiles) {
    const std::string unsafe = "Cannot safely update / No se puede actualizar: ";
    {
        TempDir home;
        write_file(home / "real-profile", "x");
        fs::create_symlink(home / "real-profile", home / ".zprofile");
        EXPECT_EQ(command_line::install(home.path(), "/A.app", "zsh").error(),
                  unsafe + (home / ".zprofile").string());
        EXPECT_FALSE(fs::exists(home / ".local"));
    }
    {
        TempDir home;
        write_file(home / ".zprofile", std::string(1048577, '#'));
        EXPECT_EQ(command_line::install(home.path(), "/A.app", "zsh").error(),
                  unsafe + (home / ".zprofile").string());
        write_file(home / ".zprofile", std::string(1048576, '#'));
        EXPECT_TRUE(command_line::install(home.path(), "/A.app", "zsh"));
    }
    {
        TempDir home;
        write_file(home / ".local" / "bin" / "lanternix", "#!/bin/sh\necho mine\n");
        EXPECT_EQ(command_line::install(home.path(), "/A.app", "zsh").error(),
                  "An unrelated lanternix command already exists / Ya existe otro comando lanternix");
        EXPECT_EQ(read_file(home / ".local" / "bin" / "lanternix"), "#!/bin/sh\necho mine\n");
        EXPECT_FALSE(fs::exists(home / ".zprofile"));
    }
    {
        TempDir home, other;
        fs::create_directory_symlink(other.path(), home / ".local");
        EXPECT_EQ(command_line::install(home.path(), "/A.app", "zsh").error(),
                  "The launcher directory must not be a symbolic link");
    }
    {
        TempDir home;
        write_file(home / ".zprofile", "\xff\n");
        EXPECT_EQ(command_line::install(home.path(), "/A.app", "zsh").error(), "Shell profile is not UTF-8");
    }
    TempDir home;
    EXPECT_EQ(
        command_line::install(home.path(), "/A.app", "fish").error(),
        "The installer supports zsh and bash. Add ~/.local/bin to PATH in your shell configuration / Añade "
        "~/.local/bin al PATH de tu shell");
    build_info::testing::ScopedDisable off("workspace.commandLine.install");
    EXPECT_EQ(command_line::install(home.path(), "/A.app", "zsh").error(),
              "Command-line installation is disabled / Instalación desactivada");
}

// A login bash reads only the first of ~/.bash_profile, ~/.bash_login and ~/.profile: the block goes
// into the one it reads, and no earlier one is created to switch the user's own off. Checked with a
// real login bash under the scratch home and an emptied environment.
TEST(LauncherInstall, BashGetsTheBlockInTheProfileItsLoginShellReads) {
    struct Case {
        std::vector<std::string> present;
        std::string written;
    };
    const std::vector<Case> cases = {
        {{".profile"}, ".profile"},
        {{".bash_login", ".profile"}, ".bash_login"},
        {{".bash_profile", ".bash_login", ".profile"}, ".bash_profile"},
        {{}, ".profile"},
    };
    for (const auto &c : cases) {
        TempDir home;
        for (const auto &name : c.present)
            write_file(home / name, "LX_READ=\"${LX_READ}" + name + "\"\n");
        ASSERT_TRUE(command_line::install(home.path(), home / "A.app", "bash")) << c.written;
        for (const char *name : {".bash_profile", ".bash_login", ".profile"}) {
            const bool was = std::find(c.present.begin(), c.present.end(), name) != c.present.end();
            EXPECT_EQ(fs::exists(home / name), was || name == c.written) << name << " for " << c.written;
        }
        const std::string before = c.present.empty() ? "" : "LX_READ=\"${LX_READ}" + c.written + "\"\n";
        EXPECT_EQ(read_file(home / c.written), before + std::string(command_line::PATH_BLOCK));

        const std::string command = "env -i HOME='" + home.path().string() +
                                    "' PATH=/usr/bin:/bin bash -lc 'printf \"%s|%s\" \"$LX_READ\" \"$PATH\"' "
                                    "</dev/null 2>/dev/null";
        std::string out;
        if (FILE *pipe = ::popen(command.c_str(), "r")) {
            char chunk[4096];
            for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
                out.append(chunk, got);
            ::pclose(pipe);
        }
        const std::string read = c.present.empty() ? "" : c.written;
        EXPECT_TRUE(out.starts_with(read + "|")) << out;
        EXPECT_NE(out.find((home / ".local" / "bin").string() + ":"), std::string::npos) << out;
    }
}

TEST(LauncherInstall, LauncherPassesArgumentsIntactThroughAnApostrophe) {
    TempDir home;
    const fs::path bundle = home / "it's here" / "Lanternix.app";
    const auto exe = command_line::current_executable()->filename().string();
    // A stand-in executable that prints each argument on a line of its own.
    const auto program = bundle / "Contents" / "MacOS" / exe;
    write_file(program, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n");
    fs::permissions(program, fs::perms::owner_all);
    ASSERT_TRUE(command_line::install(home.path(), bundle, "bash"));
    const auto out = home / "out.txt";
    const std::string command = "'" + (home / ".local" / "bin" / "lanternix").string() +
                                "' 'a b' '$HOME' \"it's\" '' > '" + out.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(read_file(out), "[--cli]\n[a b]\n[$HOME]\n[it's]\n[]\n");
    EXPECT_EQ(command_line::shell_quote("it's"), "'it'\\''s'");
}

// The client starts the installed application on its own (a session of its own, its streams on
// the null device) and, when the started program ends without listening, says so at once instead
// of waiting out the 30 seconds.
TEST(CommandLineLaunch, AProgramThatEndsBeforeListeningCouldNotLaunch) {
    TempDir dir;
    const auto seen = dir / "seen";
    const auto program = dir.write("program", "#!/bin/sh\nout=$(readlink /proc/$$/fd/1)\n{ ps -o sid= -p $$ "
                                              "| tr -d ' '; echo $$; echo \"$out\"; } > '" +
                                                  seen.string() + "'\nexit 3\n");
    fs::permissions(program, fs::perms::owner_all);
    auto connected = command_line::launch_and_connect(program, dir / "nobody.sock");
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error(), "Could not launch Lanternix / No se pudo iniciar Lanternix");
    std::ifstream in(seen);
    std::string sid, pid, out;
    std::getline(in, sid);
    std::getline(in, pid);
    std::getline(in, out);
    EXPECT_EQ(sid, pid) << "the application leads a session of its own";
    EXPECT_EQ(out, "/dev/null");
}
