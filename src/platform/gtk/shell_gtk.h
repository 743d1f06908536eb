#pragma once
// The desktop shell on GTK 3 and WebKitGTK 4.1: real windows whose webviews load the application's
// scheme, the page bridge (window.lanternix: invoke, listen, Channel), native menus, dialogs, the
// page's confirm() and file drops.
//
// Threads: GTK runs on the main thread only. Queries read a record per window that GTK's signals
// keep current under a lock, so any thread may ask; changes run on the main thread (a call from
// another thread waits for them); exit may be called from any thread. A dialog run on the main
// thread (a nested loop) holds page invocations back until it closes, so no command starts inside
// another one; an exit closes every such dialog as dismissed, and a dialog asked for after it is
// answered so at once.
#include <chrono>
#include <memory>

#include "platform/windowed_app.h"

namespace shell {

class GtkApp final : public WindowedApp {
public:
    // The shell on the default display; none when no display opens (`why` says so).
    static std::unique_ptr<GtkApp> open(std::string *why = nullptr);
    ~GtkApp() override;

    Status create_window(const WindowConfig &config) override;
    Status destroy(std::string_view label) override;
    Status request_close(std::string_view label) override;
    std::vector<Monitor> monitors() const override;
    Status eval(std::string_view label, std::string_view script) override;
    Result<LogicalSize> webview_size(std::string_view label) const override;
    Status snapshot(std::string_view label, const SnapshotRequest &request, SnapshotDone done) override;

    void post(std::function<void()> task) override;
    Dialogs &dialogs() override;
    void show_about_panel(const AboutPanel &panel) override;
    // The system clipboard.
    platform::clipboard::Clipboard *clipboard() override;
    // Runs a standard editing item in the window's webview (the backend's edit commands).
    Status edit_command(std::string_view label, StandardItem command);
    // The standard Zoom and full-screen items of the rendered menu bar.
    void toggle_maximized(std::string_view label);
    void toggle_fullscreen(std::string_view label);

    // --- For tests on a real display.
    // Runs the main loop on the calling (main) thread until `done` answers true or `timeout` passes.
    bool pump_until(const std::function<bool()> &done,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // The X11 window id of a window, for tools that drive the display; none elsewhere.
    std::optional<unsigned long> x11_window(std::string_view label) const;
    // A text/uri-list dropped on the window's webview, as the drop handler receives it.
    void receive_uri_list(std::string_view label, std::string_view uri_list, PhysicalPosition at = {});
    // A drop whose data the handler received: a text/uri-list, typed data, or both.
    void receive_drop(std::string_view label, std::optional<std::string> uri_list,
                      std::vector<platform::clipboard::Data> data, PhysicalPosition at = {});
    // The answers given to pages' confirm() calls so far, in order.
    std::vector<bool> confirm_answers() const;

    // The user chose the menu item with this id (the rendered menu bar calls it).
    void menu_item_chosen(const std::string &id) { dispatch_menu_event(id); }

    // Backend internals, shared with its dialogs and signal handlers.
    struct Impl;

protected:
    Status deliver_event(std::optional<std::string_view> label, std::string_view event,
                         const Json &payload) override;
    Status deliver_channel(std::string_view label, std::uint32_t id, const Json &message) override;
    void schedule_invocation(std::function<void()> deliver) override;
    void menu_changed() override;
    // Changes run on the main thread; a call from another thread waits for them.
    Status change_window(std::string_view label, const WindowChange &change) override;
    int run_loop() override;
    void wake_loop() override;
    void icon_changed(const std::string &png) override;

private:
    GtkApp();
    std::unique_ptr<Impl> impl_;
};

} // namespace shell
