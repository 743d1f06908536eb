#pragma once
// The monospaced font families installed, for the editor's font setting.
#include <string>
#include <vector>

#include "support/result.h"

namespace editor_fonts {

// The family names in display order: "editor_fonts_disabled" when the feature is off.
Result<std::vector<std::string>> fonts_with();

// The command: the list, computed anew on every call.
Result<std::vector<std::string>> editor_fonts();

} // namespace editor_fonts
