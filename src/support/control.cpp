/*
 * Searches text for control characters one code point at a time; `next_char` moves `pos` forward.
 */
#include "support/control.h"

#include "support/unicode.h"

namespace support {

bool has_control(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t c = next_char(text, pos);
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
            return true;
    }
    return false;
}

} // namespace support
