// The application's side of the command line: a per-user Unix socket that opens a new editor
// window per request, and answers a waiting client again when that window closes.
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "app/command_line.h"
#include "app/command_line_claim.h"
#include "app/system_events.h"
#include "maintenance/updater.h"
#include "platform/runtime.h"
#include "platform/shell.h"
#include "support/fd_io.h"
#include "windows/open_items.h"

namespace fs = std::filesystem;

namespace command_line {

namespace {
namespace lx_app_command_line_listener {

constexpr std::size_t MAX_CONNECTIONS = 8;
constexpr auto IO_TIMEOUT = std::chrono::seconds(3);
constexpr auto OPEN_TIMEOUT = std::chrono::seconds(30);
// How often a connection waiting for the main thread looks whether the copy is quitting.
constexpr auto STOPPING_LOOK = std::chrono::milliseconds(100);
// The whole request line must arrive within this time: a per-read time-out alone lets a client that
// sends a byte now and then hold its place for ever.
constexpr std::chrono::milliseconds REQUEST_DEADLINE = IO_TIMEOUT;
std::atomic<std::chrono::milliseconds::rep> request_deadline_override{0};

std::chrono::milliseconds request_deadline() {
    const auto override = request_deadline_override.load();
    return override > 0 ? std::chrono::milliseconds(override) : REQUEST_DEADLINE;
}
constexpr const char *UNAVAILABLE = "Command line unavailable";
// How often the listener looks whether its socket's path still names its socket: a cleaner of old
// files in /tmp may remove it at any time, and starts wait on the lock meanwhile.
constexpr auto WATCH_INTERVAL = std::chrono::seconds(1);
// How long `stop` waits for the listener thread. Woken through its own descriptor it ends at once;
// even unwoken it sees `stopped` within one watch interval.
constexpr auto END_WAIT = std::chrono::seconds(3);

// Tests of real processes hold a copy that has taken its one-copy lock before it listens: while the
// test holds this file locked, the copy waits at the start of `start`. Nothing else sets it, and what
// it names can hold nothing up in the shipped program: only a file that could be this user's one-copy
// lock counts (no pipe, device or link, no file of another user or one others may open, which another
// user could hold locked for ever), it is opened without blocking, and an exit request ends the wait.
constexpr const char *LISTEN_GATE_VARIABLE = "_LANTERNIX_TEST_LISTEN_GATE";
constexpr auto GATE_LOOK = std::chrono::milliseconds(20);

// Whether the copy went past the gate; false when an exit was asked for meanwhile.
bool pass_listen_gate(shell::App &app) {
    const char *gate = std::getenv(LISTEN_GATE_VARIABLE);
    if (!gate || *gate != '/')
        return true;
    auto own_file = [](const struct stat &info) { return claim::not_a_lock(info).empty(); };
    struct stat named {};
    struct stat opened {};
    if (::lstat(gate, &named) != 0 || !own_file(named))
        return true;
    support::Descriptor fd(::open(gate, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid() || ::fstat(fd.get(), &opened) != 0 || !own_file(opened) ||
        opened.st_ino != named.st_ino || opened.st_dev != named.st_dev)
        return true;
    while (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR)
            return true;
        if (app.exiting())
            return false;
        std::this_thread::sleep_for(GATE_LOOK);
    }
    return true;
}

// Which file a path names.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileId &) const = default;
};

// The socket file at `path` (not followed through a link), none when there is none.
std::optional<FileId> socket_at(const fs::path &path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode))
        return std::nullopt;
    return FileId{info.st_dev, info.st_ino};
}

Result<sockaddr_un> address(const fs::path &path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.native().size() >= sizeof addr.sun_path)
        return fail(support::os_error(ENAMETOOLONG));
    std::copy(path.native().begin(), path.native().end(), addr.sun_path);
    return addr;
}

// Whether a listener is alive at `path`: it takes the connection, or its queue is full. Never waits,
// as a blocking connection to a full queue would; the probe closes at once, which its listener reads
// as a client gone.
Result<bool> listener_alive(const fs::path &path) {
    auto addr = LX_TRY(address(path));
    support::Descriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid())
        return fail(support::os_error(errno));
    if (::connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0)
        return true;
    return errno == EAGAIN || errno == EINPROGRESS;
}

// Makes room at `path` for this copy's socket: what a process that ended left there goes, a live
// listener stays.
Status clear_path(const fs::path &path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return errno == ENOENT ? Status{} : fail(support::os_error(errno));
    if (LX_TRY(listener_alive(path)))
        return fail("This copy of Lanternix already has a command-line listener");
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return fail(support::os_error(errno));
    return {};
}

struct Bound {
    support::Descriptor socket;
    FileId file;
};

// A listening socket at `path`, where nothing is now: the socket file is this user's alone (0600).
// The accepting socket never blocks, so that the listener waits in poll, where it also keeps time.
Result<Bound> bind_at(const fs::path &path) {
    auto addr = LX_TRY(address(path));
    Bound bound;
    bound.socket = support::Descriptor(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!bound.socket.valid())
        return fail(support::os_error(errno));
    if (::bind(bound.socket.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        return fail(support::os_error(errno));
    struct stat info {};
    if (::chmod(path.c_str(), 0600) != 0 || ::lstat(path.c_str(), &info) != 0 ||
        ::listen(bound.socket.get(), 16) != 0) {
        const int error = errno;
        ::unlink(path.c_str());
        return fail(support::os_error(error));
    }
    bound.file = {info.st_dev, info.st_ino};
    return bound;
}

void set_timeouts(int fd) {
    timeval tv{};
    tv.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(IO_TIMEOUT).count();
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Only our own user may hand us paths: the folder's and socket's modes keep others out on their
// own, and this keeps them out where those modes are not honoured.
bool same_user(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == geteuid();
}

Result<Request> read_request(const support::Json &value) {
    if (!value.is_object())
        return fail("invalid type: expected struct Request");
    for (const auto &[key, member] : value.items())
        if (key != "paths" && key != "wait")
            return fail("unknown field `" + key + "`, expected `paths` or `wait`");
    auto paths = value.find("paths");
    if (paths == value.end())
        return fail("missing field `paths`");
    auto wait = value.find("wait");
    if (wait == value.end())
        return fail("missing field `wait`");
    if (!paths->is_array())
        return fail("invalid type: expected a sequence for `paths`");
    Request request;
    for (const auto &path : *paths) {
        if (!path.is_string())
            return fail("invalid type: expected a string in `paths`");
        request.paths.emplace_back(path.get<std::string>());
    }
    if (!wait->is_boolean())
        return fail("invalid type: expected a boolean for `wait`");
    request.wait = wait->get<bool>();
    return request;
}

struct StartRequest {
    Identity identity;
    std::vector<std::string> urls;
};

// The request of a second start; its members are all required and no other is accepted.
Result<StartRequest> read_start(const support::Json &value) {
    if (value.size() != 1)
        return fail("unknown field, expected only `start`");
    const auto &start = value.at("start");
    if (!start.is_object())
        return fail("invalid type: expected struct Start");
    for (const auto &[key, member] : start.items())
        if (key != "executable" && key != "version" && key != "build" && key != "urls")
            return fail("unknown field `" + key + "`, expected `executable`, `version`, `build` or `urls`");
    StartRequest request;
    for (auto [key, into] :
         {std::pair{"executable", &request.identity.executable},
          std::pair{"version", &request.identity.version}, std::pair{"build", &request.identity.build}}) {
        auto member = start.find(key);
        if (member == start.end())
            return fail(std::string("missing field `") + key + "`");
        if (!member->is_string())
            return fail(std::string("invalid type: expected a string for `") + key + "`");
        *into = member->get<std::string>();
    }
    auto urls = start.find("urls");
    if (urls == start.end())
        return fail("missing field `urls`");
    if (!urls->is_array())
        return fail("invalid type: expected a sequence for `urls`");
    for (const auto &url : *urls) {
        if (!url.is_string())
            return fail("invalid type: expected a string in `urls`");
        request.urls.push_back(url.get<std::string>());
    }
    return request;
}

} // namespace lx_app_command_line_listener
} // namespace

struct Listener {
    // Guards `socket`, `bound`, `ended` and `active`: the listener thread swaps its socket when it
    // listens again, and `stop` wakes it through the one it has.
    std::mutex mutex;
    std::condition_variable ended_changed;
    std::condition_variable idle; // `active` fell to 0
    support::Descriptor socket;
    // The socket file this copy bound at `path`, while the path still names it.
    std::optional<lx_app_command_line_listener::FileId> bound;
    bool ended = false; // the listener thread has ended
    fs::path executable;
    fs::path path;
    // Connections being served: each holds the application and reads the CommandLine state,
    // which waits for them to end before it goes.
    std::size_t active = 0;
    std::thread thread;
    Identity identity; // which application listens, told to a second start
};

namespace {
namespace lx_app_command_line_listener {

// Wakes the listener thread from its wait through its own descriptor: a connection to the socket's
// path would reach nothing once the file is gone, or another listener once it is replaced.
void wake(Listener &listener) {
    std::lock_guard guard(listener.mutex);
    ::shutdown(listener.socket.get(), SHUT_RDWR);
}

// Waits a bounded time for the woken listener thread. One that does not end is left to the end of
// the process: a quit never hangs on it.
void finish(Listener &listener) {
    std::unique_lock lock(listener.mutex);
    const bool ended = listener.ended_changed.wait_for(lock, END_WAIT, [&] { return listener.ended; });
    lock.unlock();
    if (!listener.thread.joinable())
        return;
    if (ended)
        listener.thread.join();
    else
        listener.thread.detach(); // it holds the listener's state itself and touches nothing else
}

} // namespace lx_app_command_line_listener
} // namespace

CommandLine::CommandLine() : stopped(std::make_shared<std::atomic<bool>>(false)) {}

CommandLine::~CommandLine() {
    using lx_app_command_line_listener::finish, lx_app_command_line_listener::wake;
    if (!listener)
        return;
    {
        // Under the mutex, so that the listener starts no connection after this.
        std::lock_guard guard(listener->mutex);
        stopped->store(true);
    }
    // An application torn down without its exit event (tests) still lets its listener end.
    if (listener->thread.joinable()) {
        wake(*listener);
        finish(*listener);
    }
    // A connection reads this state to its end; one waiting for the main thread sees `stopped`
    // within a look, and one reading its request line has a deadline.
    std::unique_lock lock(listener->mutex);
    listener->idle.wait(lock, [&] { return listener->active == 0; });
}

namespace {
namespace lx_app_command_line_listener {

// The copy is quitting: its listener stops, its loop ends, or the shell waits for its holds.
bool stopping(shell::App &app, const CommandLine &state) {
    return state.stopped->load() || app.exiting() || app.ending();
}

// What the main thread answered within OPEN_TIMEOUT; none once the copy is stopping. A copy that
// quits never runs the task: its main thread may even be waiting for this connection's hold to end.
template <class T>
auto main_answer(shell::App &app, const CommandLine &state, runtime::Receiver<T> &answer)
    -> std::optional<decltype(answer.wait_for(STOPPING_LOOK))> {
    const auto until = std::chrono::steady_clock::now() + OPEN_TIMEOUT;
    auto result = answer.wait_for(STOPPING_LOOK);
    while (!result && result.error() == "timed out" && std::chrono::steady_clock::now() < until) {
        if (stopping(app, state))
            return std::nullopt;
        result = answer.wait_for(STOPPING_LOOK);
    }
    if (!result && stopping(app, state))
        return std::nullopt;
    return result;
}

// A second start of an application: this one says which it is, and only when that is the starting
// one's takes its files (or reopens) as the system's open and reopen events would.
Status serve_start(shell::App &app, const CommandLine &state, const Listener &listener, int fd,
                   const support::Json &value) {
    auto request = LX_TRY(read_start(value));
    // A copy restarting for an update takes nothing more: the start tries again until this process
    // has ended, and then runs the new version itself.
    if (auto *updates = app.try_state<updater::Updates>();
        updates && updates->restarting.load(std::memory_order_acquire))
        return {};
    LX_TRY_VOID(reply(fd, support::Json{{"running", to_json(listener.identity)}}));
    // The same installed application, whatever its build: an install over a running copy must not
    // leave the user with two.
    if (request.identity.executable != listener.identity.executable)
        return {};
    auto taken = app.run_on_main<bool>([&app, urls = std::move(request.urls)]() mutable {
        if (!urls.empty()) {
            app.open_urls(std::move(urls));
        } else {
            // The run event a click on the Dock icon makes; Linux has no Dock to send it.
            shell::RunEvent reopen;
            reopen.kind = shell::RunEvent::Kind::Reopen;
            reopen.has_visible_windows = app.has_visible_windows();
            system_events::handle_app_event(app, reopen);
        }
        return true;
    });
    // A copy that quits meanwhile: the start is left without a word, waits for this copy to end and
    // runs itself, rather than be told of a refusal.
    auto result = main_answer(app, state, taken);
    if (!result)
        return {};
    if (!*result)
        return fail(result->error());
    return reply(fd, support::Json{{"ok", true}});
}

// One request, on a thread of its own. Every failure is answered with one "error" line. Once the copy
// is stopping, a connection is closed unread, as while it restarts for an update.
Status serve(shell::App &app, CommandLine &state, const Listener &listener,
             const std::shared_ptr<Connection> &connection) {
    if (stopping(app, state))
        return {};
    set_timeouts(connection->fd());
    support::Json value;
    {
        LineReader reader(connection->fd());
        reader.set_deadline(std::chrono::steady_clock::now() + request_deadline());
        value = LX_TRY(line(reader, From::Client));
    }
    if (value.is_object() && value.contains("start"))
        return serve_start(app, state, listener, connection->fd(), value);
    auto request = LX_TRY(read_request(value));
    LX_TRY_VOID(validate(request));
    LX_TRY_VOID(open_items::validate_command_paths(request.paths));

    auto opened = app.run_on_main<Result<std::string>>(
        [&app, paths = request.paths]() { return open_items::open_command_paths(app, paths); });
    auto result = main_answer(app, state, opened);
    if (!result)
        return {};
    if (!*result)
        return fail(result->error());
    auto label = LX_TRY(std::move(**result));

    auto waiting = state.waiting.lock();
    if (!waiting)
        return fail(UNAVAILABLE);
    LX_TRY_VOID(reply(connection->fd(), support::Json{{"ok", true}}));
    if (request.wait) {
        if (app.has_window(label)) {
            // A newer client for the same window takes the place; the older one ends without a line.
            (**waiting)[label] = connection;
        } else {
            LX_TRY_VOID(reply(connection->fd(), support::Json{{"closed", true}}));
        }
    }
    return {};
}

// What the listener last told the lock, so that it writes only a change.
struct Watch {
    bool listening;
};

// Takes the socket's path again for this copy: the folder made again when it was removed (and
// refused when another user has taken it), a file left there removed, a live listener left alone.
// A copy whose socket folder failed its checks at start learns its path at the first take.
Status take_path(Listener &listener, const std::atomic<bool> &stopped) {
    const fs::path path = LX_TRY(endpoint(listener.executable));
    if (!listener.path.empty() && path != listener.path)
        return fail(UNAVAILABLE);
    LX_TRY_VOID(clear_path(path));
    auto bound = LX_TRY(bind_at(path));
    std::lock_guard guard(listener.mutex);
    if (stopped.load()) {
        ::unlink(path.c_str());
        return fail(UNAVAILABLE);
    }
    listener.path = path;
    listener.socket = std::move(bound.socket);
    listener.bound = bound.file;
    return {};
}

// The socket's path still names this copy's socket, or the copy that holds the one-copy lock
// listens there again; the lock says whether it listens.
void look_after(Listener &listener, const std::atomic<bool> &stopped, Watch &watch) {
    {
        std::lock_guard guard(listener.mutex);
        if (listener.bound && socket_at(listener.path) == listener.bound)
            return;
        listener.bound.reset();
    }
    // Any other copy would take the path from the copy that the lock names.
    if (!claim::held())
        return;
    const Status taken = take_path(listener, stopped);
    if (stopped.load() || watch.listening == bool(taken))
        return;
    if (!taken)
        std::fprintf(stderr, "Command line: %s: %s\n", listener.path.c_str(), taken.error().c_str());
    watch.listening = bool(taken);
    claim::announce(taken ? claim::State::Listening : claim::State::Deaf);
}

// `listening`: whether the start took the socket's path, as it told the lock.
void listen_loop(shell::App &app, CommandLine &state, std::shared_ptr<Listener> listener,
                 std::shared_ptr<std::atomic<bool>> stopped, bool listening) {
    struct Ended {
        Listener &listener;
        ~Ended() {
            {
                std::lock_guard guard(listener.mutex);
                listener.ended = true;
            }
            listener.ended_changed.notify_all();
        }
    } ended{*listener};
    using Clock = std::chrono::steady_clock;
    Watch watch{listening};
    bool going = false; // the application is being torn down: nothing to announce
    auto next_look = Clock::now() + WATCH_INTERVAL;
    while (!stopped->load()) {
        const auto now = Clock::now();
        if (now >= next_look) {
            look_after(*listener, *stopped, watch);
            next_look = Clock::now() + WATCH_INTERVAL;
            continue;
        }
        int socket;
        {
            std::lock_guard guard(listener->mutex);
            socket = listener->socket.get();
        }
        pollfd ready{socket, POLLIN, 0};
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next_look - now);
        const int polled = ::poll(&ready, 1, int(wait.count()));
        if (stopped->load())
            break;
        if (polled <= 0) {
            if (polled < 0 && errno != EINTR)
                break;
            continue;
        }
        const int fd = ::accept4(socket, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            // Out of descriptors or memory for a while: the listener tries again rather than end.
            if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            else if (error != EINTR && error != ECONNABORTED && error != EAGAIN && error != EWOULDBLOCK)
                break;
            continue;
        }
        auto connection = std::make_shared<Connection>(fd);
        if (stopped->load())
            break;
        if (!same_user(fd))
            continue;
        // The connection holds the application, and is counted before the state's destructor can
        // look: the check of `stopped` and the count happen under the one mutex.
        std::optional<shell::App::Hold> hold;
        {
            std::lock_guard guard(listener->mutex);
            if (stopped->load())
                break;
            if (listener->active >= MAX_CONNECTIONS)
                continue; // closed without a reply
            if (auto taken = app.try_hold())
                hold.emplace(std::move(*taken));
            if (!hold) {
                going = true;
                break;
            }
            ++listener->active;
        }
        runtime::spawn_blocking([&app, &state, listener, connection, hold = std::move(*hold)]() mutable {
            if (auto served = serve(app, state, *listener, connection); !served)
                (void)reply(connection->fd(), support::Json{{"error", served.error()}});
            connection.reset();
            {
                std::lock_guard guard(listener->mutex);
                --listener->active;
            }
            listener->idle.notify_all();
        });
    }
    if (!stopped->load() && !going) {
        // Ended by an error of its own: connections are refused from now on rather than queued
        // for no one, and a start waiting on the lock is told.
        wake(*listener);
        claim::announce(claim::State::Deaf);
    }
}

} // namespace lx_app_command_line_listener
} // namespace

namespace {
namespace lx_app_command_line_listener {

Status listen_first(shell::App &app) {
    if (!require())
        return {};
    auto *state = app.try_state<CommandLine>();
    if (!state)
        return fail(UNAVAILABLE);
    // An earlier start's listener still runs (listening, or trying its path every second).
    if (state->listener && state->listener->thread.joinable())
        return fail("This copy of Lanternix already has a command-line listener");
    auto executable = LX_TRY(current_executable());
    auto listener = std::make_shared<Listener>();
    listener->identity = running_identity(executable);
    listener->executable = executable;
    // A path that cannot be taken now (a folder standing there, a folder of another user) is tried
    // again every second, as when the socket goes away later: once it can be taken, the next start
    // hands its files over rather than wait in vain. Only the copy that holds the one-copy lock may
    // take it later; any other start ends here.
    const Status taken = take_path(*listener, *state->stopped);
    if (!taken && !claim::held())
        return taken;
    {
        auto socket = state->socket.lock();
        if (!socket) {
            if (taken)
                ::unlink(listener->path.c_str());
            return fail(UNAVAILABLE);
        }
        if (taken)
            **socket = listener->path;
    }
    // Said before the thread runs, which says every later change itself.
    claim::announce(taken ? claim::State::Listening : claim::State::Deaf);
    state->listener = listener;
    listener->thread =
        std::thread(listen_loop, std::ref(app), std::ref(*state), listener, state->stopped, bool(taken));
    return taken;
}

} // namespace lx_app_command_line_listener
} // namespace

Status start(shell::App &app) {
    using lx_app_command_line_listener::listen_first, lx_app_command_line_listener::pass_listen_gate;
    // Quit before it listened (a SIGTERM while held at the gate): the exit event says the rest.
    if (!pass_listen_gate(app)) {
        claim::announce(claim::State::Quitting);
        return {};
    }
    Status listening = listen_first(app);
    // A start waiting on the lock learns whether it can reach this copy; a listener that runs has
    // said so already, before it could say a later change.
    if (auto *state = app.try_state<CommandLine>();
        !state || !state->listener || !state->listener->thread.joinable())
        claim::announce(listening ? claim::State::Listening : claim::State::Deaf);
    return listening;
}

void stop(shell::App &app) {
    using lx_app_command_line_listener::finish, lx_app_command_line_listener::socket_at,
        lx_app_command_line_listener::wake;
    auto *state = app.try_state<CommandLine>();
    if (!state)
        return;
    // Said first: a start that finds the connection closed from now on waits for this copy to end.
    claim::announce(claim::State::Quitting);
    state->stopped->store(true);
    if (auto waiting = state->waiting.lock())
        (*waiting)->clear();
    if (auto socket = state->socket.lock())
        **socket = std::nullopt;
    // The lock's keeper ends now, while all it reads still exists; the locks stay held to the end.
    claim::stop_keeping();
    const auto listener = state->listener;
    if (!listener)
        return;
    wake(*listener);
    finish(*listener);
    // The file goes only while it is still the socket this copy bound: once removed, the path may
    // name another copy's listener, which must stay.
    std::lock_guard guard(listener->mutex);
    if (listener->bound && socket_at(listener->path) == listener->bound)
        ::unlink(listener->path.c_str());
    listener->bound.reset();
}

void closed(shell::App &app, std::string_view label) {
    auto *state = app.try_state<CommandLine>();
    if (!state)
        return;
    auto waiting = state->waiting.lock();
    if (!waiting)
        return;
    auto it = (*waiting)->find(label);
    if (it == (*waiting)->end())
        return;
    auto connection = std::move(it->second);
    (*waiting)->erase(it);
    (void)reply(connection->fd(), support::Json{{"closed", true}});
}

namespace testing {
void set_request_deadline(std::chrono::milliseconds deadline) {
    using lx_app_command_line_listener::request_deadline_override;
    request_deadline_override.store(deadline.count());
}
} // namespace testing

} // namespace command_line
