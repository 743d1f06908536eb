#include "editor/eml.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "context/build_info.h"
#include "editor/eml_limits.h"
#include "platform/runtime.h"
#include "platform/shell.h"
#include "project/project.h"
#include "project/standalone_files.h"
#include "support/text.h"
#include "support/utf8.h"
#include "windows/editor_window.h"
#include "windows/labels.h"
#include "windows/open_items.h"
#include "windows/untitled.h"

namespace eml {

namespace fs = std::filesystem;

namespace {
namespace lx_editor_eml {

constexpr std::string_view MAIN = window_labels::MAIN;

bool is_eml_path(const fs::path &path) {
    return support::ascii_iequal(path.extension().native(), ".eml");
}

// Whether the text holds anything but white space (the Unicode White_Space characters).
bool only_white_space(std::string_view text) {
    static constexpr std::string_view SPACES[] = {
        " ",      "\t",     "\n",     "\v",     "\f",     "\r",     "\u0085", "\u00A0", "\u1680",
        "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
        "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
    while (!text.empty()) {
        bool matched = false;
        for (auto space : SPACES)
            if (text.starts_with(space)) {
                text.remove_prefix(space.size());
                matched = true;
                break;
            }
        if (!matched)
            return false;
    }
    return true;
}

std::string display_name(const fs::path &path) {
    const std::string stem = path.stem().native();
    if (!support::is_utf8(stem) || only_white_space(stem))
        return "Email";
    return stem;
}

// Main thread: the import of a file opened from the desktop gets an e-mail window of its own, or
// `main` hears that too many are open.
void open_window(shell::App &app, Import import) {
    int open = 0;
    for (const auto &label : app.window_labels())
        if (window_labels::is_eml_window(label))
            ++open;
    if (open >= WINDOW_LIMIT) {
        if (app.has_window(MAIN)) {
            queue(app, MAIN, Import::error("window-limit"));
            (void)app.emit_to(MAIN, IMPORTS_EVENT, nullptr);
        }
        return;
    }
    const std::string label = window_labels::new_label(window_labels::EML_WINDOW);
    // Queued before the window exists, so its page finds it however soon it asks.
    queue(app, label, std::move(import));
    if (auto created = create_editor_window(app, label); !created) {
        if (auto *state = app.try_state<EmailImports>())
            if (auto windows = state->windows.lock())
                (*windows)->queues.erase(label);
        std::fprintf(stderr, "Could not open an email window: %s\n", created.error().c_str());
    }
}

// Main thread: an import read for `target` arrives.
void deliver(shell::App &app, const std::optional<std::string> &target, Import import) {
    if (!target) {
        open_window(app, std::move(import));
        return;
    }
    if (!app.has_window(*target))
        return;
    queue(app, *target, std::move(import));
    (void)app.emit_to(*target, IMPORTS_EVENT, nullptr);
}

} // namespace lx_editor_eml
using namespace lx_editor_eml;
} // namespace

bool takes_part(std::string_view label) {
    return window_labels::is_editor_window(label);
}

bool accepts_drop(std::string_view label) {
    return build_info::enabled("workspace.emlImport.windowDrop") && takes_part(label);
}

Import read_email(const fs::path &path, bool new_window) {
    std::error_code error;
    const auto status = fs::status(path, error);
    if (error || !fs::is_regular_file(status))
        return Import::error("read");
    const auto size = fs::file_size(path, error);
    if (error)
        return Import::error("read");
    if (size > MESSAGE_LIMIT)
        return Import::error("too-large");
    auto bytes = project::bounded_read(path, MESSAGE_LIMIT);
    if (!bytes)
        return Import::error(bytes.error() == "File exceeds the size limit" ? "too-large" : "read");
    auto import = decode(*bytes, display_name(path), new_window);
    if (!import && (import.error() == TOO_MANY_FIELDS || import.error() == TOO_MANY_PARTS ||
                    import.error() == TOO_LARGE || import.error() == TOO_COMPLEX))
        return Import::error("too-large");
    if (!import) {
        // The import's reasons are codes the page names in its own words; the cause is told here.
        std::fprintf(stderr, "%s (%s)\n", import.error().c_str(), path.c_str());
        return Import::error("read");
    }
    return std::move(*import);
}

void queue(shell::App &app, std::string_view label, Import import) {
    auto *state = app.try_state<EmailImports>();
    if (!state)
        return;
    auto windows = state->windows.lock();
    if (!windows)
        return;
    Queue &queue = (*windows)->queues[std::string(label)];
    std::uint64_t size = answer_size(import);
    // A message past what the queue holds is refused as the page already knows a message to be
    // refused for its size ("too-large"): the reasons are codes the page names in its own words,
    // and a new one would reach it unnamed. A refusal itself costs no more to hold than the path
    // the drop named, and is always queued, so that every file of a drop is answered.
    if (import.kind == Import::Kind::email && queue.size + size > limits::queue.load()) {
        import = Import::error("too-large");
        size = answer_size(import);
    }
    queue.size += size;
    queue.imports.push_back({std::move(import), size});
}

void dispatch(shell::App &app, std::optional<std::string> target, std::vector<fs::path> paths) {
    if (target ? !accepts_drop(*target) : !build_info::enabled("workspace.emlImport.dock"))
        return;
    std::erase_if(paths, [](const fs::path &path) { return !is_eml_path(path); });
    if (paths.empty())
        return;
    runtime::spawn_blocking([&app, hold = app.hold(), target = std::move(target), paths = std::move(paths)] {
        // One posting per file, in path order, so each arrives as soon as it is read.
        for (const auto &path : paths) {
            auto import = std::make_shared<Import>(read_email(path, !target));
            app.post([&app, target, import] { deliver(app, target, std::move(*import)); });
        }
    });
}

std::vector<fs::path> opened_paths(const std::vector<std::string> &urls) {
    std::vector<fs::path> paths;
    for (const auto &url : urls)
        if (auto path = open_items::file_url_path(url))
            paths.emplace_back(*path);
    return paths;
}

void handle_drop(shell::App &app, const shell::WindowEvent &event) {
    if (event.kind != shell::WindowEvent::Kind::DragDrop || event.drag != shell::DragDropKind::Drop)
        return;
    if (!accepts_drop(event.label))
        return;
    dispatch(app, event.label, event.paths);
}

void handle_window(shell::App &app, shell::WindowEvent &event) {
    using Kind = shell::WindowEvent::Kind;
    if (!takes_part(event.label))
        return;
    auto *state = app.try_state<EmailImports>();
    if (event.kind == Kind::CloseRequested && window_labels::is_eml_window(event.label)) {
        bool listening = false;
        if (state)
            if (auto windows = state->windows.lock())
                listening = (*windows)->listening.contains(event.label);
        // The page saves or discards its work, then answers with close_eml_window. A page that
        // never listened, or cannot be told, lets the window close at once.
        if (listening && app.emit_to(event.label, CLOSE_EVENT, nullptr))
            event.prevent_close();
        return;
    }
    if (event.kind == Kind::Destroyed) {
        if (state)
            if (auto windows = state->windows.lock()) {
                (*windows)->queues.erase(event.label);
                (*windows)->listening.erase(event.label);
            }
        if (event.label != MAIN)
            if (auto *files = app.try_state<project::StandaloneFiles>())
                files->clear(event.label);
    }
}

Result<std::vector<Import>> take_eml_imports(shell::App &app, std::string_view window, EmailImports &state) {
    const bool allowed =
        build_info::enabled("workspace.emlImport.enabled") &&
        (window == MAIN || window_labels::is_project_window(window) || window_labels::is_eml_window(window) ||
         (window_labels::is_detached_tab(window) && accepts_drop(window)));
    if (!allowed)
        return fail("Email import is disabled in this window");
    std::vector<Import> taken;
    bool left = false; // imports stay queued past this answer
    {
        auto windows = state.windows.lock();
        if (!windows)
            return fail("Email import is unavailable");
        (*windows)->listening.insert(std::string(window));
        auto it = (*windows)->queues.find(window);
        if (it == (*windows)->queues.end())
            return taken;
        Queue &queue = it->second;
        // The imports in order while the answer (an array of them) stays within the limit; the
        // first always, which decode weighed alone against it.
        const std::uint64_t limit = limits::answer.load();
        std::uint64_t answer = 2;
        while (!queue.imports.empty()) {
            auto &[import, size] = queue.imports.front();
            if (!taken.empty() && answer + size + 1 > limit)
                break;
            answer += size + 1;
            queue.size -= size;
            taken.push_back(std::move(import));
            queue.imports.pop_front();
        }
        left = !queue.imports.empty();
        if (!left)
            (*windows)->queues.erase(it);
    }
    // The page took what was queued when it heard of it; it hears again of what is left, once this
    // answer has reached it (the event goes out after the command answers), and comes back.
    if (left)
        app.post([&app, label = std::string(window)] { (void)app.emit_to(label, IMPORTS_EVENT, nullptr); });
    return taken;
}

Status close_eml_window(shell::App &app, std::string_view window) {
    if (!window_labels::is_eml_window(window))
        return fail("This is not an email import window");
    LX_TRY_VOID(untitled::forget(app, window));
    // Destroyed, not asked to close: the handshake is over and must not start again.
    app.post([&app, label = std::string(window)] { (void)app.destroy(label); });
    return {};
}

void restore(shell::App &app) {
    if (!build_info::enabled("workspace.emlImport.dock") ||
        !build_info::enabled("workspace.session.untitledRecovery"))
        return;
    auto folder = untitled::directory(app);
    if (!folder)
        return;
    std::error_code error;
    fs::directory_iterator entries(*folder, error);
    if (error)
        return;
    constexpr std::string_view PREFIX = "untitled-";
    constexpr std::string_view SUFFIX = ".json";
    int opened = 0;
    for (auto it = entries; it != fs::directory_iterator() && opened < RESTORE_LIMIT; it.increment(error)) {
        if (error)
            break;
        const std::string name = it->path().filename().native();
        if (!support::is_utf8(name) || !name.starts_with(PREFIX) || !name.ends_with(SUFFIX) ||
            name.size() < PREFIX.size() + SUFFIX.size())
            continue;
        auto label = name.substr(PREFIX.size(), name.size() - PREFIX.size() - SUFFIX.size());
        if (!window_labels::has_kind(label, window_labels::EML_WINDOW))
            continue;
        ++opened;
        (void)create_editor_window(app, label);
    }
}

} // namespace eml
