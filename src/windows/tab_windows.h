#pragma once
// Detached-tab windows: editor windows labelled "detached-tab-" + UUID that each show one tab
// moved out of `main` or a project window. What the tab is lives in one DetachedTab record, kept
// in the TabWindows registry and, so that the window comes back after a crash or a restart, in a
// small JSON file named after the label in the application data folder ("detached-tabs").
//
// A record's life: written, registered and its window opened when a tab is detached; the label
// is marked ready once the window's interface has loaded the tab; replaced when the window saves,
// clears or saves an image draft; forgotten (file first, then registry) when the user closes the
// window or a detach fails. It is never forgotten because the process ends.
//
// Locks: `tabs` and `ready` are never held together.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "project/project.h"
#include "support/guarded.h"
#include "support/json.h"
#include "support/result.h"

namespace shell {
class App;
struct WindowEvent;
} // namespace shell

namespace runtime {
class Clock;
}

namespace project {
struct SavePlace;
}

namespace tab_windows {

namespace fs = std::filesystem;

// At most this many detached windows at once; the next one is refused.
inline constexpr std::size_t MAX_WINDOWS = 24;
// The read cap of a record file at start-up (a text tab holds two texts of up to 2 MiB, which
// JSON may grow sixfold).
inline constexpr std::uint64_t RESTORE_LIMIT = 27'262'976;
// The read cap when only an untitled image draft's id is looked for.
inline constexpr std::uint64_t DRAFT_RECORD_LIMIT = 2'101'248;

inline constexpr std::string_view CLOSE_EVENT = "lanternix:close-detached-window";

// The tab of a detached window, tagged by kind. Members unused by a kind stay empty.
struct DetachedTab {
    enum class Kind { text, untitled, raster, unsupported, settings, keyBindings, empty };
    Kind kind = Kind::empty;
    std::string path;                      // text, untitled ("untitled://" + digits), raster, unsupported
    project::Document document;            // text: the editor's text and the revision on disk
    std::string saved;                     // text: the text as last saved
    bool plain_text = false;               // text
    std::optional<std::string> language;   // text, untitled
    std::string content;                   // untitled; "image-draft://" + UUID for an image draft
    std::optional<std::string> draft_name; // untitled
    bool image = false;                    // untitled
    // text, untitled, raster, unsupported: the project the window it was detached from held. Kept
    // in the record file only: the tab's JSON form leaves it out.
    std::optional<std::string> root;

    bool operator==(const DetachedTab &) const = default;
};

// The kinds' names in the JSON form, in the order of DetachedTab::Kind.
std::string_view kind_name(DetachedTab::Kind kind);

// The kinds that name a file, or become one when saved: text, untitled, raster, unsupported.
bool names_file(DetachedTab::Kind kind);

// Compact JSON with `kind` first and the kind's fields in their order; absent strings as null.
void to_json(support::Json &json, const DetachedTab &tab);
// Keys in any order, unknown keys ignored; a missing or unknown kind, a missing required field or
// a field of the wrong type is an error.
Result<DetachedTab> read_detached_tab(const support::Json &json);
Result<DetachedTab> parse_detached_tab(std::string_view text);
// A record file's text: the JSON form, followed by "root" when the tab has one.
std::string record_text(const DetachedTab &tab);

// The registry, one per process.
class TabWindows {
public:
    support::Guarded<std::map<std::string, DetachedTab, std::less<>>> tabs;
    support::Guarded<std::set<std::string, std::less<>>> ready;

    // The detached window `label` shows the file `path` (a text, raster or unsupported tab).
    bool owns_file(std::string_view label, const fs::path &path);
};

// "detached-tab-" followed by a UUID; asks no feature key.
bool is_detached(std::string_view label);

// The application data folder plus "detached-tabs".
Result<fs::path> session_directory(shell::App &app);
// The label's record file: "This window does not own a detached tab" for other labels.
Result<fs::path> session_file(shell::App &app, std::string_view label);
// Writes the record file while the persistence keys allow it; otherwise succeeds doing nothing.
Status persist(shell::App &app, std::string_view label, const DetachedTab &tab);
// Deletes the record file (and the window's untitled recovery), then the registry entries.
Status forget(shell::App &app, std::string_view label);
// Registers `tab` under `label` (written first when `persist`) and creates the window; undone
// when the window cannot be created.
Status open_window(shell::App &app, std::string_view label, const DetachedTab &tab, bool persist);
// The stored absolute path, provided its chosen form still names the same place:
// "The location of the detached file changed".
Result<fs::path> retained_path(const fs::path &path);
// Where a file tab's stored path is read and written now. A path whose text lies inside the
// project the tab was detached from, or inside a project a window holds, is that project's file:
// reached beneath the project folder and never through a link (its errors are the project's,
// SYMBOLIC_LINK and ROOT_UNAVAILABLE among them). Any other path is checked as `retained_path`
// checks it.
Result<project::SavePlace> retained_place(const DetachedTab &tab);
// The projects a tab's paths are placed among: its own and those the windows hold.
std::vector<fs::path> tab_projects(const DetachedTab &tab);

// The image draft (lowercase hyphenated UUID) the window's record file still refers to: an empty
// set when there is no record file or it holds no image draft. A record file that exists but
// cannot be read answers an error, so that a caller pruning drafts keeps every draft of that
// window instead of deleting the one the unreadable record may hold.
Result<std::set<std::string>> image_draft_ids(shell::App &app, std::string_view label);

// An image draft of `window` was saved to `saved`: a detached window showing exactly that draft
// now shows the saved file as a picture. Errors: `image_import_save`, or the record write's.
Status saved_image(shell::App &app, std::string_view window, std::string_view draft_id,
                   const fs::path &saved);

// ---- Commands of the detached window itself (main thread, except save_detached_source).

// load_detached_tab: the window's record and, for a raster tab, its image as a data URL.
struct InitialTab {
    DetachedTab tab;
    std::optional<std::string> raster;
};
void to_json(support::Json &json, const InitialTab &initial);

// save_detached_source: the file written and its new document.
struct TabSave {
    std::string path;
    project::Document document;
};
void to_json(support::Json &json, const TabSave &save);

// A raster tab's image inside a project is read beneath that project's folder (`retained_place`).
Result<InitialTab> load_detached_tab(std::string_view window, TabWindows &tabs);
Status detached_tab_ready(std::string_view window, TabWindows &tabs);
// A task: an untitled tab waits for the save dialog; none when it was cancelled. The file is placed
// as `retained_place` and `project::place_among` place it among the tab's projects.
Result<std::optional<TabSave>> save_detached_source(shell::App &app, std::string_view window,
                                                    std::string_view content, std::string_view revision,
                                                    const std::optional<std::string> &filename);
Status clear_detached_tab(shell::App &app, std::string_view window, TabWindows &tabs);
Status close_detached_window(shell::App &app, std::string_view window);

// Window events: a close request of a ready detached window becomes CLOSE_EVENT for its
// interface, which saves and then calls close_detached_window.
void handle_window(shell::App &app, shell::WindowEvent &event);

// ---- Detaching a tab of `main` or a project window (a task).

// How the detach waits for the new window's interface: the time, and the pause between checks.
// Tests pass a manual clock and a pause that moves it.
struct ReadyWait {
    const runtime::Clock *clock = nullptr;                // none: the steady clock
    std::function<void(std::chrono::milliseconds)> pause; // none: sleep
};

inline constexpr std::chrono::milliseconds READY_TIMEOUT{8000};
inline constexpr std::chrono::milliseconds READY_PAUSE{25};

Status detach_workspace_tab(shell::App &app, std::string_view window, const std::optional<std::string> &root,
                            const DetachedTab &request, const ReadyWait &wait = {});

} // namespace tab_windows
