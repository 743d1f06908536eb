#pragma once
// Pure helpers of the draft providers that other provider modules share.
#include <optional>
#include <string>

#include "support/json.h"

namespace provider_drafts {

// An id or field of a provider reply as text: a string as it is, an integer of zero or more as
// its decimal digits; anything else (negative, fractional, boolean, null, array, object) is none.
std::optional<std::string> text(const support::Json &value);

} // namespace provider_drafts
