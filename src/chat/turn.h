#pragma once
// One assistant turn: the command `chat_send`.
#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/context.h"
#include "chat/messages.h"
#include "chat/services.h"
#include "support/json.h"
#include "support/result.h"

namespace shell {
class App;
}

namespace chat {

// The arguments of `chat_send`, in reading order.
struct SendRequest {
    std::string root;
    Service service;
    std::string locale;
    std::vector<Message> messages;
    std::optional<Source> source;
    std::optional<chat_context::AssistantContext> assistant;
    std::optional<std::string> grantContext;
    std::optional<std::string> mockScenario;
    std::optional<std::string> editMode;
    std::optional<std::string> commitRequest;
    std::optional<std::vector<std::string>> imageInputs;
    std::optional<std::string> imageRequest;
    std::optional<std::string> migrationId;
    std::optional<std::string> codexModel;
    std::optional<std::string> agentModel;
};

// Checks the request, calls the service once and answers the checked answer object (or the ideas
// of a suggestions turn). Blocks on the service: run it on the blocking pool. `cancel`, when set
// during the call, abandons the service request; the window's turn slot is freed on every exit.
Result<support::Json> chat_send(shell::App &app, std::string_view window, project::Workspace &workspace,
                                ActiveTurns &turns, const SendRequest &request,
                                const std::atomic<bool> *cancel = nullptr);

} // namespace chat
