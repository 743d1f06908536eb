#include "app/startup.h"

#include "app/build_info.h"
#include "platform/shell.h"

namespace startup {

bool enabled(std::string_view label) {
    if (!build_info::enabled("workspace.startupPresentation"))
        return false;
    return label == "main" || label.starts_with("project-window-") || label.starts_with("detached-tab-") ||
           label.starts_with("eml-window-");
}

void install(shell::App &app, std::string_view label) {
    // The presentation itself (cover, stages, watchdog) is not part of this build yet, so nothing
    // would ever reveal a window created hidden for it: show it at once.
    if (enabled(label) && app.has_window(label))
        (void)app.show(label);
}

Status focus(shell::App &app, std::string_view label) {
    // No window carries a presentation yet, so every window counts as revealed.
    LX_TRY_VOID(app.unminimize(label));
    LX_TRY_VOID(app.show(label));
    return app.focus(label);
}

} // namespace startup
