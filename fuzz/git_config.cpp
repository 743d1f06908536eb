// The reader of git configuration files on arbitrary bytes: sections, quoted subsections, values
// with quotes, escapes and comments, and every form it must decline.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "git/config_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    auto items = git::parse_config(std::string_view(reinterpret_cast<const char *>(data), size));
    if (items)
        for (const auto &item : *items)
            (void)(item.key.size() + (item.value ? item.value->size() : 0));
    return 0;
}
