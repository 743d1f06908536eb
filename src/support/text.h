#pragma once
// Small text helpers for names and keys that compare in ASCII letter case only.
#include <string>
#include <string_view>

namespace support {

// "A" to "Z" turned to "a" to "z"; every other byte kept.
std::string ascii_lower(std::string_view text);

} // namespace support
