#pragma once
// The application's one local input monitor, which sees key presses and mouse-downs in its windows
// before the windows do, and the editing commands (Paste, Copy, Undo...) a backend runs in a
// window's webview. Backends deliver input through monitor_key and monitor_pointer and register
// how they run editing commands; the core installs the monitor and asks for the commands.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/menu.h"
#include "support/result.h"

namespace shell {

class App;

// A key press in one of the application's windows. The flags are the keys held, as the user
// pressed them (`meta` is Super on Linux).
struct KeyStroke {
    std::string label;              // the window
    std::optional<std::string> key; // "Enter", "Escape", "F1", "ArrowUp", "a", "K"; none: never taken (Tab)
    bool meta = false;
    bool ctrl = false;
    bool alt = false;
    bool shift = false;
};

// A mouse-down in a window's webview.
struct PointerPress {
    std::string label;
    bool secondary = false; // the right button
    bool ctrl = false;      // Control held
    double x = 0;           // page coordinates, from the webview's top-left corner
    double y = 0;
};

// Each answers true to swallow the input (the window never sees it).
struct InputMonitor {
    std::function<bool(const KeyStroke &)> key;
    std::function<bool(const PointerPress &)> pointer;
};

// The monitor of `app`; none removes it. Main thread.
void set_input_monitor(App &app, std::optional<InputMonitor> monitor);
bool has_input_monitor(const App &app);
// For backends, on the main thread: true when the monitor swallows the input.
bool monitor_key(App &app, const KeyStroke &stroke);
bool monitor_pointer(App &app, const PointerPress &press);
// Input as the platform delivers it, from any thread (run on the main thread and waited for).
bool deliver_key(App &app, const KeyStroke &stroke);
bool deliver_pointer(App &app, const PointerPress &press);

// How a backend runs a standard editing item in a window's webview.
using EditCommands = std::function<Status(std::string_view label, StandardItem command)>;
void set_edit_commands(App &app, EditCommands commands);
// "editing commands are unavailable" when the backend runs none (the headless shell).
Status edit_command(App &app, std::string_view label, StandardItem command);

// The App is going away: its monitor and commands go with it.
void forget_input(const App &app);

} // namespace shell
