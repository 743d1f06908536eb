/*
 * Turns a JSON string or non-negative integer into text, so that 42 and "42" give the same id.
 */
#include "provider_drafts.h"

namespace provider_drafts {

std::optional<std::string> text(const support::Json &value) {
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_number_unsigned())
        return std::to_string(value.get<std::uint64_t>());
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return std::to_string(value.get<std::int64_t>());
    return std::nullopt;
}

} // namespace provider_drafts
