#include "project/tree.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <iterator>

#include "context/build_info.h"
#include "project/paths_impl.h"
#include "project/plain_text.h"
#include "project/preview_images.h"
#include "project/project.h"
#include "project/temporaries.h"
#include "project/walk.h"
#include "support/json.h"
#include "support/utf8.h"

namespace project {

namespace fs = std::filesystem;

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

void to_json(support::Json &json, const Project &project) {
    to_json(json, Project(project));
}

void to_json(support::Json &json, Project &&project) {
    using support::Json;
    auto entries = Json::array();
    auto &list = entries.get_ref<Json::array_t &>();
    list.reserve(project.entries.size());
    for (auto &entry : project.entries) {
        Json item(Json::value_t::object);
        auto &members = item.get_ref<Json::object_t &>();
        members.reserve(2);
        members.emplace_back("path", std::move(entry.path));
        members.emplace_back("kind", kind_name(entry.kind));
        list.push_back(std::move(item));
    }
    auto files = Json::array();
    auto &paths = files.get_ref<Json::array_t &>();
    paths.reserve(project.files.size());
    for (auto &path : project.files)
        paths.emplace_back(std::move(path));
    auto names = Json::array();
    for (auto framework : project.frameworks)
        names.push_back(frameworks::name(framework));
    json = Json::object();
    auto &members = json.get_ref<Json::object_t &>();
    members.reserve(5);
    members.emplace_back("root", std::move(project.root));
    members.emplace_back("name", std::move(project.name));
    members.emplace_back("files", std::move(files));
    members.emplace_back("entries", std::move(entries));
    members.emplace_back("frameworks", std::move(names));
}

namespace {

struct Switches {
    bool tree, dotfiles, asset_preview, raster, text_candidates, fallback;
};

// The kind of a regular file, decided from its name alone; none leaves it out of the tree.
std::optional<EntryKind> file_kind(std::string_view name, const Switches &on) {
    const NameRules rules = name_rules(name);
    if (name.empty() || name.front() != '.') {
        if (rules.permitted) {
            if (rules.svg)
                return on.asset_preview ? std::optional(EntryKind::svg) : std::nullopt;
            return EntryKind::source;
        }
        if (on.asset_preview && on.raster && rules.raster)
            return EntryKind::raster;
    }
    if (on.text_candidates && rules.candidate && (on.fallback || editor_text_enabled(fs::path(name))))
        return EntryKind::textCandidate;
    if (on.tree)
        return EntryKind::other;
    return std::nullopt;
}

// The walk beneath `root_fd` (`root` names it for the ignore files above it); a root that cannot be
// walked gives an empty tree.
std::vector<ProjectEntry> scan_at(int root_fd, const fs::path &root, bool tree, bool dotfiles, bool asset_preview,
                                  bool text_candidates) {
    const Switches on{tree,
                      dotfiles,
                      asset_preview,
                      asset_preview && build_info::enabled("workspace.assetPreview.raster"),
                      text_candidates,
                      build_info::enabled("workspace.plainTextFallback")};
    WalkOptions options;
    options.hidden = dotfiles;
    options.dot_ignore = true;
    options.prune = {".git", ".lanternix", "node_modules"};
    // Each walker thread classifies and keeps its own entries; the cap is shared.
    options.concurrent = true;
    std::vector<std::vector<ProjectEntry>> found(walk_threads(options));
    std::atomic<std::size_t> produced{0};
    // Unreadable folders and broken ignore files are left out silently, and so is the root when it
    // cannot be read at all: the tree is then empty.
    (void)walk(root_fd, root, options, [&](const WalkEntry &entry) {
        if (!entry.error.empty() || entry.path.empty())
            return WalkStep::Continue;
        // Nothing below a folder whose name is not UTF-8 has a path that is, so it is not entered
        // and only the last name of each path needs checking.
        if (!support::is_utf8(entry.name))
            return entry.kind == WalkKind::Folder ? WalkStep::Skip : WalkStep::Continue;
        std::optional<EntryKind> kind;
        if (entry.kind == WalkKind::Folder)
            kind = tree ? std::optional(EntryKind::folder) : std::nullopt;
        else if (entry.kind == WalkKind::File)
            kind = file_kind(entry.name, on);
        if (kind) {
            auto ticket = produced.fetch_add(1, std::memory_order_relaxed);
            if (ticket >= TREE_LIMIT)
                return WalkStep::Stop;
            found[entry.worker].push_back(ProjectEntry{std::string(entry.path), *kind});
            if (ticket + 1 == TREE_LIMIT)
                return WalkStep::Stop;
        }
        return WalkStep::Continue;
    });
    std::vector<ProjectEntry> entries = std::move(found[0]);
    entries.reserve(std::min<std::size_t>(produced.load(), TREE_LIMIT));
    for (std::size_t i = 1; i < found.size(); ++i)
        std::move(found[i].begin(), found[i].end(), std::back_inserter(entries));
    // Paths are unique, so the plain sort orders them as a stable one would.
    std::sort(entries.begin(), entries.end(),
              [](const ProjectEntry &a, const ProjectEntry &b) { return a.path < b.path; });
    return entries;
}

} // namespace

std::vector<ProjectEntry> scan_project(const fs::path &root, bool tree, bool dotfiles, bool asset_preview,
                                       bool text_candidates) {
    support::Descriptor folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid())
        return {};
    std::error_code ec;
    fs::path canonical = fs::canonical(root, ec); // the ignore files above it are found by name
    return scan_at(folder.get(), ec ? root : canonical, tree, dotfiles, asset_preview, text_candidates);
}

Result<Project> describe(const fs::path &root) {
    // The walk starts from the folder the window opened, not from whatever stands at its path now.
    auto folder = LX_TRY(open_root(root));
    Project project;
    project.entries = scan_at(folder.get(), root, build_info::enabled("workspace.fileTree.enabled"),
                              build_info::enabled("workspace.fileTree.dotfiles"),
                              build_info::enabled("workspace.assetPreview.enabled"), true);
    for (const auto &entry : project.entries)
        if (entry.kind == EntryKind::source || entry.kind == EntryKind::svg)
            project.files.push_back(entry.path);
    project.root = support::lossy_utf8(root.native());
    auto name = root.filename().string();
    project.name = !name.empty() && support::is_utf8(name) ? name : "/";
    project.frameworks = frameworks::detect_with(root);
    return project;
}

Result<Project> open_project(Workspace &workspace, std::string_view window, std::string_view root,
                             const std::function<void()> &close_watch) {
    auto canonical = LX_TRY(canonical_root(fs::path(std::string(root))));
    auto project = LX_TRY(workspace.lock(window));
    const auto &current = project.root();
    if (window == "main") {
        if (!current || !same_path(*current, canonical)) {
            if (close_watch)
                close_watch();
        }
        project.set(canonical);
    } else if (!current || !same_path(*current, canonical)) {
        return fail("The active project changed");
    }
    // Temporary files a killed write left (a save cut short, an assistant's edits interrupted) go
    // before the user sees them; a write of this process that holds one keeps it.
    remove_stale_temporaries_of_project(canonical);
    return describe(canonical);
}

Result<Project> project_files(Workspace &workspace, std::string_view window) {
    auto project = LX_TRY(workspace.lock(window));
    auto root = LX_TRY(selected(project.root()));
    return describe(root);
}

} // namespace project
