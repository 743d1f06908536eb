#pragma once
// Import of .eml messages into windows.

namespace shell {
class App;
}

namespace eml {

// Queued .eml imports per window and the open .eml windows; empty at start-up.
struct EmailImports {};

// At most this many e-mail windows come back at start-up.
inline constexpr int RESTORE_LIMIT = 24;

// Start-up: the e-mail windows that left untitled work behind (a recovery file
// "untitled-eml-window-<uuid>.json") open again under their old labels and recover it themselves.
void restore(shell::App &app);

} // namespace eml
