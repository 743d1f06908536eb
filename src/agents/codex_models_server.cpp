// The Codex app-server client: one JSON-RPC exchange over the child's standard streams that lists
// the models the installed Codex CLI offers.
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <poll.h>
#include <set>
#include <thread>
#include <unistd.h>
#include <variant>

#include "agents/codex_models.h"
#include "context/configuration.h"
#include "platform/program_lookup.h"
#include "support/utf8.h"

namespace codex_models {
namespace {
namespace fs = std::filesystem;
using support::Json;
namespace lx_agents_codex_models_server {

constexpr std::string_view UNAVAILABLE = "codex_models_unavailable";
constexpr std::size_t OUTPUT_LIMIT = 2'000'000;
constexpr std::size_t READ_BUFFER = 8'192;
constexpr std::size_t MAX_MODELS = 200;
// Request id 1 goes to initialize, so ids 2 to 11 allow ten pages.
constexpr std::int64_t LAST_PAGE_ID = 11;
// The longest response sleeps before it looks at the abort check and the deadline again.
constexpr auto WAIT_SLICE = std::chrono::milliseconds(50);

std::mutex deadline_mutex;
std::optional<std::chrono::milliseconds> deadline_override;

// Read once for each Server::start, so a changed override affects only servers started afterwards.
std::chrono::milliseconds server_deadline() {
    std::lock_guard lock(deadline_mutex);
    return deadline_override.value_or(std::chrono::seconds(10));
}

} // namespace lx_agents_codex_models_server
} // namespace

// A parsed output line, or the reader's error code.
using Message = std::variant<Json, std::string>;

// Shared by the caller's thread and the reader. The mutex guards messages and closed, and stopping
// is atomic; child, input and deadline are used by the caller's side only. The reader holds a
// reference to this object, so it must be joined before the object goes.
struct Server::State {
    std::optional<platform::process::Child> child;
    support::Descriptor input;
    std::chrono::steady_clock::time_point deadline;

    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Message> messages;
    bool closed = false;
    std::atomic<bool> stopping{false};
    std::thread reader;

    void push(Message message) {
        std::lock_guard lock(mutex);
        messages.push_back(std::move(message));
        ready.notify_one();
    }

    // Lines of the server's output until its end, a read error or the size cap; the descriptor is
    // polled so that stopping the server ends the thread even if something outside the killed
    // group still holds the pipe open.
    void read(support::Descriptor output) {
        std::string pending;
        std::size_t total = 0;
        char buffer[lx_agents_codex_models_server::READ_BUFFER];
        // Runs after the last push, so closed means that no more messages will come, though some
        // may still be queued. The lock and the notification wake a waiting response at once.
        auto finish = [&] {
            output = support::Descriptor();
            std::lock_guard lock(mutex);
            closed = true;
            ready.notify_one();
        };
        // Returns false only when the cap is passed, which ends the reading. A line that is not
        // JSON queues an error code and reading goes on; response fails when it reaches that code.
        auto line = [&](std::string_view text) -> bool {
            total += text.size();
            if (total > lx_agents_codex_models_server::OUTPUT_LIMIT) {
                push(std::string(lx_agents_codex_models_server::UNAVAILABLE));
                return false;
            }
            auto parsed = support::parse_json(text);
            push(parsed ? Message(std::move(*parsed))
                        : Message(std::string(lx_agents_codex_models_server::UNAVAILABLE)));
            return true;
        };
        while (!stopping) {
            pollfd watch{output.get(), POLLIN, 0};
            // The 50 ms limit bounds how long a silent pipe can keep the thread from seeing
            // stopping.
            int polled = ::poll(&watch, 1, 50);
            if (polled < 0 && errno != EINTR) {
                push(std::string(lx_agents_codex_models_server::UNAVAILABLE));
                return finish();
            }
            if (polled <= 0)
                continue;
            ssize_t n = ::read(output.get(), buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN)
                    continue;
                push(std::string(lx_agents_codex_models_server::UNAVAILABLE));
                return finish();
            }
            // At the end of output a last line without a newline is still handled, before closed
            // is set.
            if (n == 0) {
                if (!pending.empty())
                    line(pending);
                return finish();
            }
            pending.append(buffer, std::size_t(n));
            std::size_t start = 0;
            for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n', start)) {
                // The newline is part of the line and counts towards the cap. If pending holds
                // {"a":1}, a newline and {"b", the first 8 bytes are handled, start becomes 8, and
                // the 4 bytes left wait for the next read.
                if (!line(std::string_view(pending).substr(start, end + 1 - start)))
                    return finish();
                start = end + 1;
            }
            pending.erase(0, start);
            // A line that would take the output past the cap is refused before it ends.
            if (total + pending.size() > lx_agents_codex_models_server::OUTPUT_LIMIT) {
                push(std::string(lx_agents_codex_models_server::UNAVAILABLE));
                return finish();
            }
        }
        finish();
    }
};

// Starts the app-server with piped input and output and a thread that collects its lines. Nothing
// is sent yet: list_models does the handshake.
Result<std::unique_ptr<Server>> Server::start(const fs::path &program, const fs::path &folder) {
    using lx_agents_codex_models_server::UNAVAILABLE, lx_agents_codex_models_server::server_deadline;
    // The first argument is the program itself, as argv[0]; the real arguments follow it.
    platform::process::Options options{.program = program,
                                       .args = {program.string()},
                                       .environment = {},
                                       .directory = folder,
                                       .in = platform::process::Stdio::pipe(),
                                       .out = platform::process::Stdio::pipe()};
    for (const char *arg :
         {"app-server", "--stdio", "-c", "mcp_servers={}", "-c", "model_providers={}", "-c",
          "model_provider=\"openai\"", "-c", "features.plugins=false", "-c", "features.apps=false"})
        options.args.emplace_back(arg);
    // Our environment, with PATH extended by the usual install folders of the Codex CLI's helpers.
    for (auto &entry : platform::process::current_environment())
        if (!entry.starts_with("PATH="))
            options.environment.push_back(std::move(entry));
    std::string path = platform::path_value({"/opt/homebrew/bin", "/usr/local/bin"});
    // A PATH that is not UTF-8 is replaced as a whole by the two install folders.
    if (!support::is_utf8(path))
        path = "/opt/homebrew/bin:/usr/local/bin";
    // The inherited PATH was left out of the copy above, so the child sees exactly one.
    options.environment.push_back("PATH=" + path);

    auto child = platform::process::Child::spawn(options);
    if (!child || !child->output().valid() || !child->input().valid())
        return fail(std::string(UNAVAILABLE));
    // The server owns its state and child before the thread is created, so each later return
    // cleans up through the destructor.
    std::unique_ptr<Server> server(new Server);
    server->state_ = std::make_unique<State>();
    State &state = *server->state_;
    state.input = std::move(child->input());
    support::Descriptor output = std::move(child->output());
    state.child.emplace(std::move(*child));
    try {
        // The thread keeps a reference to the State, whose address stays the same when the owning
        // Server pointer is moved to the caller.
        state.reader =
            std::thread([&state, out = std::move(output)]() mutable { state.read(std::move(out)); });
    } catch (const std::system_error &) {
        return fail(std::string(UNAVAILABLE)); // the destructor kills and reaps the child
    }
    // One deadline covers the whole exchange, handshake and all pages together, rather than each
    // request.
    state.deadline = std::chrono::steady_clock::now() + server_deadline();
    return server;
}

// The order matters: the child is killed before wait, which could otherwise block, and the reader
// is joined before its State is destroyed.
Server::~Server() {
    if (!state_)
        return;
    State &state = *state_;
    state.stopping = true;
    if (state.child) {
        // The group signal also reaches helpers in the server's group; the second kill aims at the
        // child itself. Both come before wait, while the pid still belongs to the child.
        state.child->kill_group();
        ::kill(state.child->pid(), SIGKILL);
        state.child->wait();
    }
    // There is no thread to join when its creation failed in start.
    if (state.reader.joinable())
        state.reader.join();
    state.input = support::Descriptor();
    state.child.reset();
}

// Writes one message as one line: the compact dump escapes newlines inside strings, so the one
// added at the end is the only one. Strict handling throws on text that is not UTF-8, which
// becomes the usual error before anything is written.
Status Server::send(const Json &message) {
    using lx_agents_codex_models_server::UNAVAILABLE;
    if (!state_->input.valid())
        return fail(std::string(UNAVAILABLE));
    std::string line;
    try {
        line = support::sort_keys(message).dump(-1, ' ', false, Json::error_handler_t::strict) + "\n";
    } catch (const std::exception &) {
        return fail(std::string(UNAVAILABLE));
    }
    if (!support::write_all_to_pipe(state_->input.get(), line))
        return fail(std::string(UNAVAILABLE));
    return {};
}

// Takes messages in order until the answer with this id appears. Notifications, non-objects and
// answers to other ids are dropped for good, so requests must be sent and awaited one at a time.
Result<Json> Server::response(std::int64_t id, const AbortCheck &abort) {
    using lx_agents_codex_models_server::UNAVAILABLE, lx_agents_codex_models_server::WAIT_SLICE;
    State &state = *state_;
    while (true) {
        if (abort)
            LX_TRY_VOID(abort());
        // Tested before the queue, so an answer that is already waiting is not used once the
        // deadline has passed.
        if (std::chrono::steady_clock::now() >= state.deadline)
            return fail(std::string(UNAVAILABLE));
        std::unique_lock lock(state.mutex);
        // A timed-out slice returns to the top of the loop, so abort and deadline are tested even
        // while the server is silent.
        if (!state.ready.wait_for(lock, WAIT_SLICE, [&] { return !state.messages.empty() || state.closed; }))
            continue;
        if (state.messages.empty())
            return fail(std::string(UNAVAILABLE)); // closed and drained
        Message message = std::move(state.messages.front());
        state.messages.pop_front();
        // Released before the message is examined, so the reader can go on queueing.
        lock.unlock();
        if (auto *error = std::get_if<std::string>(&message))
            return fail(std::move(*error));
        const Json &value = std::get<Json>(message);
        if (!value.is_object())
            continue;
        auto reply_id = value.find("id");
        // The parser stores non-negative integers as unsigned, so both forms are compared. For id
        // 2 the number 2 matches, while 2.0 and "2" do not.
        bool ours = reply_id != value.end() && reply_id->is_number_integer() &&
                    (reply_id->is_number_unsigned() ? reply_id->get<std::uint64_t>() == std::uint64_t(id)
                                                    : reply_id->get<std::int64_t>() == id);
        if (ours) {
            auto result = value.find("result");
            // An error member fails the request even when a result is present too.
            if (value.contains("error") || result == value.end())
                return fail(std::string(UNAVAILABLE));
            return *result;
        }
        if (value.contains("method") && reply_id != value.end())
            return fail(std::string(UNAVAILABLE)); // the server asks something of us
    }
}

// Performs the handshake, then asks for pages until one has no next cursor. Any failure discards
// the models gathered so far.
Result<std::vector<Model>> list_models(Server &server, const AbortCheck &abort) {
    using lx_agents_codex_models_server::LAST_PAGE_ID, lx_agents_codex_models_server::MAX_MODELS,
        lx_agents_codex_models_server::UNAVAILABLE;
    LX_TRY_VOID(server.send(
        Json{{"id", 1},
             {"method", "initialize"},
             {"params",
              {{"capabilities", {{"experimentalApi", false}}},
               {"clientInfo", {{"name", "lanternix_desktop"}, {"version", context::VERSION}}}}}}));
    // Only the success of initialize matters; its result is not used. The initialized message that
    // follows has no id, so no answer is awaited.
    LX_TRY_VOID(server.response(1, abort));
    LX_TRY_VOID(server.send(Json{{"method", "initialized"}}));
    std::vector<Model> models;
    std::set<std::string, std::less<>> ids, cursors;
    std::optional<std::string> cursor;
    // The counter serves as both request id and page limit, so each page's answer has its own id.
    for (std::int64_t n = 2;; ++n) {
        if (abort)
            LX_TRY_VOID(abort());
        LX_TRY_VOID(server.send(Json{{"id", n},
                                     {"method", "model/list"},
                                     {"params",
                                      {{"cursor", cursor ? Json(*cursor) : Json()},
                                       {"includeHidden", false},
                                       {"limit", 100},
                                       {"modelProvider", "openai"}}}}));
        auto result = LX_TRY(server.response(n, abort));
        auto listed = LX_TRY(page(result));
        // The id is copied into the set before the model is moved, and the first model with a
        // given id wins across pages.
        for (auto &model : listed.models)
            if (ids.insert(model.id).second)
                models.push_back(std::move(model));
        // Too many models fail the whole listing instead of cutting it short: 200 distinct ids
        // pass, 201 do not.
        if (models.size() > MAX_MODELS)
            return fail(std::string(UNAVAILABLE));
        if (!listed.next_cursor) {
            if (abort)
                LX_TRY_VOID(abort());
            return models;
        }
        // A repeated cursor would send the loop round the same pages. If the tenth page, request
        // 11, still names a next one, the listing fails too.
        if (!cursors.insert(*listed.next_cursor).second || n >= LAST_PAGE_ID)
            return fail(std::string(UNAVAILABLE));
        cursor = std::move(listed.next_cursor);
    }
}

namespace testing {
// Passing no value brings back the default of 10 seconds.
void set_server_deadline(std::optional<std::chrono::milliseconds> deadline) {
    using lx_agents_codex_models_server::deadline_mutex, lx_agents_codex_models_server::deadline_override;
    std::lock_guard lock(deadline_mutex);
    deadline_override = deadline;
}
} // namespace testing

} // namespace codex_models
