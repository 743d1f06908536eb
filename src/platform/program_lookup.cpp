/*
 * Splits PATH into absolute folders, and builds from that list both a child's PATH value and the
 * search for a program. Both append `after` behind PATH's folders, so PATH wins when two folders
 * hold the same name. PATH is read afresh on each call.
 */
#include "platform/program_lookup.h"

#include <cstdlib>
#include <sys/stat.h>

namespace platform {

namespace fs = std::filesystem;

std::vector<fs::path> path_folders() {
    std::vector<fs::path> out;
    const char *path = std::getenv("PATH");
    if (!path)
        return out;
    std::string_view rest = path;
    while (true) {
        auto colon = rest.find(':');
        // Without a further colon this takes all that is left, so the last entry is still checked:
        // "/usr/bin::bin" gives only /usr/bin.
        auto entry = rest.substr(0, colon);
        if (!entry.empty() && entry.front() == '/')
            out.emplace_back(entry);
        if (colon == std::string_view::npos)
            break;
        rest.remove_prefix(colon + 1);
    }
    return out;
}

std::string path_value(const std::vector<fs::path> &after) {
    std::string value;
    auto folders = path_folders();
    folders.insert(folders.end(), after.begin(), after.end());
    for (const auto &folder : folders) {
        const std::string &text = folder.native();
        // A colon inside a folder's name would read back as two entries, so such a folder is left
        // out.
        if (text.empty() || text.front() != '/' || text.find(':') != std::string::npos)
            continue;
        if (!value.empty())
            value += ':';
        value += text;
    }
    return value;
}

std::optional<fs::path> find_program(const std::vector<std::string_view> &names,
                                     const std::vector<fs::path> &after) {
    auto folders = path_folders();
    folders.insert(folders.end(), after.begin(), after.end());
    for (const auto &folder : folders) {
        // Only `after` can fail this, since path_folders yields absolute entries.
        if (!folder.is_absolute())
            continue;
        for (auto name : names) {
            // A name is one file name: never a path that leaves the folder.
            if (name.empty() || name.find('/') != std::string_view::npos)
                continue;
            fs::path candidate = folder / name;
            struct stat info {};
            if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode))
                return candidate;
        }
    }
    return std::nullopt;
}

} // namespace platform
