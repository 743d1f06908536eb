/*
 * Supplies the addresses the cloud code sends requests to: the compiled-in origins unless a test
 * has set an override. Both overrides sit behind one mutex and are handed out as copies, so a
 * reader on another thread gets a complete string, and a token request uses the web-app origin in
 * force when it is built.
 */
#include "cloud/endpoints.h"

#include <mutex>
#include <optional>

#include "cloud/testing.h"

namespace cloud::endpoints {

namespace {

constexpr std::string_view WEB_APP_ORIGIN = "https://app.lanternix.com";
constexpr std::string_view MCP_ORIGIN = "https://mcp.lanternix.com";

std::mutex override_mutex;
std::optional<std::string> web_app_override;
std::optional<std::string> mcp_override;

} // namespace

std::string web_app_origin() {
    std::lock_guard lock(override_mutex);
    return web_app_override.value_or(std::string(WEB_APP_ORIGIN));
}

std::string mcp_origin() {
    std::lock_guard lock(override_mutex);
    return mcp_override.value_or(std::string(MCP_ORIGIN));
}

std::string web_app(std::string_view path) {
    return web_app_origin() + std::string(path);
}

platform::http_client::Request token_request(const std::vector<std::pair<std::string, std::string>> &pairs) {
    platform::http_client::Request request;
    request.method = "POST";
    request.url = web_app("/oauth/token");
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    request.body = platform::http_client::form_encode(pairs);
    return request;
}

} // namespace cloud::endpoints

namespace cloud::testing {

// Both values are replaced under one lock; passing none for either brings its compiled-in origin
// back.
void set_origins(std::optional<std::string> web_app, std::optional<std::string> mcp) {
    std::lock_guard lock(endpoints::override_mutex);
    endpoints::web_app_override = std::move(web_app);
    endpoints::mcp_override = std::move(mcp);
}

} // namespace cloud::testing
