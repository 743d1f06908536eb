#pragma once
// Where the maker's cloud service lives: the web-app origin (sign-in, token and account
// endpoints) and the MCP origin (tool calls), each "https://" and a host with no path and no
// trailing slash. Compiled in; only tests replace them, in-process (cloud_testing.h).
#include <string>

namespace cloud::endpoints {

std::string web_app_origin();
std::string mcp_origin();

// The web-app origin followed by a path ("/oauth/token").
std::string web_app(std::string_view path);

} // namespace cloud::endpoints
