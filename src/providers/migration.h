#pragma once
// Template migrations between providers: recognising a request in the chat, the gates and the
// choice of connections, the guard every step re-checks, the one-at-a-time slot, the chat turn that
// answers a request, and the conversion of merge tags between the providers' dialects.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cloud/connection_profiles.h"
#include "support/json.h"
#include "support/result.h"

namespace shell {
class App;
}
namespace project {
class Workspace;
}
namespace chat {
struct SendRequest;
struct ActiveTurns;
} // namespace chat

namespace providers::migration {

// A recognised request: where the templates come from, where they go, and the message as typed.
struct Intent {
    std::string source;
    std::string destination;
    std::string request;
    bool operator==(const Intent &) const = default;
};

// The request a chat message makes, or none (never an error). Messages over 4,000 bytes, without
// "templates" or "plantillas", asking a question, limiting the scope or naming other than exactly
// two providers are not requests.
std::optional<Intent> intent(std::string_view message);

// Byte position of the first occurrence of `word` in `text` that stands as a whole word (no letter
// or number of any script right before or after it), or none.
std::optional<std::size_t> word(std::string_view text, std::string_view word);

// The provider's display name ("Customer.io"); an unknown id itself.
std::string name(std::string_view provider);
// The Spanish text when `spanish`, else the English one.
std::string say(bool spanish, std::string_view english, std::string_view spanish_text);
// The sentence a user is shown for a migration error code.
std::string explanation(std::string_view code, bool spanish);

// The feature keys and provider rules of a migration from `source` to `destination`.
Status require_with(std::string_view source, std::string_view destination);

// The connections a migration can use in a scope folder: the allowed template connections
// {"id", "provider", "kind": "template", "name", "region"}, then the draft accounts
// {"id", "provider", "kind": "draft", "name"}.
Result<std::vector<support::Json>> accounts(const std::filesystem::path &folder);

// The chosen (source, destination) records, or the message to show instead (a provider without a
// connection, or several connections and no single one named in quotes).
std::variant<std::pair<support::Json, support::Json>, std::string>
select(const Intent &intent, const std::vector<support::Json> &records, std::string_view locale);

// What a running migration must keep true: the same account, the same project in the window, and
// both connections still there and allowed.
struct Guard {
    std::string window;
    project::Workspace *workspace = nullptr;
    connection_profiles::Scope scope;
    std::filesystem::path folder;
    std::string root;
    support::Json source;
    support::Json destination;

    // "lanternix_profile_changed", "chat_workspace_changed", "unknown_provider", the gates'
    // codes, the readers' errors, "connection_unavailable".
    Status check() const;
};

// The process-wide slot of the one migration that may run: "migration_busy" while it is taken.
class Running {
public:
    static Result<Running> acquire();
    Running(Running &&other) noexcept;
    Running &operator=(Running &&) = delete;
    Running(const Running &) = delete;
    ~Running();

private:
    Running() = default;
    bool held_ = true;
};

// The inputs of a migration turn as chat_send hands them over.
struct ChatInput {
    shell::App &app;
    project::Workspace &workspace;
    chat::ActiveTurns &turns;
    std::string_view window;
    const chat::SendRequest &request;
};

// The migration turn: none when the message is not a migration request (the ordinary turn goes
// on); otherwise the answer {"action": null, "edits": [], "message": ...} or the turn's error.
std::optional<Result<support::Json>> chat(const ChatInput &input);

// A text's merge tags rewritten into the destination's dialect, and the variable names it uses.
struct Converted {
    std::string text;
    std::vector<std::string> variables; // sorted, each once
};
inline constexpr std::size_t CONVERT_LIMIT = 2'000'000;
// "migration_template_too_large", "migration_unsupported_merge_tag" or
// "migration_unsubscribe_mapping_required"; nothing is half converted.
Result<Converted> convert(std::string_view text, std::string_view source, std::string_view destination);

} // namespace providers::migration
