#pragma once
// JSON values: replies and records keep members in declaration order (ordered_json).
#include <nlohmann/json.hpp>
#include <string_view>

#include "support/result.h"

namespace support {

using Json = nlohmann::ordered_json;

struct ParseOptions {
    bool refuse_duplicate_keys = false;
};

// Parses one JSON document; the error is the parser's message. With refuse_duplicate_keys an
// object that names a member twice is refused ("duplicate key <name>").
Result<Json> parse_json(std::string_view text, ParseOptions options = {});

// Compact serialisation as sent to the interface (UTF-8 kept, invalid UTF-8 replaced).
std::string dump(const Json& value);

} // namespace support
