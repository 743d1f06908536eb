#pragma once
// Files handed over by Finder, the Dock and the command line, and the one completion every road
// to an opened file ends in: the window still shows the project its page believes, the paths are
// classified, and the opened files are authorised for the window so it may save them later.
//
// Lock order: the queue map and the last focused label have their own mutexes and are never held
// together; the workspace lock is held only for the project comparison.
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "project/project.h"
#include "support/guarded.h"
#include "support/json.h"
#include "support/result.h"

namespace shell {
class App;
}

namespace open_items {

// Paths one classification accepts; one more is "open_too_many".
inline constexpr std::size_t CLASSIFY_LIMIT = 128;
// Paths a window's queue holds, and paths one system open event contributes.
inline constexpr std::size_t QUEUE_LIMIT = 129;

inline constexpr std::string_view OPEN_ITEMS_EVENT = "lanternix:open-items";
inline constexpr std::string_view UNSUPPORTED_COMMAND_FILE =
    "This file type cannot be opened / No se puede abrir este tipo de archivo";

// Handed-over paths per window and the last focused editor window; empty at start-up.
class OpenRequests {
public:
    // Appends to the window's list until it holds QUEUE_LIMIT paths: "open_read_failed" when the
    // queue is unavailable.
    Status queue(std::string_view window, const std::vector<std::string> &paths);
    // Removes and answers the window's whole list (empty when nothing is queued).
    Result<std::vector<std::string>> take(std::string_view window);
    // The window gained focus: it becomes the last focused editor window.
    void focus(std::string_view window);
    // The window is gone: its list and, when it names it, the last focused label are dropped.
    void forget(std::string_view window);
    std::optional<std::string> last_focused();

    void poison_queues_for_test() { queues_.poison_for_test(); }

private:
    support::Guarded<std::map<std::string, std::vector<std::string>, std::less<>>> queues_;
    support::Guarded<std::optional<std::string>> last_focused_;
};

// One classified path; `path` is canonical (links resolved).
struct OpenItem {
    enum class Kind { Text, Folder, Raster, Unsupported };
    Kind kind = Kind::Unsupported;
    std::string path;
    std::optional<project::Document> document; // Text
    bool plain_text = false;                   // Text
    std::string data;                          // Raster: the image's data URL
};
void to_json(support::Json &json, const OpenItem &item);

// The reply of the open commands: the root the page sent and the items in input order.
struct OpenSelection {
    std::optional<std::string> root;
    std::vector<OpenItem> items;
};
void to_json(support::Json &json, const OpenSelection &selection);

// Classifies the paths (folders, editable sources, raster images, plain text, unsupported); the
// first error ends the whole call. Reads files: not for the main thread.
Result<std::vector<OpenItem>> prepare(const std::vector<std::filesystem::path> &paths);

// The window exists, may open items, and shows the project `root` (both absent, or equal bytes).
Status context(shell::App &app, std::string_view window, const std::optional<std::string> &root);

// context, prepare, context again, then the authorisation of every non-folder item.
Result<OpenSelection> complete(shell::App &app, std::string_view window,
                               const std::optional<std::string> &root,
                               const std::vector<std::filesystem::path> &paths);

// A system open event (Finder, the Dock): queues the file URLs' paths for the right editor
// window and tells it. Main thread.
void open_documents(shell::App &app, const std::vector<std::string> &urls);
// The local path of a "file://" URL (host none or "localhost"), percent-decoded; none otherwise.
std::optional<std::string> file_url_path(std::string_view url);

// The command-line listener's check, on its connection thread, before anything opens.
Status validate_command_paths(const std::vector<std::filesystem::path> &paths);

// The command-line listener's opening, on the main thread: a new project window (with the first
// path as its project when that is a folder, else with the paths queued); answers its label.
Result<std::string> open_command_paths(shell::App &app, const std::vector<std::filesystem::path> &paths);

// Commands (tasks; the dialog and the file work run on the blocking pool).
Result<std::optional<OpenSelection>> choose_open_items(shell::App &app, std::string_view window,
                                                       const std::optional<std::string> &root,
                                                       const std::string &locale);
Result<std::optional<OpenSelection>> take_open_requests(shell::App &app, std::string_view window,
                                                        const std::optional<std::string> &root);

} // namespace open_items
