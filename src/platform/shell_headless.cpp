/*
 * Runs the shell without a display: windows, monitors and focus are records in memory, and what is
 * sent to a page is logged instead of shown. One mutex guards the window records and State.
 * Methods that change windows gather their events under that lock and dispatch them after
 * releasing it. Deferred work goes through a single task queue, drained either by run_loop until
 * an exit code is set or by run_pending and pump_until on the caller's thread. Tests prepare
 * monitors, failures and pictures beforehand, inject user actions through the simulate methods,
 * and read the logs back as copies.
 */
#include "platform/shell_headless.h"
#include "platform/input_monitor.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <map>

namespace shell {

namespace {
// A page of the application's own files ("index.html") is shown from the application's origin, as
// the webview reports it; absolute URLs ("about:blank") stay as they are.
std::string page_url(const std::string& url) {
    // A colon anywhere marks the URL as absolute, so it is returned untouched.
    if (url.find(':') != std::string::npos)
        return url;
    // One leading slash is dropped before the separator is added, so "index.html" and
    // "/index.html" both become the origin followed by "/index.html". An empty URL gives the
    // origin and a bare slash.
    return std::string(APP_ORIGIN) + "/" + (url.starts_with('/') ? url.substr(1) : url);
}

// Halves round away from zero: 252.5 becomes 253 and -252.5 becomes -253. Positions are signed
// because a window may lie left of or above the origin.
std::int32_t to_pixels(double value) { return static_cast<std::int32_t>(std::lround(value)); }
// Negative sizes become 0 before the cast, which would otherwise wrap them to huge unsigned
// values. A positive size below one half also rounds to 0.
std::uint32_t to_extent(double value) { return value <= 0 ? 0 : static_cast<std::uint32_t>(std::lround(value)); }

} // namespace

// What this shell remembers of a window beyond the shared record. The lists grow in call order and
// go away with the window.
struct HeadlessApp::Window : WindowedApp::Record {
    // Kept in logical units as the source from which measure derives the pixel sizes, so a change
    // of scale loses no precision.
    LogicalSize size; // of the content, which the webview fills
    std::size_t reloads = 0;
    std::vector<std::string> scripts;
    // This and the cover stay empty until a change of that kind sets them.
    std::optional<Rgb> background;
    std::optional<Rgb> cover;
    std::vector<SnapshotRequest> snapshots;
    std::vector<StandardItem> edits;
};

// Under the App's lock, beside the window records.
struct HeadlessApp::State {
    // Waited on by run_loop and pump_until; signalled by post and wake_loop.
    std::condition_variable wake;
    // Run first in, first out.
    std::deque<std::function<void()>> tasks;
    // The first entry counts as the primary monitor, for placing new windows and as the fallback
    // scale. The list may be empty.
    std::vector<Monitor> monitors;
    // The room that decorations add around the content, in logical units; see outer.
    LogicalSize frame;
    // Errors by window label, returned by eval and both deliver methods until cleared. The
    // transparent comparison lets a string_view be looked up without building a string.
    std::map<std::string, std::string, std::less<>> failures;
    // Used up by the next create_window call.
    std::optional<std::string> fail_create;
    std::vector<EmittedEvent> events;
    std::vector<ChannelMessage> channel_messages;
    std::optional<AboutPanel> about_panel;
    bool about_panel_takes_focus = true;
    // Scripted pictures by window label, kept until that window's next snapshot; a window that
    // does not exist yet may be scripted.
    std::map<std::string, std::string, std::less<>> snapshots;

    // Falls back to the primary monitor when the point lies on no monitor, and to 1.0 when there
    // are no monitors, so callers get a usable factor for off-screen windows too.
    double scale_at(PhysicalPosition at) const {
        if (auto* monitor = monitor_at(monitors, at))
            return monitor->scale;
        return monitors.empty() ? 1.0 : monitors.front().scale;
    }
    // With a frame of 0 by 28, a decorated 800 by 600 window measures 800 by 628; without
    // decorations it stays 800 by 600.
    LogicalSize outer(const Window& window) const {
        auto size = window.size;
        if (window.config.decorations) {
            size.width += frame.width;
            size.height += frame.height;
        }
        return size;
    }
};

// The cast is unchecked: it holds because create_window and show_about_panel both add a Window,
// and another place that adds records must do the same. Callers hold the lock while they use the
// pointer, and test it for null when the label may be unknown.
HeadlessApp::Window* HeadlessApp::window(std::string_view label) { return static_cast<Window*>(find(label)); }

const HeadlessApp::Window* HeadlessApp::window(std::string_view label) const {
    return static_cast<const Window*>(find(label));
}

// Recomputes scale and pixel sizes, and must run after a change to the position, the size, the
// monitors or the frame. The scale comes from the monitor under the window's position, not from
// the one it overlaps most. At scale 1.5, 800 by 600 content gives an inner size of 1200 by 900; a
// frame 28 high makes the outer size 1200 by 942.
void HeadlessApp::measure(Window& window) const {
    window.scale = state_->scale_at(window.position);
    window.inner = {to_extent(window.size.width * window.scale), to_extent(window.size.height * window.scale)};
    auto outer = state_->outer(window);
    window.outer = {to_extent(outer.width * window.scale), to_extent(outer.height * window.scale)};
}

// Takes focus away without giving it to another window. The caller holds the lock and dispatches
// the appended events after releasing it.
void HeadlessApp::blur(std::vector<WindowEvent>& out) {
    for (const auto& record : records())
        if (record->focused) {
            auto event = window_event(record->config.label, WindowEvent::Kind::Focused);
            event.focused = false;
            out.push_back(std::move(event));
            record->focused = false;
        }
}

// The label must name an existing window, since the lookup is not tested for null. A window that
// already has focus produces no events. Otherwise the loser's event comes before the winner's, so
// a listener does not see two focused windows at once.
void HeadlessApp::give_focus(const std::string& label, std::vector<WindowEvent>& out) {
    auto* focused = window(label);
    if (focused->focused)
        return;
    blur(out);
    focused->focused = true;
    auto event = window_event(label, WindowEvent::Kind::Focused);
    event.focused = true;
    out.push_back(std::move(event));
}

HeadlessApp::HeadlessApp() : state_(std::make_unique<State>()) {
    // The work area leaves out the top 25 rows, as a menu bar would: 25 + 1055 = 1080. Default
    // placement and centring use that area, not the full size.
    state_->monitors.push_back(Monitor{.name = "Headless Display",
                                       .position = {0, 0},
                                       .size = {1920, 1080},
                                       .work_area = {0, 25, 1920, 1055},
                                       .scale = 1.0});
    // Editing commands are recorded, as the page would have run them.
    set_edit_commands(*this, [this](std::string_view label, StandardItem command) -> Status {
        std::lock_guard lock(mutex_);
        auto* window = this->window(label);
        if (!window)
            return fail(NOT_FOUND);
        window->edits.push_back(command);
        return {};
    });
}

HeadlessApp::~HeadlessApp() {
    end_holds();
    // Queued tasks may hold replies; dropping them closes those replies.
    std::deque<std::function<void()>> tasks;
    {
        std::lock_guard lock(mutex_);
        // The tasks are swapped into a local that outlives the lock, so they are destroyed with
        // the mutex free and state_ still alive. The mutex is not recursive, so a closing reply
        // that came back for the lock would otherwise deadlock.
        tasks.swap(state_->tasks);
    }
}

// --- Windows ---------------------------------------------------------------------------------------

Status HeadlessApp::create_window(const WindowConfig& config) {
    std::vector<WindowEvent> events;
    {
        std::lock_guard lock(mutex_);
        // The scripted failure comes before admission, so it also answers a config that admit
        // would refuse. It is cleared here, and the next attempt proceeds normally.
        if (state_->fail_create) {
            auto error = std::move(*state_->fail_create);
            state_->fail_create.reset();
            return fail(error);
        }
        // Admission and add happen under one hold of the lock, so no other thread can change the
        // window records between the check and the insertion.
        if (auto admitted = admit(config); !admitted)
            return admitted;

        auto window = std::make_unique<Window>();
        window->config = config;
        window->title = config.title;
        window->url = page_url(config.url);
        window->visible = config.visible;
        window->size = clamp(config, LogicalSize{config.width, config.height});
        const Monitor* primary = state_->monitors.empty() ? nullptr : &state_->monitors.front();
        double scale = primary ? primary->scale : 1.0;
        // Both coordinates are needed; a config with just one of them is placed as if it had none.
        // They are logical and use the primary monitor's scale: x = 100 at scale 2 becomes pixel
        // 200.
        if (config.x && config.y) {
            window->position = {to_pixels(*config.x * scale), to_pixels(*config.y * scale)};
        } else if (primary) {
            auto outer = state_->outer(*window);
            // Worked in pixels, with the outer size scaled first. On the default monitor an
            // undecorated 800 by 600 window lands at x = (1920 - 800) / 2 = 560 and y = 25 + (1055
            // - 600) / 2 = 252.5, rounded to 253. A window larger than the area starts outside it.
            auto area = primary->work_area;
            if (config.center)
                window->position = {to_pixels(area.x + (area.width - outer.width * scale) / 2),
                                    to_pixels(area.y + (area.height - outer.height * scale) / 2)};
            else
                window->position = {area.x, area.y};
        }
        // Measuring needs the position settled, because the position picks the scale. Focus has to
        // wait until after add, because give_focus finds the window by label.
        measure(*window);
        add(std::move(window));
        if (config.visible && config.focus && config.focusable)
            give_focus(config.label, events);
    }
    for (auto& event : events)
        dispatch_window_event(event);
    return {};
}

Status HeadlessApp::change_window(std::string_view label, const WindowChange& change) {
    using Kind = WindowChange::Kind;
    // A logical move is turned into pixels with the scale of the monitor the window is on now, not
    // the one it is going to: {100, 50} at scale 2 becomes {200, 100}. The lock is released before
    // set_position because the MovePixels case takes it again. If the window disappears in
    // between, that second lookup reports it.
    if (change.kind == Kind::Move) {
        std::optional<PhysicalPosition> physical;
        {
            std::lock_guard lock(mutex_);
            auto* w = window(label);
            if (!w)
                return fail(NOT_FOUND);
            auto scale = state_->scale_at(w->position);
            physical = {to_pixels(change.position.x * scale), to_pixels(change.position.y * scale)};
        }
        return set_position(label, *physical);
    }
    std::vector<WindowEvent> events;
    {
        std::lock_guard lock(mutex_);
        auto* w = window(label);
        if (!w)
            return fail(NOT_FOUND);
        switch (change.kind) {
        // Showing a window neither focuses it nor restores it from being minimized.
        case Kind::Show:
            w->visible = true;
            break;
        case Kind::Hide:
            w->visible = false;
            // A hidden window gives up focus, and no other window receives it.
            if (w->focused)
                blur(events);
            break;
        case Kind::Focus:
            // Bringing a window forward shows it, as the platform does.
            w->visible = true;
            w->minimized = false;
            // A window that cannot take focus is still shown and restored, while focus stays where
            // it was.
            if (w->config.focusable)
                give_focus(w->config.label, events);
            break;
        // Visibility is left alone, so a minimized window still counts as visible in its record.
        case Kind::Minimize:
            w->minimized = true;
            if (w->focused)
                blur(events);
            break;
        case Kind::Unminimize:
            w->minimized = false;
            break;
        case Kind::Reload:
            ++w->reloads;
            break;
        case Kind::Title:
            w->title = change.title;
            break;
        case Kind::Move:
            break; // made a MovePixels above
        case Kind::MovePixels: {
            // Read before the position is overwritten, since it is compared with the scale at the
            // new place.
            auto old_scale = state_->scale_at(w->position);
            w->position = change.pixels;
            measure(*w);
            // The scale event precedes Moved. An 800 by 600 window going from scale 1 to scale 2
            // now has an inner size of 1600 by 1200, but no Resized event is added for it here.
            if (auto new_scale = state_->scale_at(change.pixels); new_scale != old_scale) {
                auto changed = window_event(w->config.label, WindowEvent::Kind::ScaleFactorChanged);
                changed.scale_factor = new_scale;
                events.push_back(std::move(changed));
            }
            auto moved = window_event(w->config.label, WindowEvent::Kind::Moved);
            moved.position = change.pixels;
            events.push_back(std::move(moved));
            break;
        }
        case Kind::Resize: {
            w->size = clamp(w->config, change.size);
            measure(*w);
            auto resized = window_event(w->config.label, WindowEvent::Kind::Resized);
            // Listeners get the pixel size after clamping, not the requested logical one: 400 by
            // 300 at scale 2 is reported as 800 by 600. The event is sent even when the size did
            // not change.
            resized.size = w->inner;
            events.push_back(std::move(resized));
            break;
        }
        case Kind::Background:
            w->background = change.color;
            break;
        case Kind::Cover:
            w->cover = change.color;
            break;
        }
    }
    // Handlers run without the lock, so they may call back into the App.
    for (auto& event : events)
        dispatch_window_event(event);
    return {};
}

Status HeadlessApp::destroy(std::string_view label) {
    std::vector<WindowEvent> events;
    bool last_window_gone = false;
    {
        std::lock_guard lock(mutex_);
        if (!window(label))
            return fail(NOT_FOUND);
        // Child windows go with their owner, before it.
        std::vector<std::string> doomed{std::string(label)};
        // The list grows while it is walked, so the loop uses an index; iterators could be
        // invalidated by push_back. If main owns a and b, and a owns c, the list becomes main, a,
        // b, c, and reversing it removes c, b, a, main. It holds copies of the labels because the
        // records are removed below.
        for (std::size_t i = 0; i < doomed.size(); ++i)
            for (const auto& record : records())
                if (record->config.parent == doomed[i])
                    doomed.push_back(record->config.label);
        std::reverse(doomed.begin(), doomed.end());
        for (const auto& gone : doomed) {
            remove(gone);
            events.push_back(window_event(gone, WindowEvent::Kind::Destroyed));
        }
        // Decided under the lock, before any handler runs, so a window created by a Destroyed
        // handler does not cancel the exit request. Without a running loop no exit is asked for.
        last_window_gone = loop_running() && records().empty();
    }
    // The records are already gone here, so a handler that looks up the label of a destroyed
    // window will not find it.
    for (auto& event : events) {
        forget_window_hooks(event.label);
        dispatch_window_event(event);
    }
    // With no window left the shell asks to exit, without a code.
    if (last_window_gone)
        request_exit(std::nullopt);
    return {};
}

// Success means the request was accepted, not that the window has closed: a handler may still
// prevent it.
Status HeadlessApp::request_close(std::string_view label) {
    if (!has_window(label))
        return fail(NOT_FOUND);
    // The label is copied because the view may not outlive this call. The window is looked up
    // again inside the task, since it may have been destroyed by the time the task runs.
    on_main([this, label = std::string(label)] {
        if (!has_window(label))
            return;
        auto event = window_event(label, WindowEvent::Kind::CloseRequested);
        // The event is a named local so that the handlers' decision can be read from it
        // afterwards.
        dispatch_window_event(event);
        if (!event.close_prevented())
            (void)destroy(label);
    });
    return {};
}

Result<LogicalSize> HeadlessApp::webview_size(std::string_view label) const {
    std::lock_guard lock(mutex_);
    auto* w = window(label);
    if (!w)
        return fail(NOT_FOUND);
    return w->size;
}

// For an unknown label the error is returned and done is not called. Otherwise done gets the
// scripted picture, or nullopt if none was scripted. The post comes after the locked block because
// post takes the same lock.
Status HeadlessApp::snapshot(std::string_view label, const SnapshotRequest& request, SnapshotDone done) {
    std::optional<std::string> png;
    {
        std::lock_guard lock(mutex_);
        auto* window = this->window(label);
        if (!window)
            return fail(NOT_FOUND);
        window->snapshots.push_back(request);
        // A scripted picture serves one snapshot: a second request without new scripting gets
        // nullopt.
        if (auto it = state_->snapshots.find(label); it != state_->snapshots.end()) {
            png = std::move(it->second);
            state_->snapshots.erase(it);
        }
    }
    // As a webview does, the picture arrives later, from the loop.
    post([done = std::move(done), png = std::move(png)]() mutable { done(std::move(png)); });
    return {};
}

// Scripting the same label again replaces a picture that has not been used yet.
void HeadlessApp::script_snapshot(std::string label, std::string png) {
    std::lock_guard lock(mutex_);
    state_->snapshots[std::move(label)] = std::move(png);
}

// An unknown label gives an empty list, the same as a window that was never asked for a picture.
std::vector<SnapshotRequest> HeadlessApp::snapshot_requests(std::string_view label) const {
    std::lock_guard lock(mutex_);
    auto* window = this->window(label);
    return window ? window->snapshots : std::vector<SnapshotRequest>{};
}

std::vector<Monitor> HeadlessApp::monitors() const {
    std::lock_guard lock(mutex_);
    return state_->monitors;
}

// The script is stored, not run. A scripted failure returns before that, so a refused script does
// not appear in scripts.
Status HeadlessApp::eval(std::string_view label, std::string_view script) {
    std::lock_guard lock(mutex_);
    auto* window = this->window(label);
    if (!window)
        return fail(NOT_FOUND);
    if (auto it = state_->failures.find(label); it != state_->failures.end())
        return fail(it->second);
    window->scripts.emplace_back(script);
    return {};
}

// --- Loop ------------------------------------------------------------------------------------------

int HeadlessApp::run_loop() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            // The predicate is evaluated with the lock held, so exit_code must not take the lock
            // itself. It also covers spurious wake-ups.
            state_->wake.wait(lock, [&] { return exit_code().has_value() || !state_->tasks.empty(); });
            // The exit code is checked before the queue, so tasks still waiting when the exit is
            // set are not run; loop_ended drops them.
            if (auto code = exit_code())
                return *code;
            // The task is taken off the queue and run without the lock, so it may post further
            // tasks or call other locking methods.
            task = std::move(state_->tasks.front());
            state_->tasks.pop_front();
        }
        task();
    }
}

// Makes run_loop test the exit code again even though no task has arrived.
void HeadlessApp::wake_loop() { state_->wake.notify_all(); }

void HeadlessApp::loop_ended() {
    // Declared before the lock so that it is destroyed after it: dropped tasks run their
    // destructors with the mutex free, as in the destructor.
    std::deque<std::function<void()>> dropped;
    std::lock_guard lock(mutex_);
    dropped.swap(state_->tasks);
}

void HeadlessApp::post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    state_->tasks.push_back(std::move(task));
    state_->wake.notify_one();
}

// Runs the queue on the caller's thread and returns how many tasks ran. Tasks posted by those
// tasks run in the same call, so one that keeps reposting itself keeps this from returning. The
// exit code is not consulted.
std::size_t HeadlessApp::run_pending() {
    std::size_t ran = 0;
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard lock(mutex_);
            if (state_->tasks.empty())
                return ran;
            task = std::move(state_->tasks.front());
            state_->tasks.pop_front();
        }
        task();
        ++ran;
    }
}

bool HeadlessApp::pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Tasks run before the condition is tested, and the condition before the deadline. A zero
        // timeout therefore still drains the queue and tests once, and success at the deadline
        // counts. The condition is called without the lock, so it may use the locking accessors.
        run_pending();
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        // Wake for the next task at once; poll `done` every millisecond for work that sends no task.
        std::unique_lock lock(mutex_);
        state_->wake.wait_for(lock, std::chrono::milliseconds(1), [&] { return !state_->tasks.empty(); });
    }
}

// --- Deliveries ------------------------------------------------------------------------------------

Status HeadlessApp::deliver_event(std::optional<std::string_view> label, std::string_view event,
                                  const Json& payload) {
    std::lock_guard lock(mutex_);
    // An event for one window is logged only if the window exists and has no scripted failure.
    if (label) {
        if (!window(*label))
            return fail(NOT_FOUND);
        if (auto it = state_->failures.find(*label); it != state_->failures.end())
            return fail(it->second);
        state_->events.push_back({std::string(event), std::string(*label), payload});
        return {};
    }
    // A broadcast is logged once, without a label, before failures are looked at. If one of two
    // windows is set to fail, the log holds one entry and the caller still gets that window's
    // error. Failures for labels without a window have no effect here.
    state_->events.push_back({std::string(event), std::nullopt, payload});
    for (const auto& record : records())
        if (auto it = state_->failures.find(record->config.label); it != state_->failures.end())
            return fail(it->second);
    return {};
}

Status HeadlessApp::deliver_channel(std::string_view label, std::uint32_t id, const Json& message) {
    std::lock_guard lock(mutex_);
    if (!window(label))
        return fail(NOT_FOUND);
    // A message that fails is not logged, matching events sent to one window.
    if (auto it = state_->failures.find(label); it != state_->failures.end())
        return fail(it->second);
    state_->channel_messages.push_back({std::string(label), id, message});
    return {};
}

// --- The application's own native interface ------------------------------------------------------

void HeadlessApp::show_about_panel(const AboutPanel& panel) {
    std::vector<WindowEvent> events;
    {
        std::lock_guard lock(mutex_);
        state_->about_panel = panel;
        // The panel is a single window under a fixed label: later calls replace the stored content
        // and bring the same window back.
        auto* window = this->window(ABOUT_PANEL_LABEL);
        if (!window) {
            // Built directly rather than through create_window, so neither admission nor a
            // scripted creation failure applies, and the position stays at its default.
            auto created = std::make_unique<Window>();
            created->config.label = std::string(ABOUT_PANEL_LABEL);
            created->config.url.clear();
            created->config.resizable = false;
            created->size = {285, 230};
            measure(*created);
            window = static_cast<Window*>(&add(std::move(created)));
        }
        window->visible = true;
        window->minimized = false;
        if (state_->about_panel_takes_focus)
            give_focus(std::string(ABOUT_PANEL_LABEL), events);
    }
    for (auto& event : events)
        dispatch_window_event(event);
}

std::optional<AboutPanel> HeadlessApp::about_panel() const {
    std::lock_guard lock(mutex_);
    return state_->about_panel;
}

void HeadlessApp::set_about_panel_takes_focus(bool takes_focus) {
    std::lock_guard lock(mutex_);
    state_->about_panel_takes_focus = takes_focus;
}

// --- Test controls -----------------------------------------------------------------------------------

void HeadlessApp::set_monitors(std::vector<Monitor> monitors) {
    std::lock_guard lock(mutex_);
    state_->monitors = std::move(monitors);
    // Windows keep their positions and logical sizes; scale and pixel sizes are derived again. No
    // events are sent for the change.
    for (const auto& record : records())
        measure(static_cast<Window&>(*record));
}

void HeadlessApp::set_frame(LogicalSize frame) {
    std::lock_guard lock(mutex_);
    state_->frame = frame;
    // The frame counts toward the outer size of decorated windows, so their stored measurements
    // must be refreshed.
    for (const auto& record : records())
        measure(static_cast<Window&>(*record));
}

// An empty error removes the failure. The label need not belong to an existing window yet.
void HeadlessApp::fail_delivery(std::string label, std::string error) {
    std::lock_guard lock(mutex_);
    if (error.empty())
        state_->failures.erase(label);
    else
        state_->failures[std::move(label)] = std::move(error);
}

// Calling this again before a creation replaces the error. Unlike in fail_delivery, an empty
// string does not disarm it: the next creation still fails.
void HeadlessApp::fail_next_create(std::string error) {
    std::lock_guard lock(mutex_);
    state_->fail_create = std::move(error);
}

std::vector<EmittedEvent> HeadlessApp::events() const {
    std::lock_guard lock(mutex_);
    return state_->events;
}

std::vector<EmittedEvent> HeadlessApp::events_named(std::string_view event) const {
    std::lock_guard lock(mutex_);
    std::vector<EmittedEvent> matching;
    for (const auto& emitted : state_->events)
        if (emitted.event == event)
            matching.push_back(emitted);
    return matching;
}

// Channel messages are kept; only the event log is emptied.
void HeadlessApp::clear_events() {
    std::lock_guard lock(mutex_);
    state_->events.clear();
}

std::vector<ChannelMessage> HeadlessApp::channel_messages() const {
    std::lock_guard lock(mutex_);
    return state_->channel_messages;
}

// Both an unknown window and one whose colour was never set give nullopt.
std::optional<Rgb> HeadlessApp::background_color(std::string_view label) const {
    std::lock_guard lock(mutex_);
    auto* window = this->window(label);
    return window ? window->background : std::nullopt;
}

std::optional<Rgb> HeadlessApp::cover(std::string_view label) const {
    std::lock_guard lock(mutex_);
    auto* window = this->window(label);
    return window ? window->cover : std::nullopt;
}

std::vector<std::string> HeadlessApp::scripts(std::string_view label) const {
    std::lock_guard lock(mutex_);
    auto* window = this->window(label);
    return window ? window->scripts : std::vector<std::string>{};
}

std::vector<StandardItem> HeadlessApp::edit_commands(std::string_view label) const {
    std::lock_guard lock(mutex_);
    auto* window = this->window(label);
    return window ? window->edits : std::vector<StandardItem>{};
}

std::size_t HeadlessApp::reload_count(std::string_view label) const {
    std::lock_guard lock(mutex_);
    auto* window = this->window(label);
    return window ? window->reloads : 0;
}

// Covers any stage of a drag, as given by kind. An unknown label is ignored.
void HeadlessApp::simulate_drop(std::string label, DragDropKind kind, std::vector<std::filesystem::path> paths,
                                PhysicalPosition position) {
    if (!has_window(label))
        return;
    auto event = window_event(std::move(label), WindowEvent::Kind::DragDrop);
    event.drag = kind;
    event.paths = std::move(paths);
    event.position = position;
    dispatch_window_event(event);
}

// The variant for a finished drop that also carries clipboard data and promised files; the
// position keeps its default.
void HeadlessApp::simulate_drop(std::string label, std::vector<std::filesystem::path> paths,
                                std::vector<platform::clipboard::Data> data,
                                std::vector<std::shared_ptr<platform::clipboard::PromiseReceiver>> promises) {
    if (!has_window(label))
        return;
    auto event = window_event(std::move(label), WindowEvent::Kind::DragDrop);
    event.drag = DragDropKind::Drop;
    event.paths = std::move(paths);
    event.data = std::move(data);
    event.promises = std::move(promises);
    dispatch_window_event(event);
}

std::optional<std::string> HeadlessApp::simulate_window_open(std::string opener, std::string url,
                                                             std::optional<LogicalSize> size) {
    if (!has_window(opener))
        return std::nullopt;
    // The handler runs without the lock because it may create the window through create_window,
    // which takes it. The URL is copied into the request since it is needed again below.
    auto created = handle_new_window(NewWindowRequest{std::move(opener), url, size});
    if (!created)
        return std::nullopt;
    std::lock_guard lock(mutex_);
    auto* window = this->window(*created);
    if (!window)
        return std::nullopt; // the handler answered a window it did not make
    // The URL is stored as given, without the origin that create_window adds to relative pages.
    window->url = std::move(url);
    return created;
}

bool HeadlessApp::simulate_navigation(std::string label, std::string url) {
    // The decision is made before the lock is taken. If the window disappears after navigation was
    // allowed, the result is still true and there is no record to update.
    if (!has_window(label) || !allow_navigation(label, url))
        return false;
    std::lock_guard lock(mutex_);
    if (auto* window = this->window(label))
        window->url = std::move(url);
    return true;
}

void HeadlessApp::simulate_document_title(std::string label, std::string title) {
    if (has_window(label))
        document_title_changed(label, title);
}

bool HeadlessApp::simulate_menu(std::string id) {
    // The menu is held in a local because item points into it and is read below.
    auto bar = menu();
    auto* item = bar.find(id);
    // A disabled entry, or one that is not a plain item, cannot be chosen: nothing is dispatched
    // and the caller gets false.
    if (!item || !item->enabled || item->kind != MenuItem::Kind::Item)
        return false;
    dispatch_menu_event(id);
    return true;
}

void HeadlessApp::simulate_opened(std::vector<std::string> urls) {
    RunEvent event;
    event.kind = RunEvent::Kind::Opened;
    event.urls = std::move(urls);
    dispatch_run_event(event);
}

void HeadlessApp::simulate_reopen() {
    // Visibility is read inside the task, so the event describes the windows as they are when it
    // is dispatched.
    on_main([this] {
        RunEvent event;
        event.kind = RunEvent::Kind::Reopen;
        event.has_visible_windows = has_visible_windows();
        dispatch_run_event(event);
    });
}

} // namespace shell
