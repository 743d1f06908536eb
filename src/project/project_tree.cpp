/*
 * Walks a project folder into a flat list of entries sorted by path, and turns that list, with the
 * project's root, name and frameworks, into JSON. scan_project does the walk and asks file_kind
 * about regular files; describe then picks the source and SVG paths out of the result.
 * open_project and project_files lock the workspace for the calling window, settle which root
 * counts, and scan it anew on each call, since no scan is stored here.
 */
#include "project/project_tree.h"

#include <algorithm>

#include "context/build_info.h"
#include "project/plain_text.h"
#include "project/preview_images.h"
#include "project/project.h"
#include "project/walk.h"
#include "support/json.h"
#include "support/utf8.h"

namespace project {

namespace fs = std::filesystem;

// With no default case a compiler can warn about an enumerator left out; the last return covers a
// value outside the enum.
std::string_view kind_name(EntryKind kind) {
    switch (kind) {
    case EntryKind::folder:
        return "folder";
    case EntryKind::source:
        return "source";
    case EntryKind::raster:
        return "raster";
    case EntryKind::svg:
        return "svg";
    case EntryKind::textCandidate:
        return "textCandidate";
    case EntryKind::other:
        return "other";
    }
    return "other";
}

// Built member by member into reserved objects: initializer lists, and an object that grows, copy
// every member once more (ordered members cannot be moved), and a tree has up to 20,000 entries.
void to_json(support::Json &json, const ProjectEntry &entry) {
    json = support::Json::object();
    json.get_ref<support::Json::object_t &>().reserve(2);
    json["path"] = entry.path;
    json["kind"] = kind_name(entry.kind);
}

// Each entry is converted by the overload above as it is appended. The 5 reserved matches the
// members set below, so a sixth member needs a larger number.
void to_json(support::Json &json, const Project &project) {
    auto entries = support::Json::array();
    auto &list = entries.get_ref<support::Json::array_t &>();
    list.reserve(project.entries.size());
    for (const auto &entry : project.entries)
        list.emplace_back(entry);
    auto names = support::Json::array();
    for (auto framework : project.frameworks)
        names.push_back(frameworks::name(framework));
    json = support::Json::object();
    json.get_ref<support::Json::object_t &>().reserve(5);
    json["root"] = project.root;
    json["name"] = project.name;
    json["files"] = project.files;
    json["entries"] = std::move(entries);
    json["frameworks"] = std::move(names);
}

namespace {

struct Switches {
    bool tree, dotfiles, asset_preview, raster, text_candidates, fallback;
};

// The kind of a regular file, decided from its name alone; none leaves it out of the tree.
std::optional<EntryKind> file_kind(const fs::path &path, std::string_view name, const Switches &on) {
    // A dotfile is never source, SVG or raster, whatever its extension: ".logo.svg" goes straight
    // on to the last two tests.
    if (name.empty() || name.front() != '.') {
        if (permitted_text(path)) {
            // With previews off an SVG is dropped even when the whole tree is wanted, while a
            // raster image falls through and can still be listed as other.
            if (extension(path) == "svg")
                return on.asset_preview ? std::optional(EntryKind::svg) : std::nullopt;
            return EntryKind::source;
        }
        if (on.asset_preview && on.raster && raster_type(path))
            return EntryKind::raster;
    }
    if (on.text_candidates && (on.fallback || editor_text_enabled(path)) && plain_text_candidate(path))
        return EntryKind::textCandidate;
    if (on.tree)
        return EntryKind::other;
    return std::nullopt;
}

} // namespace

std::vector<ProjectEntry> scan_project(const fs::path &root, bool tree, bool dotfiles, bool asset_preview,
                                       bool text_candidates) {
    const Switches on{tree,
                      dotfiles,
                      asset_preview,
                      asset_preview && build_info::enabled("workspace.assetPreview.raster"),
                      text_candidates,
                      build_info::enabled("workspace.plainTextFallback")};
    std::vector<ProjectEntry> entries;
    WalkOptions options;
    options.hidden = dotfiles;
    options.dot_ignore = true;
    options.prune = {".git", ".lanternix", "node_modules"};
    // Unreadable folders and broken ignore files are left out silently, and so is the root when it
    // cannot be read at all: the tree is then empty.
    (void)walk(root, options, [&](const WalkEntry &entry) {
        if (!entry.error.empty() || entry.path.empty())
            return WalkStep::Continue;
        // Nothing below a folder whose name is not UTF-8 has a path that is, so it is not entered
        // and only the last name of each path needs checking.
        if (!support::is_utf8(entry.name))
            return entry.kind == WalkKind::Folder ? WalkStep::Skip : WalkStep::Continue;
        // Stays empty for what is neither a folder nor a regular file. With `tree` off folders get
        // no kind either, yet the walk goes on into them for their files.
        std::optional<EntryKind> kind;
        if (entry.kind == WalkKind::Folder)
            kind = tree ? std::optional(EntryKind::folder) : std::nullopt;
        else if (entry.kind == WalkKind::File)
            kind = file_kind(fs::path(entry.name), entry.name, on);
        // Listed folders count towards the limit too. The walk ends once it is reached, so walk
        // order, not the sort below, decides which entries a large project keeps.
        if (kind) {
            entries.push_back(ProjectEntry{std::string(entry.path), *kind});
            if (entries.size() >= TREE_LIMIT)
                return WalkStep::Stop;
        }
        return WalkStep::Continue;
    });
    // Paths compare byte by byte, so a folder's contents need not follow it directly: "src",
    // "src-gen", "src/main.c", because "-" is below "/".
    std::stable_sort(entries.begin(), entries.end(),
                     [](const ProjectEntry &a, const ProjectEntry &b) { return a.path < b.path; });
    return entries;
}

// `files` is filled from the sorted entries, so it keeps their order and is cut short by the same
// limit.
Project describe(const fs::path &root) {
    Project project;
    project.entries = scan_project(root, build_info::enabled("workspace.fileTree.enabled"),
                                   build_info::enabled("workspace.fileTree.dotfiles"),
                                   build_info::enabled("workspace.assetPreview.enabled"), true);
    for (const auto &entry : project.entries)
        if (entry.kind == EntryKind::source || entry.kind == EntryKind::svg)
            project.files.push_back(entry.path);
    project.root = support::lossy_utf8(root.native());
    // The root "/" has an empty filename, hence the fallback; a name that is not UTF-8 also
    // becomes "/".
    auto name = root.filename().string();
    project.name = !name.empty() && support::is_utf8(name) ? name : "/";
    project.frameworks = frameworks::detect_with(root);
    return project;
}

Result<Project> open_project(Workspace &workspace, std::string_view window, std::string_view root,
                             const std::function<void()> &close_watch) {
    // Done before the lock is asked for, so a root that cannot be made canonical fails without
    // touching the window's project.
    auto canonical = LX_TRY(canonical_root(fs::path(std::string(root))));
    auto project = LX_TRY(workspace.lock(window));
    const auto &current = project.root();
    if (window == "main") {
        // The watch is closed before the root is replaced, and left alone when the same root is
        // opened again.
        if (!current || !same_path(*current, canonical)) {
            if (close_watch)
                close_watch();
        }
        project.set(canonical);
        return describe(canonical);
    }
    // Windows other than "main" cannot choose a root: theirs must already be set and equal the one
    // asked for.
    if (!current || !same_path(*current, canonical))
        return fail("The active project changed");
    return describe(canonical);
}

Result<Project> project_files(Workspace &workspace, std::string_view window) {
    auto project = LX_TRY(workspace.lock(window));
    auto root = LX_TRY(selected(project.root()));
    return describe(root);
}

} // namespace project
