// The S3 storage records of a connection profile on arbitrary bytes: the first byte chooses the
// index file of a project or the connections file, the rest is the file. A record that loads must
// be written and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "storage/s3_storage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0)
        return 0;
    std::string_view text(reinterpret_cast<const char *>(data) + 1, size - 1);
    constexpr std::string_view OWNER = "profile";
    if (data[0] & 1) {
        auto list = s3_storage::connections_from_text(text, OWNER);
        if (!list)
            return 0;
        auto written = s3_storage::connections_text(OWNER, *list);
        if (!written)
            return 0;
        auto again = s3_storage::connections_from_text(*written, OWNER);
        if (!again || s3_storage::connections_text(OWNER, *again) != written)
            std::abort();
        return 0;
    }
    auto index = s3_storage::index_from_text(text, OWNER, "/project");
    if (!index)
        return 0;
    auto written = s3_storage::index_text(*index);
    if (!written)
        return 0;
    auto again = s3_storage::index_from_text(*written, OWNER, "/project");
    if (!again || again->links != index->links)
        std::abort();
    return 0;
}
