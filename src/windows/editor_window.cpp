#include "windows/editor_window.h"

#include <string>

#include "context/configuration.h"
#include "platform/shell.h"

Status create_editor_window(shell::App &app, std::string_view label) {
    shell::WindowConfig config = context::main_window();
    config.label = std::string(label);
    return app.create_window(config);
}
