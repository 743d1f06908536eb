#include "maintenance/updater.h"

#include "app/build_info.h"
#include "menus/project_menu.h"
#include "platform/shell.h"
#include "windows/editor_window.h"

namespace updater {

// No update can be prepared until the updater's installation exists in this build.
bool preparing(shell::App & /*app*/) {
    return false;
}

Status open_window(shell::App &app, const shell::WindowConfig &config, std::string_view /*label*/) {
    return open_window_with(app, [&] { return build_editor_window(app, config); });
}

Status open_window_with(shell::App &app, const std::function<Status()> &build) {
    if (!build_info::enabled("workspace.updates.enabled"))
        return build();
    auto *updates = app.try_state<Updates>();
    std::unique_lock<std::mutex> guard;
    if (updates) {
        guard = std::unique_lock(updates->window_creation, std::try_to_lock);
        if (!guard.owns_lock())
            return fail("Another editor window is opening");
    }
    if (preparing(app) || project_menu::quitting(app))
        return fail("Lanternix is preparing to restart");
    return build();
}

void exit_after_update(shell::App &app) {
    // No update can be staged in this build, so a completed quit always ends the process here.
    app.exit(0);
}

} // namespace updater
