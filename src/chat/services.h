#pragma once
// The chat services a turn can talk to, their API keys in the keyring per connection profile, the
// one-turn-per-window guard, and the checks a turn makes against the window's project and profile.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "support/guarded.h"
#include "support/json.h"
#include "support/result.h"

namespace connection_profiles {
struct Scope;
}
namespace project {
class Workspace;
}

namespace chat {

// One of the six chat services: two hosted APIs and four agent command-line tools.
struct Service {
    enum Kind { openai, claude, claudeCode, gemini, cursor, codex };
    Kind kind = openai;

    bool operator==(const Service &) const = default;

    // A JSON string naming a service ("antigravity" reads as gemini); otherwise the reading error
    // ("unknown variant `x`, expected one of `openai`, ...", or the type error).
    static Result<Service> from_json(const support::Json &value);
    // The wire name written back: "openai", "claude", "claudeCode", "gemini", "cursor", "codex".
    std::string_view id() const;
    bool hosted() const { return kind == openai || kind == claude; }

    // The service's feature key must be on: "chat_disabled".
    Status require() const;
    // The API key stored for the service in the scope, read afresh from the keyring:
    // "chat_key_required" when there is none, the keyring fails, or the stored bytes are not all
    // printable ASCII (a line break would end up in a request header).
    Result<std::string> key(const connection_profiles::Scope &scope) const;
};

// A key can be sent in a request header as it is: not empty, every byte printable ASCII other
// than space (a line break would start another header).
bool sendable_key(std::string_view key);

// The keyring item of a service's key: the application identifier followed by ".chat".
std::string key_service();

// The OpenAI key of the assistant's image edits: "chat_image_key_required" when none is stored.
Result<std::string> image_api_key(const connection_profiles::Scope &scope);

// Windows with an assistant turn in progress; none at start-up.
struct ActiveTurns {
    support::Guarded<std::set<std::string, std::less<>>> labels;
};

// The guard of one turn: while it lives, its window has a turn in progress.
class Turn {
public:
    // "chat_busy" when the window already has a turn (or the set is poisoned).
    static Result<Turn> acquire(ActiveTurns &turns, std::string_view label);

    Turn(Turn &&other) noexcept;
    Turn &operator=(Turn &&) = delete;
    Turn(const Turn &) = delete;
    ~Turn();

    const std::string &label() const { return label_; }

private:
    Turn(ActiveTurns &turns, std::string label) : turns_(&turns), label_(std::move(label)) {}
    ActiveTurns *turns_;
    std::string label_;
};

// Whether the root the interface shows is the window's project root (component by component).
bool same_root(const std::filesystem::path &window_root, std::string_view root);

// The window's project must still be `root`; with no project and an empty `root`, only turns
// that need none (standalone image edits, settings) pass. "chat_workspace_changed", or the
// workspace's own lock error.
Status verify_workspace(project::Workspace &workspace, std::string_view window, std::string_view root);

// The interface's grant context must be the profile's (both absent, or byte-equal):
// "lanternix_profile_changed".
Status verify_grant_context(const connection_profiles::Scope &scope, const std::optional<std::string> &grant);

} // namespace chat
