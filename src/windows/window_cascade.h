#pragma once
// Windows restored from the previous session, placed in cascade.

namespace window_cascade {

// The cascade of windows restored at start-up; no cascade until the session is restored.
struct Restoring {};

} // namespace window_cascade
