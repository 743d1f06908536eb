#pragma once
// The switchboard of the desktop application: for the one-time setup, each run event, each window
// event and each drag-and-drop event it decides, in a fixed order, which subsystems see it, and it
// owns the few rules decided here (which exit requests pass, how a Dock reopen finds or recreates
// the `main` window). Everything runs on the main thread, one event at a time.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace shell {
class App;
struct RunEvent;
struct WindowEvent;
} // namespace shell

namespace system_events {

// The setup step: once, when the event loop starts, before the Ready event. Fails only when the
// `main` window cannot be created, which stops start-up.
Status setup(shell::App &app);

// Run events: exit, exit request, ready, opened documents, Dock reopen.
void handle_app_event(shell::App &app, shell::RunEvent &event);

// Window events other than drag-and-drop.
void handle_window_event(shell::App &app, shell::WindowEvent &event);

// Drag-and-drop events of every webview.
void handle_drag_drop(shell::App &app, shell::WindowEvent &event);

// The files named on the application's command line (the desktop entry's "%F"), as the "file://"
// URLs of an Opened run event: every argument after the program's path that does not begin with
// "-", relative ones taken from `current_folder`.
std::vector<std::string> command_line_urls(const std::vector<std::string> &args,
                                           const std::filesystem::path &current_folder);

// Whether an exit request passes, under the update and keep-running rules; `preparing` and
// `update_exit_flag` describe the updater. Refusing a request without a code may start the quit
// handshake: see handle_app_event.
bool exit_request_passes(std::optional<int> code, bool preparing, bool update_exit_flag);

} // namespace system_events
