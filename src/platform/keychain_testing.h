#pragma once
// Test-only: replaces the keychain backend inside the running process (an in-memory keyring in
// tests/support). Production code never includes this header.
#include "platform/keychain.h"

namespace platform::keychain::testing {

// Routes every keychain call to `replacement` (none: back to the Secret Service).
void install(Backend *replacement);

class ScopedBackend {
public:
    explicit ScopedBackend(Backend &replacement) { install(&replacement); }
    ~ScopedBackend() { install(nullptr); }
    ScopedBackend(const ScopedBackend &) = delete;
    ScopedBackend &operator=(const ScopedBackend &) = delete;
};

} // namespace platform::keychain::testing
