#include "maintenance/update_leftovers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "maintenance/update_plugin.h"
#include "maintenance/updater.h"
#include "platform/leftovers.h"
#include "platform/runtime.h"

namespace updater {
namespace fs = std::filesystem;

namespace {
namespace lx_maintenance_update_leftovers {

constexpr std::string_view STAGING_PREFIX = ".lanternix-update-";
constexpr std::string_view STAGING_ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view PACKAGE_PREFIX = "lanternix-update-";
// The letters mkostemp puts in place of its six X.
constexpr std::string_view PACKAGE_ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

} // namespace lx_maintenance_update_leftovers
} // namespace

void remove_leftovers(const fs::path &application_parent, const fs::path &temp, std::chrono::seconds grace) {
    using lx_maintenance_update_leftovers::PACKAGE_ALPHABET, lx_maintenance_update_leftovers::PACKAGE_PREFIX,
        lx_maintenance_update_leftovers::STAGING_ALPHABET, lx_maintenance_update_leftovers::STAGING_PREFIX;
    // The links under /proc name canonical paths; so must the entries they are compared with.
    std::error_code error;
    const auto parent_folder = fs::canonical(application_parent, error);
    if (error)
        return;
    const auto temp_folder = fs::canonical(temp, error);
    if (error)
        return;
    // Listed before the processes are looked at: whatever a live process made before the listing,
    // it holds open at the look, and whatever it makes later is not on the list.
    auto folders = platform::leftover_entries(parent_folder, STAGING_PREFIX, STAGING_ALPHABET, true, grace);
    auto packages = platform::leftover_entries(temp_folder, PACKAGE_PREFIX, PACKAGE_ALPHABET, false, grace);
    if (folders.empty() && packages.empty())
        return;
    // A staged package is held open by its process for as long as it is staged, tar holds the
    // staging folder while it unpacks, and another copy of an old version still runs from the
    // folder an update moved it to.
    const auto held = platform::held_paths();
    std::error_code ignored;
    for (const auto &folder : folders)
        if (!platform::in_use(folder, held))
            fs::remove_all(folder, ignored);
    for (const auto &package : packages)
        if (!platform::in_use(package, held))
            fs::remove(package, ignored);
}

void remove_leftovers_later() {
    if (!available())
        return;
    auto running = executable();
    if (!running)
        return;
    auto folder = plugin::bundle_folder(*running);
    std::error_code error;
    auto temp = fs::temp_directory_path(error);
    if (!folder || error)
        return;
    runtime::spawn_blocking([parent = folder->parent_path(), temp] { remove_leftovers(parent, temp); });
}

} // namespace updater
