#pragma once
// The headless shell: a real main-thread loop, windows kept as records, every emission and
// channel message logged, and dialogs answered from a script. Tests drive it directly; it also
// lets the executable run where no display exists.
#include <deque>
#include <mutex>

#include "platform/headless_dialogs.h"
#include "platform/windowed_app.h"

namespace shell {

struct EmittedEvent {
    std::string event;
    std::optional<std::string> target; // none: sent to every window
    Json payload;
};

struct ChannelMessage {
    std::string label;
    std::uint32_t id = 0;
    Json message;
};

class HeadlessApp final : public WindowedApp {
public:
    HeadlessApp();
    ~HeadlessApp() override;

    Status create_window(const WindowConfig& config) override;
    Status destroy(std::string_view label) override;
    Status request_close(std::string_view label) override;
    // Logs the script; a window whose deliveries fail (fail_delivery) refuses it.
    Status eval(std::string_view label, std::string_view script) override;
    Result<LogicalSize> webview_size(std::string_view label) const override;
    // Answers the picture scripted for the window (script_snapshot), else none.
    Status snapshot(std::string_view label, const SnapshotRequest& request, SnapshotDone done) override;

    void post(std::function<void()> task) override;
    Dialogs& dialogs() override { return dialogs_; }
    void show_about_panel(const AboutPanel& panel) override;
    HeadlessDialogs& headless_dialogs() { return dialogs_; }
    platform::clipboard::Clipboard* clipboard() override { return &clipboard_; }
    platform::clipboard::MemoryClipboard& memory_clipboard() { return clipboard_; }

    // --- Test controls.
    // Runs the tasks queued for the main thread on the calling (main) thread without the loop;
    // returns how many ran.
    std::size_t run_pending();
    // Runs main-thread tasks on the calling (main) thread until `done` answers true or `timeout`
    // passes; answers whether `done` became true. Lets a test on the main thread wait for work
    // that hops to a worker and back without running the loop.
    bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits for a reply while running main-thread tasks: "timed out" after `timeout`.
    template <class T>
    Result<T> pump_wait(runtime::Receiver<T>& reply, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        if (!pump_until([&] { return reply.ready(); }, timeout))
            return fail("timed out");
        return reply.wait();
    }
    template <class T>
    Result<T> pump_wait(runtime::Receiver<T>&& reply, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return pump_wait(reply, timeout);
    }
    // Monitors in physical pixels; the first is the primary one. Empty: no monitor at all.
    void set_monitors(std::vector<Monitor> monitors);
    std::vector<Monitor> monitors() const override;
    // The frame a decorated window adds around its content, in logical points.
    void set_frame(LogicalSize frame);
    // Deliveries (events, channel messages) to `label` fail with `error`; empty error clears it.
    void fail_delivery(std::string label, std::string error);
    // The next create_window fails with `error`.
    void fail_next_create(std::string error);
    std::vector<EmittedEvent> events() const;
    std::vector<EmittedEvent> events_named(std::string_view event) const;
    void clear_events();
    std::vector<ChannelMessage> channel_messages() const;
    std::size_t reload_count(std::string_view label) const;
    // The window's background colour (none until set) and its cover (none when uncovered).
    std::optional<Rgb> background_color(std::string_view label) const;
    std::optional<Rgb> cover(std::string_view label) const;
    // The window's next snapshot answers these PNG bytes (once); later ones answer none again.
    void script_snapshot(std::string label, std::string png);
    // The snapshots asked of the window, in order.
    std::vector<SnapshotRequest> snapshot_requests(std::string_view label) const;
    // Scripts run in the window's webview through eval, in order.
    std::vector<std::string> scripts(std::string_view label) const;
    // The editing commands run in the window's webview (edit_command), in order.
    std::vector<StandardItem> edit_commands(std::string_view label) const;
    // System events as the platform would deliver them.
    void simulate_drop(std::string label, DragDropKind kind, std::vector<std::filesystem::path> paths,
                       PhysicalPosition position = {});
    // A drop that carries typed data and promised files besides (or instead of) paths.
    void simulate_drop(std::string label, std::vector<std::filesystem::path> paths,
                       std::vector<platform::clipboard::Data> data,
                       std::vector<std::shared_ptr<platform::clipboard::PromiseReceiver>> promises = {});
    void simulate_opened(std::vector<std::string> urls);
    void simulate_reopen();
    // A page calls window.open: the opener's new-window handler decides; the created window's
    // webview then shows `url`. Answers the new label, or none when denied.
    std::optional<std::string> simulate_window_open(std::string opener, std::string url,
                                                    std::optional<LogicalSize> size = std::nullopt);
    // A webview navigates; answers whether the navigation handler let it.
    bool simulate_navigation(std::string label, std::string url);
    // The page's document title changes.
    void simulate_document_title(std::string label, std::string title);
    // The user chooses the menu item with this id; false when there is no such enabled item.
    bool simulate_menu(std::string id);
    // The user closes the window (its close button).
    void simulate_close_button(std::string label) { (void)request_close(label); }
    // The options of the About panel last shown; none before the first.
    std::optional<AboutPanel> about_panel() const;
    // Whether showing the About panel makes it the key window (true unless changed).
    void set_about_panel_takes_focus(bool takes_focus);

protected:
    Status deliver_event(std::optional<std::string_view> label, std::string_view event, const Json& payload) override;
    Status deliver_channel(std::string_view label, std::uint32_t id, const Json& message) override;
    Status change_window(std::string_view label, const WindowChange& change) override;
    int run_loop() override;
    void wake_loop() override;
    void loop_ended() override;

private:
    struct Window;
    struct State;
    // These want the lock held.
    Window* window(std::string_view label);
    const Window* window(std::string_view label) const;
    // Keeps the window's read-back geometry in step with its position, size, frame and monitor.
    void measure(Window& window) const;
    // Takes focus away from whichever window has it, or gives it to `label`; the caller delivers
    // the events, without the lock.
    void blur(std::vector<WindowEvent>& out);
    void give_focus(const std::string& label, std::vector<WindowEvent>& out);

    std::unique_ptr<State> state_;
    HeadlessDialogs dialogs_;
    platform::clipboard::MemoryClipboard clipboard_;
};

} // namespace shell
