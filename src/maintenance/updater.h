#pragma once
// Updates: checking, downloading, verifying, installing and relaunching a new version.
#include <atomic>
#include <functional>
#include <mutex>
#include <string_view>

#include "support/result.h"

namespace shell {
class App;
struct WindowConfig;
} // namespace shell

namespace updater {

// The updater's state, registered empty at start-up.
struct Updates {
    // Set by the update installation just before it asks the application to exit with status 0,
    // so that the run-event handler lets that one exit through while an update is being prepared.
    std::atomic<bool> exit_flag{false};
    // Held while an editor window is being built, and only ever tried, never waited for: a second
    // opening at the same moment is refused instead of queued behind the first.
    std::mutex window_creation;
};

// The gate every editor window is opened through: builds the window from `config` unless another
// opening holds the guard ("Another editor window is opening") or an update or a quit is under way
// ("Lanternix is preparing to restart").
Status open_window(shell::App &app, const shell::WindowConfig &config, std::string_view label);
// The same gate around another builder (child windows are built their own way).
Status open_window_with(shell::App &app, const std::function<Status()> &build);

// Ends a completed quit: the process ends with status 0 (after installing a staged update, once
// the installation exists in this build).
void exit_after_update(shell::App &app);

// True while an update is being prepared or installed; false when "workspace.updates.enabled" is
// off.
bool preparing(shell::App &app);

} // namespace updater
