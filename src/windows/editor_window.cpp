/*
 * Creates editor windows from a copy of the `main` configuration. `create_editor_window` adjusts
 * the copy and hands it to the updater, whose builder step is `build_editor_window`; the
 * per-window handlers are installed after that.
 */
#include "windows/editor_window.h"

#include "context/build_info.h"
#include "app/startup.h"
#include "context/configuration.h"
#include "images/import.h"
#include "maintenance/updater.h"
#include "platform/shell.h"
#include "windows/tools_windows.h"
#include "windows/cascade.h"

Status create_editor_window(shell::App &app, std::string_view label) {
    const shell::WindowConfig *main = context::window_template("main");
    if (!main)
        return fail("window not found");
    shell::WindowConfig config = *main;
    config.label = std::string(label);
    // The label must be set first, because `configure` uses it to leave `main` alone.
    window_cascade::configure(app, config);
    if (startup::enabled(label))
        config.visible = false;
    if (build_info::enabled("workspace.titleBarTabs")) {
        config.title_bar_style = shell::TitleBarStyle::Overlay;
        config.hidden_title = true;
        config.traffic_light_position = shell::LogicalPosition{15.0, 24.0};
    }
    // If opening fails, none of the installs below run for this label.
    LX_TRY_VOID(updater::open_window(app, config, config.label));
    startup::install(app, config.label);
    tools_windows::install(app, config.label);
    image_import::register_drop_types(app, config.label);
    return {};
}

Status build_editor_window(shell::App &app, const shell::WindowConfig &config) {
    // The script is added to a copy, so the caller's configuration stays unchanged.
    shell::WindowConfig webview = config;
    webview.initialization_scripts.push_back(NO_CONTEXT_MENU);
    return app.create_window(webview);
}
