#pragma once
// The per-window project model and the file primitives every subsystem uses to touch
// project files: path rules, size-capped reads, atomic writes, content revisions.
//
// The declarations below are the shared contract; src/project/*.cpp implement them.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace project {

namespace fs = std::filesystem;

// Reads a regular file (links followed) of at most `limit` bytes:
// "File does not exist", "File exceeds the size limit", or the operating system's error text.
Result<std::string> bounded_read(const fs::path& path, std::uint64_t limit);

// Writes through ".tmp" + 6 random characters in the same folder, synced, then renamed over the
// target (replace) or linked to a name that must not exist (create-only: "File exists").
Status atomic_write(const fs::path& path, std::string_view bytes, bool replace);

// Lowercase hexadecimal SHA-256 (64 characters): a file's revision, an image's fingerprint.
std::string digest(std::string_view bytes);

// Joins a "/"-separated relative path to a root: "Path must stay inside the project",
// "Symbolic links are outside the project file scope"; a missing tail is allowed.
Result<fs::path> resolve(const fs::path& root, std::string_view relative);

} // namespace project
