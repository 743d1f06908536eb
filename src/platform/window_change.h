#pragma once
// One change that a caller asks of a window (show it, move it, retitle it ...). The App's setters
// hand each one to the shell as a WindowChange, so a shell finds the window, and hops to the thread
// that may touch it, in one place.
#include <optional>
#include <string>

#include "platform/window_config.h"

namespace shell {

struct WindowChange {
    enum class Kind {
        Show,
        Hide,
        Focus,
        Minimize,
        Unminimize,
        Reload,
        Title,
        Move,       // to a logical position
        MovePixels, // to a physical position
        Resize,
        Background,
        Cover
    };

    Kind kind = Kind::Show;
    std::string title;        // Title
    LogicalPosition position; // Move
    PhysicalPosition pixels;  // MovePixels
    LogicalSize size;         // Resize
    std::optional<Rgb> color; // Background (always set); Cover (none: take the cover away)
};

} // namespace shell
