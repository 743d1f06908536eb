#pragma once
// Detached-tab windows.

namespace tab_windows {

// Detached-tab windows and their tabs; empty at start-up.
struct TabWindows {};

} // namespace tab_windows
