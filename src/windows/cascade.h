#pragma once
// Session restore: the windows of the previous session come back at start-up, placed in a
// cascade from the `main` window. The cascade exists only while the restore runs, so windows
// opened later keep the `main` configuration's placement.
#include <optional>

#include "platform/window_config.h"
#include "support/guarded.h"

namespace shell {
class App;
struct WindowConfig;
} // namespace shell

namespace window_cascade {

// Each restored window sits this many logical points right of and below the previous one.
inline constexpr double STEP = 28.0;

using Point = shell::LogicalPosition;

// A size in physical pixels that may be fractional (a configured size times the scale).
struct Extent {
    double width = 0;
    double height = 0;
};

// All members in logical points.
struct Cascade {
    Point position; // the position last given to a window; starts at `main`'s
    Point min;      // top-left corner of the work area
    Point max;      // largest top-left position at which a window of the estimated size fits

    // `scale` must be positive, finite and normal (the caller checks).
    Cascade(shell::Rect work_area, shell::PhysicalPosition main_position, Extent estimated_size,
            double scale);

    // Steps the position and answers it; an axis that passes its max wraps to its min.
    Point advance();
};

// Managed state: the cascade while a restore runs, nothing otherwise.
struct Restoring {
    support::Guarded<std::optional<Cascade>> cascade;
};

// All five cascade keys are on.
bool cascade_enabled();

// A scale factor the cascade can divide by.
bool usable_scale(double scale);

// Per axis: configured size times scale plus the frame (outer minus inner of `main`, never negative).
Extent estimate_size(double configured_width, double configured_height, double scale, Extent main_outer,
                     Extent main_inner);

// Called for every editor window being created: while a restore runs, places it at the next
// cascade position and turns centring off. `main` is never moved.
void configure(shell::App &app, shell::WindowConfig &config);

// Runs once at start-up after `main` exists: project windows, detached tabs, `.eml` windows.
void restore(shell::App &app);

} // namespace window_cascade
