#pragma once
// Helpers shared by the fetch and the probe, not part of the checks interface.
#include <algorithm>
#include <string_view>

namespace checks::detail {

// Header values are read only when they hold visible ASCII characters, spaces and tabs.
inline bool visible_ascii(std::string_view value) {
    return std::all_of(value.begin(), value.end(),
                       [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

} // namespace checks::detail
