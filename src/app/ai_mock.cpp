#include "app/ai_mock.h"

#include <cstdlib>

#include "context/build_info.h"
#include "support/utf8.h"

namespace ai_mock {

namespace {

// A variable counts as set only when it is present and its value is valid UTF-8.
bool is_set(const char *name) {
    const char *value = std::getenv(name);
    return value != nullptr && support::is_utf8(value);
}

} // namespace

Result<std::optional<Target>> target(std::string_view /*service*/, std::optional<std::string_view> scenario) {
    const bool mock_url = is_set("LANTERNIX_AI_MOCK_URL");
    // Read for parity with the mock URL; this build has no scenario to choose.
    (void)is_set("LANTERNIX_AI_MOCK_SCENARIO");
    const bool mock_key = build_info::enabled("integrations.chat.mock.enabled");
    if (scenario || mock_url || mock_key)
        return fail("chat_mock_disabled");
    return std::optional<Target>{};
}

} // namespace ai_mock
