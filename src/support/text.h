#pragma once
// Small text helpers for names and keys that compare in ASCII letter case only.
#include <string>
#include <string_view>

namespace support {

// "A" to "Z" turned to "a" to "z"; every other byte kept.
std::string ascii_lower(std::string_view text);

// The value of one hexadecimal digit (either case), or -1.
int hex_value(char c);

// Equal when compared with "A" to "Z" taken as "a" to "z".
bool ascii_iequal(std::string_view a, std::string_view b);

// The text without leading and trailing spaces, tabs, carriage returns and line feeds.
std::string_view trim_blanks(std::string_view text);

} // namespace support
