#pragma once
// Control characters in texts that go into headers, file names or records.
#include <string_view>

namespace support {

// Holds a code point from U+0000 to U+001F or U+007F to U+009F (tab and line feed included).
bool has_control(std::string_view text);

} // namespace support
