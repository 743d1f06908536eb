#pragma once
// The start-up presentation that covers a new editor window until its interface has painted.

namespace startup {

// The start-up presentation of every window; none at start-up.
struct Startup {};

} // namespace startup
