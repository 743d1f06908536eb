// The git index reader on arbitrary bytes: entries of versions 2 to 4, extensions, the cached tree,
// and a split index laid over its shared index. An input that starts with "SPLT" holds both: a
// 32-bit big-endian length, the split index of that length, then the shared index; any other input
// is one index file read alone.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "git/index.h"

namespace {
std::size_t walk(const git::CacheTree &tree) {
    std::size_t n = tree.name.size();
    for (const auto &child : tree.children)
        n += walk(child);
    return n;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char *>(data), size);
    std::string_view shared;
    if (input.starts_with("SPLT") && input.size() >= 8) {
        std::size_t length = std::size_t(data[4]) << 24 | std::size_t(data[5]) << 16 | std::size_t(data[6]) << 8 | data[7];
        input.remove_prefix(8);
        if (length > input.size())
            return 0;
        shared = input.substr(length);
        input = input.substr(0, length);
    }
    auto index = git::parse_index(input, std::nullopt, [&](const git::ObjectId &) { return git::parse_index(shared); });
    if (index) {
        for (const auto &entry : index->entries)
            (void)entry.path.size();
        if (index->tree)
            (void)walk(*index->tree);
    }
    return 0;
}
