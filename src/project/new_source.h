#pragma once
// Saving a tab that has no file yet: the user picks a place in the save dialog, the text is
// written there, and the file becomes either a source of the window's project or one of the
// window's own files outside it (so that later saves need no dialog).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "project/project.h"
#include "support/json.h"
#include "support/result.h"

namespace shell {
class App;
}

namespace project {

// The reply of save_new_source; every key always present.
struct SavedSource {
    std::string path;                    // absolute, in chosen form
    std::optional<std::string> relative; // "/"-separated inside the project, or none
    Document document;
    bool plain_text = false; // saved as a plain-text file of the project
};
void to_json(support::Json &json, const SavedSource &saved);

// The command (a task that waits for the dialog): none when the dialog was cancelled.
// `protected_paths` are the files open in the window's other tabs, which it must not replace.
Result<std::optional<SavedSource>> save_new_source(shell::App &app, std::string_view window,
                                                   std::string_view filename, std::string_view content,
                                                   const std::optional<std::string> &root,
                                                   const std::vector<std::string> &protected_paths);

} // namespace project
