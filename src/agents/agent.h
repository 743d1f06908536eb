#pragma once
// Agent jobs that find and fix issues on screenshots, and the Codex program they run.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/result.h"

namespace shell {
class App;
}

namespace agent {

// Cancel flags of running agent jobs; none at start-up.
struct Jobs {};

// The Codex program: the absolute path saved in "codex-path" in the application data folder when
// it names a regular file, else the first well-known install location that exists. "Agent
// settings are unavailable" without a data folder; "Choose an installed Codex executable" when
// none is found.
Result<std::string> executable();

// Probes the chosen program (`path`), or the one `executable` finds, with "--version" and answers
// its version line ("codex-cli 1.2.3"). With `path` the choice is saved in "codex-path" and
// "lanternix:chat-connections-changed" goes to every window. Blocks on the probe: call it from
// the blocking pool.
Result<std::string> agent_path(shell::App &app, const std::optional<std::string> &path);

namespace testing {
// Replaces the well-known install locations (none: the built-in ones again).
void set_known_locations(std::optional<std::vector<std::filesystem::path>> locations);
// Replaces the version probe's time bound (none: 10 seconds).
void set_probe_deadline(std::optional<std::chrono::milliseconds> deadline);
} // namespace testing

} // namespace agent
