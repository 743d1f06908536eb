#pragma once
// Agent jobs that find and fix issues on screenshots.

namespace agent {

// Cancel flags of running agent jobs; none at start-up.
struct Jobs {};

} // namespace agent
