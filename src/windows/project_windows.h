#pragma once
// Project windows: editor windows labelled "project-window-" + UUID, each bound to one project
// folder (or none yet) in project::Workspace before the window exists. A small session record per
// window in the application data folder brings the window back after a restart.
#include <filesystem>
#include <optional>
#include <string>

#include "support/json.h"
#include "support/result.h"

namespace shell {
class App;
}

namespace project_windows {

namespace fs = std::filesystem;

// A record is one JSON string (the root) or null; anything larger is not ours.
inline constexpr std::uint64_t RECORD_LIMIT = 32'768;

// Reply of open_project_window.
struct OpenedProject {
    std::string root; // the canonical root, invalid UTF-8 replaced by U+FFFD
    bool reused = false;
};
void to_json(support::Json &json, const OpenedProject &opened);

// The application data folder plus "project-windows".
Result<fs::path> directory(shell::App &app);

// Writes the label's record (folder created when missing); nothing with session restore off.
Status retain_record(shell::App &app, const std::string &label, const std::optional<fs::path> &root);
// Deletes the label's record (missing is success); only for project-window labels with restore on.
Status forget(shell::App &app, const std::string &label);

// Sets the label's root in project::Workspace, then creates the window; undone when creation fails.
Status create(shell::App &app, const std::string &label, const std::optional<fs::path> &root);
// A new label with its record, then the window; the new label.
Result<std::string> create_with_root(shell::App &app, const std::optional<fs::path> &root);
// An empty project window (the menu's new-window item and new_editor_window).
Result<std::string> create_empty_window(shell::App &app);
// A project window for the command-line tool, with the folder as its project when given.
Result<std::string> create_command_window(shell::App &app, const std::optional<std::string> &folder);

// Reopens the recorded project windows with their old labels; failures are dropped silently.
void restore(shell::App &app);

// Commands. open_project_window and new_editor_window run on a task and post their window work
// to the main thread; project_window_root runs on the main thread.
Result<OpenedProject> open_project_window(shell::App &app, const std::string &window, const std::string &root,
                                          bool recent, std::optional<bool> reuse_empty);
Result<std::string> new_editor_window(shell::App &app);
Result<std::optional<std::string>> project_window_root(shell::App &app, const std::string &window);

} // namespace project_windows
