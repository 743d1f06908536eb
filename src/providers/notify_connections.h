#pragma once
// The event that tells every window that saved connections or links changed, so that each page
// reads them again.
#include <string_view>

#include "platform/shell.h"

namespace providers {

inline constexpr std::string_view CONNECTIONS_CHANGED = "lanternix:connections-changed";

// Emits CONNECTIONS_CHANGED with a null payload to every window; a failed delivery is dropped.
inline void notify_connections(shell::App &app) { (void)app.emit_all(CONNECTIONS_CHANGED, nullptr); }

} // namespace providers
