#pragma once
// The local cache of screenshot images.

namespace screenshot_cache {

// The local screenshot cache; registered empty at start-up.
struct ScreenshotCache {};

} // namespace screenshot_cache
