#pragma once
// The command-line tool behind the `lanternix` launcher: the client role of this executable, the
// per-user socket listener of the application, and the installation of the launcher.
//
// Wire format: one compact JSON object per line (at most 65,536 bytes with its line feed). The
// client sends {"paths": [...], "wait": bool}; the application answers {"ok": true}, then, for a
// waiting client, {"closed": true} when the window opened for it closes; or {"error": "<text>"}.
//
// Lock order: the `waiting` and `socket` locks are never held together.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/guarded.h"
#include "support/json.h"
#include "support/result.h"

namespace shell {
class App;
}

namespace command_line {

// A connection's descriptor, closed when the last handle goes.
class Connection {
public:
    explicit Connection(int fd) : fd_(fd) {}
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// The listener's state shared with its threads.
struct Listener;

// The listener, its socket path and the clients waiting per window; empty at start-up.
class CommandLine {
public:
    CommandLine();
    ~CommandLine();
    std::shared_ptr<std::atomic<bool>> stopped;
    // The client waiting for each window to close; at most one per label.
    support::Guarded<std::map<std::string, std::shared_ptr<Connection>, std::less<>>> waiting;
    support::Guarded<std::optional<std::filesystem::path>> socket;
    std::shared_ptr<Listener> listener; // set once the listener thread runs
};

struct Request {
    std::vector<std::filesystem::path> paths;
    bool wait = false;
};

enum class Outcome {
    NotCommandLine, // the process was not started by the launcher: start-up goes on
    Served,         // the one invocation was served: the process ends with status 0
};

inline constexpr std::size_t LINE_LIMIT = 65536;
inline constexpr std::size_t MAX_PATHS = 128;
inline constexpr std::string_view CLOSED_EARLY =
    "Lanternix closed the command-line connection before completion";
inline constexpr std::string_view UNSAFE_FOLDER = "Unsafe command-line socket directory";
inline constexpr std::string_view LINE_TOO_LONG =
    "The command-line request is longer than 65,536 bytes / La petición supera los 65.536 bytes";
// What a client or a start reads from the listener: texts of their own, since the request it sent
// may have been short.
inline constexpr std::string_view ANSWER_TOO_LONG =
    "Lanternix answered with a line longer than 65,536 bytes / Lanternix respondió con una línea de más "
    "de 65.536 bytes";
inline constexpr std::string_view ANSWER_MALFORMED =
    "Lanternix answered with a line that is not valid JSON text / Lanternix respondió con una línea que "
    "no es JSON válido";

// The gate of every opening from the command line: "Command-line opening is disabled in this
// build / La apertura desde la línea de comandos está desactivada" unless its keys are on.
Status require();

// The checks of a request, shared by the client (before it connects) and the listener.
Status validate(const Request &request);

// The socket of the copy of the application at `executable` (a canonical path): created folder
// "/tmp/lanternix-cli-<euid>" (0700, ours, not a link) and the first 20 hexadecimal digits of
// the SHA-256 of the path, plus ".sock".
Result<std::filesystem::path> endpoint(const std::filesystem::path &executable);
// The socket folder, "/tmp/lanternix-cli-<euid>", whether or not it exists or passes.
std::filesystem::path socket_folder();
// Success when the listener at the other end of `fd` runs as this user; otherwise the refusal,
// naming `socket`. Asked before a client sends anything.
Status listener_is_ours(int fd, const std::filesystem::path &socket);

// The canonical path of the running executable.
Result<std::filesystem::path> current_executable();

// Reads lines from a descriptor through a buffer of its own.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    // Every later read must end by `until`, however the bytes trickle in; past it a read fails with
    // the time-out's text.
    void set_deadline(std::chrono::steady_clock::time_point until) { deadline_ = until; }
    // One line, at most `limit` bytes read: the bytes with their line feed, or the read error. An
    // empty result means the peer closed the connection.
    Result<std::string> read_line(std::size_t limit);
    // Whether the last failed read ran past the deadline.
    bool timed_out() const { return timed_out_; }

private:
    int fd_;
    std::string buffer_;
    bool eof_ = false;
    bool timed_out_ = false;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// Who sent the line being read: the listener reads requests, clients and starts read answers.
enum class From { Client, Listener };
// One JSON line: the value, or the failure (an object with a string "error" is that failure). A
// line too long or malformed fails with the texts of a request from a client, and with
// ANSWER_TOO_LONG or ANSWER_MALFORMED from the listener.
Result<support::Json> line(LineReader &reader, From from = From::Listener);

// Writes every byte; the broken-pipe signal is never raised (a gone peer is an error).
Status send_all(int fd, std::string_view bytes);

// Writes the value as compact JSON and a line feed.
Status reply(int fd, const support::Json &value);

// A stream connection to the Unix socket at `path`, or the system's error text.
Result<int> connect_socket(const std::filesystem::path &path);

// --- Listener (the application side). Main thread.
// Starts listening; success without listening when the gate is closed. The one-copy lock says
// whether it listens. While it runs, the listener looks at its socket's path every second: a copy
// that holds the one-copy lock and finds its socket file removed or replaced (a cleaner of /tmp, a
// user) listens there again, unless another listener is alive there, and the lock says which; so
// does a copy that could not listen there at its start (its failure is still returned). Once the
// copy is stopping, connections are closed unread: a start then waits for it to end.
Status start(shell::App &app);
// Stops listening (the lock says the copy quits), drops every waiting client without a "closed" line and
// removes the socket file while it is still the one this copy bound. The listener is woken through its own
// descriptor and waited for a bounded time: nothing at the socket's path can hold up the quit.
void stop(shell::App &app);
// A destroyed window: its waiting client gets the "closed" line.
void closed(shell::App &app, std::string_view label);

// --- Client (the `lanternix` command).
// The client role, asked early in start-up with the process arguments (the program's own path
// first). A failure is the message the entry prints after "lanternix: ".
Result<Outcome> run_cli(const std::vector<std::string> &args);
// Starts the installed application's `program` detached (a session of its own, its standard
// streams on the null device) and connects to `socket` once it listens: every 100 ms for 30
// seconds ("Lanternix did not become ready / Lanternix no está listo"), and "Could not launch
// Lanternix / No se pudo iniciar Lanternix" as soon as the program has ended without listening.
// Answers the connected descriptor.
Result<int> launch_and_connect(const std::filesystem::path &program, const std::filesystem::path &socket);
// Reads the reply lines of one request.
Status read_reply(LineReader &reader, bool wait);
// The installed application around the executable: the application folder that install laid out
// (recognised by its marker), or a bundle ".../<name>.app/Contents/MacOS/<executable>".
Result<std::filesystem::path> bundle(const std::filesystem::path &executable);

// --- A second start of the installed application.
// A start of the desktop application while the same user's copy of the same installed application
// runs hands its files to that copy over the listener and ends. The request is a kind the launcher
// never sends, so a listener that predates it refuses it with an "error" line and the start goes on:
//   {"start": {"executable": "...", "version": "...", "build": "...", "urls": ["file://..."]}}
// The listener first says which application it is, {"running": {"executable", "version", "build"}};
// only when that is the client's own executable does it go on, handing the URLs over as files the
// system opened (no URLs: a reopen), and answer {"ok": true} or {"error": "..."}. A copy that is
// restarting for an update closes the connection without a word instead.

// Which application and build a process runs: the executable's canonical path, the version and
// the build (the executable's build id). The path alone makes two processes the same application:
// a copy still running the build that an install has since replaced takes the new build's files.
struct Identity {
    std::string executable;
    std::string version;
    std::string build;
    bool operator==(const Identity &) const = default;
};
support::Json to_json(const Identity &identity);
// This process's: `executable` as it was started (canonical) and the build it runs.
Identity running_identity(const std::filesystem::path &executable);
// The GNU build id of the ELF executable open at `fd`, in hexadecimal; empty when it has none.
std::string build_id(int fd);

enum class Start {
    HandedOver, // the running copy took the files or reopened: the process ends with status 0
    OnItsOwn,   // no copy of this application runs: start-up goes on
};
// Decided before the application opens a window or restores its session. `urls` are the files of
// the process's command line (system_events::command_line_urls). Only an installed application
// hands over; a build tree always starts on its own. A failure is the message for the user: a copy
// runs but did not take the files (it does not respond, it cannot be reached, it took only some),
// and this start must end without becoming a second copy.
//
// The copy that runs holds the one-copy lock (command_line_claim.h) from its start to its end; a
// start that finds it held waits, as long as that copy lives and is still starting, for its
// listener, a bounded time for a copy that says it listens to listen at its socket again, for one
// that has not answered yet, for one known only by its name to make its lock files again, and for
// one that quits to end (and then runs itself). A copy on another machine, or in a session with a
// /tmp of its own, is refused at once. A start that cannot
// take or read the lock never becomes the application: it cannot tell whether a copy is starting.
// URLs beyond one line of the listener go in several requests, each sent once; a URL too long for
// any request is refused by name before anything is sent.
//
// `still_waiting` is called, on this thread, once the start has waited a few seconds for the running
// copy, with the words for what it waits for, and again when that changes; a hand-over done sooner
// never calls it.
Result<Start> hand_over(const std::vector<std::string> &urls,
                        const std::function<void(std::string_view)> &still_waiting = {});

// --- Launcher installation.
// The menu action: asks, installs, and shows the outcome in dialogs. Main thread.
void install_dialog(shell::App &app, bool spanish);
// Writes the launcher under `home` (running the executable of the installed application at
// `bundle`) and the PATH block into the shell's profile.
Status install(const std::filesystem::path &home, const std::filesystem::path &bundle,
               std::string_view shell);
// The login profile of a supported shell ("zsh", "bash"). For bash it is the file its login shells
// read: the first of ".bash_profile", ".bash_login" and ".profile" that exists, else ".profile".
Result<std::filesystem::path> profile(const std::filesystem::path &home, std::string_view shell);
// A regular file's bytes (1 MiB at most), none when nothing is there, a failure for anything else.
Result<std::optional<std::string>> regular_or_absent(const std::filesystem::path &path);
// The text in single quotes for the POSIX shell.
std::string shell_quote(std::string_view text);

// The launcher's text for the executable at `executable`; `make install` writes the same.
std::string launcher_text(std::string_view executable);

inline constexpr std::string_view LAUNCHER_HEADER = "#!/bin/sh\n# Lanternix command-line launcher v1\n";
inline constexpr std::string_view PATH_HEADING = "# Lanternix command line\n";
inline constexpr std::string_view PATH_BLOCK = "\n# Lanternix command line\ncase \":$PATH:\" in\n"
                                               "  *:\"$HOME/.local/bin\":*) ;;\n"
                                               "  *) export PATH=\"$HOME/.local/bin:$PATH\" ;;\nesac\n";

namespace testing {
// Puts the socket folders under `base` instead of "/tmp" (empty: "/tmp" again). In-process only.
void set_socket_base(std::filesystem::path base);
// How long a client may take to send its whole request line (zero: the usual 3 seconds).
void set_request_deadline(std::chrono::milliseconds deadline);
} // namespace testing

} // namespace command_line
