#pragma once
// Editor windows: every one is a copy of the `main` window's configuration that differs only in
// label, position, visibility and title-bar style.
#include <string_view>

#include "support/result.h"

namespace shell {
class App;
}

// Creates an editor window with `label` from the `main` window's configuration; the error is the
// shell's.
Status create_editor_window(shell::App &app, std::string_view label);
