// Merge-tag conversion: the first two bytes choose the source and destination dialects, the rest
// is the template text.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "templates/migration.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static constexpr std::array<std::string_view, 8> IDS{"klaviyo", "customer_io", "brevo",   "resend",
                                                         "helo",    "mailchimp",   "beehiiv", "kit"};
    if (size < 2)
        return 0;
    std::string_view text(reinterpret_cast<const char *>(data + 2), size - 2);
    auto converted =
        providers::migration::convert(text, IDS[data[0] % IDS.size()], IDS[data[1] % IDS.size()]);
    if (converted) {
        const auto &names = converted->variables;
        // Sorted, each once, and never the unsubscribe sentinel.
        if (!std::is_sorted(names.begin(), names.end()) ||
            std::adjacent_find(names.begin(), names.end()) != names.end() ||
            std::find(names.begin(), names.end(), "@unsubscribe") != names.end())
            std::abort();
    }
    return 0;
}
