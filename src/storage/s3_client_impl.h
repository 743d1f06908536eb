#pragma once
// What the S3 client's own files share and nothing else uses.
#include <cstdint>
#include <optional>
#include <string_view>

namespace s3_client {

// A decimal count with an optional leading "+", none on anything else or on overflow.
std::optional<std::uint64_t> read_u64(std::string_view text);

} // namespace s3_client
