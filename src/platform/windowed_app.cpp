/*
 * Keeps the window records and the loop's state on which a concrete shell is built. Queries copy
 * what they need from a record under the lock, while the methods from show to set_cover leave the
 * records alone and pass a WindowChange to the shell's change_window. run goes through build,
 * Ready, run_loop, Exit and loop_ended in that order, and exit stores a code and wakes the loop.
 * The mutex is not recursive: find, admit, add and remove expect it held, the public queries take
 * it themselves, and the shell's hooks are called from here with it released.
 */
#include "platform/windowed_app.h"

#include <algorithm>
#include <cstdio>

namespace shell {

namespace {

// Plain ASCII ranges, so the locale has no say: "main-1" passes, "my window" fails at the space.
// Empty needs its own test because all_of accepts an empty range.
bool valid_label(std::string_view label) {
    if (label.empty())
        return false;
    return std::all_of(label.begin(), label.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '/' || c == ':' || c == '_';
    });
}

} // namespace

WindowedApp::~WindowedApp() = default;

// --- Records -------------------------------------------------------------------------------------

WindowedApp::Record *WindowedApp::find(std::string_view label) {
    // Records are held by pointer, so the address answered here survives the vector's growth and
    // is valid until the record is removed.
    for (auto &record : records_)
        if (record->config.label == label)
            return record.get();
    return nullptr;
}

const WindowedApp::Record *WindowedApp::find(std::string_view label) const {
    // The cast is harmless because the other overload changes nothing and the result is const
    // again.
    return const_cast<WindowedApp *>(this)->find(label);
}

// Hold the lock from this check until add; otherwise another thread could take the label or remove
// the parent in between.
Status WindowedApp::admit(const WindowConfig &config) const {
    if (!valid_label(config.label))
        return fail("Window labels must only include alphanumeric characters, `-`, `/`, `:` and `_`.");
    if (find(config.label))
        return fail("a window with label `" + config.label + "` already exists");
    // The parent must already have a record. A window naming itself as parent fails too, as its
    // own label is not yet taken.
    if (config.parent && !find(*config.parent))
        return fail(NOT_FOUND);
    return {};
}

// Does not look for duplicates; that is admit's part. The reference stays valid until the record
// is removed.
WindowedApp::Record &WindowedApp::add(std::unique_ptr<Record> record) {
    records_.push_back(std::move(record));
    return *records_.back();
}

void WindowedApp::remove(std::string_view label) {
    // Frees the record, so pointers from find become invalid; an unknown label changes nothing.
    // The label must not view the record's own string, which may be freed while later records are
    // still compared.
    std::erase_if(records_, [&](const auto &record) { return record->config.label == label; });
}

WindowEvent WindowedApp::window_event(std::string label, WindowEvent::Kind kind) {
    WindowEvent event;
    event.label = std::move(label);
    event.kind = kind;
    return event;
}

// Right and bottom edges are exclusive: with monitors at x 0 and 1920, each 1920 wide, x = 1920
// belongs to the second. Widening to 64 bits keeps positions left of the origin signed. The result
// points into the caller's vector.
const Monitor *WindowedApp::monitor_at(const std::vector<Monitor> &monitors, PhysicalPosition at) {
    for (const auto &monitor : monitors)
        if (at.x >= monitor.position.x && at.y >= monitor.position.y &&
            at.x < monitor.position.x + static_cast<std::int64_t>(monitor.size.width) &&
            at.y < monitor.position.y + static_cast<std::int64_t>(monitor.size.height))
            return &monitor;
    return nullptr;
}

// The maximum is applied last and wins a conflict: width 800 with minimum 900 and maximum 700
// becomes 900, then 700.
LogicalSize WindowedApp::clamp(const WindowConfig &config, LogicalSize size) {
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

// --- Queries -------------------------------------------------------------------------------------

bool WindowedApp::has_window(std::string_view label) const {
    std::lock_guard lock(mutex_);
    return find(label) != nullptr;
}

// A snapshot in creation order; windows may come or go once the lock is released.
std::vector<std::string> WindowedApp::window_labels() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> labels;
    for (const auto &record : records_)
        labels.push_back(record->config.label);
    return labels;
}

Result<WindowConfig> WindowedApp::window_config(std::string_view label) const {
    // The lambda returns by value, so the caller gets a copy made under the lock and never a
    // reference into the record.
    return read(label, [](const Record &r) { return r.config; });
}

Result<std::string> WindowedApp::title(std::string_view label) const {
    return read(label, [](const Record &r) { return r.title; });
}

Result<bool> WindowedApp::is_visible(std::string_view label) const {
    return read(label, [](const Record &r) { return r.visible; });
}

Result<bool> WindowedApp::is_focused(std::string_view label) const {
    return read(label, [](const Record &r) { return r.focused; });
}

Result<bool> WindowedApp::is_minimized(std::string_view label) const {
    return read(label, [](const Record &r) { return r.minimized; });
}

Result<PhysicalPosition> WindowedApp::outer_position(std::string_view label) const {
    return read(label, [](const Record &r) { return r.position; });
}

Result<PhysicalSize> WindowedApp::outer_size(std::string_view label) const {
    return read(label, [](const Record &r) { return r.outer; });
}

Result<PhysicalSize> WindowedApp::inner_size(std::string_view label) const {
    return read(label, [](const Record &r) { return r.inner; });
}

Result<double> WindowedApp::scale_factor(std::string_view label) const {
    return read(label, [](const Record &r) { return r.scale; });
}

Result<std::string> WindowedApp::url(std::string_view label) const {
    return read(label, [](const Record &r) { return r.url; });
}

// Decided by the window's outer position alone, not by where most of it lies. An unknown label is
// a failure; a position on no monitor is a success holding none. The lock is already released when
// monitors() is called.
Result<std::optional<Monitor>> WindowedApp::current_monitor(std::string_view label) const {
    auto position = LX_TRY(outer_position(label));
    auto all = monitors();
    auto *monitor = monitor_at(all, position);
    // Copied, because `monitor` points into the local list.
    return monitor ? std::optional(*monitor) : std::nullopt;
}

std::optional<Monitor> WindowedApp::primary_monitor() const {
    auto all = monitors();
    // Relies on monitors() listing the primary one first.
    return all.empty() ? std::nullopt : std::optional(all.front());
}

Status WindowedApp::set_title_bar_style(std::string_view label, TitleBarStyle style) {
    std::lock_guard lock(mutex_);
    auto *record = find(label);
    if (!record)
        return fail(NOT_FOUND);
    record->config.title_bar_style = style;
    return {};
}

Status WindowedApp::add_drag_types(std::string_view label, const std::vector<std::string> &types) {
    std::lock_guard lock(mutex_);
    auto *record = find(label);
    if (!record)
        return fail(NOT_FOUND);
    // Appended without a check for repeats, so a type added twice is listed twice.
    record->drag_types.insert(record->drag_types.end(), types.begin(), types.end());
    return {};
}

std::vector<std::string> WindowedApp::drag_types(std::string_view label) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> types;
    // An unknown label gives an empty list, whereas an existing window has at least
    // "text/uri-list".
    if (auto *record = find(label)) {
        types.push_back("text/uri-list");
        types.insert(types.end(), record->drag_types.begin(), record->drag_types.end());
    }
    return types;
}

// --- Changes -------------------------------------------------------------------------------------

Status WindowedApp::show(std::string_view label) {
    // Called without the lock, as are the other changes below, so change_window can take it to
    // find the window.
    return change_window(label, {.kind = WindowChange::Kind::Show});
}

Status WindowedApp::hide(std::string_view label) {
    return change_window(label, {.kind = WindowChange::Kind::Hide});
}

Status WindowedApp::focus(std::string_view label) {
    return change_window(label, {.kind = WindowChange::Kind::Focus});
}

Status WindowedApp::unminimize(std::string_view label) {
    return change_window(label, {.kind = WindowChange::Kind::Unminimize});
}

Status WindowedApp::minimize(std::string_view label) {
    return change_window(label, {.kind = WindowChange::Kind::Minimize});
}

Status WindowedApp::reload(std::string_view label) {
    return change_window(label, {.kind = WindowChange::Kind::Reload});
}

Status WindowedApp::set_title(std::string_view label, std::string_view title) {
    // The change owns its copy of the title. title() answers the new one only once the shell has
    // updated the record.
    return change_window(label, {.kind = WindowChange::Kind::Title, .title = std::string(title)});
}

Status WindowedApp::set_position(std::string_view label, LogicalPosition position) {
    // Logical points: at scale 2, x = 100 here is the same place as x = 200 in the overload for
    // physical pixels.
    return change_window(label, {.kind = WindowChange::Kind::Move, .position = position});
}

Status WindowedApp::set_position(std::string_view label, PhysicalPosition position) {
    return change_window(label, {.kind = WindowChange::Kind::MovePixels, .pixels = position});
}

Status WindowedApp::set_size(std::string_view label, LogicalSize size) {
    return change_window(label, {.kind = WindowChange::Kind::Resize, .size = size});
}

Status WindowedApp::set_background_color(std::string_view label, Rgb color) {
    return change_window(label, {.kind = WindowChange::Kind::Background, .color = color});
}

Status WindowedApp::set_cover(std::string_view label, std::optional<Rgb> color) {
    return change_window(label, {.kind = WindowChange::Kind::Cover, .color = color});
}

// --- The loop ------------------------------------------------------------------------------------

int WindowedApp::run() {
    // Done first, so that whatever build runs already finds the main thread marked.
    mark_main_thread();
    // A failed build ends here: neither Ready nor Exit is sent, and loop_ended is not called.
    if (auto built = build(); !built) {
        std::fprintf(stderr, "lanternix: %s\n", built.error().c_str());
        return 101;
    }
    {
        // The lock covers only the flag. Handlers of Ready run without it, so they can call the
        // queries or exit() without deadlock, and they already see the loop as running.
        std::lock_guard lock(mutex_);
        loop_running_ = true;
    }
    RunEvent ready;
    ready.kind = RunEvent::Kind::Ready;
    dispatch_run_event(ready);

    // A Ready handler may have called exit() by now, so the exit code can be set before the loop
    // starts.
    const int code = run_loop();

    RunEvent exit_event;
    exit_event.kind = RunEvent::Kind::Exit;
    exit_event.code = code;
    dispatch_run_event(exit_event);
    {
        // Cleared only after the Exit handlers have returned; to them the loop still counts as
        // running.
        std::lock_guard lock(mutex_);
        loop_running_ = false;
    }
    loop_ended();
    return code;
}

void WindowedApp::exit(int code) {
    {
        std::lock_guard lock(mutex_);
        // The first code wins: exit(3) followed by exit(0) keeps 3.
        if (!exit_code_)
            exit_code_ = code;
    }
    // Outside the lock, so the shell may take it while waking. Repeated calls wake the loop again.
    wake_loop();
}

bool WindowedApp::exiting() const {
    // Once true it stays true, since nothing here clears the code.
    std::lock_guard lock(mutex_);
    return exit_code_.has_value();
}

void WindowedApp::set_application_icon(std::string png) {
    {
        std::lock_guard lock(mutex_);
        // A copy, so the hook below can read `png` after the lock is released, even if another
        // thread replaces the stored icon.
        icon_ = png;
    }
    icon_changed(png);
}

std::optional<std::string> WindowedApp::application_icon() const {
    std::lock_guard lock(mutex_);
    return icon_;
}

} // namespace shell
