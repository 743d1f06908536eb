/*
 * Parses an unsigned 64-bit decimal number, refusing overflow.
 */
#include "support/decimal.h"

#include <limits>

namespace support {

std::optional<std::uint64_t> read_u64(std::string_view text) {
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        std::uint64_t d = std::uint64_t(c - '0');
        // Tested before multiplying, so nothing wraps: after 1844674407370955161 the digit 5 fits
        // and 6 is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
            return std::nullopt;
        value = value * 10 + d;
    }
    return value;
}

} // namespace support
