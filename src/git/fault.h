#pragma once
// Fault injection for tests: CI runs as root, so permissions cannot make a write fail. Each step
// of the import commit, its repair and the identity save asks the hook first; a hook that answers
// an error makes the step fail with it, and a hook that ends the process simulates a crash there.
// Without a hook every step proceeds.
#include <cstddef>
#include <functional>
#include <string_view>

#include "support/result.h"

namespace git {

using FaultHook = std::function<Status(std::string_view step, std::size_t index)>;

// Installs (or, with an empty function, removes) the process-wide hook.
void set_fault_hook(FaultHook hook);

// What the hook answers for `step` (the index of the file for per-file steps, else 0).
Status fault(std::string_view step, std::size_t index = 0);

} // namespace git
