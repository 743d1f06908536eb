#pragma once
// Updates: checking, downloading, verifying, installing and relaunching a new version.
#include <atomic>

namespace shell {
class App;
}

namespace updater {

// The updater's state, registered empty at start-up.
struct Updates {
    // Set by the update installation just before it asks the application to exit with status 0,
    // so that the run-event handler lets that one exit through while an update is being prepared.
    std::atomic<bool> exit_flag{false};
};

// True while an update is being prepared or installed; false when "workspace.updates.enabled" is
// off.
bool preparing(shell::App &app);

} // namespace updater
