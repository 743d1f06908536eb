#pragma once
// Strict reading of the chat records the interface sends: an object whose members are checked
// against the record's fields, or an array of the fields' values in declaration order. The texts
// follow the argument reader's ("invalid type: ..., expected ...", "missing field `x`").
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "chat/files.h"
#include "support/json.h"
#include "support/result.h"

namespace chat_records {

using support::Json;

// Where a value sits in the parsed argument document, so that member names the parser saw twice
// (and nlohmann kept only once) can still be refused.
struct Where {
    const support::RepeatedKeys *repeats = nullptr;
    std::string pointer;

    Where member(std::string_view key) const { return {repeats, support::pointer_child(pointer, key)}; }
    Where element(std::size_t index) const { return {repeats, support::pointer_child(pointer, index)}; }
};

// Refuses a member name given twice ("duplicate field `x`") and, with `strict`, a member outside
// `fields` ("unknown field `x`, expected one of `a`, `b`").
Status check_members(const Json &object, const Where &where, std::span<const std::string_view> fields,
                     bool strict);

std::string invalid_type(const Json &found, std::string_view expected);
std::string missing_field(std::string_view field);
// An array form of the wrong length: "invalid length 5, expected struct X with 4 elements".
std::string invalid_length(std::size_t length, std::string_view expected);

Result<std::string> read_string(const Json &value);
// A string or null (none).
Result<std::optional<std::string>> read_optional_string(const Json &value);

// A project file of the chat; chat_context reads the files of the assistant context with it.
Result<chat_files::ContextFile> read_context_file(const Json &value, const Where &where);

} // namespace chat_records
