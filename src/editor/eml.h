#pragma once
// Import of .eml messages into windows.

namespace eml {

// Queued .eml imports per window and the open .eml windows; empty at start-up.
struct EmailImports {};

} // namespace eml
