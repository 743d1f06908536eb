#pragma once
// What every shell keeps of its windows and its loop, kept once: a record per window in creation
// order, which the window queries read under one lock from any thread; the changes asked of a
// window, handed to the shell one at a time as a WindowChange; and the course of the loop (setup,
// Ready, the shell's loop, Exit) with its exit code and the application's icon.
//
// A shell keeps its records current (the headless one as it simulates, the desktop one from the
// window system's signals) and keeps whatever else it needs under the same lock.
#include <memory>
#include <mutex>

#include "platform/shell.h"
#include "platform/window_change.h"

namespace shell {

class WindowedApp : public App {
public:
    ~WindowedApp() override;

    // --- Answered from the records.
    bool has_window(std::string_view label) const override;
    std::vector<std::string> window_labels() const override;
    Result<WindowConfig> window_config(std::string_view label) const override;
    Result<std::string> title(std::string_view label) const override;
    Result<bool> is_visible(std::string_view label) const override;
    Result<bool> is_focused(std::string_view label) const override;
    Result<bool> is_minimized(std::string_view label) const override;
    Result<PhysicalPosition> outer_position(std::string_view label) const override;
    Result<PhysicalSize> outer_size(std::string_view label) const override;
    Result<PhysicalSize> inner_size(std::string_view label) const override;
    Result<double> scale_factor(std::string_view label) const override;
    Result<std::string> url(std::string_view label) const override;
    Result<std::optional<Monitor>> current_monitor(std::string_view label) const override;
    std::optional<Monitor> primary_monitor() const override;
    // No shell draws another title bar: the style is kept for readers.
    Status set_title_bar_style(std::string_view label, TitleBarStyle style) override;
    // Records the types; drops of them (and of file lists) reach the window's drop handlers.
    Status add_drag_types(std::string_view label, const std::vector<std::string> &types) override;
    // The drag types the window's webview takes, in order: "text/uri-list", then the added ones.
    std::vector<std::string> drag_types(std::string_view label) const;

    // --- Handed to change_window.
    Status show(std::string_view label) final;
    Status hide(std::string_view label) final;
    Status focus(std::string_view label) final;
    Status unminimize(std::string_view label) final;
    Status minimize(std::string_view label) final;
    Status reload(std::string_view label) final;
    Status set_title(std::string_view label, std::string_view title) final;
    Status set_position(std::string_view label, LogicalPosition position) final;
    Status set_position(std::string_view label, PhysicalPosition position) final;
    Status set_size(std::string_view label, LogicalSize size) final;
    Status set_background_color(std::string_view label, Rgb color) final;
    Status set_cover(std::string_view label, std::optional<Rgb> color) final;

    // --- The loop.
    int run() final;
    void exit(int code) final;
    bool exiting() const final;
    void set_application_icon(std::string png) final;
    std::optional<std::string> application_icon() const final;

protected:
    static constexpr const char *NOT_FOUND = "window not found";

    // What the queries read. A shell may keep more per window in a record of its own kind.
    struct Record {
        virtual ~Record() = default;
        WindowConfig config;
        std::string title;
        std::string url;
        bool visible = false;
        bool focused = false;
        bool minimized = false;
        PhysicalPosition position;
        PhysicalSize inner;
        PhysicalSize outer;
        double scale = 1.0;
        std::vector<std::string> drag_types; // besides text/uri-list, in order
    };

    WindowedApp() = default;

    // Applies one change to the window: "window not found" when there is none.
    virtual Status change_window(std::string_view label, const WindowChange &change) = 0;
    // Runs the loop on the calling (main) thread until exit() and answers the exit code.
    virtual int run_loop() = 0;
    // exit() was called: the loop ends.
    virtual void wake_loop() = 0;
    // After Exit was delivered.
    virtual void loop_ended() {}
    // The application's icon changed (already recorded).
    virtual void icon_changed(const std::string &png) { (void)png; }

    // Guards the records, the loop's state and whatever the shell keeps beside them. The members
    // below that say so want it held.
    mutable std::mutex mutex_;
    Record *find(std::string_view label);
    const Record *find(std::string_view label) const;
    const std::vector<std::unique_ptr<Record>> &records() const { return records_; }
    // Whether a window of this configuration may be created: its label's characters, a label not
    // taken, a parent that exists.
    Status admit(const WindowConfig &config) const;
    Record &add(std::unique_ptr<Record> record);
    void remove(std::string_view label);
    // Between Ready and Exit.
    bool loop_running() const { return loop_running_; }
    std::optional<int> exit_code() const { return exit_code_; }

    // Under the lock: `f`'s answer from the window's record, or "window not found".
    template <class F>
    auto read(std::string_view label, F f) const -> Result<decltype(f(std::declval<const Record &>()))> {
        std::lock_guard lock(mutex_);
        auto *record = find(label);
        if (!record)
            return fail(NOT_FOUND);
        return f(*record);
    }
    // Under the lock: edits the window's record, if there is one.
    template <class F> void write(std::string_view label, F f) {
        std::lock_guard lock(mutex_);
        if (auto *record = find(label))
            f(*record);
    }

    static WindowEvent window_event(std::string label, WindowEvent::Kind kind);
    // The first of the monitors that holds the point; none when none does.
    static const Monitor *monitor_at(const std::vector<Monitor> &monitors, PhysicalPosition at);
    // The size within the configuration's minimum and maximum.
    static LogicalSize clamp(const WindowConfig &config, LogicalSize size);

private:
    std::vector<std::unique_ptr<Record>> records_; // creation order
    std::optional<int> exit_code_;
    std::optional<std::string> icon_;
    bool loop_running_ = false;
};

} // namespace shell
