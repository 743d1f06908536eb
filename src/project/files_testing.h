#pragma once
// Test hook for project::atomic_write. Tests run as root in CI, where permissions cannot make a
// write fail, so they interrupt it here instead.
#include <filesystem>

#include "support/result.h"

namespace project::testing {

// Called with the temporary file's path after its bytes are written and flushed, before it takes
// the target's name. An error makes the write fail with that text, as an interruption would.
using WriteFault = Status (*)(const std::filesystem::path &temporary);

// nullptr removes the hook. Process-wide: tests that set it must not run writes concurrently.
void set_write_fault(WriteFault fault);

} // namespace project::testing
