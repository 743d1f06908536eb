// The S3 listing reader (ListBuckets and ListObjectsV2 replies) on arbitrary bytes: XML of any
// shape, references, character data sections, declarations. A page it accepts stays within the
// entry limit and holds only valid bucket names and non-empty keys. (S3 error documents are never
// read: only the status of a failed reply counts.)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "storage/s3_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    auto page = s3_client::parse_list(std::string_view(reinterpret_cast<const char *>(data), size));
    if (!page)
        return 0;
    if (page->buckets.size() + page->objects.size() + page->prefixes.size() > s3_client::LIST_ENTRY_LIMIT)
        std::abort();
    for (const auto &bucket : page->buckets)
        if (!s3_client::bucket_valid(bucket))
            std::abort();
    for (const auto &object : page->objects)
        if (object.key.empty())
            std::abort();
    (void)page->to_json();
    return 0;
}
