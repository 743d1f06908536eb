#include "platform/shell_headless.h"
#include "platform/input_monitor.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <type_traits>

namespace shell {

namespace {
// A page of the application's own files ("index.html") is shown from the application's origin, as
// the webview reports it; absolute URLs ("about:blank") stay as they are.
std::string page_url(const std::string& url) {
    if (url.find(':') != std::string::npos)
        return url;
    return std::string(APP_ORIGIN) + "/" + (url.starts_with('/') ? url.substr(1) : url);
}
} // namespace


namespace {

constexpr const char* NOT_FOUND = "window not found";

bool valid_label(std::string_view label) {
    if (label.empty())
        return false;
    return std::all_of(label.begin(), label.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
    });
}

std::int32_t to_pixels(double value) { return static_cast<std::int32_t>(std::lround(value)); }
std::uint32_t to_extent(double value) { return value <= 0 ? 0 : static_cast<std::uint32_t>(std::lround(value)); }

bool contains(const Monitor& monitor, PhysicalPosition at) {
    return at.x >= monitor.position.x && at.y >= monitor.position.y &&
           at.x < monitor.position.x + static_cast<std::int64_t>(monitor.size.width) &&
           at.y < monitor.position.y + static_cast<std::int64_t>(monitor.size.height);
}

WindowEvent window_event(std::string label, WindowEvent::Kind kind) {
    WindowEvent event;
    event.label = std::move(label);
    event.kind = kind;
    return event;
}

WindowEvent focus_event(std::string label, bool gained) {
    auto event = window_event(std::move(label), WindowEvent::Kind::Focused);
    event.focused = gained;
    return event;
}

} // namespace

struct HeadlessApp::Window {
    WindowConfig config;
    std::string title;
    bool visible = false;
    bool minimized = false;
    PhysicalPosition position;
    LogicalSize size;
    std::size_t reloads = 0;
    std::string url;
    std::vector<std::string> scripts;
    std::optional<Rgb> background;
    std::optional<Rgb> cover;
    std::vector<SnapshotRequest> snapshots;
    std::vector<std::string> drag_types{"text/uri-list"};
    std::vector<StandardItem> edits;
};

struct HeadlessApp::State {
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> tasks;
    std::vector<Window> windows; // creation order
    std::optional<std::string> focused;
    std::vector<Monitor> monitors;
    LogicalSize frame;
    std::map<std::string, std::string, std::less<>> failures;
    std::optional<std::string> fail_create;
    std::vector<EmittedEvent> events;
    std::vector<ChannelMessage> channel_messages;
    std::optional<int> exit_code;
    bool running = false;
    std::optional<std::string> application_icon;
    std::optional<AboutPanel> about_panel;
    bool about_panel_takes_focus = true;
    // Scripted pictures by window label, kept until that window's next snapshot; a window that
    // does not exist yet may be scripted.
    std::map<std::string, std::string, std::less<>> snapshots;

    Window* find(std::string_view label) {
        for (auto& window : windows)
            if (window.config.label == label)
                return &window;
        return nullptr;
    }
    const Window* find(std::string_view label) const { return const_cast<State*>(this)->find(label); }

    // Runs `f` on the window under the lock: its value, or "window not found".
    template <class F> auto with(std::string_view label, F&& f) {
        using R = std::invoke_result_t<F&, Window&>;
        std::lock_guard lock(mutex);
        auto* window = find(label);
        if constexpr (std::is_void_v<R>) {
            if (!window)
                return Status(fail(NOT_FOUND));
            f(*window);
            return Status();
        } else {
            if (!window)
                return Result<R>(fail(NOT_FOUND));
            return Result<R>(f(*window));
        }
    }

    const Monitor* monitor_at(PhysicalPosition at) const {
        for (const auto& monitor : monitors)
            if (contains(monitor, at))
                return &monitor;
        return nullptr;
    }
    double scale_at(PhysicalPosition at) const {
        if (auto* monitor = monitor_at(at))
            return monitor->scale;
        return monitors.empty() ? 1.0 : monitors.front().scale;
    }
    LogicalSize clamp(const WindowConfig& config, LogicalSize size) const {
        if (config.min_width)
            size.width = std::max(size.width, *config.min_width);
        if (config.min_height)
            size.height = std::max(size.height, *config.min_height);
        if (config.max_width)
            size.width = std::min(size.width, *config.max_width);
        if (config.max_height)
            size.height = std::min(size.height, *config.max_height);
        return size;
    }
    LogicalSize outer(const Window& window) const {
        auto size = window.size;
        if (window.config.decorations) {
            size.width += frame.width;
            size.height += frame.height;
        }
        return size;
    }
    // Takes focus away from whichever window has it; the caller emits the returned events.
    void blur(std::vector<WindowEvent>& out) {
        if (focused) {
            out.push_back(focus_event(*focused, false));
            focused.reset();
        }
    }
    void give_focus(const std::string& label, std::vector<WindowEvent>& out) {
        if (focused == label)
            return;
        blur(out);
        focused = label;
        out.push_back(focus_event(label, true));
    }
};

HeadlessApp::HeadlessApp() : state_(std::make_unique<State>()) {
    state_->monitors.push_back(Monitor{.name = "Headless Display",
                                       .position = {0, 0},
                                       .size = {1920, 1080},
                                       .work_area = {0, 25, 1920, 1055},
                                       .scale = 1.0});
    // Editing commands are recorded, as the page would have run them.
    set_edit_commands(*this, [this](std::string_view label, StandardItem command) -> Status {
        std::lock_guard lock(state_->mutex);
        auto* window = state_->find(label);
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
        std::lock_guard lock(state_->mutex);
        tasks.swap(state_->tasks);
    }
}

// --- Windows ---------------------------------------------------------------------------------------

Status HeadlessApp::create_window(const WindowConfig& config) {
    std::vector<WindowEvent> events;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->fail_create) {
            auto error = std::move(*state_->fail_create);
            state_->fail_create.reset();
            return fail(error);
        }
        if (!valid_label(config.label))
            return fail("Window labels must only include alphanumeric characters, `-`, `/`, `:` and `_`.");
        if (state_->find(config.label))
            return fail("a window with label `" + config.label + "` already exists");
        if (config.parent && !state_->find(*config.parent))
            return fail(NOT_FOUND);

        Window window;
        window.config = config;
        window.title = config.title;
        window.url = page_url(config.url);
        window.visible = config.visible;
        window.size = state_->clamp(config, LogicalSize{config.width, config.height});
        const Monitor* primary = state_->monitors.empty() ? nullptr : &state_->monitors.front();
        double scale = primary ? primary->scale : 1.0;
        if (config.x && config.y) {
            window.position = {to_pixels(*config.x * scale), to_pixels(*config.y * scale)};
        } else if (primary) {
            auto outer = state_->outer(window);
            auto area = primary->work_area;
            if (config.center)
                window.position = {to_pixels(area.x + (area.width - outer.width * scale) / 2),
                                   to_pixels(area.y + (area.height - outer.height * scale) / 2)};
            else
                window.position = {area.x, area.y};
        }
        state_->windows.push_back(std::move(window));
        if (config.visible && config.focus && config.focusable)
            state_->give_focus(config.label, events);
    }
    for (auto& event : events)
        dispatch_window_event(event);
    return {};
}

Status HeadlessApp::change(std::string_view label,
                           const std::function<void(Window&, std::vector<WindowEvent>&)>& edit) {
    std::vector<WindowEvent> events;
    if (auto changed = state_->with(label, [&](Window& w) { edit(w, events); }); !changed)
        return changed;
    // Handlers run without the lock, so they may call back into the App.
    for (auto& event : events)
        dispatch_window_event(event);
    return {};
}

bool HeadlessApp::has_window(std::string_view label) const {
    std::lock_guard lock(state_->mutex);
    return state_->find(label) != nullptr;
}

std::vector<std::string> HeadlessApp::window_labels() const {
    std::lock_guard lock(state_->mutex);
    std::vector<std::string> labels;
    for (const auto& window : state_->windows)
        labels.push_back(window.config.label);
    return labels;
}

Result<WindowConfig> HeadlessApp::window_config(std::string_view label) const {
    return state_->with(label, [](Window& w) { return w.config; });
}

Status HeadlessApp::show(std::string_view label) {
    return state_->with(label, [](Window& w) { w.visible = true; });
}

Status HeadlessApp::hide(std::string_view label) {
    return change(label, [&](Window& w, std::vector<WindowEvent>& events) {
        w.visible = false;
        if (state_->focused == label)
            state_->blur(events);
    });
}

Status HeadlessApp::focus(std::string_view label) {
    return change(label, [&](Window& w, std::vector<WindowEvent>& events) {
        // Bringing a window forward shows it, as the platform does.
        w.visible = true;
        w.minimized = false;
        if (w.config.focusable)
            state_->give_focus(w.config.label, events);
    });
}

Status HeadlessApp::minimize(std::string_view label) {
    return change(label, [&](Window& w, std::vector<WindowEvent>& events) {
        w.minimized = true;
        if (state_->focused == label)
            state_->blur(events);
    });
}

Status HeadlessApp::unminimize(std::string_view label) {
    return state_->with(label, [](Window& w) { w.minimized = false; });
}

Status HeadlessApp::destroy(std::string_view label) {
    std::vector<WindowEvent> events;
    bool last_window_gone = false;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->find(label))
            return fail(NOT_FOUND);
        // Child windows go with their owner, before it.
        std::vector<std::string> doomed{std::string(label)};
        for (std::size_t i = 0; i < doomed.size(); ++i)
            for (const auto& window : state_->windows)
                if (window.config.parent == doomed[i])
                    doomed.push_back(window.config.label);
        std::reverse(doomed.begin(), doomed.end());
        for (const auto& gone : doomed) {
            if (state_->focused == gone)
                state_->focused.reset();
            std::erase_if(state_->windows, [&](const Window& w) { return w.config.label == gone; });
            events.push_back(window_event(gone, WindowEvent::Kind::Destroyed));
        }
        last_window_gone = state_->running && state_->windows.empty();
    }
    for (auto& event : events) {
        forget_window_hooks(event.label);
        dispatch_window_event(event);
    }
    // With no window left the shell asks to exit, without a code.
    if (last_window_gone)
        request_exit(std::nullopt);
    return {};
}

Status HeadlessApp::request_close(std::string_view label) {
    if (!has_window(label))
        return fail(NOT_FOUND);
    on_main([this, label = std::string(label)] {
        if (!has_window(label))
            return;
        auto event = window_event(label, WindowEvent::Kind::CloseRequested);
        dispatch_window_event(event);
        if (!event.close_prevented())
            (void)destroy(label);
    });
    return {};
}

Status HeadlessApp::reload(std::string_view label) {
    return state_->with(label, [](Window& w) { ++w.reloads; });
}

Status HeadlessApp::set_title(std::string_view label, std::string_view title) {
    return state_->with(label, [&](Window& w) { w.title = std::string(title); });
}

Result<std::string> HeadlessApp::title(std::string_view label) const {
    return state_->with(label, [](Window& w) { return w.title; });
}

Result<bool> HeadlessApp::is_visible(std::string_view label) const {
    return state_->with(label, [](Window& w) { return w.visible; });
}

Result<bool> HeadlessApp::is_focused(std::string_view label) const {
    return state_->with(label, [&](Window&) { return state_->focused == label; });
}

Result<bool> HeadlessApp::is_minimized(std::string_view label) const {
    return state_->with(label, [](Window& w) { return w.minimized; });
}

Result<PhysicalPosition> HeadlessApp::outer_position(std::string_view label) const {
    return state_->with(label, [](Window& w) { return w.position; });
}

Result<PhysicalSize> HeadlessApp::outer_size(std::string_view label) const {
    return state_->with(label, [&](Window& w) {
        auto scale = state_->scale_at(w.position);
        auto outer = state_->outer(w);
        return PhysicalSize{to_extent(outer.width * scale), to_extent(outer.height * scale)};
    });
}

Result<LogicalSize> HeadlessApp::webview_size(std::string_view label) const {
    return state_->with(label, [](Window& w) { return w.size; });
}

Status HeadlessApp::snapshot(std::string_view label, const SnapshotRequest& request, SnapshotDone done) {
    std::optional<std::string> png;
    {
        std::lock_guard lock(state_->mutex);
        auto* window = state_->find(label);
        if (!window)
            return fail(NOT_FOUND);
        window->snapshots.push_back(request);
        if (auto it = state_->snapshots.find(label); it != state_->snapshots.end()) {
            png = std::move(it->second);
            state_->snapshots.erase(it);
        }
    }
    // As a webview does, the picture arrives later, from the loop.
    post([done = std::move(done), png = std::move(png)]() mutable { done(std::move(png)); });
    return {};
}

void HeadlessApp::script_snapshot(std::string label, std::string png) {
    std::lock_guard lock(state_->mutex);
    state_->snapshots[std::move(label)] = std::move(png);
}

std::vector<SnapshotRequest> HeadlessApp::snapshot_requests(std::string_view label) const {
    std::lock_guard lock(state_->mutex);
    auto* window = state_->find(label);
    return window ? window->snapshots : std::vector<SnapshotRequest>{};
}

Result<PhysicalSize> HeadlessApp::inner_size(std::string_view label) const {
    return state_->with(label, [&](Window& w) {
        auto scale = state_->scale_at(w.position);
        return PhysicalSize{to_extent(w.size.width * scale), to_extent(w.size.height * scale)};
    });
}

Status HeadlessApp::set_position(std::string_view label, LogicalPosition position) {
    auto physical = state_->with(label, [&](Window& w) {
        auto scale = state_->scale_at(w.position);
        return PhysicalPosition{to_pixels(position.x * scale), to_pixels(position.y * scale)};
    });
    if (!physical)
        return fail(physical.error());
    return set_position(label, *physical);
}

Status HeadlessApp::set_position(std::string_view label, PhysicalPosition position) {
    return change(label, [&](Window& w, std::vector<WindowEvent>& events) {
        auto old_scale = state_->scale_at(w.position);
        w.position = position;
        if (auto new_scale = state_->scale_at(position); new_scale != old_scale) {
            auto changed = window_event(w.config.label, WindowEvent::Kind::ScaleFactorChanged);
            changed.scale_factor = new_scale;
            events.push_back(std::move(changed));
        }
        auto moved = window_event(w.config.label, WindowEvent::Kind::Moved);
        moved.position = position;
        events.push_back(std::move(moved));
    });
}

Status HeadlessApp::set_size(std::string_view label, LogicalSize size) {
    return change(label, [&](Window& w, std::vector<WindowEvent>& events) {
        w.size = state_->clamp(w.config, size);
        auto scale = state_->scale_at(w.position);
        auto resized = window_event(w.config.label, WindowEvent::Kind::Resized);
        resized.size = {to_extent(w.size.width * scale), to_extent(w.size.height * scale)};
        events.push_back(std::move(resized));
    });
}

Result<double> HeadlessApp::scale_factor(std::string_view label) const {
    return state_->with(label, [&](Window& w) { return state_->scale_at(w.position); });
}

Status HeadlessApp::set_title_bar_style(std::string_view label, TitleBarStyle style) {
    return state_->with(label, [&](Window& w) { w.config.title_bar_style = style; });
}

std::vector<Monitor> HeadlessApp::monitors() const {
    std::lock_guard lock(state_->mutex);
    return state_->monitors;
}

Result<std::optional<Monitor>> HeadlessApp::current_monitor(std::string_view label) const {
    return state_->with(label, [&](Window& w) {
        auto* monitor = state_->monitor_at(w.position);
        return monitor ? std::optional<Monitor>(*monitor) : std::nullopt;
    });
}

std::optional<Monitor> HeadlessApp::primary_monitor() const {
    std::lock_guard lock(state_->mutex);
    if (state_->monitors.empty())
        return std::nullopt;
    return state_->monitors.front();
}

Result<std::string> HeadlessApp::url(std::string_view label) const {
    return state_->with(label, [](Window& w) { return w.url; });
}

Status HeadlessApp::eval(std::string_view label, std::string_view script) {
    std::lock_guard lock(state_->mutex);
    auto* window = state_->find(label);
    if (!window)
        return fail(NOT_FOUND);
    if (auto it = state_->failures.find(label); it != state_->failures.end())
        return fail(it->second);
    window->scripts.emplace_back(script);
    return {};
}

// --- Loop ------------------------------------------------------------------------------------------

int HeadlessApp::run() {
    mark_main_thread();
    if (auto built = build(); !built) {
        std::fprintf(stderr, "lanternix: %s\n", built.error().c_str());
        return 101;
    }
    {
        std::lock_guard lock(state_->mutex);
        state_->running = true;
    }
    RunEvent ready;
    ready.kind = RunEvent::Kind::Ready;
    dispatch_run_event(ready);

    int code = 0;
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(state_->mutex);
            state_->wake.wait(lock, [&] { return state_->exit_code.has_value() || !state_->tasks.empty(); });
            if (state_->exit_code) {
                code = *state_->exit_code;
                break;
            }
            task = std::move(state_->tasks.front());
            state_->tasks.pop_front();
        }
        task();
    }

    RunEvent exit_event;
    exit_event.kind = RunEvent::Kind::Exit;
    exit_event.code = code;
    dispatch_run_event(exit_event);

    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(state_->mutex);
        state_->running = false;
        dropped.swap(state_->tasks);
    }
    return code;
}

void HeadlessApp::post(std::function<void()> task) {
    std::lock_guard lock(state_->mutex);
    state_->tasks.push_back(std::move(task));
    state_->wake.notify_one();
}

void HeadlessApp::exit(int code) {
    std::lock_guard lock(state_->mutex);
    if (!state_->exit_code)
        state_->exit_code = code;
    state_->wake.notify_all();
}

bool HeadlessApp::exiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->exit_code.has_value();
}

std::size_t HeadlessApp::run_pending() {
    std::size_t ran = 0;
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard lock(state_->mutex);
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
        run_pending();
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        // Wake for the next task at once; poll `done` every millisecond for work that sends no task.
        std::unique_lock lock(state_->mutex);
        state_->wake.wait_for(lock, std::chrono::milliseconds(1), [&] { return !state_->tasks.empty(); });
    }
}

// --- Deliveries ------------------------------------------------------------------------------------

Status HeadlessApp::deliver_event(std::optional<std::string_view> label, std::string_view event,
                                  const Json& payload) {
    std::lock_guard lock(state_->mutex);
    if (label) {
        if (!state_->find(*label))
            return fail(NOT_FOUND);
        if (auto it = state_->failures.find(*label); it != state_->failures.end())
            return fail(it->second);
        state_->events.push_back({std::string(event), std::string(*label), payload});
        return {};
    }
    state_->events.push_back({std::string(event), std::nullopt, payload});
    for (const auto& window : state_->windows)
        if (auto it = state_->failures.find(window.config.label); it != state_->failures.end())
            return fail(it->second);
    return {};
}

Status HeadlessApp::deliver_channel(std::string_view label, std::uint32_t id, const Json& message) {
    std::lock_guard lock(state_->mutex);
    if (!state_->find(label))
        return fail(NOT_FOUND);
    if (auto it = state_->failures.find(label); it != state_->failures.end())
        return fail(it->second);
    state_->channel_messages.push_back({std::string(label), id, message});
    return {};
}

// --- The application's own native interface ------------------------------------------------------

void HeadlessApp::set_application_icon(std::string png) {
    std::lock_guard lock(state_->mutex);
    state_->application_icon = std::move(png);
}

std::optional<std::string> HeadlessApp::application_icon() const {
    std::lock_guard lock(state_->mutex);
    return state_->application_icon;
}

void HeadlessApp::show_about_panel(const AboutPanel& panel) {
    std::vector<WindowEvent> events;
    {
        std::lock_guard lock(state_->mutex);
        state_->about_panel = panel;
        auto* window = state_->find(ABOUT_PANEL_LABEL);
        if (!window) {
            Window created;
            created.config.label = std::string(ABOUT_PANEL_LABEL);
            created.config.url.clear();
            created.config.resizable = false;
            created.size = {285, 230};
            state_->windows.push_back(std::move(created));
            window = &state_->windows.back();
        }
        window->visible = true;
        window->minimized = false;
        if (state_->about_panel_takes_focus)
            state_->give_focus(std::string(ABOUT_PANEL_LABEL), events);
    }
    for (auto& event : events)
        dispatch_window_event(event);
}

std::optional<AboutPanel> HeadlessApp::about_panel() const {
    std::lock_guard lock(state_->mutex);
    return state_->about_panel;
}

void HeadlessApp::set_about_panel_takes_focus(bool takes_focus) {
    std::lock_guard lock(state_->mutex);
    state_->about_panel_takes_focus = takes_focus;
}

// --- Test controls -----------------------------------------------------------------------------------

void HeadlessApp::set_monitors(std::vector<Monitor> monitors) {
    std::lock_guard lock(state_->mutex);
    state_->monitors = std::move(monitors);
}

void HeadlessApp::set_frame(LogicalSize frame) {
    std::lock_guard lock(state_->mutex);
    state_->frame = frame;
}

void HeadlessApp::fail_delivery(std::string label, std::string error) {
    std::lock_guard lock(state_->mutex);
    if (error.empty())
        state_->failures.erase(label);
    else
        state_->failures[std::move(label)] = std::move(error);
}

void HeadlessApp::fail_next_create(std::string error) {
    std::lock_guard lock(state_->mutex);
    state_->fail_create = std::move(error);
}

std::vector<EmittedEvent> HeadlessApp::events() const {
    std::lock_guard lock(state_->mutex);
    return state_->events;
}

std::vector<EmittedEvent> HeadlessApp::events_named(std::string_view event) const {
    std::lock_guard lock(state_->mutex);
    std::vector<EmittedEvent> matching;
    for (const auto& emitted : state_->events)
        if (emitted.event == event)
            matching.push_back(emitted);
    return matching;
}

void HeadlessApp::clear_events() {
    std::lock_guard lock(state_->mutex);
    state_->events.clear();
}

std::vector<ChannelMessage> HeadlessApp::channel_messages() const {
    std::lock_guard lock(state_->mutex);
    return state_->channel_messages;
}

Status HeadlessApp::set_background_color(std::string_view label, Rgb color) {
    return state_->with(label, [&](Window& w) { w.background = color; });
}

Status HeadlessApp::set_cover(std::string_view label, std::optional<Rgb> color) {
    return state_->with(label, [&](Window& w) { w.cover = color; });
}

std::optional<Rgb> HeadlessApp::background_color(std::string_view label) const {
    std::lock_guard lock(state_->mutex);
    auto* window = state_->find(label);
    return window ? window->background : std::nullopt;
}

std::optional<Rgb> HeadlessApp::cover(std::string_view label) const {
    std::lock_guard lock(state_->mutex);
    auto* window = state_->find(label);
    return window ? window->cover : std::nullopt;
}

std::vector<std::string> HeadlessApp::scripts(std::string_view label) const {
    std::lock_guard lock(state_->mutex);
    auto* window = state_->find(label);
    return window ? window->scripts : std::vector<std::string>{};
}

Status HeadlessApp::add_drag_types(std::string_view label, const std::vector<std::string>& types) {
    std::lock_guard lock(state_->mutex);
    auto* window = state_->find(label);
    if (!window)
        return fail(NOT_FOUND);
    window->drag_types.insert(window->drag_types.end(), types.begin(), types.end());
    return {};
}

std::vector<std::string> HeadlessApp::drag_types(std::string_view label) const {
    std::lock_guard lock(state_->mutex);
    auto* window = state_->find(label);
    return window ? window->drag_types : std::vector<std::string>{};
}

std::vector<StandardItem> HeadlessApp::edit_commands(std::string_view label) const {
    std::lock_guard lock(state_->mutex);
    auto* window = state_->find(label);
    return window ? window->edits : std::vector<StandardItem>{};
}

std::size_t HeadlessApp::reload_count(std::string_view label) const {
    std::lock_guard lock(state_->mutex);
    auto* window = state_->find(label);
    return window ? window->reloads : 0;
}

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
    auto created = handle_new_window(NewWindowRequest{std::move(opener), url, size});
    if (!created)
        return std::nullopt;
    std::lock_guard lock(state_->mutex);
    auto* window = state_->find(*created);
    if (!window)
        return std::nullopt; // the handler answered a window it did not make
    window->url = std::move(url);
    return created;
}

bool HeadlessApp::simulate_navigation(std::string label, std::string url) {
    if (!has_window(label) || !allow_navigation(label, url))
        return false;
    std::lock_guard lock(state_->mutex);
    if (auto* window = state_->find(label))
        window->url = std::move(url);
    return true;
}

void HeadlessApp::simulate_document_title(std::string label, std::string title) {
    if (has_window(label))
        document_title_changed(label, title);
}

bool HeadlessApp::simulate_menu(std::string id) {
    auto bar = menu();
    auto* item = bar.find(id);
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
    on_main([this] {
        RunEvent event;
        event.kind = RunEvent::Kind::Reopen;
        event.has_visible_windows = has_visible_windows();
        dispatch_run_event(event);
    });
}

} // namespace shell
