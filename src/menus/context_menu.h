#pragma once
// The application's one local input monitor: a secondary click in a window becomes a DOM
// "contextmenu" event at the click point (the page shows its own menu), and key presses serve
// the key mappings (a recording window gets every key; the user's Undo and Redo keys are taken
// from the native Edit menu and handed to the page).
#include <optional>
#include <string>

#include "support/json.h"

namespace shell {
class App;
struct KeyStroke;
struct PointerPress;
} // namespace shell

namespace context_menu {

// Setup (main thread); replaces a monitor already there.
void install(shell::App &app);
// Exit: the monitor goes.
void uninstall(shell::App &app);

// The handlers, as the monitor runs them: true swallows the input.
bool handle_key(shell::App &app, const shell::KeyStroke &press);
bool handle_pointer(shell::App &app, const shell::PointerPress &press);

// The script that dispatches the DOM event at (x, y) in the page.
std::string context_menu_script(double x, double y);
// A number as the shortest text that reads back the same, never in exponent form ("12", "-0.25").
std::string plain_decimal(double value);

} // namespace context_menu
