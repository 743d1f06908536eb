#pragma once
// Test-only: lets HTTP clients in this process trust one extra certificate authority (the loopback
// fake server's), on top of the system's. Nothing outside the process (environment, files,
// commands) can add a trusted authority. Production code never includes this header, except the
// crash reporter, which applies an authority handed over by its parent only in a test executable
// (reporting::testing::accept_parent_overrides); the shipped executable refuses it.
#include <string>

namespace platform::http_client::testing {

// Trusts the PEM certificate in every later request until cleared.
void trust_ca(std::string pem);
void clear_trusted_ca();

} // namespace platform::http_client::testing
