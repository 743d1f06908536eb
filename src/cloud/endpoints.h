#pragma once
// Where the maker's cloud service lives: the web-app origin (sign-in, token and account
// endpoints) and the MCP origin (tool calls), each "https://" and a host with no path and no
// trailing slash. Compiled in; only tests replace them, in-process (cloud/testing.h).
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http_client.h"

namespace cloud::endpoints {

std::string web_app_origin();
std::string mcp_origin();

// The web-app origin followed by a path ("/oauth/token").
std::string web_app(std::string_view path);

// The desktop application's OAuth client identifier.
inline constexpr std::string_view CLIENT_ID = "lanternix-desktop";

// A POST of form pairs, in their order, to the token endpoint; no header but the content type.
platform::http_client::Request token_request(const std::vector<std::pair<std::string, std::string>> &pairs);

} // namespace cloud::endpoints
