#pragma once
// Files handed over by Finder, the Dock and the command line.

namespace open_items {

// Files handed over per window and the last focused editor window; empty at start-up.
struct OpenRequests {};

} // namespace open_items
