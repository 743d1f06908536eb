#pragma once
// The one model call of an assistant turn. The hosted services are called here over HTTPS (the
// OpenAI Responses API, the Anthropic Messages API) with the key stored for the turn's connection
// profile; the agent command-line tools are reached through the agent adapters.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/services.h"
#include "cloud/connection_profiles.h"
#include "support/result.h"

namespace chat_context {
struct AssistantContext;
}
namespace project {
class Workspace;
}
namespace shell {
class App;
}

namespace chat {
struct Message;
}

namespace chat::adapters {

// What one turn hands its backend.
struct TurnInput {
    std::string_view window;
    std::string_view root;
    std::string_view instructions;
    std::string_view model_input; // the context text appended to the last message
    const std::vector<chat::Message> &messages;
    const chat_context::AssistantContext &context;
    std::optional<connection_profiles::Scope> scope; // none: the turn took no profile
    std::optional<std::string> model;                // the agent tools' model choice
    // Set when the turn is abandoned: the request stops and its outcome is dropped.
    const std::atomic<bool> *cancel = nullptr;
    // The window table and the project table the local agents' turn check reads while they run.
    shell::App *app = nullptr;
    project::Workspace *workspace = nullptr;
};

struct Backend {
    enum class Kind { api, cli, antigravity };
    Kind kind;
    chat::Service service;

    static Backend of(chat::Service service);

    // The agent program of the backend's service: "chat_cli_missing" for the hosted APIs, the
    // Cli kind as CliAdapter finds it, the Antigravity CLI by the program search.
    Result<std::filesystem::path> executable() const;

    // The answer text of the model, or the turn's error code. Blocks on the network or on the
    // agent's process: run it on the blocking pool.
    Result<std::string> respond(const TurnInput &input) const;
};

} // namespace chat::adapters

namespace chat {

// The hosted APIs' addresses and the request time limit. Tests point them at a loopback server in
// this process; nothing outside the process can change them.
struct HostedEndpoints {
    std::string openai = "https://api.openai.com";
    std::string anthropic = "https://api.anthropic.com";
    std::chrono::milliseconds timeout{100'000};
    std::chrono::milliseconds image_timeout{180'000}; // an image edit, the whole exchange
};

namespace testing {
// Replaces the endpoints (none: the built-in ones again).
void set_hosted_endpoints(std::optional<HostedEndpoints> endpoints);
} // namespace testing

// The endpoints in use.
HostedEndpoints hosted_endpoints();

} // namespace chat
