#pragma once
// The per-window project model and the file primitives every subsystem uses to touch
// project files: path rules, size-capped reads, atomic writes, content revisions.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <string_view>

#include "support/guarded.h"
#include "support/result.h"

namespace project {

namespace fs = std::filesystem;

// ---- File primitives (files.cpp) ----

// Reads a regular file (links followed) of at most `limit` bytes:
// "File does not exist", "File exceeds the size limit", or the operating system's error text.
Result<std::string> bounded_read(const fs::path &path, std::uint64_t limit);

// Writes through a temporary file in the same folder (temporaries.h; parents created, the replaced
// file's permission bits kept, data flushed), then renames over the target (replace) or puts it
// in place only where nothing exists (create-only: "File exists"). "File needs a parent folder".
// On failure the target is untouched and no temporary file remains.
Status atomic_write(const fs::path &path, std::string_view bytes, bool replace);

// Lowercase hexadecimal SHA-256 (64 characters): a file's revision, an image's fingerprint.
std::string digest(std::string_view bytes);

// ---- Project paths (paths.cpp) ----

// Relative paths longer than this many bytes are refused by `resolve` before any other work.
inline constexpr std::size_t PATH_LIMIT = 4096;

// Joins a "/"-separated relative path to a root: "Path must stay inside the project" for an
// empty, ".", ".." or ".git" (any case) segment, a NUL, a backslash or over PATH_LIMIT bytes; "Symbolic links
// are outside the project file scope" for a link at any existing step; a missing tail is allowed.
Result<fs::path> resolve(const fs::path &root, std::string_view relative);

// The canonical form of a folder chosen as a project: "Choose a project folder" for a relative or
// empty path, anything but a folder, or "/".
Result<fs::path> canonical_root(const fs::path &path);

// Path equality component by component ("/a//b/" and "/a/./b" equal "/a/b"; case counts).
bool same_path(const fs::path &a, const fs::path &b);
// True when `folder`'s components lead `path`'s ("/a/bc" is not within "/a/b"; a path is within itself).
bool path_within(const fs::path &path, const fs::path &folder);

// The file name is UTF-8, non-empty and begins with ".".
bool is_dotfile(const fs::path &path);
// The text after the last "." of the file name, ASCII-lowercased; none for ".env", "Makefile", "..".
std::optional<std::string> extension(const fs::path &path);

// ---- Workspace (workspace.cpp) ----

// Keeps the folder now at `root` open as the project a window opened there, for as long as some
// window holds it: file commands answer "Project folder is unavailable" once another folder takes
// its place (held open, the folder's inode cannot be handed to a successor made at the same path).
class RootHold {
public:
    RootHold() = default;
    explicit RootHold(const fs::path &root);
    RootHold(RootHold &&other) noexcept : root_(std::exchange(other.root_, {})) {}
    RootHold &operator=(RootHold &&other) noexcept;
    ~RootHold();

private:
    std::string root_; // empty: nothing held
};

struct WindowRoot {
    std::optional<fs::path> root;
    RootHold hold;
};

using WorkspaceRoots = std::map<std::string, WindowRoot, std::less<>>;

// The guard of one window's entry in the workspace: it holds the one workspace mutex until it is
// dropped, reads as the window's optional project root, and can set or clear that root.
class WindowProject {
public:
    const std::optional<fs::path> &operator*() const { return entry_->second.root; }
    const std::optional<fs::path> *operator->() const { return &entry_->second.root; }
    const std::optional<fs::path> &root() const { return entry_->second.root; }
    // Setting a root also holds the folder it names now (see `RootHold`).
    void set(std::optional<fs::path> root);
    const std::string &label() const { return entry_->first; }

    // True when another window's root lies inside `path` (equal counts); this window is skipped.
    bool has_other_project_within(const fs::path &path) const;

private:
    friend class Workspace;
    WindowProject(support::Guarded<WorkspaceRoots>::Lock lock, WorkspaceRoots::iterator entry);
    support::Guarded<WorkspaceRoots>::Lock lock_;
    WorkspaceRoots::iterator entry_;
};

// Process-wide map from window label to that window's project root (none while no project is
// open). One mutex for all windows; a holder that left by an exception makes every later
// `lock` and `owner` answer "Workspace is unavailable". Not re-entrant: lock once per command.
class Workspace {
public:
    // Creates an empty entry for a label not seen before.
    Result<WindowProject> lock(std::string_view label);
    // The label of a window whose root equals `root` (path equality), if any.
    Result<std::optional<std::string>> owner(const fs::path &root);
    // Forgets the window; does nothing when the map is unavailable.
    void remove(std::string_view label);

private:
    support::Guarded<WorkspaceRoots> roots_;
};

// The window's root, or "Open a project first".
Result<fs::path> selected(const std::optional<fs::path> &root);
// The window's root when `requested` is absent or equal to it (path equality, as sent);
// "Open a project first", "The active project changed".
Result<fs::path> selected_for(const std::optional<fs::path> &window_root,
                              const std::optional<fs::path> &requested);

// ---- Documents (documents.cpp, source_rules.cpp) ----

// Editable sources are read and written up to this many bytes (2 MiB), exactly this many included.
inline constexpr std::uint64_t SOURCE_LIMIT = 2'097'152;

// A snapshot of a text file: its UTF-8 text and the digest of the bytes it was read or written as.
struct Document {
    std::string content;
    std::string revision;
    bool operator==(const Document &) const = default;
};

// {"content", "revision"}, in that order.
void to_json(nlohmann::ordered_json &json, const Document &document);
// Both keys required strings ("missing field `revision`"); other keys ignored.
Result<Document> document_from_json(const nlohmann::ordered_json &json);
// As document_from_json, from text; a key named twice is refused.
Result<Document> parse_document(std::string_view text);

// An editable source under a root, checked in order: the path rules, "Unsupported source type",
// the 2 MiB read ("File does not exist", "File exceeds the size limit"), "Source must be UTF-8".
// The caller holds the workspace lock and has checked the root.
Result<Document> read(const fs::path &root, std::string_view relative);

// Replaces the file when `expected_revision` matches the file on disk ("The file changed outside
// Desktop"), or, without one, only creates a new file ("File exists"). Content over 2 MiB:
// "Source exceeds the size limit". Answers the written content and its revision.
Result<Document> write(const fs::path &root, std::string_view relative, std::string content,
                       const std::optional<std::string> &expected_revision);

// Snippet files (".html.snippet") and the source extensions; eml and svg behind their feature keys.
bool permitted_text(const fs::path &path);
// No control character other than tab, line feed, form feed and carriage return (U+007F to
// U+009F count as control characters).
bool is_plain_text(std::string_view text);
// The text with one line feed appended when it is empty or does not end in one.
std::string final_newline(std::string text);

} // namespace project
