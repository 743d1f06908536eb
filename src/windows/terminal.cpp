/*
 * Runs shells on pseudo-terminals for editor windows and streams what they print back as JSON
 * messages. The terminal_* commands test the build flags first, then open a session or reach one
 * in the shared map by window and id. Output runs on one detached reader thread per session, which
 * reads a chunk, takes credit from the session's Flow and sends; terminal_ack gives that credit
 * back. Input goes straight from terminal_write to the pty. Closing takes the session out of the
 * map first, then hangs up and finishes it, in that order, outside the map lock.
 */
#include "windows/terminal.h"

#include <signal.h>

#include <algorithm>
#include <utility>

#include "context/build_info.h"
#include "platform/child_groups.h"
#include "platform/pty.h"
#include "platform/shell.h"
#include "project/project.h"
#include "support/random.h"
#include "support/utf8.h"

namespace terminal {

namespace {

constexpr std::string_view DISABLED = "terminal_disabled";
constexpr std::string_view UNAVAILABLE = "terminal_unavailable";
constexpr std::string_view WORKSPACE_CHANGED = "terminal_workspace_changed";
constexpr std::string_view LIMIT = "terminal_limit";
constexpr std::string_view INVALID_SIZE = "terminal_invalid_size";
constexpr std::string_view INPUT_LIMIT_ERROR = "terminal_input_limit";
constexpr std::string_view EXITED = "terminal_exited";
constexpr std::chrono::milliseconds HANG_UP_GRACE{500};

// Guards grace_override, which a test may set while another thread is hanging up a session.
std::mutex grace_mutex;
std::optional<std::chrono::milliseconds> grace_override;

std::chrono::milliseconds hang_up_grace() {
    std::lock_guard lock(grace_mutex);
    return grace_override.value_or(HANG_UP_GRACE);
}

// The three flags must all be on. Whichever is off, the answer is the same error, so a caller
// cannot tell which one it was.
Status gates() {
    for (auto key : {"workspace.enabled", "editor.enabled", "workspace.terminal.enabled"})
        if (!build_info::enabled(key))
            return fail(std::string(DISABLED));
    return {};
}

bool valid_size(std::uint16_t cols, std::uint16_t rows) {
    return cols >= MIN_COLS && cols <= MAX_COLS && rows >= MIN_ROWS && rows <= MAX_ROWS;
}

project::Workspace *workspace_of(shell::App &app) {
    return app.try_state<project::Workspace>();
}

// The session, provided the window still shows the folder it was opened in.
Result<std::shared_ptr<Session>> session_in(Terminals &terminals, std::string_view window,
                                            const fs::path &folder, std::string_view id) {
    // The lookup checks the owning window. The folder comparison covers a window that has since
    // switched projects: its old session is still in the map, but may no longer be used through
    // the new folder.
    auto session = LX_TRY(terminals.session(window, id));
    if (!project::same_path(session->root, folder))
        return fail(std::string(WORKSPACE_CHANGED));
    return session;
}

// One "data" message, reused for every chunk of a reader: the byte array keeps its capacity, so a
// chunk costs one copy of its bytes and no allocation.
class DataMessage {
public:
    DataMessage() : message_(support::Json::object()) {
        message_["type"] = "data";
        message_["data"] = support::Json::array();
        // Points into message_'s own array, so a DataMessage must not be copied (the copy would
        // fill the original's array) and "data" must not be assigned anew.
        bytes_ = &message_["data"].get_ref<support::Json::array_t &>();
        bytes_->reserve(READ_CHUNK);
    }
    // The returned reference is to the reused message: the next fill overwrites it, so a receiver
    // that keeps the data must copy it.
    const support::Json &fill(const char *bytes, std::size_t size) {
        bytes_->clear();
        // Plain char may be signed: byte 0xC3 would go out as -61 without the cast, and goes out
        // as 195 with it.
        for (std::size_t i = 0; i < size; ++i)
            bytes_->emplace_back(static_cast<std::uint8_t>(bytes[i]));
        return message_;
    }

private:
    support::Json message_;
    support::Json::array_t *bytes_;
};

} // namespace

void to_json(support::Json &json, const Started &started) {
    json = support::Json{{"id", started.id}, {"shell", started.shell}};
}

ShellCommand shell_command() {
    ShellCommand command;
    command.program = platform::pty::default_shell();
    command.args = {"-l", "-i"};
    // Only the last path component is shown, "/bin/zsh" as "zsh". A filename need not be valid
    // UTF-8, but this one goes into the JSON reply.
    command.name = support::lossy_utf8(fs::path(command.program).filename().string());
    return command;
}

// --- Flow

bool Flow::reserve(std::size_t bytes) {
    std::unique_lock lock(mutex_);
    // The test looks at what is already outstanding, not at the new chunk, so the total can pass
    // the window by less than one chunk: with 262,143 bytes waiting, a chunk of 8,192 is let
    // through and makes 270,335, and the next call waits. closed_ is part of the condition so that
    // close can release a waiting reader.
    wake_.wait(lock, [&] { return unacknowledged_ < CREDIT_WINDOW || closed_; });
    if (closed_)
        return false;
    unacknowledged_ += bytes;
    return true;
}

void Flow::acknowledge(std::uint64_t bytes) {
    {
        std::lock_guard lock(mutex_);
        // The count is unsigned, so an acknowledgement larger than what is outstanding must be cut
        // down or it would wrap round: 9,000 against 5,000 leaves 0. One call gives back at most
        // CREDIT_WINDOW.
        unacknowledged_ -= std::min({bytes, CREDIT_WINDOW, unacknowledged_});
    }
    wake_.notify_all();
}

// Can be called repeatedly: only the first call answers true, and nothing opens the flow again.
bool Flow::close() {
    bool was_open;
    {
        std::lock_guard lock(mutex_);
        was_open = !closed_;
        closed_ = true;
    }
    wake_.notify_all();
    return was_open;
}

bool Flow::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

std::uint64_t Flow::unacknowledged() const {
    std::lock_guard lock(mutex_);
    return unacknowledged_;
}

// --- Session

Session::Session(std::string window_, fs::path root_, Io io_)
    : window(std::move(window_)), root(std::move(root_)), io(std::in_place, std::move(io_)) {}

Session::~Session() = default;

void Session::stop() {
    // Must come first: it hands the child and its deadline to finish, which otherwise has no shell
    // to end.
    hang_up();
    finish();
}

void Session::hang_up() {
    // Closed before anything is signalled, so a reader waiting for credit is released and the end
    // of the shell is not reported as an ordinary exit.
    flow.close();
    auto guard = io.lock();
    if (!guard)
        return;
    auto &state = **guard;
    // The reader may sit in a read that a background job keeps open: release it.
    if (state.master)
        state.master->interrupt();
    std::shared_ptr<platform::pty::Child> child = state.child;
    if (!state.stopped) {
        std::optional<pid_t> group = state.master ? state.master->foreground_group() : std::nullopt;
        // killpg with 0 would signal this program's own group, and with 1 it can amount to
        // kill(-1), which reaches every process the user may signal.
        if (group && *group > 1)
            ::killpg(*group, SIGHUP);
        // While a job is in the foreground the shell is in a different process group, so the
        // signal above does not reach it.
        if (child)
            (void)child->signal(SIGHUP);
        state.stopped = true;
    }
    // A shell that ended by itself may still have left jobs in its session: those are ended too.
    std::lock_guard lock(ending_mutex_);
    // A repeated hang-up before finish keeps the first deadline instead of extending it.
    // ending_mutex_ is taken inside the io lock here; finish takes it alone, so the order cannot
    // be reversed.
    if (child && !ending_) {
        ending_ = std::move(child);
        grace_end_ = std::chrono::steady_clock::now() + hang_up_grace();
    }
}

void Session::finish() {
    std::shared_ptr<platform::pty::Child> child;
    std::chrono::steady_clock::time_point grace_end;
    {
        std::lock_guard lock(ending_mutex_);
        // Of two calls running at once, one gets the child; the other finds null and goes on to
        // wait for the reader.
        child = std::exchange(ending_, nullptr);
        grace_end = grace_end_;
    }
    if (child) {
        // The shell is the session's leader: its pid is the session id, and stays reserved while
        // anything of the session lives, so the kill below reaches only this terminal's processes.
        const pid_t session = child->pid();
        while (!child->try_wait() && std::chrono::steady_clock::now() < grace_end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        (void)child->signal(SIGKILL);
        // Sent even when the shell ended within its grace, since jobs it started may have outlived
        // it.
        platform::children::signal_session(session, SIGKILL);
        // Waited for without the io lock: after SIGKILL the end is prompt.
        (void)child->wait();
        // Ends the listing made in spawn. Until the shell has been waited for it stays listed, so
        // the exit path can still find it.
        platform::children::remove(session);
    }
    // The reader ends promptly now (closed flow, interrupted read, reaped shell); wait for it unless
    // this is the reader itself stopping after a failed send.
    std::unique_lock lock(reader_mutex_);
    // reader_running_ starts false, so a session whose reader could not be started passes straight
    // through.
    if (reader_id_ != std::this_thread::get_id())
        reader_ended_.wait(lock, [&] { return !reader_running_; });
}

Status Session::start_reader(const std::shared_ptr<Session> &session, Output output) {
    // Held until the id and the flag are stored. Otherwise a short-lived reader could call
    // reader_done first, the flag would then be set for good, and finish would wait forever.
    std::lock_guard lock(session->reader_mutex_);
    try {
        // The thread holds its own shared_ptr, so the session outlives its removal from the map
        // for as long as the reader runs.
        std::thread thread(read_loop, session, std::move(output));
        session->reader_id_ = thread.get_id();
        session->reader_running_ = true;
        thread.detach();
    } catch (const std::system_error &) {
        return fail(std::string(UNAVAILABLE));
    }
    return {};
}

// Must be called on each way out of read_loop, or finish never returns. Notifying after the unlock
// works because the reader still holds the session.
void Session::reader_done() {
    {
        std::lock_guard lock(reader_mutex_);
        reader_running_ = false;
    }
    reader_ended_.notify_all();
}

void Session::read_loop(std::shared_ptr<Session> session, Output output) {
    {
        // start_reader records the thread before this may finish.
        std::lock_guard lock(session->reader_mutex_);
    }
    std::shared_ptr<platform::pty::Master> master;
    std::shared_ptr<platform::pty::Child> child;
    // The pointers are copied so that reads block without the io lock, which writes, resizes and
    // hang_up need.
    if (auto guard = session->io.lock()) {
        master = (*guard)->master;
        child = (*guard)->child;
    }
    if (master) {
        char buffer[READ_CHUNK];
        DataMessage message;
        for (;;) {
            const std::size_t n = master->read(buffer, sizeof buffer);
            // Credit is taken before the send: an acknowledgement arriving ahead of its charge
            // would be cut to 0 and lost. A chunk read after the flow closed is dropped.
            if (n == 0 || !session->flow.reserve(n))
                break;
            Status sent;
            // An exception leaving a detached thread would end the whole program, so it is treated
            // as a failed send.
            try {
                sent = output(message.fill(buffer, n));
            } catch (const std::exception &e) {
                sent = fail(e.what());
            }
            if (!sent) {
                // Runs on the reader's own thread, where finish skips the reader wait. reader_done
                // follows to release any other thread waiting in finish.
                session->stop();
                session->reader_done();
                return;
            }
        }
    }
    session->output_ended_ = true;
    if (session->flow.closed()) {
        session->reader_done();
        return;
    }
    // The shell may outlive its output (a job keeps running with its descriptors closed): wait for
    // it without the io lock, so a stop meanwhile can still kill it.
    std::uint32_t code = 1;
    if (child)
        code = child->wait().value_or(1);
    // Read again after the wait, because a stop may have come meanwhile; its kill must not be
    // reported as an exit.
    bool stopped_meanwhile = session->flow.closed();
    if (auto guard = session->io.lock())
        (*guard)->stopped = true;
    else
        code = 1;
    if (!stopped_meanwhile) {
        // Sent without reserving credit, so unacknowledged output cannot hold up the exit message.
        support::Json message = support::Json::object();
        message["type"] = "exit";
        message["code"] = code;
        try {
            (void)output(message);
        } catch (const std::exception &) {
        }
    }
    session->reader_done();
}

// --- Spawning

Result<Io> spawn(const fs::path &root, const ShellCommand &command, std::uint16_t cols, std::uint16_t rows) {
    platform::pty::Command pty_command{command.program, command.args, root, {}};
    pty_command.environment = {
        {"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}, {"TERM_PROGRAM", "Lanternix"}};
    if (!valid_size(cols, rows))
        return fail(std::string(INVALID_SIZE));
    // The pty takes rows first, the reverse of this function's parameters. Both have the same
    // type, so a swap would compile: 80 columns by 24 rows is passed as {24, 80}.
    auto spawned = platform::pty::spawn(pty_command, {rows, cols});
    if (!spawned)
        return fail(std::string(UNAVAILABLE));
    Io io;
    io.master = spawned->master;
    io.writer = std::make_shared<Writer>();
    // The writer shares the same master, so a write in progress keeps it alive after the io lock
    // is released.
    io.writer->master = spawned->master;
    io.child = spawned->child;
    // Listed until the session is finished, so the exit path ends what the terminal still runs.
    platform::children::add(spawned->child->pid(), platform::children::Scope::session);
    return io;
}

// --- Terminals

Terminals::Terminals() : sessions_(std::make_shared<support::Guarded<Map>>()) {}

Result<std::string> Terminals::open(project::Workspace &workspace, std::string_view window,
                                    const fs::path &root, const ShellCommand &command, std::uint16_t cols,
                                    std::uint16_t rows, Output output) {
    std::shared_ptr<Session> session;
    std::string id;
    {
        // Held from the count to the registration: two opens that both counted 7 sessions would
        // otherwise leave the window with 9.
        auto sessions = sessions_->lock();
        if (!sessions)
            return fail(std::string(UNAVAILABLE));
        std::size_t mine = 0;
        for (const auto &[key, existing] : **sessions)
            mine += existing->window == window;
        const std::size_t all = (*sessions)->size();
        if (mine >= SESSIONS_PER_WINDOW || all >= SESSIONS_IN_ALL ||
            (mine >= 1 && !build_info::enabled("workspace.terminal.tabs")))
            return fail(std::string(LIMIT));
        if (!support::is_utf8(root.string()))
            return fail(std::string(UNAVAILABLE));
        // Checked again although terminal_open did so, since the project may have changed in
        // between. The workspace's own path, not the caller's, becomes the working directory and
        // the session's root.
        auto folder = LX_TRY(current(workspace, window, root.string()));
        auto io = LX_TRY(spawn(folder, command, cols, rows));
        id = support::uuid_v4();
        session = std::make_shared<Session>(std::string(window), folder, std::move(io));
        (*sessions)->emplace(id, session);
    }
    // Outside the block above because close locks the map itself. Output may reach the receiver
    // before the id is returned.
    if (!Session::start_reader(session, std::move(output))) {
        (void)close(window, id);
        return fail(std::string(UNAVAILABLE));
    }
    return id;
}

Result<std::shared_ptr<Session>> Terminals::session(std::string_view window, std::string_view id) {
    auto sessions = sessions_->lock();
    if (!sessions)
        return fail(std::string(UNAVAILABLE));
    auto it = (*sessions)->find(id);
    // An unknown id and another window's id give the same answer, so a window learns nothing about
    // sessions it does not own.
    if (it == (*sessions)->end() || it->second->window != window)
        return fail(std::string(UNAVAILABLE));
    return it->second;
}

Status Terminals::close(std::string_view window, std::string_view id) {
    auto session = LX_TRY(this->session(window, id));
    {
        auto sessions = sessions_->lock();
        if (!sessions)
            return fail(std::string(UNAVAILABLE));
        // Looked up again because the lock was released after the first lookup and another close
        // may have removed the entry.
        if (auto it = (*sessions)->find(id); it != (*sessions)->end())
            (*sessions)->erase(it);
    }
    session->stop();
    return {};
}

void Terminals::close_window(std::string_view window) {
    std::vector<std::shared_ptr<Session>> removed;
    {
        auto sessions = sessions_->lock();
        if (!sessions)
            return;
        for (auto it = (*sessions)->begin(); it != (*sessions)->end();) {
            if (it->second->window == window) {
                removed.push_back(it->second);
                it = (*sessions)->erase(it);
            } else {
                ++it;
            }
        }
    }
    // Two passes, so the grace periods overlap: four shells that ignore the hang-up take about 500
    // ms together, not 2 s.
    for (auto &session : removed)
        session->hang_up();
    for (auto &session : removed)
        session->finish();
}

void Terminals::close_all() {
    Map removed;
    {
        auto sessions = sessions_->lock();
        if (!sessions)
            return;
        removed.swap(**sessions);
    }
    for (auto &[id, session] : removed)
        session->hang_up();
    for (auto &[id, session] : removed)
        session->finish();
}

// --- Commands

Result<fs::path> current(project::Workspace &workspace, std::string_view window, std::string_view root) {
    auto project = LX_TRY(workspace.lock(window));
    // The project lock ends with this call, so the answer can go stale; open therefore repeats the
    // check just before it spawns.
    if (!project.root() || !project::same_path(fs::path(root), *project.root()))
        return fail(std::string(WORKSPACE_CHANGED));
    return *project.root();
}

Result<Started> terminal_open(shell::App &app, std::string_view window, Terminals &terminals,
                              const std::string &root, std::uint16_t cols, std::uint16_t rows,
                              const shell::Channel &on_output) {
    LX_TRY_VOID(gates());
    auto *workspace = workspace_of(app);
    if (!workspace)
        return fail("Workspace is unavailable");
    auto folder = LX_TRY(current(*workspace, window, root));
    auto command = shell_command();
    // The channel is captured by copy because the reader thread uses it long after this call has
    // returned.
    auto id =
        LX_TRY(terminals.open(*workspace, window, folder, command, cols, rows,
                              [on_output](const support::Json &message) { return on_output.send(message); }));
    return Started{std::move(id), command.name};
}

Status terminal_write(shell::App &app, std::string_view window, Terminals &terminals, const std::string &root,
                      const std::string &id, const std::string &data) {
    LX_TRY_VOID(gates());
    auto *workspace = workspace_of(app);
    if (!workspace)
        return fail("Workspace is unavailable");
    auto folder = LX_TRY(current(*workspace, window, root));
    // Exactly 65,536 bytes are accepted, 65,537 are refused, and nothing is written in part.
    if (data.size() > INPUT_LIMIT)
        return fail(std::string(INPUT_LIMIT_ERROR));
    auto session = LX_TRY(session_in(terminals, window, folder, id));
    // Taken out of the io lock before writing: a blocked write holding that lock would keep
    // hang_up from interrupting the terminal. The writer's own mutex keeps two inputs from mixing.
    std::shared_ptr<Writer> writer;
    {
        auto io = session->io.lock();
        if (!io)
            return fail(std::string(UNAVAILABLE));
        if ((*io)->stopped)
            return fail(std::string(EXITED));
        writer = (*io)->writer;
    }
    // The caller is already on the blocking pool: a shell that does not read its input blocks
    // only this write.
    std::lock_guard lock(writer->mutex);
    if (!writer->master || !writer->master->write_all(data))
        return fail(std::string(UNAVAILABLE));
    return {};
}

Status terminal_resize(shell::App &app, std::string_view window, Terminals &terminals,
                       const std::string &root, const std::string &id, std::uint16_t cols,
                       std::uint16_t rows) {
    LX_TRY_VOID(gates());
    auto *workspace = workspace_of(app);
    if (!workspace)
        return fail("Workspace is unavailable");
    auto folder = LX_TRY(current(*workspace, window, root));
    if (!valid_size(cols, rows))
        return fail(std::string(INVALID_SIZE));
    auto session = LX_TRY(session_in(terminals, window, folder, id));
    auto io = session->io.lock();
    if (!io || !(*io)->master || !(*io)->master->resize({rows, cols}))
        return fail(std::string(UNAVAILABLE));
    return {};
}

Status terminal_ack(std::string_view window, Terminals &terminals, const std::string &id,
                    std::uint64_t bytes) {
    LX_TRY_VOID(gates());
    // No folder check here or in terminal_close, so a window that has changed projects can still
    // acknowledge and close its older sessions.
    auto session = LX_TRY(terminals.session(window, id));
    session->flow.acknowledge(bytes);
    return {};
}

Status terminal_close(std::string_view window, Terminals &terminals, const std::string &id) {
    LX_TRY_VOID(gates());
    return terminals.close(window, id);
}

namespace testing {
void set_hang_up_grace(std::optional<std::chrono::milliseconds> grace) {
    // Affects later hang-ups only; a session already hung up keeps the deadline it was given.
    std::lock_guard lock(grace_mutex);
    grace_override = grace;
}
} // namespace testing

} // namespace terminal
