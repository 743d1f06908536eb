#pragma once
// Helper threads that read a repository ahead of a walk, on the runtime's blocking pool. Private to
// the git module.
#include <memory>

#include "platform/runtime.h"

namespace git {

// Runs `state->help()` on `helpers` threads of the blocking pool. The first helper starts the
// others, so that the walk never waits on the pool; once `state->stopped` is set no more start. A
// pool that cannot start one leaves the walk to read for itself.
template <class State> void start_read_ahead(const std::shared_ptr<State> &state, unsigned helpers) {
    try {
        runtime::spawn_blocking([state, helpers] {
            for (unsigned h = 1; h < helpers; ++h) {
                if (state->stopped.load(std::memory_order_relaxed))
                    return;
                try {
                    runtime::spawn_blocking([state] { state->help(); });
                } catch (...) {
                    break;
                }
            }
            state->help();
        });
    } catch (...) {
    }
}

} // namespace git
