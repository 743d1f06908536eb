/*
 * Drops the shared cloud connection and forwards screenshot tool calls to the MCP endpoint.
 * Disconnecting takes the refresh lock and then the connection lock before it touches the shared
 * state, so it cannot interleave with the recording step of a sign-in. A tool call passes its
 * checks in order, from the build keys over the window's project root and the tool name to the
 * stored connection, before tokens are fetched and anything is sent. The payload goes back tagged
 * with the context it was requested under.
 */
#include "cloud/disconnect_tools.h"

#include <algorithm>
#include <iterator>
#include <mutex>

#include "context/build_info.h"
#include "cloud/access_tokens.h"
#include "cloud/client.h"
#include "cloud/endpoints.h"
#include "cloud/shared_connection.h"
#include "screenshots/tool_payload.h"
#include "platform/shell.h"
#include "project/project.h"
#include "support/random.h"

namespace cloud {

using support::Json;

namespace {

constexpr std::string_view TOOLS[] = {"list_email_clients", "get_account_limits", "start_email_rendering",
                                      "get_email_test_results"};

} // namespace

Status cloud_disconnect(shell::App &app) {
    if (!build_info::enabled("integrations.cloud.signup"))
        LX_TRY_VOID(require_account());
    // Same order as cloud_connect, which holds the refresh lock when record_tokens takes the
    // connection lock; the reverse order here could deadlock the two.
    std::lock_guard renewal(refresh_lock::LOCK);
    auto lock = connection_lock::LOCK.lock();
    if (!lock)
        return fail("lanternix_unavailable");
    LX_TRY_VOID(shared::disconnect());
    // Reached only once the keychain write succeeded. A sign-in that took its ticket earlier now
    // sees a different count and gives up.
    CONNECT_CANCELLATION.fetch_add(1);
    (void)app.emit_all("lanternix:oauth-changed", Json(nullptr));
    return {};
}

Result<Json> cloud_tool(std::string_view label, project::Workspace &workspace,
                        const std::filesystem::path &root, std::string_view context, std::string_view tool,
                        Json arguments) {
    if (!build_info::enabled("integrations.cloud.screenshots") ||
        (!build_info::enabled("integrations.cloud.oauth") &&
         !build_info::enabled("integrations.cloud.signup")))
        return fail("lanternix_api_disabled");
    {
        // The block ends the window's lock before the keychain and network work below.
        auto window = LX_TRY(workspace.lock(label));
        if (!window.root() || !project::same_path(*window.root(), root))
            return fail("lanternix_workspace_changed");
    }
    if (std::find(std::begin(TOOLS), std::end(TOOLS), tool) == std::end(TOOLS) || !arguments.is_object())
        return fail("Unsupported screenshot operation");
    // A connection replaced since the caller learned its context has another one and gives none
    // here.
    auto connection = stored_connection(label, context);
    if (!connection)
        return fail("lanternix_connection_changed");
    auto fresh = LX_TRY(tokens(connection->first, context));

    // Members in ascending key order, as the endpoint's clients write them.
    Json params = Json::object();
    params["arguments"] = std::move(arguments);
    params["name"] = std::string(tool);
    Json body = Json::object();
    body["id"] = support::uuid_v4();
    body["jsonrpc"] = "2.0";
    body["method"] = "tools/call";
    body["params"] = std::move(params);

    auto http = LX_TRY(client());
    platform::http_client::Request request{"POST",
                                           endpoints::mcp_origin() + "/",
                                           {{"Authorization", "Bearer " + fresh.access_token},
                                            {"Accept", "application/json, text/event-stream"},
                                            {"MCP-Protocol-Version", "2025-06-18"},
                                            {"Content-Type", "application/json"}},
                                           support::dump(body)};
    auto payload = LX_TRY(tool_payload(LX_TRY(response_json(http, request))));
    // A null payload becomes an empty object so that the context can still be attached.
    if (payload.is_null())
        payload = Json::object();
    // Content that is neither an object nor null cannot carry the context: the reply is not one
    // the interface can use.
    if (!payload.is_object())
        return fail("Lanternix returned an unexpected response");
    payload["context"] = std::string(context);
    return payload;
}

} // namespace cloud
