/*
 * Opens project windows, keeps one small JSON record for each so that they can come back at the
 * next start, and finds or reuses a window when a folder is opened. A new window is made in a
 * fixed order: its record is written, its root is set in the shared Workspace, and then the editor
 * window is created; a failure undoes the earlier steps. Restoring walks the records and goes
 * through the same create, without writing them again. Calls from the page do their checks first
 * and then wait while the main thread does the window work.
 */
#include "windows/project_windows.h"

#include <system_error>

#include "context/build_info.h"
#include "app/command_line.h"
#include "app/startup.h"
#include "context/configuration.h"
#include "platform/app_paths.h"
#include "platform/shell.h"
#include "project/project.h"
#include "support/utf8.h"
#include "windows/editor_window.h"
#include "windows/labels.h"

namespace project_windows {

namespace {

constexpr std::string_view OPEN_DISABLED = "Opening project windows is disabled here";
constexpr std::string_view REUSE_DISABLED =
    "Reusing empty windows is disabled / Reutilizar ventanas vacías está desactivado";
constexpr std::string_view NEW_WINDOWS_DISABLED = "New windows are disabled in this build";

bool all_enabled(std::initializer_list<std::string_view> keys) {
    for (auto key : keys)
        if (!build_info::enabled(key))
            return false;
    return true;
}

bool new_windows_enabled() {
    return all_enabled({"workspace.newWindow", "workspace.projectWindows", "editor.enabled"});
}

// The label is the file name without its extension, and restore reads it back from there, so
// changing this form would orphan existing records.
Result<fs::path> record_path(shell::App &app, const std::string &label) {
    auto folder = LX_TRY(directory(app));
    return folder / (label + ".json");
}

// A record holds a JSON string or null; none for anything else.
std::optional<std::optional<fs::path>> parse_record(std::string_view bytes) {
    // The two optionals mean different things. The outer one is empty for an unusable record such
    // as 42, which restore skips; the inner one is empty for null, a window without a project. The
    // text "/work/a" in quotes fills both.
    auto value = support::parse_json(bytes);
    if (!value)
        return std::nullopt;
    if (value->is_null())
        return std::optional<fs::path>{};
    if (value->is_string())
        return std::optional<fs::path>{fs::path(value->get<std::string>())};
    return std::nullopt;
}

// The main-thread step of open_project_window.
Result<bool> open_on_main(shell::App &app, const std::string &window, const fs::path &root,
                          bool reuse_empty) {
    auto &workspace = app.state<project::Workspace>();
    auto owner = LX_TRY(workspace.owner(root));
    // This comes before reuse, so a project already shown is brought forward instead of appearing
    // in a second window. An owner whose window no longer exists is ignored and the steps below go
    // on.
    if (owner && app.has_window(*owner)) {
        LX_TRY_VOID(startup::focus(app, *owner));
        if (build_info::enabled("workspace.sidebarToggle"))
            LX_TRY_VOID(app.emit_to(*owner, "lanternix:show-project-sidebar", nullptr));
        return false;
    }
    {
        // The guard is confined to this block because create, called further down, locks the
        // workspace itself.
        auto guard = LX_TRY(workspace.lock(window));
        if (reuse_empty) {
            if (!build_info::enabled("workspace.reuseEmptyWindow"))
                return fail(std::string(REUSE_DISABLED));
            bool reusable = window == window_labels::MAIN || window_labels::is_project_window(window);
            // A window that already has a project, or is of another kind, is no error: control
            // leaves the block and a new window is made.
            if (reusable && !guard.root()) {
                // The record is rewritten under the workspace lock so that the window and its
                // record never disagree about the root.
                if (window != window_labels::MAIN)
                    LX_TRY_VOID(retain_record(app, window, root));
                // Set after the record is written, so a failed write leaves the window without a
                // project, as it was. The main window has no record to rewrite.
                guard.set(root);
                return true;
            }
        }
    }
    // The record goes first and is removed again if the window cannot be created; otherwise the
    // next start would restore a window that was never shown. A failure of that removal is ignored
    // in favour of the creation error.
    auto label = window_labels::new_label(window_labels::PROJECT_WINDOW);
    LX_TRY_VOID(retain_record(app, label, root));
    if (auto created = create(app, label, root); !created) {
        (void)forget(app, label);
        return fail(created.error());
    }
    return false;
}

} // namespace

void to_json(support::Json &json, const OpenedProject &opened) {
    json = support::Json{{"root", opened.root}, {"reused", opened.reused}};
}

Result<fs::path> directory(shell::App &app) {
    (void)app;
    auto data = LX_TRY(platform::app_data_dir(context::IDENTIFIER));
    return data / "project-windows";
}

Status retain_record(shell::App &app, const std::string &label, const std::optional<fs::path> &root) {
    // With restoring switched off this succeeds without writing, so callers need no test of their
    // own.
    if (!build_info::enabled("workspace.session.restore"))
        return {};
    std::string text = "null";
    if (root) {
        // JSON text is UTF-8, so a path with other bytes could not be read back unchanged. It is
        // refused, and the window is then not opened with it.
        if (!support::is_utf8(root->native()))
            return fail("path contains invalid UTF-8 characters");
        // Dumping adds the quotes and escapes, so a folder named "null" is stored as a string and
        // stays distinct from the bare null above.
        text = support::Json(root->native()).dump();
    }
    auto path = LX_TRY(record_path(app, label));
    return project::atomic_write(path, text, true);
}

Status forget(shell::App &app, const std::string &label) {
    // Labels of other windows, the main one included, have no record, so for them this succeeds
    // without touching the disk.
    if (!window_labels::is_project_window(label) || !build_info::enabled("workspace.session.restore"))
        return {};
    auto path = LX_TRY(record_path(app, label));
    std::error_code error;
    // Removing a file that is already gone counts as success, so the call can be repeated.
    if (!fs::remove(path, error) && error && error != std::errc::no_such_file_or_directory)
        return fail(error.message());
    return {};
}

// Writes no record itself: create_with_root and open_on_main do that beforehand, while restore
// starts from an existing one.
Status create(shell::App &app, const std::string &label, const std::optional<fs::path> &root) {
    auto &workspace = app.state<project::Workspace>();
    {
        // The root is in place before the window exists, so the window does not start out as an
        // empty one. The inner block releases the lock before the window is created and before
        // remove is called.
        auto guard = LX_TRY(workspace.lock(label));
        guard.set(root);
    }
    if (auto created = create_editor_window(app, label); !created) {
        // Takes back the root set above; left there, it would make the folder look owned by a
        // window that does not exist.
        workspace.remove(label);
        return fail(created.error());
    }
    return {};
}

Result<std::string> create_with_root(shell::App &app, const std::optional<fs::path> &root) {
    auto label = window_labels::new_label(window_labels::PROJECT_WINDOW);
    LX_TRY_VOID(retain_record(app, label, root));
    if (auto created = create(app, label, root); !created) {
        (void)forget(app, label);
        return fail(created.error());
    }
    return label;
}

Result<std::string> create_empty_window(shell::App &app) {
    if (!new_windows_enabled())
        return fail(std::string(NEW_WINDOWS_DISABLED));
    return create_with_root(app, std::nullopt);
}

// The root is made canonical before a label or record exists, so a bad folder leaves nothing
// behind. Without a folder the result is an empty window, for which open_command_paths then queues
// files.
Result<std::string> create_command_window(shell::App &app, const std::optional<std::string> &folder) {
    if (!command_line::require())
        return fail("Command-line opening is disabled");
    if (folder && !build_info::enabled("workspace.open.folders"))
        return fail("Opening folders is disabled");
    if (!new_windows_enabled())
        return fail(std::string(NEW_WINDOWS_DISABLED));
    std::optional<fs::path> root;
    if (folder)
        root = LX_TRY(project::canonical_root(*folder));
    return create_with_root(app, root);
}

// Does what it can: a record that cannot be read, understood or opened is passed over, its file is
// left in place, and no error reaches the caller.
void restore(shell::App &app) {
    if (!all_enabled({"workspace.projectWindows", "workspace.session.restore"}))
        return;
    auto folder = directory(app);
    if (!folder)
        return;
    std::error_code error;
    fs::directory_iterator entries(*folder, error);
    if (error)
        return;
    auto &workspace = app.state<project::Workspace>();
    for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
        if (error)
            break;
        const fs::path &path = it->path();
        // The window gets its former label back, so it goes on using the same record file.
        auto label = path.stem().native();
        if (!window_labels::is_project_window(label) || path.extension() != ".json")
            continue;
        auto bytes = project::bounded_read(path, RECORD_LIMIT);
        if (!bytes)
            continue;
        auto record = parse_record(*bytes);
        if (!record)
            continue;
        std::optional<fs::path> root;
        // A null record means a window without a project, which comes back only while new empty
        // windows are allowed.
        if (!*record) {
            if (!build_info::enabled("workspace.newWindow"))
                continue;
        } else {
            // A relative path would depend on the directory the program was started from.
            if (!(*record)->is_absolute())
                continue;
            auto canonical = project::canonical_root(**record);
            if (!canonical)
                continue;
            auto owner = workspace.owner(*canonical);
            // Skipped when the owner cannot be determined and when there is one. create sets the
            // root before the next record is looked at, so of two records naming one folder only
            // the first is restored.
            if (!owner || *owner)
                continue;
            root = *canonical;
        }
        (void)create(app, label, root);
    }
}

Result<OpenedProject> open_project_window(shell::App &app, const std::string &window, const std::string &root,
                                          bool recent, std::optional<bool> reuse_empty) {
    bool reuse = reuse_empty.value_or(false);
    // The flag depends on where the folder came from: the recent list has its own switch, separate
    // from the one for opening folders.
    if (!build_info::enabled("workspace.projectWindows") ||
        !build_info::enabled(recent ? "workspace.recentProjects" : "workspace.open.folders") ||
        !window_labels::is_editor_window(window))
        return fail(std::string(OPEN_DISABLED));
    if (reuse && !build_info::enabled("workspace.reuseEmptyWindow"))
        return fail(std::string(REUSE_DISABLED));
    fs::path requested(root);
    if (!requested.is_absolute())
        return fail("Choose a project folder");
    // Resolved on the calling thread, so the main thread is not kept waiting for the disk, and the
    // ownership test compares canonical paths.
    auto canonical = LX_TRY(project::canonical_root(requested));
    // Blocks until the main thread has answered. The strings and the path are captured by copy,
    // the application by reference.
    auto reply = app.run_on_main<Result<bool>>([&app, window, canonical, reuse] {
                        return open_on_main(app, window, canonical, reuse);
                    })
                     .wait();
    // There are two layers of failure: no reply at all is reported here, while an error from
    // open_on_main is inside the reply and passed on with its own text below.
    if (!reply)
        return fail("Could not open the project window");
    auto reused = LX_TRY(std::move(*reply));
    // Bytes that are not UTF-8 are replaced in the answer, so this text may differ from the real
    // path; the workspace keeps the exact one.
    return OpenedProject{support::lossy_utf8(canonical.native()), reused};
}

Result<std::string> new_editor_window(shell::App &app) {
    // Refuses early, before the main thread is involved; create_empty_window tests the same flags
    // for callers that reach it directly.
    if (!new_windows_enabled())
        return fail(std::string(NEW_WINDOWS_DISABLED));
    auto reply = app.run_on_main<Result<std::string>>([&app] { return create_empty_window(app); }).wait();
    if (!reply)
        return fail("Could not open the editor window");
    return std::move(*reply);
}

Result<std::optional<std::string>> project_window_root(shell::App &app, const std::string &window) {
    if (!window_labels::is_project_window(window))
        return fail("This window does not own a project");
    auto guard = LX_TRY(app.state<project::Workspace>().lock(window));
    // A project window without a project gives an empty value, which is distinct from the error
    // for a window of another kind.
    if (!guard.root())
        return std::optional<std::string>{};
    return std::optional<std::string>{support::lossy_utf8(guard.root()->native())};
}

} // namespace project_windows
