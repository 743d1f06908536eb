/*
 * Lists this user's temporary entries that match a name pattern, and gathers from /proc the paths
 * running processes hold, so that a caller can tell abandoned entries from live ones. List the
 * candidates before calling held_paths: an entry made after that snapshot would look unheld in
 * in_use. What cannot be read is skipped, and a directory walk that fails ends with what it had
 * found.
 */
#include "platform/leftovers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <system_error>

namespace platform {

namespace fs = std::filesystem;

namespace {

// With the prefix "run-", "run-a1b2c3" has the required 10 characters and "run-a1b2c" does not.
bool named(std::string_view name, std::string_view prefix, std::string_view alphabet) {
    return name.size() == prefix.size() + 6 && name.starts_with(prefix) &&
           name.find_first_not_of(alphabet, prefix.size()) == std::string_view::npos;
}

// The files a process maps, from its "maps": the path is the rest of the line after five fields
// (it may hold spaces); anonymous mappings and pseudo-files such as "[heap]" have none.
void add_mapped(const fs::path &maps, std::vector<std::string> &held) {
    std::ifstream in(maps);
    std::string line;
    while (std::getline(in, line)) {
        std::size_t at = 0;
        // Each round finds a field's start, then the space after it. In "1000-2000 r-xp 0 08:01 42
        // /opt/my app" the fifth stops after 42, leaving the path whole.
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

} // namespace

std::vector<fs::path> leftover_entries(const fs::path &folder, std::string_view prefix,
                                       std::string_view alphabet, bool folders, std::chrono::seconds grace) {
    std::vector<fs::path> found;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const auto path = it->path();
        if (!named(path.filename().native(), prefix, alphabet))
            continue;
        struct stat info {};
        // lstat describes a link itself, so a link fails both kind tests below.
        if (::lstat(path.c_str(), &info) != 0 || info.st_uid != ::geteuid())
            continue;
        if (folders ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode))
            continue;
        const auto changed = std::max(info.st_mtim.tv_sec, info.st_ctim.tv_sec);
        // With a grace of 60, a folder changed 59 seconds ago is skipped and one changed 60
        // seconds ago is listed.
        if (folders && ::time(nullptr) - changed < grace.count())
            continue;
        found.push_back(path);
    }
    return found;
}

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
            // A separate error, so a descriptor closed meanwhile does not end the walk over the
            // others.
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
        // The slash keeps "/tmp/run-ab" from matching "/tmp/run-abc".
        return target == own || (target.starts_with(own) && target[own.size()] == '/');
    });
}

} // namespace platform
