// The git index reader on arbitrary bytes: entries of versions 2 to 4, extensions, the tree record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "git/git_impl.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    auto index = git::parse_index_file(std::string_view(reinterpret_cast<const char *>(data), size));
    if (index)
        for (const auto &path : index->paths)
            (void)path.size();
    return 0;
}
