#pragma once
// Test-only: replaces the providers' API host table inside this process, so requests go to names
// a loopback fake answers for. Nothing outside the process can reach this; production code never
// includes it.
#include <optional>

#include "providers/adapters.h"

namespace provider_adapters::testing {

void set_hosts(std::optional<Hosts> hosts);

class ScopedHosts {
public:
    explicit ScopedHosts(Hosts hosts) { set_hosts(std::move(hosts)); }
    ~ScopedHosts() { set_hosts(std::nullopt); }
    ScopedHosts(const ScopedHosts &) = delete;
    ScopedHosts &operator=(const ScopedHosts &) = delete;
};

} // namespace provider_adapters::testing
