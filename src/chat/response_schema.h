#pragma once
// The one JSON Schema every backend is asked to answer in, and the actions it offers.
#include <string_view>
#include <utility>
#include <vector>

#include "support/json.h"

namespace chat {

// (name, description) of the actions this build offers, in their fixed order.
std::vector<std::pair<std::string_view, std::string_view>> available_actions();

// The strict answer schema: every object closed and fully required, members added by feature key,
// objects written with sorted keys. Built afresh on every call.
support::Json response_schema();

} // namespace chat
