/*
 * Tells the app's windows that connections changed, ignoring delivery errors.
 */
#include "providers/notify_connections.h"

#include "platform/shell.h"

namespace providers {

void notify_connections(shell::App &app) {
    (void)app.emit_all(CONNECTIONS_CHANGED, nullptr);
}

} // namespace providers
