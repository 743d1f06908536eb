// Images from the desktop: files dropped on an editor window and image files opened from the
// file manager.
#include <algorithm>
#include <system_error>

#include "images/image_import.h"
#include "windows/editor_window.h"
#include "windows/open_items.h"

namespace image_import {

namespace {

std::vector<fs::path> image_paths(const std::vector<std::string> &urls) {
    std::vector<fs::path> paths;
    for (const auto &url : urls)
        if (auto path = open_items::file_url_path(url); path && is_image_path(*path))
            paths.emplace_back(*path);
    return paths;
}

} // namespace

// Remembers the editor window last focused, which open_documents falls back on when no editor
// window has the focus. Other windows leave the remembered label as it was.
void focus(shell::App &app, std::string_view label) {
    if (!require("dock") || !is_editor_window(label))
        return;
    if (auto *state = app.try_state<ImageImports>())
        if (auto focused = state->focused.lock())
            **focused = std::string(label);
}

void handle_drop(shell::App &app, const shell::WindowEvent &event) {
    if (event.kind != shell::WindowEvent::Kind::DragDrop || event.drag != shell::DragDropKind::Drop)
        return;
    if (!require("windowDrop") || !is_editor_window(event.label))
        return;
    const bool has_image = std::any_of(event.paths.begin(), event.paths.end(), [](const fs::path &path) {
        // With the error code a path that is missing or cannot be examined counts as no image
        // instead of throwing.
        std::error_code error;
        return is_image_path(path.string()) && fs::is_regular_file(path, error);
    });
    // The whole list goes on: a folder named like an image beside a real one is reported as unreadable.
    if (has_image)
        import_paths(app, event.label, event.paths, "windowDrop");
}

void open_documents(shell::App &app, const std::vector<std::string> &urls) {
    if (!require("dock"))
        return;
    auto paths = image_paths(urls);
    if (paths.empty())
        return;
    // The label is copied out so that the lock on the state is released before any window is asked
    // about or created.
    std::optional<std::string> last;
    if (auto *state = app.try_state<ImageImports>())
        if (auto focused = state->focused.lock())
            last = **focused;
    std::optional<std::string> target;
    // The target is chosen in order: the editor window that has the focus now, the one last
    // focused if it still exists, "main" if it is open, and last a new "main".
    for (const auto &label : app.window_labels()) {
        auto focused = app.is_focused(label);
        if (is_editor_window(label) && focused && *focused) {
            target = label;
            break;
        }
    }
    // The remembered window may have been closed since, so its label counts only while the window
    // exists.
    if (!target && last && app.has_window(*last))
        target = last;
    if (!target && app.has_window("main"))
        target = "main";
    if (!target) {
        // Without a window there is nowhere to import to, and the opened files are dropped.
        if (!create_editor_window(app, "main"))
            return;
        target = "main";
    }
    import_paths(app, *target, std::move(paths), "dock");
    (void)app.unminimize(*target);
    (void)app.show(*target);
    (void)app.focus(*target);
}

} // namespace image_import
