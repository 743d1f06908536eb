#include "app/startup.h"

#include "platform/shell.h"

namespace startup {

Status focus(shell::App &app, std::string_view label) {
    // No window carries a presentation yet, so every window counts as revealed.
    LX_TRY_VOID(app.unminimize(label));
    LX_TRY_VOID(app.show(label));
    return app.focus(label);
}

} // namespace startup
