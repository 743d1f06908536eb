#pragma once
// Between platform::keychain and the module that holds libsecret ("lanternix-keychain.so"). Only
// the wrapper and the module include this.
#include <chrono>
#include <functional>

#include "platform/keychain.h"

namespace platform::keychain {

// Calls `fire` once, on a worker thread, after `delay`; the function it answers disarms the timer
// and tells whether `fire` started (or will run to its end) all the same. The module has no timers
// of its own: the core lends its runtime's.
using ArmTimer =
    std::function<std::function<bool()>(std::chrono::milliseconds delay, std::function<void()> fire)>;

struct Module {
    // The Secret Service backend, made once for the process.
    Backend *(*secret_service)(ArmTimer arm);
};

} // namespace platform::keychain
