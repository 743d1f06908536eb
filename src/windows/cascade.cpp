/*
 * Brings back the previous session's windows and staggers them across the screen. `restore` puts a
 * `Cascade` built from `main`'s placement into the shared `Restoring` state, then reopens project
 * windows, detached tabs and e-mail windows in that order. Each window created meanwhile passes
 * through `configure`, which takes the next position under the state's lock. If the cascade is off
 * or cannot be set up, the windows are still reopened, only without a cascade position.
 */
#include "windows/cascade.h"

#include <algorithm>
#include <cmath>

#include "context/build_info.h"
#include "context/configuration.h"
#include "editor/eml.h"
#include "platform/shell.h"
#include "project/project.h"
#include "support/utf8.h"
#include "windows/project_windows.h"
#include "windows/tab_windows.h"
#include "windows/untitled.h"
#include "windows/labels.h"

namespace window_cascade {

// Converts physical pixels to logical points. With a work area at x 0, 2880 wide, an estimated
// width of 2000 and scale 2, `max.x` is (2880 - 2000) / 2 = 440. A window larger than the work
// area gives `max` equal to `min`, which keeps the range valid for `std::clamp` and puts every
// window at the corner.
Cascade::Cascade(shell::Rect work_area, shell::PhysicalPosition main_position, Extent estimated_size,
                 double scale) {
    min = {work_area.x / scale, work_area.y / scale};
    max = {min.x + std::max((double(work_area.width) - estimated_size.width) / scale, 0.0),
           min.y + std::max((double(work_area.height) - estimated_size.height) / scale, 0.0)};
    position = {std::clamp(main_position.x / scale, min.x, max.x),
                std::clamp(main_position.y / scale, min.y, max.y)};
}

// The step comes before the answer, so the first restored window does not cover `main`. The axes
// wrap separately: with x at 84, a min of 0 and a max of 100, the step to 112 returns x to 0 while
// y carries on downwards. Landing exactly on the max is allowed.
Point Cascade::advance() {
    Point next{position.x + STEP, position.y + STEP};
    if (next.x > max.x)
        next.x = min.x;
    if (next.y > max.y)
        next.y = min.y;
    position = next;
    return next;
}

bool cascade_enabled() {
    for (auto key : {"workspace.session.cascadeWindows", "workspace.session.restore",
                     "workspace.session.enabled", "workspace.enabled", "editor.enabled"})
        if (!build_info::enabled(key))
            return false;
    return true;
}

// `isnormal` rules out zero, subnormals, infinities and NaN; the second test rules out negative
// values.
bool usable_scale(double scale) {
    return std::isnormal(scale) && scale > 0;
}

// The frame is already in physical pixels, so only the configured size is scaled. For 800 points
// at scale 2 with `main` 1620 outside and 1600 inside, the width is 1600 + 20 = 1620.
Extent estimate_size(double configured_width, double configured_height, double scale, Extent main_outer,
                     Extent main_inner) {
    return {configured_width * scale + std::max(main_outer.width - main_inner.width, 0.0),
            configured_height * scale + std::max(main_outer.height - main_inner.height, 0.0)};
}

} // namespace window_cascade

namespace window_cascade {

namespace {

// Step 1 of restore: the cascade from `main`'s placement, or none when anything is missing.
std::optional<Cascade> set_up(shell::App &app) {
    if (!app.has_window(window_labels::MAIN))
        return std::nullopt;
    std::optional<shell::Monitor> monitor;
    // The primary monitor stands in both when the query fails and when it finds no monitor for
    // `main`.
    if (auto current = app.current_monitor(window_labels::MAIN); current && *current)
        monitor = **current;
    else
        monitor = app.primary_monitor();
    if (!monitor || !usable_scale(monitor->scale))
        return std::nullopt;
    auto outer_position = app.outer_position(window_labels::MAIN);
    auto outer_size = app.outer_size(window_labels::MAIN);
    auto inner_size = app.inner_size(window_labels::MAIN);
    if (!outer_position || !outer_size || !inner_size)
        return std::nullopt;
    const shell::WindowConfig *configured = context::window_template(window_labels::MAIN);
    if (!configured)
        return std::nullopt;
    double scale = monitor->scale;
    auto estimated = estimate_size(configured->width, configured->height, scale,
                                   {double(outer_size->width), double(outer_size->height)},
                                   {double(inner_size->width), double(inner_size->height)});
    return Cascade(monitor->work_area, *outer_position, estimated, scale);
}

bool all_enabled(std::initializer_list<std::string_view> keys) {
    for (auto key : keys)
        if (!build_info::enabled(key))
            return false;
    return true;
}

// Whether a record of this kind comes back in this build.
bool reopens(shell::App &app, const std::string &label, tab_windows::DetachedTab::Kind kind) {
    using Kind = tab_windows::DetachedTab::Kind;
    switch (kind) {
    case Kind::untitled:
        return build_info::enabled("workspace.session.untitledRecovery");
    case Kind::empty:
        // A cleared tab is worth a window only when the window kept untitled work.
        return untitled::has_recovery(app, label);
    case Kind::keyBindings:
        return build_info::enabled("workspace.keyBindings");
    default:
        return true;
    }
}

// Step 3 of restore: the detached-tab windows of the previous session, from their record files,
// under their old labels. Only the first entries of the folder are looked at, so that a folder
// filled by something else cannot stall the start.
void restore_detached_tabs(shell::App &app) {
    if (!all_enabled({"workspace.detachTabs", "workspace.session.restore", "workspace.crashRecovery"}))
        return;
    auto folder = tab_windows::session_directory(app);
    if (!folder)
        return;
    std::error_code error;
    std::filesystem::directory_iterator entries(*folder, error);
    if (error)
        return;
    // The paths are gathered before any window opens, so the folder is not being walked while
    // windows are created. The limit counts every entry, including those skipped below.
    std::vector<std::filesystem::path> paths;
    for (auto it = entries;
         it != std::filesystem::directory_iterator() && paths.size() < tab_windows::MAX_WINDOWS;
         it.increment(error)) {
        if (error)
            break;
        paths.push_back(it->path());
    }
    for (const auto &path : paths) {
        // The file name without its extension is the window's label, so it must be UTF-8 and a
        // detached-tab prefix followed by a UUID. A file that fails this or a later check is
        // skipped on its own, and the others still come back.
        const std::string stem = path.stem().native();
        if (!support::is_utf8(stem) || path.extension() != ".json" ||
            !window_labels::has_kind(stem, window_labels::DETACHED_TAB))
            continue;
        auto bytes = project::bounded_read(path, tab_windows::RESTORE_LIMIT);
        if (!bytes)
            continue;
        auto record = tab_windows::parse_detached_tab(*bytes);
        if (!record || !reopens(app, stem, record->kind))
            continue;
        // Not rewritten: the file is the record as it was.
        (void)tab_windows::open_window(app, stem, *record, false);
    }
}

} // namespace

void configure(shell::App &app, shell::WindowConfig &config) {
    if (config.label == window_labels::MAIN || !cascade_enabled())
        return;
    auto *restoring = app.try_state<Restoring>();
    if (!restoring)
        return;
    Point next;
    {
        // An empty optional means no restore is running, and the window keeps its configured
        // placement. Advancing under the lock gives each caller its own step.
        auto lock = restoring->cascade.lock();
        if (!lock || !**lock)
            return;
        next = (**lock)->advance();
    }
    config.x = next.x;
    config.y = next.y;
    config.center = false;
}

void restore(shell::App &app) {
    auto *restoring = app.try_state<Restoring>();
    if (restoring && cascade_enabled()) {
        // The lock is released at the end of this `if`, before any window is reopened. `configure`
        // takes the same lock, so holding it through the calls below could block them.
        if (auto lock = restoring->cascade.lock())
            **lock = set_up(app);
    }
    project_windows::restore(app);
    restore_detached_tabs(app);
    eml::restore(app);
    // Cleared whether or not the cascade was set up, and only after the last group, so that all
    // three share one run of positions.
    if (restoring) {
        if (auto lock = restoring->cascade.lock())
            (*lock)->reset();
    }
}

} // namespace window_cascade
