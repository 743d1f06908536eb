#pragma once
// Export of the built e-mail: an HTML text written to a file the user chooses in the save dialog.
// Not tied to a project, so the project's path rules do not apply to the chosen file; a file that
// lies inside the calling window's project is still written beneath the folder the window holds.
#include <cstdint>
#include <string_view>

#include "support/result.h"

namespace shell {
class Dialogs;
}

namespace project {
class Workspace;

// The content may be this long (6 MiB), and no longer.
inline constexpr std::uint64_t EXPORT_LIMIT = 6'291'456;

// "Export exceeds the size limit" before any dialog; false when the dialog is cancelled; true once
// the file is written atomically (an existing file keeps its permission bits, a new one gets 0600).
// A path whose text lies inside `window`'s project is written beneath the opened project folder,
// with the project's path rules and answers; the workspace is locked only after the dialog closed.
// Blocks while the dialog is open: call it off the main thread.
Result<bool> export_html(shell::Dialogs &dialogs, Workspace &workspace, std::string_view window,
                         std::string_view filename, std::string_view content);

} // namespace project
