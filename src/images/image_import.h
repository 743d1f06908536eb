#pragma once
// Images brought into windows as image drafts.
#include <string_view>

namespace image_import {

// Image imports per window; empty at start-up.
struct ImageImports {};

// Whether the path names an image the import takes from Finder and the Dock, by its extension in
// any letter case.
bool is_image_path(std::string_view path);

} // namespace image_import
