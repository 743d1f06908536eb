#pragma once
// Opening a project and its file tree: the `project::Project` record that `open_project` and
// `project_files` answer, made by one ignore-aware walk over the project folder.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "editor/frameworks.h"
#include "support/result.h"
#include <nlohmann/json_fwd.hpp>

namespace project {

class Workspace;

inline constexpr std::size_t TREE_LIMIT = 20'000;

enum class EntryKind { folder, source, raster, svg, textCandidate, other };

struct ProjectEntry {
    std::string path; // relative to the root, "/" separators
    EntryKind kind;
};

struct Project {
    std::string root;
    std::string name;
    std::vector<std::string> files; // paths of the "source" and "svg" entries
    std::vector<ProjectEntry> entries;
    std::vector<frameworks::Framework> frameworks;
};

std::string_view kind_name(EntryKind kind);
void to_json(nlohmann::ordered_json &json, const ProjectEntry &entry);
void to_json(nlohmann::ordered_json &json, const Project &project);
// The same, taking the paths over: a tree's tens of thousands of paths are not copied once more.
void to_json(nlohmann::ordered_json &json, Project &&project);

// The entries of the tree, sorted by path bytes, at most TREE_LIMIT of them. `.git`, `.lanternix`
// and `node_modules` (any letter case) are pruned, ignore files honoured, links never followed.
// With every switch off it lists only editable sources (the MCP server's listing).
std::vector<ProjectEntry> scan_project(const std::filesystem::path &root, bool tree, bool dotfiles,
                                       bool asset_preview, bool text_candidates);

// The whole record of a project root, with the switches read from the build's features, walked
// beneath the folder the root's window opened: "Project folder is unavailable" once it is gone or
// another folder stands at its path.
Result<Project> describe(const std::filesystem::path &root);

// Opens `root` in the window. `main` may switch to any folder (`close_watch` runs first when its
// root was missing or changes); any other window may only name its own project.
Result<Project> open_project(Workspace &workspace, std::string_view window, std::string_view root,
                             const std::function<void()> &close_watch);

// The record of the window's current project: "Open a project first", "Project folder is
// unavailable".
Result<Project> project_files(Workspace &workspace, std::string_view window);

} // namespace project
