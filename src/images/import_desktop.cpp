// Images from the desktop: files and image data dropped on an editor window, files another
// application promises during a drag, image files opened from the file manager, and the Paste
// action.
#include <algorithm>
#include <system_error>

#include "images/import.h"
#include "platform/input_monitor.h"
#include "platform/runtime.h"
#include "platform/temp_folder.h"
#include "project/project.h"
#include "support/utf8.h"
#include "windows/editor_window.h"
#include "windows/open_items.h"
#include "windows/tools_windows.h"

namespace image_import {

namespace {

namespace clipboard = platform::clipboard;

std::vector<fs::path> image_paths(const std::vector<std::string> &urls) {
    std::vector<fs::path> paths;
    for (const auto &url : urls)
        if (auto path = open_items::file_url_path(url); path && is_image_path(*path))
            paths.emplace_back(*path);
    return paths;
}

// The first editor window that reports having the focus.
std::optional<std::string> focused_editor_window(shell::App &app) {
    for (const auto &label : app.window_labels()) {
        auto focused = app.is_focused(label);
        if (is_editor_window(label) && focused && *focused)
            return label;
    }
    return std::nullopt;
}

// `main`, created when it is missing; none when it cannot be.
std::optional<std::string> main_window(shell::App &app) {
    if (!app.has_window("main") && !create_editor_window(app, "main"))
        return std::nullopt;
    return "main";
}

// Whether `file` lies inside `folder`, compared component by component.
bool inside(const fs::path &folder, const fs::path &file) {
    const fs::path base = folder.lexically_normal(), path = file.lexically_normal();
    std::vector<fs::path> b(base.begin(), base.end()), p(path.begin(), path.end());
    for (auto *parts : {&b, &p})
        if (!parts->empty() && parts->back().empty())
            parts->pop_back(); // a trailing separator
    return p.size() > b.size() && std::equal(b.begin(), b.end(), p.begin());
}

bool accepted_promise(const clipboard::PromiseReceiver &receiver) {
    for (const auto &name : receiver.file_names())
        if (is_image_path(name))
            return true;
    for (const auto &type : receiver.file_types())
        if (std::find(std::begin(PROMISED_TYPES), std::end(PROMISED_TYPES), type) != std::end(PROMISED_TYPES))
            return true;
    return false;
}

// One promised file, read on the blocking pool while its folder is held.
void read_promised(shell::App &app, std::string label, std::shared_ptr<platform::TempFolder> folder,
                   fs::path file) {
    runtime::spawn_blocking([&app, hold = app.hold(), label = std::move(label), folder = std::move(folder),
                             file = std::move(file)] {
        // The file must still be inside the folder once links are followed.
        std::error_code file_error, folder_error;
        const auto real = fs::canonical(file, file_error);
        const auto base = fs::canonical(folder->path(), folder_error);
        auto bytes = !file_error && !folder_error && inside(base, real)
                         ? project::bounded_read(real, IMAGE_LIMIT)
                         : Result<std::string>(fail("outside the promise folder"));
        if (!bytes) {
            queue(app, label, Import::error("image_import_read"));
            return;
        }
        deliver(app, label, std::move(*bytes), support::lossy_utf8(file.filename().string()), "windowDrop");
    });
}

} // namespace

void register_drop_types(shell::App &app, std::string_view label) {
    if (!require("windowDrop") || !is_editor_window(label))
        return;
    app.post([&app, label = std::string(label)] {
        (void)app.add_drag_types(label, {clipboard::IMAGE_TYPES.begin(), clipboard::IMAGE_TYPES.end()});
    });
}

std::optional<std::string> pasteboard_bytes(const std::vector<clipboard::Data> &offered) {
    if (auto data = clipboard::first_of(offered, clipboard::IMAGE_TYPES))
        return std::move(data->bytes);
    return std::nullopt;
}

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
        std::error_code error;
        return is_image_path(path.string()) && fs::is_regular_file(path, error);
    });
    // The whole list goes on: a folder named like an image beside a real one is reported as unreadable.
    if (has_image) {
        import_paths(app, event.label, event.paths, "windowDrop");
        return;
    }
    if (auto bytes = pasteboard_bytes(event.data)) {
        spawn_bytes_delivery(app, event.label, std::move(*bytes), "windowDrop");
        return;
    }
    receive_promises(app, event.label, event.promises);
}

void receive_promises(shell::App &app, std::string_view label,
                      const std::vector<std::shared_ptr<clipboard::PromiseReceiver>> &promises) {
    std::size_t considered = 0;
    for (const auto &receiver : promises) {
        if (!receiver)
            continue;
        if (++considered > PROMISE_LIMIT)
            break;
        if (!accepted_promise(*receiver))
            continue;
        auto created = platform::TempFolder::create("lanternix-promise-");
        if (!created)
            continue;
        // Held by the receiver's handler and by every read it starts; the last one removes it.
        auto folder = std::make_shared<platform::TempFolder>(std::move(*created));
        const fs::path destination = folder->path();
        receiver->receive(destination, [&app, label = std::string(label), folder](Result<fs::path> file) {
            if (!file) {
                queue(app, label, Import::error("image_import_read"));
                return;
            }
            if (file->empty() || !inside(folder->path(), *file))
                return;
            read_promised(app, label, folder, *file);
        });
    }
}

void open_documents(shell::App &app, const std::vector<std::string> &urls) {
    if (!require("dock"))
        return;
    auto paths = image_paths(urls);
    if (paths.empty())
        return;
    std::optional<std::string> last;
    if (auto *state = app.try_state<ImageImports>())
        if (auto focused = state->focused.lock())
            last = **focused;
    std::optional<std::string> target = focused_editor_window(app);
    if (!target && last && app.has_window(*last))
        target = last;
    if (!target)
        target = main_window(app);
    if (!target)
        return;
    import_paths(app, *target, std::move(paths), "dock");
    (void)app.unminimize(*target);
    (void)app.show(*target);
    (void)app.focus(*target);
}

void open_documents_to(shell::App &app, std::string_view label, const std::vector<std::string> &urls) {
    if (!require("dock"))
        return;
    import_paths(app, std::string(label), image_paths(urls), "dock");
}

void paste_for(shell::App &app, std::optional<std::string> target) {
    if (!require("clipboard"))
        return;
    // A focused tools or terminal window pastes into itself; the clipboard is not looked at.
    if (!target)
        if (auto focused = app.focused_window(); focused && tools_windows::child_owner(app, *focused)) {
            (void)shell::edit_command(app, *focused, shell::StandardItem::Paste);
            return;
        }
    auto pasted = [&app, target](std::optional<clipboard::Data> data) {
        if (data) {
            auto label = target ? target : focused_editor_window(app);
            if (!label)
                label = main_window(app);
            if (label)
                spawn_bytes_delivery(app, *label, std::move(data->bytes), "clipboard");
            return;
        }
        // No image: the window's page pastes whatever the clipboard holds, as it always would.
        if (auto label = target ? target : focused_editor_window(app))
            (void)shell::edit_command(app, *label, shell::StandardItem::Paste);
    };
    auto *board = app.clipboard();
    if (!board) {
        pasted(std::nullopt);
        return;
    }
    board->request({clipboard::IMAGE_TYPES.begin(), clipboard::IMAGE_TYPES.end()}, std::move(pasted));
}

Status paste_clipboard_image(shell::App &app, std::string_view label) {
    LX_TRY_VOID(require("clipboard"));
    LX_TRY_VOID(context(app, label));
    // The loop that would run the paste is gone.
    if (app.exiting())
        return fail("image_import_read");
    app.post([&app, label = std::string(label)] { paste_for(app, label); });
    return {};
}

} // namespace image_import
