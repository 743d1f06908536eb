#include "maintenance/update_leftovers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "maintenance/update_plugin.h"
#include "maintenance/updater.h"
#include "platform/runtime.h"

namespace updater {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view STAGING_PREFIX = ".lanternix-update-";
constexpr std::string_view STAGING_ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view PACKAGE_PREFIX = "lanternix-update-";
// The letters mkostemp puts in place of its six X.
constexpr std::string_view PACKAGE_ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

bool named(std::string_view name, std::string_view prefix, std::string_view alphabet) {
    return name.size() == prefix.size() + 6 && name.starts_with(prefix) &&
           name.find_first_not_of(alphabet, prefix.size()) == std::string_view::npos;
}

// The entries of `folder` with the updater's name for them, of the wanted kind (never a link), ours.
std::vector<fs::path> candidates(const fs::path &folder, std::string_view prefix, std::string_view alphabet,
                                 bool folders, std::chrono::seconds grace) {
    std::vector<fs::path> found;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const auto path = it->path();
        if (!named(path.filename().native(), prefix, alphabet))
            continue;
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 || info.st_uid != ::geteuid())
            continue;
        if (folders ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode))
            continue;
        const auto changed = std::max(info.st_mtim.tv_sec, info.st_ctim.tv_sec);
        if (folders && ::time(nullptr) - changed < grace.count())
            continue;
        found.push_back(path);
    }
    return found;
}

// The files a process maps, from its "maps": the path is the rest of the line after five fields
// (it may hold spaces); anonymous mappings and pseudo-files such as "[heap]" have none.
void add_mapped(const fs::path &maps, std::vector<std::string> &held) {
    std::ifstream in(maps);
    std::string line;
    while (std::getline(in, line)) {
        std::size_t at = 0;
        for (int field = 0; field < 5 && at != std::string::npos; ++field) {
            at = line.find_first_not_of(' ', at);
            at = at == std::string::npos ? at : line.find(' ', at);
        }
        if (at == std::string::npos)
            continue;
        if (at = line.find_first_not_of(' ', at); at != std::string::npos && line[at] == '/')
            held.push_back(line.substr(at));
    }
}

// Every path that a process we may look at holds open, works in, executes or maps: a staged
// package is held open by its process for as long as it is staged, tar holds the staging folder
// while it unpacks, and another copy of an old version still runs from the folder an update moved
// it to.
std::vector<std::string> held_paths() {
    std::vector<std::string> held;
    std::error_code error;
    for (fs::directory_iterator proc("/proc", error), end; !error && proc != end; proc.increment(error)) {
        const auto name = proc->path().filename().native();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code ignored;
        for (const char *link : {"cwd", "exe"})
            if (auto target = fs::read_symlink(proc->path() / link, ignored); !ignored)
                held.push_back(target.native());
        ignored.clear();
        add_mapped(proc->path() / "maps", held);
        for (fs::directory_iterator fd(proc->path() / "fd", ignored); !ignored && fd != end;
             fd.increment(ignored)) {
            std::error_code unreadable;
            if (auto target = fs::read_symlink(fd->path(), unreadable); !unreadable)
                held.push_back(target.native());
        }
    }
    return held;
}

bool in_use(const fs::path &path, const std::vector<std::string> &held) {
    const std::string &own = path.native();
    return std::any_of(held.begin(), held.end(), [&](const std::string &target) {
        return target == own || (target.starts_with(own) && target[own.size()] == '/');
    });
}

} // namespace

void remove_leftovers(const fs::path &application_parent, const fs::path &temp, std::chrono::seconds grace) {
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
    auto folders = candidates(parent_folder, STAGING_PREFIX, STAGING_ALPHABET, true, grace);
    auto packages = candidates(temp_folder, PACKAGE_PREFIX, PACKAGE_ALPHABET, false, grace);
    if (folders.empty() && packages.empty())
        return;
    const auto held = held_paths();
    std::error_code ignored;
    for (const auto &folder : folders)
        if (!in_use(folder, held))
            fs::remove_all(folder, ignored);
    for (const auto &package : packages)
        if (!in_use(package, held))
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
