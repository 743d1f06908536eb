#pragma once
// Counts, offsets and delays that peers send as decimal text.
#include <cstdint>
#include <optional>
#include <string_view>

namespace support {

// Decimal digits after one optional leading "+", fitting in 64 bits; none for anything else (an
// empty text, a lone "+", a "-", spaces, a fraction) and on overflow.
std::optional<std::uint64_t> read_u64(std::string_view text);

} // namespace support
