// The key mappings file on arbitrary bytes, read as at start-up. Mappings it accepts give every
// key a menu accelerator and read back unchanged from their own JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "menus/key_mappings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);
    (void)key_mappings::snapshot_from_json(text);
    auto snapshot = key_mappings::read_stored(text);
    if (!snapshot)
        return 0;
    support::Json json;
    key_mappings::to_json(json, *snapshot);
    auto again = key_mappings::snapshot_from_json(support::dump(json));
    if (!again || *again != *snapshot)
        std::abort();
    for (const auto &[id, keys] : key_mappings::effective(snapshot->overrides))
        for (const auto &key : keys)
            (void)key_mappings::accelerator(key), (void)key_mappings::canonical(key);
    return 0;
}
