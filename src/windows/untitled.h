#pragma once
// Recovery of untitled buffers: one file per editor window holding the window's never-saved
// drafts and its tab layout, so that nothing typed or pasted into a new tab is lost when the
// application quits or crashes. The interface writes the file whenever its untitled state
// changes and reads it back when the window's page loads. The same files tell the start-up
// restore which e-mail windows and empty detached tabs to bring back, and tell the image import
// which image drafts are still in use.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "support/json.h"
#include "support/result.h"

namespace shell {
class App;
}

namespace untitled {

namespace fs = std::filesystem;

// The largest session kept, as compact JSON text; reads use the same cap.
inline constexpr std::uint64_t LIMIT = 67'108'864;

inline constexpr std::string_view DRAFT_PREFIX = "untitled://";
inline constexpr std::string_view IMAGE_DRAFT_PREFIX = "image-draft://";

// The untitled state of one window: draft text by tab id ("untitled://" + digits), and the
// interface's tab layout, stored and returned unchanged (null when there is none).
struct UntitledSession {
    std::map<std::string, std::string> drafts;
    support::Json layout;
    bool operator==(const UntitledSession &) const = default;
};

// {"drafts": {...in ascending byte order of ids}, "layout": ...}
void to_json(support::Json &json, const UntitledSession &session);
// A recovery file: the object (other keys ignored, a repeated key refused, `drafts` required) or
// the two-element array [drafts, layout].
Result<UntitledSession> parse_session(std::string_view text);

// "untitled://" followed by at least one ASCII digit and nothing else.
bool valid_draft_id(std::string_view id);

// The application data folder plus "recovery" (shared with the source recovery files).
Result<fs::path> directory(shell::App &app);
// "untitled-" + label + ".json" in that folder, for editor windows while untitled recovery is on:
// "Untitled recovery is disabled in this window".
Result<fs::path> recovery_file(shell::App &app, std::string_view label);
// The window's recovery file exists as a regular file.
bool has_recovery(shell::App &app, std::string_view label);
// Deletes the window's recovery file; a missing file is success. Nothing with recovery off.
Status forget(shell::App &app, std::string_view label);

// The image drafts (lowercase hyphenated UUIDs) the window's recovery file refers to: an empty
// set when the window has no file. A file that exists but cannot be read or parsed answers an
// error instead, so that a caller pruning drafts keeps every draft of that window rather than
// treating an unreadable holder as one that holds nothing.
Result<std::set<std::string>> image_draft_ids(shell::App &app, std::string_view label);

// Commands (main thread).
// Writes the session, or deletes the file when the session is none or holds no drafts.
Status retain_untitled_session(shell::App &app, std::string_view window,
                               const std::optional<UntitledSession> &session);
// The stored session, or none when the window has no recovery file.
Result<std::optional<UntitledSession>> recover_untitled_session(shell::App &app, std::string_view window);

} // namespace untitled
