#pragma once
// Reading UUIDs written by people and peers: the hyphenated form, the 32-digit form, the
// hyphenated form in braces or after "urn:uuid:", hexadecimal digits in either case.
#include <string>
#include <string_view>

#include "support/result.h"

namespace support {

// The UUID in lower-case hyphenated form, or "UUID parsing failed: " and what is wrong with it
// (its length, a character that is no hexadecimal digit, the number or length of its groups).
Result<std::string> parse_uuid(std::string_view text);

} // namespace support
