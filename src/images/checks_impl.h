#pragma once
// Helpers shared by the fetch and the probes, not part of the checks interface.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "platform/http_client.h"

namespace checks::detail {

// Header values are read only when they hold visible ASCII characters, spaces and tabs.
inline bool visible_ascii(std::string_view value) {
    return std::all_of(value.begin(), value.end(),
                       [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

// The first header of that name, when its value is readable as above.
inline std::optional<std::string_view> visible_value(const platform::http_client::Headers &headers,
                                                     std::string_view name) {
    auto value = platform::http_client::header(headers, name);
    if (!value || !visible_ascii(*value))
        return std::nullopt;
    return value;
}

// The declared body length: the whole value as an unsigned 64-bit decimal number; a leading "+"
// is allowed, nothing else.
inline std::optional<std::uint64_t> content_length(const platform::http_client::Headers &headers) {
    auto value = visible_value(headers, "content-length");
    if (!value)
        return std::nullopt;
    std::string_view digits = *value;
    if (digits.starts_with('+'))
        digits.remove_prefix(1);
    if (digits.empty())
        return std::nullopt;
    std::uint64_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        std::uint64_t d = std::uint64_t(c - '0');
        if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
            return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

} // namespace checks::detail
