// The provider files a project or profile folder holds: the link index (which travels with the
// project's history, so it may come from anyone) and write-back receipts. The first byte chooses
// the reader; the rest is the file. A link index that loads must print and load again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "providers/sync.h"
#include "templates/writeback.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0)
        return 0;
    std::string_view text(reinterpret_cast<const char *>(data) + 1, size - 1);
    if (data[0] & 1) {
        (void)providers::parse_receipt(text);
        return 0;
    }
    auto index = provider_sync::parse_index(text, std::nullopt);
    if (!index)
        return 0;
    auto printed = provider_sync::index_text(*index);
    if (!printed)
        return 0;
    auto again = provider_sync::parse_index(*printed, std::nullopt);
    if (!again || again->links != index->links)
        std::abort();
    std::vector<support::Json> links;
    for (const auto &link : index->links)
        links.push_back(link);
    (void)provider_sync::unique_links(links);
    return 0;
}
