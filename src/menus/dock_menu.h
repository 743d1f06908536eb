#pragma once
// Dock-menu tab snapshots of the editor windows.

namespace dock_menu {

// The Dock-menu tab snapshot of every window; empty at start-up.
struct DockTabs {};

} // namespace dock_menu
