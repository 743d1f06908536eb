// The git index reader on arbitrary bytes: entries of versions 2 to 4, extensions, the cached tree.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "git/git_index.h"

namespace {
std::size_t walk(const git::CacheTree &tree) {
    std::size_t n = tree.name.size();
    for (const auto &child : tree.children)
        n += walk(child);
    return n;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    auto index = git::parse_index(std::string_view(reinterpret_cast<const char *>(data), size));
    if (index) {
        for (const auto &entry : index->entries)
            (void)entry.path.size();
        if (index->tree)
            (void)walk(*index->tree);
    }
    return 0;
}
