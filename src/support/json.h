#pragma once
// JSON values: replies and records keep members in declaration order (ordered_json).
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace support {

using Json = nlohmann::ordered_json;

// A member name that one object of a parsed document gives more than once: the object's JSON
// pointer ("" for the root, "/a/0" for the first element of member "a") and the name. The parsed
// value keeps only the last of the repeats, so readers that refuse repeats learn of them here.
struct RepeatedKey {
    std::string object;
    std::string key;
};
using RepeatedKeys = std::vector<RepeatedKey>;
// Arrays and objects may nest this deep. Copying, printing and comparing values recurse once per
// level, so a deeper document from outside (a few hundred kilobytes suffice) would overflow the
// stack; no record or message of ours comes near it.
inline constexpr std::size_t MAX_DEPTH = 512;

// Refuses text whose arrays and objects nest deeper than `limit`, without parsing it: "JSON nests
// deeper than <limit> levels". Malformed text passes; the parser refuses it.
Status check_depth(std::string_view text, std::size_t limit = MAX_DEPTH);

struct ParseOptions {
    bool refuse_duplicate_keys = false;
    // When set, every repeat is recorded here and the parse goes on.
    RepeatedKeys *repeated_keys = nullptr;
};

// Parses one JSON document, nested at most MAX_DEPTH deep; the error is the parser's message. With
// refuse_duplicate_keys an object that names a member twice is refused ("duplicate key <name>").
Result<Json> parse_json(std::string_view text, ParseOptions options = {});

// The first repeated member name of the object at `object` (a JSON pointer), if any.
const RepeatedKey *repeated_in(const RepeatedKeys &repeats, std::string_view object);

// `pointer` extended by one member name or array index, escaped as JSON pointers are.
std::string pointer_child(std::string_view pointer, std::string_view key);
std::string pointer_child(std::string_view pointer, std::size_t index);

// A copy whose objects, at every depth, hold their members in ascending byte order of the names:
// the form in which documents the program builds itself are written.
Json sort_keys(const Json &value);

// Compact serialisation as sent to the interface (UTF-8 kept, invalid UTF-8 replaced).
std::string dump(const Json &value);
// The length of a UTF-8 string as dump writes it, its quotes included: control bytes, quotes and
// backslashes are escaped (to two bytes or, for most control bytes, six). Measured without writing.
std::size_t dumped_size(std::string_view text);

} // namespace support
