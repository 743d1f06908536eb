#pragma once
// What updates that never finished leave behind: a staging folder ".lanternix-update-XXXXXX" beside
// the application folder (an installation killed midway) and a staged package
// "lanternix-update-XXXXXX" in the temporary folder (a process killed while it held one). Both are
// removed at start-up: only entries of exactly these names, of this user, that no live process
// still holds open.
#include <chrono>
#include <filesystem>

namespace updater {

// Removes the staging folders among the entries of `application_parent` and the staged packages
// among those of `temp`. A staging folder changed within `grace` stays: an installation may have
// just made it and not opened it yet. Blocks on the file system: never on the main thread.
void remove_leftovers(const std::filesystem::path &application_parent, const std::filesystem::path &temp,
                      std::chrono::seconds grace = std::chrono::minutes(1));

// At start-up, when this run can update itself: remove_leftovers beside the running application,
// on the blocking pool.
void remove_leftovers_later();

} // namespace updater
