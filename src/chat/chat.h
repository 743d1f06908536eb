#pragma once
// Assistant turns.

namespace chat {

// Windows with an assistant turn in progress; none at start-up.
struct ActiveTurns {};

} // namespace chat
