#pragma once
// Forgetting the shared connection (cloud_disconnect) and calling the screenshot tools of the
// maker's MCP endpoint with its access token (cloud_tool).
#include <filesystem>
#include <string_view>

#include "support/json.h"
#include "support/result.h"

namespace shell {
class App;
}
namespace project {
class Workspace;
}

namespace cloud {

// Writes `null` to the shared item, cancels a sign-in in flight and tells every window
// ("lanternix:oauth-changed"); on failure nothing changes and nothing is sent. Blocks on the
// refresh lock and the keychain: call it on the blocking pool.
Status cloud_disconnect(shell::App &app);

// One "tools/call" of the four screenshot tools, answered with its structured content and the
// connection context. Blocks on the network: call it on the blocking pool.
Result<support::Json> cloud_tool(std::string_view label, project::Workspace &workspace,
                                 const std::filesystem::path &root, std::string_view context,
                                 std::string_view tool, support::Json arguments);

} // namespace cloud
