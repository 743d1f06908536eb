#pragma once
// The built-in adapter registry of the chat services: per service, whether it takes image inputs
// and which feature keys gate images and the model picker.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "chat/chat_services.h"
#include "support/result.h"

namespace chat::cli {
struct AgentTurn;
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
    // The blocking turn on the service's program: Claude Code's or Codex's turn; "chat_disabled"
    // for a service that has no command-line turn here.
    Result<std::string> deliver(const chat::cli::AgentTurn &turn) const;
};

// The adapter of the Antigravity CLI, driven over the agent client protocol.
struct AntigravityAdapter {
    // One turn in a fresh isolated session: the model selected when one is chosen, one prompt,
    // the reply text; the agent is killed and its work folder removed in every outcome.
    Result<std::string> deliver(const chat::cli::AgentTurn &turn) const;
};

// The blocking body of one turn on a local agent, found at `program`: builds the turn check from
// the turn's window, profile scope and project, runs it once, checks a chosen Codex model against
// the models Codex lists, then hands the turn to the adapter's `deliver`. Run it on the blocking pool.
Result<std::string> local_response(const Backend &backend, const TurnInput &input,
                                   const std::filesystem::path &program);

} // namespace chat::adapters
