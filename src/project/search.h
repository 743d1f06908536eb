#pragma once
// project::search: the files that a search across the window's whole project may read (editable
// sources and plain-text files of at most 2 MiB), listed by a walk that runs without the workspace
// lock and is bounded by how many entries it visits and how many files it answers.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "project/project.h"
#include "support/result.h"

namespace project::search {

// At most this many walked entries (the root, folders, files and error entries).
inline constexpr std::uint64_t ENTRY_LIMIT = 100'000;
// At most this many files in the command's answer.
inline constexpr std::size_t CANDIDATE_LIMIT = 20'000;
// Larger files are left out.
inline constexpr std::uint64_t FILE_LIMIT = 2'097'152;

struct SearchFile {
    std::string path;       // relative to the root, "/"-separated
    bool plainText = false; // shown through the plain-text fallback, not as an editable source
    bool operator==(const SearchFile &) const = default;
};

// {"path", "plainText"}, in that order: one element of the answer.
void to_json(nlohmann::ordered_json &json, const SearchFile &file);

// Walks `root` with hidden entries visited, ".ignore" files not honoured, git's ignore files (also
// outside a repository and above the root) only with `use_ignore_files`, and ".git", ".lanternix"
// and "node_modules" pruned. Answers the candidates sorted by path bytes, as the reply's array of
// SearchFile objects, or "project_search_limit" (more than ENTRY_LIMIT entries or `limit` files) or
// "project_search_unavailable" (an unreadable folder or ignore file, unreadable metadata, a path
// that is not UTF-8). Never a partial list.
Result<nlohmann::ordered_json> candidates(const std::filesystem::path &root, bool use_ignore_files,
                                          std::size_t limit);

// The command: feature keys, the root check under the workspace lock, the walk without it, and the
// root checked again before the list is answered ("The active project changed" when the window
// moved on meanwhile). Blocks for the walk: run it on the blocking pool.
Result<nlohmann::ordered_json> project_search_files(Workspace &workspace, std::string_view window,
                                                    std::string_view root, bool use_gitignore);

} // namespace project::search
