#pragma once
// Whether each chat service can be used, and saving or removing the API keys of the hosted
// services and the Cursor agent under the window's connection profile.
#include <optional>
#include <string>
#include <string_view>

#include "chat/services.h"
#include "support/json.h"
#include "support/result.h"

namespace shell {
class App;
}

namespace chat {

enum class ConnectionAction { status, save, remove };

// "status", "save" or "remove"; otherwise the reading error ("unknown variant ...").
Result<ConnectionAction> read_connection_action(const support::Json &value);

// The event every window hears after a key was saved or removed.
inline constexpr std::string_view CONNECTIONS_CHANGED = "lanternix:chat-connections-changed";

// The connection status of the service after the action: {connected, executable} for the key
// services, the program's status for the agent tools, {connected} for Codex. Keyring calls block:
// run it on the blocking pool.
Result<support::Json> connection(shell::App &app, std::string_view window, Service service,
                                 ConnectionAction action, const std::optional<std::string> &key,
                                 const std::optional<std::string> &grant_context);

// The command `chat_agent_connection`: the connection settings' gates, then connection().
Result<support::Json> chat_agent_connection(shell::App &app, std::string_view window, Service service,
                                            ConnectionAction action, const std::optional<std::string> &key,
                                            const std::optional<std::string> &grant_context);

// The command `chat_connection`: status only, for the window's project `root`.
Result<support::Json> chat_connection(shell::App &app, project::Workspace &workspace, std::string_view window,
                                      std::string_view root, Service service, ConnectionAction action,
                                      const std::optional<std::string> &key,
                                      const std::optional<std::string> &grant_context);

} // namespace chat
