#pragma once
// The built-in adapter registry of the chat services: per service, whether it takes image inputs
// and which feature keys gate images and the model picker.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/services.h"
#include "support/result.h"

namespace chat::cli {
struct AgentTurn;
}
namespace codex_models {
struct Model;
}
namespace connection_profiles {
struct Scope;
}

namespace chat::adapters {

struct Backend;
struct TurnInput;

// The registry as compiled in: one row per service, 1,024 bytes with the final newline.
extern const std::string_view REGISTRY_TEXT;

// One registry row as the program reads it.
struct Capabilities {
    bool images = false;
    std::optional<std::string> imageFlag;
    std::optional<std::string> modelFlag;
};

// The row of a service id ("openai", "claudeCode", ...), or none. Parses the registry on first use.
const Capabilities *capabilities(std::string_view id);

// Whether the service takes image inputs in this build.
bool supports_images(std::string_view id);

// The adapter of Claude Code, the Cursor agent and the Codex CLI.
struct CliAdapter {
    chat::Service service;

    // The Codex program as agent::executable finds it ("chat_codex_missing" when it does not);
    // any other service's by the program search of chat::cli::executable.
    Result<std::filesystem::path> executable() const;
    // The blocking turn on the service's program: Claude Code's, Cursor's or Codex's turn; "chat_disabled"
    // for a service that has no command-line turn here.
    Result<std::string> deliver(const chat::cli::AgentTurn &turn) const;
    // The models the service's program offers, asked in a private folder and ended before it
    // returns: Claude Code through a control request, the Cursor agent over the agent client
    // protocol (with `cursor_key` when given), Codex through its app-server; "codex_model_disabled"
    // for any other service. The scope must stay current throughout. Blocking.
    Result<std::vector<codex_models::Model>> discover_models(const std::filesystem::path &program,
                                                             const std::optional<std::string> &cursor_key,
                                                             const connection_profiles::Scope &scope,
                                                             std::string_view window) const;
};

// Which Cursor credentials a run uses: none when the agent is signed in itself (asked only with
// the Cursor sign-in on), else the key stored in `profile` (none: no profile). `check` runs before
// and after the sign-in probe. "chat_cli_connection_unavailable" when the agent could not tell,
// "chat_cursor_sign_in_required" when neither sign-in nor key exists ("lanternix_profile_required"
// or the key's error with the Cursor sign-in off). Blocking.
Result<std::optional<std::string>> cursor_key(const std::filesystem::path &program,
                                              const connection_profiles::Scope *profile,
                                              const std::function<Status()> &check);

// The adapter of the Antigravity CLI, driven over the agent client protocol.
struct AntigravityAdapter {
    // One turn in a fresh isolated session: the model selected when one is chosen, one prompt,
    // the reply text; the agent is killed and its work folder removed in every outcome.
    Result<std::string> deliver(const chat::cli::AgentTurn &turn) const;
};

// The blocking body of one turn on a local agent, found at `program`: builds the turn check from
// the turn's window, profile scope and project, runs it once, finds the Cursor credentials
// (`cursor_key`), checks a chosen Codex model against the models Codex lists, then hands the turn to
// the adapter's `deliver`. Run it on the blocking pool.
Result<std::string> local_response(const Backend &backend, const TurnInput &input,
                                   const std::filesystem::path &program);

} // namespace chat::adapters
