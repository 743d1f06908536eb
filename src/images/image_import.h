#pragma once
// Images brought into windows as image drafts.

namespace image_import {

// Image imports per window; empty at start-up.
struct ImageImports {};

} // namespace image_import
