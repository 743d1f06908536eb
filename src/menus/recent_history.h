#pragma once
// The remembered recent files and project folders of Open Recent, and their file
// "recent-history.json" in the application data folder.
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "support/result.h"

namespace recent_history {

inline constexpr std::size_t FILE_LIMIT = 12;
inline constexpr std::size_t PROJECT_LIMIT = 15;
inline constexpr std::uint64_t READ_LIMIT = 131072;
inline constexpr std::string_view FILE_NAME = "recent-history.json";

// Absolute paths (beginning with "/"), free of NUL, each once (exact text), at most `limit`.
std::vector<std::string> normalized(const std::vector<std::string> &list, std::size_t limit);

struct History {
    std::vector<std::string> files;    // newest first, at most 12
    std::vector<std::string> projects; // newest first, at most 15
    bool legacy_imported = false;

    // Empty when the file's metadata cannot be read (it does not exist); the read error or the
    // JSON reader's error otherwise.
    static Result<History> load(const std::filesystem::path &path);
    // Compact JSON written atomically, after creating the folder with its parents.
    Status save(const std::filesystem::path &path) const;
    // The history as stored: {"files":[...],"projects":[...],"legacy_imported":...}.
    std::string to_json() const;
    static Result<History> from_json(std::string_view text);

    void file(const std::string &path);
    void project(const std::string &path);
    // Imports the interface's own earlier project list, once.
    void migrate(const std::vector<std::string> &paths);

    bool operator==(const History &) const = default;
};

} // namespace recent_history
