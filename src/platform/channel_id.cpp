// The page's channel ids, apart from the shell so that the argument reader needs nothing else.
#include <charconv>

#include "platform/shell.h"

namespace shell {

std::optional<std::uint32_t> parse_channel_id(std::string_view text) {
    if (!text.starts_with(CHANNEL_PREFIX))
        return std::nullopt;
    auto digits = text.substr(CHANNEL_PREFIX.size());
    if (digits.empty() || digits.size() > 10)
        return std::nullopt;
    std::uint32_t id = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (ec != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return id;
}

} // namespace shell
