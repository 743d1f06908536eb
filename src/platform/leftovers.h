#pragma once
// What live processes hold: the paths that any process this user may look at has open, works in,
// executes or maps, read from /proc. For removing what an ended run of ours left behind, and only
// that: an entry a live process still holds is someone's work in progress.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The entries of `folder` named `prefix` followed by six characters of `alphabet` (the random part
// mkdtemp and mkostemp make), of the wanted kind (never a link), this user's. A folder changed
// within `grace` is left out: its maker may have just made it and not opened it yet.
std::vector<std::filesystem::path> leftover_entries(const std::filesystem::path &folder,
                                                    std::string_view prefix, std::string_view alphabet,
                                                    bool folders, std::chrono::seconds grace);

// Every held path (canonical, as /proc names them). Blocks on /proc: never on the main thread.
std::vector<std::string> held_paths();

// Whether `path` (canonical) or anything beneath it is among `held`.
bool in_use(const std::filesystem::path &path, const std::vector<std::string> &held);

} // namespace platform
