// The git index reader's read of one path against its read of the whole index, on arbitrary bytes
// (the input as fuzz/git_index.cpp takes it: one index file, or "SPLT", a 32-bit big-endian length,
// a split index of that length and its shared index). The one-path read steps over the entries it
// does not want by their names alone; whatever the bytes, it must refuse what the whole read refuses
// and answer exactly the whole read's entries of that path. A disagreement aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include "git/index.h"

namespace {

auto fields(const git::IndexEntry &e) {
    return std::tie(e.ctime_s, e.ctime_ns, e.mtime_s, e.mtime_ns, e.dev, e.ino, e.mode, e.uid, e.gid, e.size,
                    e.id, e.flags, e.extended, e.path);
}

[[noreturn]] void disagree(std::string_view path, const char *what) {
    std::fprintf(stderr, "the read of one path (%zu bytes) disagrees with the whole read: %s\n", path.size(),
                 what);
    std::abort();
}

void compare(std::string_view input, const git::SharedIndexReader &shared,
             const std::optional<git::IndexData> &whole, std::string_view path) {
    auto one = git::parse_index(input, path, shared);
    if (one.has_value() != whole.has_value())
        disagree(path, one ? "only it reads the index" : "only it refuses the index");
    if (!one)
        return;
    if (std::tie(one->version, one->sparse, one->incomplete, one->split, one->has_attributes) !=
        std::tie(whole->version, whole->sparse, whole->incomplete, whole->split, whole->has_attributes))
        disagree(path, "the index's own flags");
    auto wanted = whole->entries.begin();
    for (const auto &entry : one->entries) {
        while (wanted != whole->entries.end() && wanted->path != path)
            ++wanted;
        if (wanted == whole->entries.end())
            disagree(path, "an entry the whole read does not hold");
        if (fields(entry) != fields(*wanted++))
            disagree(path, "the entry's fields");
    }
    while (wanted != whole->entries.end() && wanted->path != path)
        ++wanted;
    if (wanted != whole->entries.end())
        disagree(path, "an entry it leaves out");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char *>(data), size);
    std::string_view shared;
    if (input.starts_with("SPLT") && input.size() >= 8) {
        std::size_t length =
            std::size_t(data[4]) << 24 | std::size_t(data[5]) << 16 | std::size_t(data[6]) << 8 | data[7];
        input.remove_prefix(8);
        if (length > input.size())
            return 0;
        shared = input.substr(length);
        input = input.substr(0, length);
    }
    git::SharedIndexReader read_shared = [&](const git::ObjectId &) { return git::parse_index(shared); };
    auto whole = git::parse_index(input, std::nullopt, read_shared);

    // Every path the whole read holds (a few dozen at most: each costs a read of the whole input),
    // one it does not, and the first entry's name as the bytes may spell it up to a NUL (after the
    // flags, a version 4 count or the extended flags), which the whole read may have refused.
    std::set<std::string> paths = {"", "absent"};
    if (whole)
        for (const auto &entry : whole->entries)
            if (paths.size() < 40)
                paths.emplace(entry.path);
    for (std::size_t at : {74u, 75u, 76u, 77u}) {
        if (input.size() <= at)
            break;
        std::string_view name = input.substr(at);
        paths.emplace(name.substr(0, name.find('\0')));
    }
    for (const auto &path : paths)
        compare(input, read_shared, whole, path);
    return 0;
}
