#pragma once
// Small text helpers for names and keys that compare in ASCII letter case only.
#include <string>
#include <string_view>

namespace support {

// "A" to "Z" turned to "a" to "z"; every other byte kept.
std::string ascii_lower(std::string_view text);

} // namespace support

namespace support {

// Unicode lower-casing of UTF-8 text, code point by code point (invalid bytes become U+FFFD);
// U+0130 becomes "i" with a combining dot above, as full lower-casing has it.
std::string unicode_lower(std::string_view text);

} // namespace support
