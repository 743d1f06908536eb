#pragma once
// The event that tells every window that saved connections or links changed, so that each page
// reads them again.
#include <string_view>

namespace shell {
class App;
}

namespace providers {

inline constexpr std::string_view CONNECTIONS_CHANGED = "lanternix:connections-changed";

// Emits CONNECTIONS_CHANGED with a null payload to every window; a failed delivery is dropped.
void notify_connections(shell::App &app);

} // namespace providers
