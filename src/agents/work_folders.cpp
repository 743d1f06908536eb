#include "agents/work_folders.h"

#include <string_view>
#include <system_error>

#include "platform/leftovers.h"
#include "platform/runtime.h"

namespace agent {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view TURN_PREFIX = "lanternix-agent-";
constexpr std::string_view JOB_PREFIX = "lanternix-agent-job-";
// The letters mkdtemp puts in place of its six X.
constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

} // namespace

void remove_work_leftovers(const fs::path &temp, std::chrono::seconds grace) {
    // The links under /proc name canonical paths; so must the entries they are compared with.
    std::error_code error;
    const auto folder = fs::canonical(temp, error);
    if (error)
        return;
    // Listed before the processes are looked at: a folder made later is not on the list.
    auto found = platform::leftover_entries(folder, TURN_PREFIX, ALPHABET, true, grace);
    auto jobs = platform::leftover_entries(folder, JOB_PREFIX, ALPHABET, true, grace);
    found.insert(found.end(), jobs.begin(), jobs.end());
    if (found.empty())
        return;
    // An agent works in its folder: one that still runs (another copy's turn, or a child a killed
    // run left that nothing has ended yet) keeps it.
    const auto held = platform::held_paths();
    for (const auto &entry : found)
        if (!platform::in_use(entry, held))
            fs::remove_all(entry, error);
}

void remove_work_leftovers_later() {
    std::error_code error;
    auto temp = fs::temp_directory_path(error);
    if (error)
        return;
    runtime::spawn_blocking([temp] { remove_work_leftovers(temp); });
}

} // namespace agent
