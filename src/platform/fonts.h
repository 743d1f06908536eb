#pragma once
// The installed fonts, through fontconfig.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace platform::fonts {

struct Face {
    std::string name;   // the PostScript name
    std::string family; // the first (primary) family name; empty when the face has none
    bool fixed_pitch = false;
};

// Every installed face, in fontconfig's order: "font list is unavailable" when fontconfig cannot start.
Result<std::vector<Face>> installed();

// The face a family name stands for (its regular face, else its first); none when no face has it.
std::optional<Face> family_face(std::string_view family);

} // namespace platform::fonts
