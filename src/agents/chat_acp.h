#pragma once
// The client side of the agent client protocol: JSON-RPC 2.0, one compact JSON value per line, over
// an agent program's standard input and output. A session lives for one operation (a chat turn, a
// model discovery, a sign-in probe) and grants the agent nothing: permission requests are
// cancelled, every other request of the agent is refused, and the agent with its whole process
// group is killed when the session is dropped.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/codex_models.h"
#include "chat/context.h"
#include "platform/process.h"
#include "support/json.h"
#include "support/result.h"

namespace chat::acp {

// Succeeds while the operation may go on; otherwise the code it stops with. Run before every write
// and every wait of a session.
using AbortCheck = std::function<Status()>;
using Deadline = std::chrono::steady_clock::time_point;

// Output an agent may print in all, and the reply text a prompt may collect.
inline constexpr std::size_t OUTPUT_LIMIT = 4'000'000;
inline constexpr std::size_t REPLY_LIMIT = 1'000'000;

// One message of the agent's output as the reader hands it on: a parsed value, or an error code.
struct Message {
    std::optional<support::Json> value;
    std::string error;
};

// Splits an agent's output into lines and parses each as one JSON value. Every line counts: an
// empty or non-JSON line becomes "chat_invalid_response". Past OUTPUT_LIMIT bytes in all it emits
// "chat_invalid_response" once and stops.
class LineReader {
public:
    // `emit` returns false when nobody takes messages any more. Returns false once reading must
    // stop (the limit, or `emit` refused).
    using Emit = std::function<bool(Message)>;
    bool feed(std::string_view bytes, const Emit &emit);
    // End of output: a last line without its line feed is still one line.
    void finish(const Emit &emit);

private:
    bool line(std::string_view text, const Emit &emit);
    std::string pending_;
    std::size_t taken_ = 0; // bytes accepted so far, at most OUTPUT_LIMIT + 1
    bool stopped_ = false;
};

struct Channel;

class Session {
public:
    // Starts `command` (pipes for standard input and output, standard error discarded, a process
    // group of its own) and brings the session up: initialize, session/new with `folder` as cwd,
    // session/set_mode ("ask" for the service cursor, "plan" for any other).
    static Result<std::unique_ptr<Session>> connect(platform::process::Options command,
                                                    const std::filesystem::path &folder, Deadline deadline,
                                                    std::string_view service, const AbortCheck &check);
    // Writes the throw-away Antigravity configuration into `work` and connects the Antigravity
    // CLI at `executable` against it, `work` being its working folder and cwd.
    static Result<std::unique_ptr<Session>> start_isolated(const AbortCheck &check,
                                                           const std::filesystem::path &executable,
                                                           const std::filesystem::path &work,
                                                           Deadline deadline);

    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Sends one request (ids are fixed per method) and returns the `result` of its response,
    // answering the agent's own requests meanwhile and, for session/prompt, collecting the text of
    // the session's agent_message_chunk updates.
    Result<support::Json> rpc(int id, std::string_view method, support::Json params, const AbortCheck &check);
    // Writes one message as a compact line with its keys sorted.
    Status send(const support::Json &message, const AbortCheck &check);

    const std::string &session_id() const { return session_id_; }
    const std::vector<codex_models::Model> &models() const { return models_; }
    const std::string &reply_text() const { return reply_text_; }
    bool image_support() const { return image_support_; }

private:
    Session() = default;
    Status start(platform::process::Options command, std::string_view service);
    Status handshake(const std::filesystem::path &folder, std::string_view service, const AbortCheck &check);

    std::unique_ptr<Channel> channel_;
    std::string session_id_;
    std::vector<codex_models::Model> models_;
    std::string reply_text_;
    std::optional<platform::process::Child> child_;
    Deadline deadline_{};
    std::string sign_in_code_;
    struct Reader;
    std::unique_ptr<Reader> reader_;
    bool image_support_ = false;
};

// Links the user's saved Antigravity login (<home>/.gemini/antigravity-cli/antigravity-oauth-token)
// into `destination` when it is a private regular file of ours; whether it linked.
bool link_saved_login(const std::filesystem::path &home, const std::filesystem::path &destination);

// start_isolated, and when the agent asks for a sign-in, once more after linking the saved login
// (when HOME is set and the login is private). The caller's check runs between the two starts.
Result<std::unique_ptr<Session>> start_with_saved_login(const AbortCheck &check,
                                                        const std::filesystem::path &executable,
                                                        const std::filesystem::path &work, Deadline deadline);

// The prompt of a chat turn: the instruction text (the prompt, the answer-format sentence and the
// compact answer schema), then a caption and an image block per image.
Result<support::Json> prompt_blocks(std::string_view prompt,
                                    const std::vector<chat_context::AssistantImage> &images);

// Sends session/prompt with `blocks` and reads the answer: the collected reply text under
// "end_turn" when it is not blank; "chat_context_limit" for "max_tokens"; otherwise
// "chat_invalid_response".
Result<std::string> prompt_answer(Session &session, support::Json blocks, const AbortCheck &check);

// How long a chat turn's session may take in all: 150 seconds.
std::chrono::milliseconds turn_timeout();

namespace testing {
// Replaces the chat turn's time bound (none: 150 seconds again).
void set_turn_timeout(std::optional<std::chrono::milliseconds> timeout);
} // namespace testing

} // namespace chat::acp
