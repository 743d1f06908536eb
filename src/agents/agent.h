#pragma once
// Agent jobs that find and fix issues on screenshots, and the Codex program they run.
#include <string>

#include "support/result.h"

namespace agent {

// Cancel flags of running agent jobs; none at start-up.
struct Jobs {};

// The Codex program: the absolute path saved in "codex-path" in the application data folder when
// it names a regular file, else the first well-known install location that exists. "Agent
// settings are unavailable" without a data folder; "Choose an installed Codex executable" when
// none is found.
Result<std::string> executable();

} // namespace agent
