#pragma once
// Terminal sessions of terminal windows, kept per owning editor window.

namespace terminal {

// The terminal sessions of every window; registered empty at start-up, holding no session until a terminal
// opens.
struct Terminals {};

} // namespace terminal
