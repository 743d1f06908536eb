#pragma once
// Session restore: the windows of the previous session come back at start-up, placed in a
// cascade from the `main` window. The cascade exists only while the restore runs, so windows
// opened later keep the `main` configuration's placement.
#include <cstdint>
#include <optional>

#include "support/guarded.h"

namespace shell {
class App;
struct WindowConfig;
} // namespace shell

namespace window_cascade {

// Each restored window sits this many logical points right of and below the previous one.
inline constexpr double STEP = 28.0;

struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point &) const = default;
};

struct PhysicalRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct PhysicalSize {
    double width = 0;
    double height = 0;
};

// All members in logical points.
struct Cascade {
    Point position; // the position last given to a window; starts at `main`'s
    Point min;      // top-left corner of the work area
    Point max;      // largest top-left position at which a window of the estimated size fits

    // `scale` must be positive, finite and normal (the caller checks).
    Cascade(PhysicalRect work_area, Point main_position, PhysicalSize estimated_size, double scale);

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
PhysicalSize estimate_size(double configured_width, double configured_height, double scale,
                           PhysicalSize main_outer, PhysicalSize main_inner);

// Called for every editor window being created: while a restore runs, places it at the next
// cascade position and turns centring off. `main` is never moved.
void configure(shell::App &app, shell::WindowConfig &config);

// Runs once at start-up after `main` exists: project windows, detached tabs, `.eml` windows.
void restore(shell::App &app);

} // namespace window_cascade
