#pragma once
// What an agent's turn or job that never finished leaves in the temporary folder: its work folder
// "lanternix-agent-XXXXXX" or "lanternix-agent-job-XXXXXX" (the prompt, the schema, the screen
// capture), when the core was killed while the agent ran. Removed at start-up: only folders of
// exactly these names, of this user, that no live process still holds.
#include <chrono>
#include <filesystem>

namespace agent {

// Removes the work folders among the entries of `temp` that no process holds (works in or has
// something open in). One changed within `grace` stays: a turn may have just made it.
// Blocks on the file system: never on the main thread.
void remove_work_leftovers(const std::filesystem::path &temp,
                           std::chrono::seconds grace = std::chrono::minutes(1));

// At start-up: remove_work_leftovers in the system's temporary folder, on the blocking pool.
void remove_work_leftovers_later();

} // namespace agent
