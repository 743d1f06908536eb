#pragma once
// The project menu: window lifecycle, quit handshake and Open Recent.

namespace project_menu {

// Ready editor windows, the deferred menu event and the pending quit; empty at start-up.
struct WorkspaceLifecycle {};

// The state of the Open Recent menu; empty at start-up.
struct RecentMenus {};

} // namespace project_menu
