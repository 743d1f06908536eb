#pragma once
// Terminal sessions: the user's login shell on a pseudo-terminal in the window's project folder,
// its output streamed to the page under a credit window, kept per owning editor window.
//
// Locks: the map lock is never held while a session stops; a session's `io` and `flow` locks are
// never held together; the writer's mutex is taken only by a write, after `io` was released; no
// lock is held while the shell is waited for, so a shell that outlives its output never holds up
// a stop.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/guarded.h"
#include "support/json.h"
#include "support/result.h"

namespace platform::pty {
class Master;
class Child;
} // namespace platform::pty

namespace shell {
class App;
class Channel;
} // namespace shell

namespace project {
class Workspace;
}

namespace terminal {

namespace fs = std::filesystem;

inline constexpr std::size_t SESSIONS_PER_WINDOW = 8;
inline constexpr std::size_t SESSIONS_IN_ALL = 32;
inline constexpr std::uint16_t MIN_COLS = 2, MAX_COLS = 1000, MIN_ROWS = 1, MAX_ROWS = 500;
inline constexpr std::size_t INPUT_LIMIT = 65'536;
inline constexpr std::size_t READ_CHUNK = 8'192;
inline constexpr std::uint64_t CREDIT_WINDOW = 262'144;

// The reply of terminal_open.
struct Started {
    std::string id;
    std::string shell;
};
void to_json(support::Json &json, const Started &started);

// The program to start and the name shown for it.
struct ShellCommand {
    std::string program;
    std::vector<std::string> args;
    std::string name;
};
// The user's shell as a login, interactive shell.
ShellCommand shell_command();

// Output credit: the reader sends a chunk only while fewer than CREDIT_WINDOW bytes wait for
// acknowledgement.
class Flow {
public:
    // Waits for credit; false once the flow is closed (the session was stopped).
    bool reserve(std::size_t bytes);
    void acknowledge(std::uint64_t bytes);
    // Stops the flow and releases a waiting reader. Answers whether it was open.
    bool close();
    bool closed() const;
    std::uint64_t unacknowledged() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::uint64_t unacknowledged_ = 0;
    bool closed_ = false;
};

// The input side, shared with writes that run after the `io` lock was released.
struct Writer {
    std::mutex mutex;
    std::shared_ptr<platform::pty::Master> master;
};

struct Io {
    std::shared_ptr<platform::pty::Master> master;
    std::shared_ptr<Writer> writer;
    std::shared_ptr<platform::pty::Child> child;
    bool stopped = false;
};

// Where a session's messages go: {"type":"data","data":[bytes]} and {"type":"exit","code":n}.
using Output = std::function<Status(const support::Json &message)>;

class Session {
public:
    Session(std::string window, fs::path root, Io io);
    ~Session();

    const std::string window;
    const fs::path root;
    support::Guarded<Io> io;
    Flow flow;

    // Ends the session as a terminal emulator closes: `hang_up`, then `finish`. No "exit" message
    // follows.
    void stop();
    // The flow closed; the shell and the terminal's foreground group receive SIGHUP, so the shell
    // can hang up its jobs in turn.
    void hang_up();
    // Gives the shell the rest of its grace period to end, then SIGKILL to whatever is left of
    // the shell's session (jobs it did not hang up, or that ignore the hang-up), and waits for the
    // shell and the reader. Sessions closed together are hung up together and share one grace.
    void finish();
    // Starts the reader thread that streams the output to `output`.
    static Status start_reader(const std::shared_ptr<Session> &session, Output output);
    // True once the reader saw the end of the shell's output (tests).
    bool output_ended() const { return output_ended_; }

private:
    static void read_loop(std::shared_ptr<Session> session, Output output);
    void reader_done();

    std::atomic<bool> output_ended_{false};
    // Set by hang_up, taken by the one finish that ends the session.
    std::mutex ending_mutex_;
    std::shared_ptr<platform::pty::Child> ending_;
    std::chrono::steady_clock::time_point grace_end_;
    std::mutex reader_mutex_;
    std::condition_variable reader_ended_;
    bool reader_running_ = false;
    std::thread::id reader_id_;
};

// The pieces of a new session, from a started shell.
Result<Io> spawn(const fs::path &root, const ShellCommand &command, std::uint16_t cols, std::uint16_t rows);

// The sessions of every window; registered empty at start-up.
class Terminals {
public:
    using Map = std::map<std::string, std::shared_ptr<Session>, std::less<>>;

    Terminals();

    // The limit check, the folder check, the spawn and the registration under the map lock, then
    // the reader; the new id.
    Result<std::string> open(project::Workspace &workspace, std::string_view window, const fs::path &root,
                             const ShellCommand &command, std::uint16_t cols, std::uint16_t rows,
                             Output output);
    Result<std::shared_ptr<Session>> session(std::string_view window, std::string_view id);
    Status close(std::string_view window, std::string_view id);
    void close_window(std::string_view window);
    void close_all();

    void poison_for_test() { sessions_->poison_for_test(); }

private:
    // Shared so a blocking task can hold the map beyond a caller's reference.
    std::shared_ptr<support::Guarded<Map>> sessions_;
};

// The window's project folder when `root` names it: the project lock's error, or
// "terminal_workspace_changed".
Result<fs::path> current(project::Workspace &workspace, std::string_view window, std::string_view root);

// Commands.
Result<Started> terminal_open(shell::App &app, std::string_view window, Terminals &terminals,
                              const std::string &root, std::uint16_t cols, std::uint16_t rows,
                              const shell::Channel &on_output);
Status terminal_write(shell::App &app, std::string_view window, Terminals &terminals, const std::string &root,
                      const std::string &id, const std::string &data);
Status terminal_resize(shell::App &app, std::string_view window, Terminals &terminals,
                       const std::string &root, const std::string &id, std::uint16_t cols,
                       std::uint16_t rows);
Status terminal_ack(std::string_view window, Terminals &terminals, const std::string &id,
                    std::uint64_t bytes);
Status terminal_close(std::string_view window, Terminals &terminals, const std::string &id);

namespace testing {
// How long a hung-up shell may take to end before its session is killed (none: the built-in 500 ms).
void set_hang_up_grace(std::optional<std::chrono::milliseconds> grace);
} // namespace testing

} // namespace terminal
