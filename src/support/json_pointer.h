#pragma once
// Looking values up by JSON pointer without the library's exceptions.
#include <string_view>

#include "support/json.h"

namespace support {

// The value a JSON pointer (RFC 6901: "" the value itself, "/a/0" member "a", then its first
// element) names inside `value`, or nullptr when any step finds nothing or the pointer is malformed.
const Json *find_pointer(const Json &value, std::string_view pointer);

} // namespace support
