#pragma once
// JSON values: replies and records keep members in declaration order (ordered_json).
#include <nlohmann/json.hpp>
#include <string_view>

#include "support/result.h"

namespace support {

using Json = nlohmann::ordered_json;

// Arrays and objects may nest this deep. Copying, printing and comparing values recurse once per
// level, so a deeper document from outside (a few hundred kilobytes suffice) would overflow the
// stack; no record or message of ours comes near it.
inline constexpr std::size_t MAX_DEPTH = 512;

// Refuses text whose arrays and objects nest deeper than `limit`, without parsing it: "JSON nests
// deeper than <limit> levels". Malformed text passes; the parser refuses it.
Status check_depth(std::string_view text, std::size_t limit = MAX_DEPTH);

struct ParseOptions {
    bool refuse_duplicate_keys = false;
};

// Parses one JSON document, nested at most MAX_DEPTH deep; the error is the parser's message. With
// refuse_duplicate_keys an object that names a member twice is refused ("duplicate key <name>").
Result<Json> parse_json(std::string_view text, ParseOptions options = {});

// Compact serialisation as sent to the interface (UTF-8 kept, invalid UTF-8 replaced).
std::string dump(const Json &value);

} // namespace support
