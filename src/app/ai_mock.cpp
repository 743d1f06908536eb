#include "app/ai_mock.h"

#include <cstdlib>

#include "app/build_info.h"

namespace ai_mock {

namespace {

// Well-formed UTF-8: no stray continuation bytes, no overlong forms, no surrogates, nothing past
// U+10FFFF.
bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto byte = static_cast<unsigned char>(text[i]);
        std::size_t extra;
        char32_t code;
        if (byte < 0x80) {
            ++i;
            continue;
        } else if (byte >= 0xC2 && byte <= 0xDF) {
            extra = 1;
            code = byte & 0x1F;
        } else if (byte >= 0xE0 && byte <= 0xEF) {
            extra = 2;
            code = byte & 0x0F;
        } else if (byte >= 0xF0 && byte <= 0xF4) {
            extra = 3;
            code = byte & 0x07;
        } else {
            return false;
        }
        if (text.size() - i <= extra)
            return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (next & 0x3F);
        }
        if ((extra == 2 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) ||
            (extra == 3 && (code < 0x10000 || code > 0x10FFFF)))
            return false;
        i += extra + 1;
    }
    return true;
}

// A variable counts as set only when it is present and its value is valid UTF-8.
bool is_set(const char *name) {
    const char *value = std::getenv(name);
    return value != nullptr && valid_utf8(value);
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
