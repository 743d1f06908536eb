#pragma once
// Between platform::fonts and the module that holds fontconfig ("lanternix-fonts.so"). Only the
// wrapper and the module include this.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/fonts.h"

namespace platform::fonts {

struct Fontconfig {
    // The faces of `family` (none: every face), each with its style name, in fontconfig's order;
    // "font list is unavailable" when fontconfig cannot start.
    Result<std::vector<std::pair<Face, std::string>>> (*list)(const std::optional<std::string> &family);
};

} // namespace platform::fonts
