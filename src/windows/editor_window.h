#pragma once
// Editor windows (`main`, project, detached-tab and e-mail import windows) are all copies of the
// configured `main` window that differ only in label, position, visibility and title bar.
#include <string_view>

#include "support/result.h"

namespace shell {
class App;
struct WindowConfig;
} // namespace shell

// Keeps the web engine's own context menu out of our pages (editor and child windows), in
// sub-frames as well.
inline constexpr const char *NO_CONTEXT_MENU =
    "document.addEventListener('contextmenu', event => event.preventDefault(), { capture: true });";

// Creates the editor window `label` from the `main` configuration. Main thread or a command task;
// the shell itself creates the window on the main thread.
Status create_editor_window(shell::App &app, std::string_view label);

// The builder step that updater::open_window runs: the window and its webview from `config`.
Status build_editor_window(shell::App &app, const shell::WindowConfig &config);
