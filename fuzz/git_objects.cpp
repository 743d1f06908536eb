// Commit texts and deltas read from a repository's objects, on arbitrary bytes. The first byte picks
// the reader; for deltas the next two bytes tell how much of the rest is the base.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "git/history_walk.h"
#include "git/objects.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1)
        return 0;
    std::string_view input(reinterpret_cast<const char *>(data) + 1, size - 1);
    if (data[0] & 1) {
        if (auto row = git::history_row_of(input))
            (void)row->title.size();
        return 0;
    }
    if (input.size() < 2)
        return 0;
    std::size_t split = (static_cast<unsigned char>(input[0]) << 8 | static_cast<unsigned char>(input[1]));
    input.remove_prefix(2);
    split = std::min(split, input.size());
    std::string out;
    (void)git::apply_delta(input.substr(0, split), input.substr(split), out);
    return 0;
}
