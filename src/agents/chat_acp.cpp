// The agent client protocol session: the child, its reader thread and the bounded channel between
// them, the fixed requests, and the answers the client gives to the agent's own requests.
#include "agents/chat_acp.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "agents/chat_cli.h"
#include "chat/provider_replies.h"
#include "chat/response_schema.h"
#include "context/configuration.h"
#include "project/project.h"
#include "support/unicode.h"

namespace chat::acp {

namespace fs = std::filesystem;
using support::Json;

namespace {

// Longest single wait of the reader's poll and of a receive. A silent agent therefore cannot keep
// either side from noticing an abort, the deadline or a closed channel for much longer than 50 ms.
constexpr std::chrono::milliseconds WAIT_SLICE{50};
constexpr std::chrono::milliseconds WRITE_RETRY{5};
constexpr std::size_t READ_BUFFER = 8 * 1024;
constexpr std::size_t CURSOR_MODELS = 500;
constexpr std::size_t OTHER_MODELS = 200;
constexpr std::size_t SESSION_ID_LIMIT = 200;
constexpr std::size_t NAME_LIMIT = 240;

// Written as the agent's settings.json before it starts: plan mode, nothing allowed or left to
// ask, and the file, URL, command and MCP tools denied by pattern.
constexpr std::string_view SETTINGS =
    R"json({"agentMode":"plan","permissions":{"allow":[],"ask":[],"deny":["read_file(*)","write_file(*)","read_url(*)","execute_url(*)","command(*)","unsandboxed(*)","mcp(*)"]},"toolPermission":"strict"})json";

constexpr std::string_view FORMAT_SENTENCE =
    "\nReturn exactly one JSON object matching this schema, with no surrounding commentary or code fence:\n";

// While it lives, a write to a pipe whose reader has gone fails with EPIPE on this thread instead
// of raising a signal that would end the process; a SIGPIPE left pending is taken off the thread
// before the previous mask comes back.
class PipeSignalBlock {
public:
    PipeSignalBlock() {
        sigemptyset(&pipe_only_);
        sigaddset(&pipe_only_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_only_, &previous_);
    }
    ~PipeSignalBlock() {
        timespec zero{0, 0};
        // With a zero timeout the call only polls: it returns the signal number while a SIGPIPE is
        // pending and -1 once none is left, which ends the loop.
        while (sigtimedwait(&pipe_only_, nullptr, &zero) > 0) {
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    PipeSignalBlock(const PipeSignalBlock &) = delete;
    PipeSignalBlock &operator=(const PipeSignalBlock &) = delete;

private:
    sigset_t pipe_only_;
    sigset_t previous_;
};

// Guards timeout_override, which set_turn_timeout writes and turn_timeout reads.
std::mutex timeout_mutex;
std::optional<std::chrono::milliseconds> timeout_override;

// The result points into `value`, so it is valid only while that value lives unchanged. Anything
// that is not an object gives null, which lets callers probe untrusted JSON without a type check
// at each step.
const Json *member(const Json &value, std::string_view key) {
    if (!value.is_object())
        return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

// The member at a path of object keys, or null when any step is missing.
const Json *at(const Json &value, std::initializer_list<std::string_view> path) {
    const Json *current = &value;
    for (auto key : path)
        if (!(current = member(*current, key)))
            return nullptr;
    return current;
}

// Null and values of another type compare as false, so the result of member() or at() can be
// passed in directly.
bool is_string(const Json *value, std::string_view text) {
    return value && value->is_string() && value->get_ref<const std::string &>() == text;
}

bool is_integer(const Json *value, std::int64_t number) {
    if (!value)
        return false;
    // Unsigned values are compared as unsigned so that nothing wraps. Without the sign test,
    // -32000 cast to 64 bits would equal 18446744073709519616, and a message carrying that number
    // would match.
    if (value->is_number_unsigned())
        return number >= 0 && value->get<std::uint64_t>() == std::uint64_t(number);
    return value->is_number_integer() && value->get<std::int64_t>() == number;
}

// 1 to 240 bytes, no control character (below U+0020, U+007F to U+009F). Parsed JSON strings are
// valid UTF-8, so the C1 controls are the two-byte sequences C2 80 to C2 9F.
bool valid_name(std::string_view name) {
    if (name.empty() || name.size() > NAME_LIMIT)
        return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7f)
            return false;
        // For example C2 85 (U+0085) is refused, while C2 A0 (a no-break space) passes.
        if (c == 0xc2 && i + 1 < name.size()) {
            auto next = static_cast<unsigned char>(name[i + 1]);
            if (next >= 0x80 && next <= 0x9f)
                return false;
        }
    }
    return true;
}

} // namespace

// The reader's side and the session's side of at most 16 unconsumed messages. The reader blocks
// while it is full; closing the receiving end makes a blocked send fail so the reader can end.
struct Channel {
    // Bounds the memory a fast agent can take up: at 16 waiting messages the reader stops reading,
    // the pipe fills, and the agent's own writes have to wait.
    static constexpr std::size_t CAPACITY = 16;
    enum class Got { message, nothing, closed };

    bool send(Message message) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return items.size() < CAPACITY || receiver_closed; });
        if (receiver_closed)
            return false;
        items.push_back(std::move(message));
        changed.notify_all();
        return true;
    }
    // Queued messages are handed out before the closed state is reported, so whatever the reader
    // sent before it ended still arrives. `nothing` means that the wait ran out while the sender
    // is still open.
    Got receive(Message &out, std::chrono::milliseconds wait) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, wait, [&] { return !items.empty() || sender_closed; });
        if (!items.empty()) {
            out = std::move(items.front());
            items.pop_front();
            changed.notify_all();
            return Got::message;
        }
        return sender_closed ? Got::closed : Got::nothing;
    }
    void close_sender() {
        std::lock_guard lock(mutex);
        sender_closed = true;
        changed.notify_all();
    }
    // Wakes a reader blocked in send(), whose next step is to see receiver_closed and return
    // false. The queued messages are dropped because nobody will take them.
    void close_receiver() {
        std::lock_guard lock(mutex);
        receiver_closed = true;
        items.clear();
        changed.notify_all();
    }
    bool closed_by_receiver() {
        std::lock_guard lock(mutex);
        return receiver_closed;
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Message> items;
    bool sender_closed = false;
    bool receiver_closed = false;
};

// The thread that alone reads the agent's output. It polls in slices, so that it also ends when
// the session has gone even if something outside the killed group still holds the pipe open.
struct Session::Reader {
    // The descriptor moves into the thread, which closes it at the end of run(). The channel is
    // held by reference and has to outlive this object.
    Reader(support::Descriptor output, Channel &channel)
        : thread([fd = std::move(output), &channel]() mutable { run(std::move(fd), channel); }) {}
    // The join lasts until run() returns, so the receiving end must be closed first; otherwise a
    // reader stuck on a full channel, or on a pipe that stays open, would never end.
    ~Reader() {
        if (thread.joinable())
            thread.join();
    }

    static void run(support::Descriptor output, Channel &channel) {
        LineReader lines;
        auto emit = [&](Message message) { return channel.send(std::move(message)); };
        std::string buffer(READ_BUFFER, '\0');
        while (!channel.closed_by_receiver()) {
            pollfd ready{output.get(), POLLIN, 0};
            int polled = ::poll(&ready, 1, int(WAIT_SLICE.count()));
            if (polled < 0 && errno != EINTR) {
                emit(Message{std::nullopt, "chat_invalid_response"});
                break;
            }
            // A timeout and an interrupted poll both lead back to the loop condition, where a
            // closed receiver is noticed.
            if (polled <= 0)
                continue;
            ssize_t n = ::read(output.get(), buffer.data(), buffer.size());
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN)
                    continue;
                emit(Message{std::nullopt, "chat_invalid_response"});
                break;
            }
            // Zero bytes means every writer has closed the pipe. The last line may lack its line
            // feed, so it is flushed before the channel closes.
            if (n == 0) {
                lines.finish(emit);
                break;
            }
            if (!lines.feed(std::string_view(buffer.data(), std::size_t(n)), emit))
                break;
        }
        // Runs on every way out of the loop. Closing the sender comes after the last emit, so the
        // session reads the remaining messages first and then gets `closed` instead of waiting for
        // its deadline.
        output.close();
        channel.close_sender();
    }

    std::thread thread;
};

// Spawns the agent, hands its output to the reader thread and prepares its input for send(). A
// failure can leave the session half built, with a child but no channel, and the destructor copes
// with that.
Status Session::start(platform::process::Options command, std::string_view service) {
    command.in = platform::process::Stdio::pipe();
    command.out = platform::process::Stdio::pipe();
    command.err = platform::process::Stdio::null();
    auto child = platform::process::Child::spawn(command);
    if (!child)
        return fail("chat_cli_missing");
    child_.emplace(std::move(*child));
    if (!child_->output().valid())
        return fail("chat_cli_failed");
    channel_ = std::make_unique<Channel>();
    reader_ = std::make_unique<Reader>(std::move(child_->output()), *channel_);
    // Chosen once here because rpc() does not know the service when it has to report a missing
    // sign-in.
    sign_in_code_ =
        service == "cursor" ? "chat_cursor_sign_in_required" : "chat_antigravity_sign_in_required";
    int fd = child_->input().get();
    if (fd < 0)
        return fail("chat_cli_failed");
    // Non-blocking input lets send() get control back when the agent does not read. A blocking
    // write to a full pipe would hold the thread past both the abort check and the deadline.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return fail("chat_cli_failed");
    return {};
}

// Three requests in a fixed order: session/new supplies the session id that session/set_mode
// needs. Each reply is checked before the next request goes out, and the first failure ends the
// handshake.
Status Session::handshake(const fs::path &folder, std::string_view service, const AbortCheck &check) {
    const bool cursor = service == "cursor";
    Json init = LX_TRY(
        rpc(1, "initialize",
            Json{{"clientCapabilities", Json::object()},
                 {"clientInfo", {{"name", "lanternix"}, {"version", context::configuration().version}}},
                 {"protocolVersion", 1}},
            check));
    if (!is_integer(member(init, "protocolVersion"), 1))
        return fail("chat_invalid_response");
    // A missing or non-boolean capability counts as no image support rather than as an invalid
    // reply.
    const Json *image = at(init, {"agentCapabilities", "promptCapabilities", "image"});
    image_support_ = image && image->is_boolean() && image->get<bool>();

    Json created =
        LX_TRY(rpc(2, "session/new", Json{{"cwd", folder.string()}, {"mcpServers", Json::array()}}, check));
    const Json *id = member(created, "sessionId");
    if (!id || !id->is_string() || id->get_ref<const std::string &>().empty() ||
        id->get_ref<const std::string &>().size() > SESSION_ID_LIMIT)
        return fail("chat_invalid_response");
    const Json *available = at(created, {"models", "availableModels"});
    // The size is checked before the loop, which also bounds the pairwise duplicate search below:
    // 500 models need at most 124,750 comparisons.
    if (!available || !available->is_array() || available->size() > (cursor ? CURSOR_MODELS : OTHER_MODELS))
        return fail("chat_invalid_response");
    const Json *current = at(created, {"models", "currentModelId"});
    std::vector<codex_models::Model> models;
    for (const auto &entry : *available) {
        const Json *model_id = member(entry, "modelId");
        const Json *name = member(entry, "name");
        if (!model_id || !model_id->is_string() || !name || !name->is_string())
            return fail("chat_invalid_response");
        const auto &text = model_id->get_ref<const std::string &>();
        // One bad entry rejects the whole list; nothing is skipped or repaired.
        if (!codex_models::valid_agent_id(cursor ? "cursor" : "gemini", text) ||
            !valid_name(name->get_ref<const std::string &>()))
            return fail("chat_invalid_response");
        for (const auto &seen : models)
            if (seen.id == text)
                return fail("chat_invalid_response");
        // The last value marks the model whose id equals currentModelId. If that member is missing
        // or not a string, no model is marked.
        models.push_back({text, name->get<std::string>(), is_string(current, text)});
    }
    // Stored only after the whole list has passed, and before set_mode, whose parameters read
    // session_id_.
    session_id_ = id->get<std::string>();
    models_ = std::move(models);

    LX_TRY(rpc(3, "session/set_mode", Json{{"modeId", cursor ? "ask" : "plan"}, {"sessionId", session_id_}},
               check));
    return {};
}

Result<std::unique_ptr<Session>> Session::connect(platform::process::Options command, const fs::path &folder,
                                                  Deadline deadline, std::string_view service,
                                                  const AbortCheck &check) {
    // Checked before the spawn, so an operation that has already been stopped starts no process.
    LX_TRY_VOID(check());
    std::unique_ptr<Session> session(new Session());
    // Must be set before the handshake, since send() and rpc() compare against it. It is one fixed
    // point in time for the whole session: time spent on the handshake is no longer there for the
    // prompt.
    session->deadline_ = deadline;
    // Any failure from here drops the session, which kills the agent's group and joins the reader.
    LX_TRY_VOID(session->start(std::move(command), service));
    LX_TRY_VOID(session->handshake(folder, service, check));
    return session;
}

// The order matters. Killing the group ends the agent, closing the receiver releases a reader that
// is blocked or polling, and only then can the reader's join return. The channel is freed after
// the reader that refers to it. The two conditions cover a session whose start() failed early.
Session::~Session() {
    if (child_) {
        child_->kill_group();
        ::kill(child_->pid(), SIGKILL);
        // The leader is in the group, so it is dead already; this only reaps it.
        child_->wait();
    }
    if (channel_)
        channel_->close_receiver();
    reader_.reset();
    child_.reset();
}

Status Session::send(const Json &message, const AbortCheck &check) {
    if (!child_ || !child_->input().valid())
        return fail("chat_cli_failed");
    std::string line;
    // Strict mode throws on text that is not valid UTF-8, and that becomes an error code here. The
    // dump escapes line feeds inside strings, so the one added below is the only one in the
    // message and marks its end.
    try {
        line = support::sort_keys(message).dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const std::exception &) {
        return fail("chat_cli_failed");
    }
    line += '\n';
    // A broken pipe comes back as EPIPE instead of a signal that would end this process.
    PipeSignalBlock no_signal;
    std::string_view rest(line);
    // A write may take only part of the line. If 4,096 of 10,000 bytes are accepted, the next
    // round writes the remaining 5,904, after a new abort and deadline check.
    while (!rest.empty()) {
        LX_TRY_VOID(check());
        if (std::chrono::steady_clock::now() >= deadline_)
            return fail("chat_timeout");
        ssize_t n = ::write(child_->input().get(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR)
            continue;
        // The pipe is full because the agent has not read yet. The short sleep avoids a busy loop,
        // and the checks at the top still run about every 5 ms.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            std::this_thread::sleep_for(WRITE_RETRY);
            continue;
        }
        if (n <= 0)
            return fail("chat_cli_failed");
        rest.remove_prefix(std::size_t(n));
    }
    return {};
}

// Sends the request, then takes messages from the reader until the response with the same id
// arrives. In between it answers the agent's requests, collects reply text during a prompt and
// passes over the rest. An abort, the deadline, a reader error or the end of the agent's output
// stops the wait with an error code.
Result<Json> Session::rpc(int id, std::string_view method, Json params, const AbortCheck &check) {
    LX_TRY_VOID(send(
        Json{{"id", id}, {"jsonrpc", "2.0"}, {"method", std::string(method)}, {"params", std::move(params)}},
        check));
    const bool prompt = method == "session/prompt";
    while (true) {
        LX_TRY_VOID(check());
        if (std::chrono::steady_clock::now() >= deadline_)
            return fail("chat_timeout");
        Message message;
        switch (channel_->receive(message, WAIT_SLICE)) {
        case Channel::Got::nothing:
            continue;
        case Channel::Got::closed:
            return fail("chat_cli_failed");
        case Channel::Got::message:
            break;
        }
        // The reader passes on an error code instead of a value, for instance for a line that is
        // not JSON. It ends the request whatever the id would have been.
        if (!message.value)
            return fail(message.error);
        const Json &value = *message.value;
        if (!is_string(member(value, "jsonrpc"), "2.0"))
            return fail("chat_invalid_response");
        const Json *agent_method = member(value, "method");
        const Json *message_id = member(value, "id");
        // A method together with an id makes this a request from the agent. It is tested before
        // the id comparison because the agent numbers its own requests: one with id 5 must not be
        // taken for the response to our prompt with id 5.
        if (agent_method && message_id) {
            Json answer =
                is_string(agent_method, "session/request_permission")
                    ? Json{{"id", *message_id},
                           {"jsonrpc", "2.0"},
                           {"result", {{"outcome", {{"outcome", "cancelled"}}}}}}
                    : Json{{"error", {{"code", -32601}, {"message", "Unsupported client operation"}}},
                           {"id", *message_id},
                           {"jsonrpc", "2.0"}};
            // The answer repeats the agent's id, so that it can match the answer to its request.
            // Going unanswered, an agent could wait on it and never finish the prompt.
            LX_TRY_VOID(send(answer, check));
            continue;
        }
        // Notifications have no id and land here, as do responses to other ids. Only text chunks
        // for this very session are kept, and only during a prompt; everything else is ignored
        // without an error.
        if (!is_integer(message_id, id)) {
            if (prompt && is_string(agent_method, "session/update") &&
                is_string(at(value, {"params", "sessionId"}), session_id_) &&
                is_string(at(value, {"params", "update", "sessionUpdate"}), "agent_message_chunk") &&
                is_string(at(value, {"params", "update", "content", "type"}), "text")) {
                const Json *text = at(value, {"params", "update", "content", "text"});
                if (!text || !text->is_string())
                    return fail("chat_invalid_response");
                const auto &chunk = text->get_ref<const std::string &>();
                // Tested before appending, so reply_text_ never exceeds the limit: at 999,990
                // bytes a chunk of 10 still fits and one of 11 fails the prompt.
                if (reply_text_.size() + chunk.size() > REPLY_LIMIT)
                    return fail("chat_invalid_response");
                reply_text_ += chunk;
            }
            continue;
        }
        // An error takes precedence over a result in the same message. Code -32000 is reported as
        // a missing sign-in, which start_with_saved_login relies on to decide about its second
        // attempt.
        if (const Json *error = member(value, "error")) {
            if (is_integer(member(*error, "code"), -32000))
                return fail(sign_in_code_);
            if (prompt && chat::context_limit_error(*error))
                return fail("chat_context_limit");
            return fail("chat_cli_failed");
        }
        // Copied, because the message is local to this round. A `result` that is JSON null is
        // still a present member and counts as success.
        if (const Json *result = member(value, "result"))
            return *result;
        return fail("chat_invalid_response");
    }
}

Result<std::unique_ptr<Session>> Session::start_isolated(const AbortCheck &check, const fs::path &executable,
                                                         const fs::path &work, Deadline deadline) {
    LX_TRY_VOID(check());
    const fs::path data = work / "gemini" / "antigravity-cli";
    std::error_code error;
    // A folder that already exists is no error, which the second start in the same work folder
    // depends on.
    fs::create_directories(data, error);
    if (error)
        return fail("chat_cli_failed");
    // The saved-login retry writes it a second time.
    if (!project::atomic_write(data / "settings.json", SETTINGS, true))
        return fail("chat_cli_failed");
    // The arguments appended below must point to the folder just written: --gemini-dir names
    // work/gemini, and --app-data-dir names the antigravity-cli folder inside it that holds
    // settings.json.
    auto command = chat::cli::antigravity_command(executable, work);
    for (const char *arg : {"acp", "--gemini-dir"})
        command.args.emplace_back(arg);
    // The value of --gemini-dir, so it has to follow that flag directly.
    command.args.push_back((work / "gemini").string());
    for (const char *arg : {"--app-data-dir", "antigravity-cli", "--include-default-customizations=false"})
        command.args.emplace_back(arg);
    // Relative to the configuration folder the agent is given, not to its working folder.
    for (auto &entry : command.environment)
        if (entry.starts_with("ANTIGRAVITY_APP_DATA_DIR="))
            entry = "ANTIGRAVITY_APP_DATA_DIR=antigravity-cli";
    return connect(std::move(command), work, deadline, "gemini", check);
}

bool link_saved_login(const fs::path &home, const fs::path &destination) {
    return chat::cli::link_private_login(home / ".gemini" / "antigravity-cli" / "antigravity-oauth-token",
                                         destination / "antigravity-oauth-token");
}

// Tries without the saved login first and links it only after the agent has asked for a sign-in.
// Any other error, or a success, is returned at once.
Result<std::unique_ptr<Session>> start_with_saved_login(const AbortCheck &check, const fs::path &executable,
                                                        const fs::path &work, Deadline deadline) {
    auto first = Session::start_isolated(check, executable, work, deadline);
    if (first || first.error() != "chat_antigravity_sign_in_required")
        return first;
    // The first agent is gone (its session was dropped) before a second one starts.
    LX_TRY_VOID(check());
    const char *home = std::getenv("HOME");
    // Without HOME or a login that can be linked, the caller gets the original sign-in error,
    // which tells the user what to do.
    if (!home || !link_saved_login(home, work / "gemini" / "antigravity-cli"))
        return first;
    // The final attempt: its outcome is returned as it is, even if it is another request to sign
    // in.
    return Session::start_isolated(check, executable, work, deadline);
}

// The schema goes into the prompt as text, so the agent is asked for the format but not held to
// it; the reply still has to be parsed and checked by whoever uses it.
Result<Json> prompt_blocks(std::string_view prompt, const std::vector<chat_context::AssistantImage> &images) {
    std::string text(prompt);
    text += FORMAT_SENTENCE;
    text += support::dump(chat::response_schema());
    Json blocks = Json::array({{{"text", std::move(text)}, {"type", "text"}}});
    for (const auto &image : images) {
        auto decoded = LX_TRY(image.decoded());
        // The block carries only what follows the first comma: "data:image/png;base64,iVBO" is
        // sent as "iVBO". Without a comma there is no payload to cut out, and the whole prompt is
        // refused.
        auto comma = image.data.find(',');
        if (comma == std::string::npos)
            return fail("chat_invalid_request");
        blocks.push_back({{"text", image.label}, {"type", "text"}});
        blocks.push_back(
            {{"data", image.data.substr(comma + 1)}, {"mimeType", decoded.media_type}, {"type", "image"}});
    }
    return blocks;
}

// Meant for one prompt per session: rpc() appends to the reply text and does not clear it, so a
// second prompt would return both replies joined.
Result<std::string> prompt_answer(Session &session, Json blocks, const AbortCheck &check) {
    Json result =
        LX_TRY(session.rpc(5, "session/prompt",
                           Json{{"prompt", std::move(blocks)}, {"sessionId", session.session_id()}}, check));
    const Json *stop = member(result, "stopReason");
    // Checked first, so text that was cut off at the token limit is dropped rather than returned
    // as an answer.
    if (is_string(stop, "max_tokens"))
        return fail("chat_context_limit");
    // Trimming serves only the test for a blank reply; the text itself is returned with its white
    // space.
    if (is_string(stop, "end_turn") && !support::trim_unicode(session.reply_text()).empty())
        return session.reply_text();
    return fail("chat_invalid_response");
}

std::chrono::milliseconds turn_timeout() {
    std::lock_guard lock(timeout_mutex);
    return timeout_override.value_or(std::chrono::milliseconds(150'000));
}

namespace testing {
// Affects later calls of turn_timeout(); a session that is already connected keeps the deadline it
// was given.
void set_turn_timeout(std::optional<std::chrono::milliseconds> timeout) {
    std::lock_guard lock(timeout_mutex);
    timeout_override = timeout;
}
} // namespace testing

} // namespace chat::acp
