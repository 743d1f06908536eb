#pragma once
// The switch every assistant request asks before it calls an AI service: may a mock endpoint
// replace the real one? This build carries no mock, so the switch either answers "none" or refuses
// with "chat_mock_disabled" when anything asks for one; callers pass that code on unchanged.
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace ai_mock {

// A mock endpoint, were one ever allowed.
using Target = std::string;

// `service` names the AI service being called; `scenario` is a mock scenario the caller requests.
// Reads LANTERNIX_AI_MOCK_URL and LANTERNIX_AI_MOCK_SCENARIO from the environment.
Result<std::optional<Target>> target(std::string_view service, std::optional<std::string_view> scenario);

} // namespace ai_mock
