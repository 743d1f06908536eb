// The `lanternix` command: this executable in its command-line client role. It checks the paths,
// starts the installed application when nothing listens, sends one request and reads the reply.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "app/bundle.h"
#include "app/command_line.h"
#include "context/build_info.h"
#include "context/configuration.h"
#include "support/fd_io.h"
#include "support/utf8.h"

// Turns a command line into one request to the running application and an exit outcome. run_cli
// answers help and version itself; otherwise it reads the arguments into a request, gets a
// connection from reach, sends one line of JSON and waits for one reply line, or two when asked to
// wait. reach tries the socket first and launches the application only when that connection fails.
// Both ways of connecting pass through ours before a path is sent, and any failure on the way ends
// the run with its message.
extern char **environ;

namespace fs = std::filesystem;

namespace command_line {

namespace {

constexpr std::string_view SHORT_USAGE = "Usage / Uso: lanternix [--] [file ... | folder]\nOpen files in a "
                                         "new window / Abre archivos en una ventana nueva\n";
constexpr std::string_view LONG_USAGE =
    "Usage / Uso: lanternix [--wait | -w] [--] [file ... | folder]\n"
    "Open files in a new window. --wait resumes when that window closes.\n"
    "Abre archivos en una ventana nueva. --wait espera a que se cierre.\n"
    "EDITOR='lanternix --wait'\n";
constexpr std::string_view UNKNOWN_OPTION =
    "Unknown option. Use lanternix --help / Opción desconocida. Usa lanternix --help";
// With a pause of 100 ms between tries, 30 seconds allow about 300 attempts to connect.
constexpr auto READY_TIMEOUT = std::chrono::seconds(30);
constexpr auto RETRY_PAUSE = std::chrono::milliseconds(100);

void print(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

Result<support::Descriptor> connect_to(const fs::path &path) {
    return support::Descriptor(LX_TRY(connect_socket(path)));
}

// Not one path goes to a listener of another user.
Result<support::Descriptor> ours(support::Descriptor connection, const fs::path &socket) {
    LX_TRY_VOID(listener_is_ours(connection.get(), socket));
    return connection;
}

// Builds the request from the arguments after `--cli`. Options are recognised until `--`, even
// after a path: `a.txt -w` waits, while `-- -w` names a file called `-w`. A second `--` is a path
// too.
Result<Request> read_arguments(const std::vector<std::string> &args) {
    std::error_code error;
    const fs::path here = fs::current_path(error);
    if (error)
        return fail(error.message());
    LX_TRY_VOID(require());
    Request request;
    bool options = true;
    for (const auto &arg : args) {
        if (options) {
            if (arg == "--") {
                options = false;
                continue;
            }
            if (arg == "-w" || arg == "--wait") {
                if (!build_info::enabled("workspace.commandLine.wait"))
                    return fail("Waiting is disabled in this build / La espera está desactivada");
                request.wait = true;
                continue;
            }
            // Reached only by arguments that are no known option, so a lone `-` is refused as
            // well, and so is `--help` beside other arguments.
            if (support::lossy_utf8(arg).starts_with("-"))
                return fail(std::string(UNKNOWN_OPTION));
        }
        // An absolute argument replaces `here` in the join. canonical resolves links and fails
        // when the path does not exist, so the request holds only full paths that existed at this
        // moment.
        auto path = fs::canonical(here / arg, error);
        if (error)
            return fail("Cannot open / No se puede abrir: " + arg);
        // The paths compared are already canonical, so `a.txt ./a.txt`, or a file and a link to
        // it, give one entry. The first mention keeps its place in the order.
        bool seen = false;
        for (const auto &earlier : request.paths)
            seen = seen || earlier.compare(path) == 0;
        if (!seen)
            request.paths.push_back(std::move(path));
    }
    return request;
}

// Starts the installed application's executable on its own, in a session of its own: the
// launcher's terminal may close while the application runs on. Its standard streams go to the
// null device, so a pipe the client writes into never waits for the application to end.
Result<pid_t> launch(const fs::path &program) {
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::string name = program.string();
    // The program gets its own name as sole argument. Without `--cli`, run_cli answers
    // NotCommandLine there instead of acting as a client again. `name` must outlive the spawn
    // call, since argv points into it.
    char *argv[] = {name.data(), nullptr};
    pid_t pid = 0;
    // posix_spawn returns the error number itself instead of setting errno, so the result is kept
    // across the two destroy calls and read afterwards.
    const int error = posix_spawn(&pid, name.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0)
        return fail(support::os_error(error));
    return pid;
}

// Whether the started application has already ended (reaped here when it has).
bool ended(pid_t pid) {
    int status = 0;
    pid_t got;
    do {
        got = ::waitpid(pid, &status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    return got == pid || (got < 0 && errno == ECHILD);
}

// A listener that answers but fails the check in ours is an error, not a reason to launch: the
// bundle is looked up only when connecting itself failed.
Result<support::Descriptor> reach(const fs::path &executable, const fs::path &socket) {
    if (auto connected = connect_to(socket))
        return ours(std::move(*connected), socket);
    const fs::path folder = LX_TRY(bundle(executable));
    const fs::path program =
        app_bundle::executable_in(app_bundle::installed_at(folder), executable.filename());
    return support::Descriptor(LX_TRY(launch_and_connect(program, socket)));
}

Status send_request(int fd, const Request &request) {
    // Limits how long a send may block to 5 seconds, so a listener that stops reading cannot hold
    // the client forever. It covers sending only; the wait for replies is not bounded by it.
    timeval tv{};
    tv.tv_sec = 5;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    support::Json paths = support::Json::array();
    for (const auto &path : request.paths)
        paths.push_back(path.native());
    std::string text;
    try {
        // Strict: a path that is not UTF-8 cannot travel as JSON text.
        text = support::Json{{"paths", std::move(paths)}, {"wait", request.wait}}.dump() + "\n";
    } catch (const std::exception &error) {
        return fail(error.what());
    }
    // The size counted includes the closing newline, and it is tested before the first byte goes
    // out, so an overlong request is never sent in part.
    if (text.size() > LINE_LIMIT)
        return fail(std::string(LINE_TOO_LONG));
    return send_all(fd, text);
}

} // namespace

// Gives back a bare descriptor that the caller must own and close; reach wraps it at once. Each
// round tries to connect before it looks at the child or the clock, so at least one attempt is
// made. A listener refused by ours ends the loop without another try.
Result<int> launch_and_connect(const fs::path &program, const fs::path &socket) {
    const pid_t pid = LX_TRY(launch(program));
    const auto deadline = std::chrono::steady_clock::now() + READY_TIMEOUT;
    while (true) {
        if (auto connected = connect_to(socket))
            return LX_TRY(ours(std::move(*connected), socket)).release();
        // An application that ended before it listened will never answer: say so now rather
        // than after the whole wait.
        if (ended(pid))
            return fail("Could not launch Lanternix / No se pudo iniciar Lanternix");
        if (std::chrono::steady_clock::now() > deadline)
            return fail("Lanternix did not become ready / Lanternix no está listo");
        std::this_thread::sleep_for(RETRY_PAUSE);
    }
}

// When application_folder finds nothing, the folder is taken three levels above the executable:
// `/Apps/Lanternix.app/Contents/MacOS/lanternix` gives `/Apps/Lanternix.app`.
Result<fs::path> bundle(const fs::path &executable) {
    if (auto folder = app_bundle::application_folder(executable))
        return *folder;
    const fs::path macos = executable.parent_path();
    const fs::path contents = macos.parent_path();
    const fs::path folder = contents.parent_path();
    // parent_path gives an empty path for a bare name and the root itself for the root, so both
    // mean there is no further level. For `/a/b` the parents are `/a`, `/` and `/`, and the last
    // repeat is what fails.
    auto missing = [](const fs::path &child, const fs::path &parent) {
        return parent.empty() || parent == child;
    };
    if (missing(executable, macos) || missing(macos, contents) || missing(contents, folder))
        return fail("Missing app bundle");
    if (!app_bundle::in_bundle_layout(executable))
        return fail("Run this command from an installed Lanternix.app / Usa una Lanternix.app instalada");
    return folder;
}

Status read_reply(LineReader &reader, bool wait) {
    // A missing `ok` reads as null, which differs from true, so an object without the key is
    // refused like one that says false.
    auto first = LX_TRY(line(reader));
    if (!first.is_object() || first.value("ok", support::Json()) != support::Json(true))
        return fail("Lanternix did not open the editing window");
    if (!wait)
        return {};
    // With `wait`, the client stays here until the second line comes, which reports the window
    // closed. It must come from the same reader as the first.
    auto second = LX_TRY(line(reader));
    if (!second.is_object() || second.value("closed", support::Json()) != support::Json(true))
        return fail("Lanternix did not finish editing");
    return {};
}

Result<Outcome> run_cli(const std::vector<std::string> &args) {
    // args[0] is the program's name, so `lanternix --cli -w a.txt` leaves `-w` and `a.txt` in
    // `rest`. Without `--cli` in second place nothing is read or printed, and the caller goes on
    // as the application.
    if (args.size() < 2 || args[1] != "--cli")
        return Outcome::NotCommandLine;
    LX_TRY_VOID(require());
    const std::vector<std::string> rest(args.begin() + 2, args.end());
    if (rest.size() == 1) {
        if (rest[0] == "-h" || rest[0] == "--help") {
            print(build_info::enabled("workspace.commandLine.wait") ? LONG_USAGE : SHORT_USAGE);
            return Outcome::Served;
        }
        if (rest[0] == "-v" || rest[0] == "--version") {
            const auto &config = context::configuration();
            print(config.product_name + " " + config.version + "\n");
            return Outcome::Served;
        }
    }
    // The request is read and validated before reach, so a bad option or path fails without
    // launching anything.
    auto request = LX_TRY(read_arguments(rest));
    LX_TRY_VOID(validate(request));
    auto executable = LX_TRY(current_executable());
    auto socket = LX_TRY(endpoint(executable));
    auto connection = LX_TRY(reach(executable, socket));
    LX_TRY_VOID(send_request(connection.get(), request));
    LineReader reader(connection.get());
    LX_TRY_VOID(read_reply(reader, request.wait));
    return Outcome::Served;
}

} // namespace command_line
