#pragma once
// Model ids of the local agent services: the one test every id passes, and the check of a model
// requested for a turn against the service's model picker.
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace codex_models {

// One entry of a model catalogue: the id handed to the agent, the label shown, and whether it is
// the agent's default or current model.
struct Model {
    std::string id;
    std::string name;
    bool is_default = false;
    bool operator==(const Model &) const = default;
};

// Letters, digits and "-._/:", starting with a letter or digit, 1 to 200 bytes; for claudeCode
// and cursor also a base followed by "[token,key=value,...]".
bool valid_agent_id(std::string_view service, std::string_view id);

// None stays none; otherwise the service needs a model picker ("codex_model_invalid") that is on
// ("codex_model_disabled"), and the id must pass valid_agent_id ("codex_model_invalid").
Result<std::optional<std::string>> validate_request(std::string_view service,
                                                    const std::optional<std::string> &model);

} // namespace codex_models
