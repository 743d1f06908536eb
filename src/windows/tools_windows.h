#pragma once
// Tools and terminal child windows of the editor windows.

namespace tools_windows {

// Pending and open tools and terminal child windows; empty at start-up.
struct ToolsWindows {};

} // namespace tools_windows
