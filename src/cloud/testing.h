#pragma once
// Test-only: fixes the cloud account's wall clock, points the cloud origins at a loopback fake,
// and returns the process-wide connection state to its start. Nothing outside the process
// (environment, files, commands) reaches these; production code never includes this header.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cloud::testing {

// Fixes now_seconds() (none: the system clock again).
void set_now(std::optional<std::uint64_t> seconds);
// Replaces the web-app and MCP origins (none: the built-in ones again).
void set_origins(std::optional<std::string> web_app, std::optional<std::string> mcp);
// Connection targets for every cloud client, "host:443:127.0.0.1:port", so the production URLs
// (and their port-443 rules) reach a loopback fake unchanged; empty: none.
void set_connect_to(std::vector<std::string> entries);
// The shared connection back to "not loaded", generation 0; API sessions forgotten.
void reset_connection();
void forget_api_sessions();

class ScopedNow {
public:
    explicit ScopedNow(std::uint64_t seconds) { set_now(seconds); }
    ~ScopedNow() { set_now(std::nullopt); }
    ScopedNow(const ScopedNow &) = delete;
    ScopedNow &operator=(const ScopedNow &) = delete;
};

class ScopedOrigins {
public:
    ScopedOrigins(std::string web_app, std::string mcp) { set_origins(std::move(web_app), std::move(mcp)); }
    ~ScopedOrigins() { set_origins(std::nullopt, std::nullopt); }
    ScopedOrigins(const ScopedOrigins &) = delete;
    ScopedOrigins &operator=(const ScopedOrigins &) = delete;
};

} // namespace cloud::testing
