#pragma once
// The per-window project model and the file primitives every subsystem uses to touch
// project files: path rules, size-capped reads, atomic writes, content revisions.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace project {

namespace fs = std::filesystem;

// ---- File primitives (files.cpp) ----

// Reads a regular file (links followed) of at most `limit` bytes:
// "File does not exist", "File exceeds the size limit", or the operating system's error text.
Result<std::string> bounded_read(const fs::path &path, std::uint64_t limit);

// Writes through ".tmp" + 6 random characters in the same folder (parents created, the replaced
// file's permission bits kept, data flushed), then renames over the target (replace) or puts it
// in place only where nothing exists (create-only: "File exists"). "File needs a parent folder".
// On failure the target is untouched and no temporary file remains.
Status atomic_write(const fs::path &path, std::string_view bytes, bool replace);

// Lowercase hexadecimal SHA-256 (64 characters): a file's revision, an image's fingerprint.
std::string digest(std::string_view bytes);

// ---- Project paths (paths.cpp) ----

// Joins a "/"-separated relative path to a root: "Path must stay inside the project" for an
// empty, ".", ".." or ".git" (any case) segment, a NUL or a backslash; "Symbolic links are
// outside the project file scope" for a link at any existing step; a missing tail is allowed.
Result<fs::path> resolve(const fs::path &root, std::string_view relative);

// The canonical form of a folder chosen as a project: "Choose a project folder" for a file or "/".
Result<fs::path> canonical_root(const fs::path &path);

// Path equality component by component ("/a//b/" and "/a/./b" equal "/a/b"; case counts).
bool same_path(const fs::path &a, const fs::path &b);
// True when `folder`'s components lead `path`'s ("/a/bc" is not within "/a/b"; a path is within itself).
bool path_within(const fs::path &path, const fs::path &folder);

// The file name is UTF-8, non-empty and begins with ".".
bool is_dotfile(const fs::path &path);
// The text after the last "." of the file name, ASCII-lowercased; none for ".env", "Makefile", "..".
std::optional<std::string> extension(const fs::path &path);

} // namespace project
