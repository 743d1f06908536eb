#pragma once
// Test-only: shorter time limits and a fixed connection target for every provider client built
// meanwhile, so tests reach a loopback fake under the providers' host names without waiting the
// real limits. Nothing outside the process can reach this; production code never includes it.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace provider_http::testing {

struct Overrides {
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds timeout{20'000};
    // "host:port:connect-host:connect-port" entries ("::127.0.0.1:<port>" sends every name there).
    std::vector<std::string> connect_to;
};

void set_overrides(std::optional<Overrides> overrides);

class ScopedOverrides {
public:
    explicit ScopedOverrides(Overrides overrides) { set_overrides(std::move(overrides)); }
    ~ScopedOverrides() { set_overrides(std::nullopt); }
    ScopedOverrides(const ScopedOverrides &) = delete;
    ScopedOverrides &operator=(const ScopedOverrides &) = delete;
};

} // namespace provider_http::testing
