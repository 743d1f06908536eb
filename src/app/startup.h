#pragma once
// The start-up presentation that covers a new editor window until its interface has painted.
#include <string_view>

#include "support/result.h"

namespace shell {
class App;
}

namespace startup {

// The start-up presentation of every window; registered empty at start-up.
struct Startup {};

// Whether the window gets a start-up presentation: "workspace.startupPresentation" is on and the
// label is `main` or begins with "project-window-", "detached-tab-" or "eml-window-" (what follows
// the prefix is not examined). Such a window is created hidden.
bool enabled(std::string_view label);

// Registers the new window's presentation and starts its watchdog; nothing for other windows.
void install(shell::App &app, std::string_view label);

// Brings an editor window forward: unminimize, show and focus, the first failure being the
// answer. Every subsystem goes through it instead of focusing a window directly, so that a window
// still covered and not yet revealed stays hidden.
Status focus(shell::App &app, std::string_view label);

} // namespace startup
