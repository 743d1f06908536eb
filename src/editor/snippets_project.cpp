// Project snippets: snippet files under ".lanternix/snippets" of the window's project. Unlike the
// personal library they are not committed and not locked, and one bad file only counts as skipped.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "context/build_info.h"
#include "editor/snippets.h"
#include "project/held_files.h"
#include "project/project.h"
#include "support/utf8.h"

namespace snippets {

namespace {
namespace lx_editor_snippets_project {

constexpr std::string_view FOLDER = ".lanternix/snippets";
// Entries deeper than this below the snippet folder are not visited.
constexpr std::size_t DEPTH_LIMIT = 16;
// The walk stops at this many entries (the folder itself is the first).
constexpr std::uint64_t ENTRY_LIMIT = 10'000;

// A pre-order walk, each folder's entries in byte order of their names, links not followed and
// every entry named ".git" left out with all under it. Each folder is opened from the one above it
// and each file read from its folder, never by its path: a folder swapped for a link while the walk
// runs is neither entered nor read through.
class Walk {
public:
    Walk(const fs::path &root, const project::HeldFolder &folder) : root_(root) {
        ++entries_; // the folder itself is the first entry
        visit_folder(folder, std::string(FOLDER), 0);
    }

    ProjectSnippets result() && {
        ProjectSnippets out;
        out.skipped = skipped_;
        for (auto &[name, snippet] : held_)
            out.snippets.push_back(std::move(snippet));
        return out;
    }

private:
    // False once the walk has stopped at a limit.
    bool visit_entry(const project::HeldFolder &parent, const std::string &name, project::ItemType type,
                     const std::string &relative, std::size_t depth) {
        if (entries_++ >= ENTRY_LIMIT || held_.size() >= SET_LIMIT) {
            ++skipped_;
            return false;
        }
        consider(parent, name, relative);
        if (type != project::ItemType::folder || depth >= DEPTH_LIMIT)
            return true;
        auto folder = parent.folder(name);
        if (!folder) {
            ++skipped_;
            return true;
        }
        return visit_folder(*folder, relative, depth);
    }

    bool visit_folder(const project::HeldFolder &folder, const std::string &relative, std::size_t depth) {
        auto items = folder.items();
        if (!items) {
            ++skipped_;
            return true;
        }
        std::erase_if(*items, [](const auto &item) { return item.first == ".git"; });
        std::sort(items->begin(), items->end(),
                  [](const auto &a, const auto &b) { return a.first < b.first; });
        for (const auto &[name, type] : *items)
            if (!visit_entry(folder, name, type, relative + "/" + name, depth + 1))
                return false;
        return true;
    }

    void consider(const project::HeldFolder &folder, const std::string &name, const std::string &relative) {
        if (!support::is_utf8(name) || !is_snippet_file(name))
            return;
        // The project's path rules still decide (a ".git" segment in any case, a backslash); the
        // file itself is read from the folder the walk holds.
        if (!support::is_utf8(relative) || !project::resolve(root_, relative)) {
            ++skipped_;
            return;
        }
        auto bytes = folder.read(name, TEXT_LIMIT);
        auto snippet = bytes ? parse_file(*bytes) : Result<Snippet>(fail(bytes.error()));
        if (!snippet) {
            ++skipped_;
            return;
        }
        std::string key = snippet->name;
        if (!held_.emplace(std::move(key), std::move(*snippet)).second)
            ++skipped_;
    }

    fs::path root_;
    std::map<std::string, Snippet> held_;
    std::uint64_t entries_ = 0;
    std::uint64_t skipped_ = 0;
};

Status gate(std::initializer_list<std::string_view> keys) {
    for (auto key : keys)
        if (!build_info::enabled(key))
            return fail("snippet_operation_disabled");
    return {};
}

// The window's project when `root` names it; the workspace lock is released on return.
Result<fs::path> checked_root(project::Workspace &workspace, std::string_view window,
                              const std::string &root) {
    auto project = LX_TRY(workspace.lock(window));
    return project::selected_for(*project, fs::path(root));
}

} // namespace lx_editor_snippets_project
} // namespace

void to_json(nlohmann::ordered_json &json, const ProjectSnippets &list) {
    json = nlohmann::ordered_json{{"snippets", list.snippets}, {"skipped", list.skipped}};
}

Result<ProjectSnippets> read_project(const fs::path &root) {
    using lx_editor_snippets_project::FOLDER, lx_editor_snippets_project::Walk;
    LX_TRY(project::resolve(root, FOLDER));
    auto folder = project::HeldFolder::open(root, FOLDER);
    if (!folder && folder.error() == "File does not exist")
        return ProjectSnippets{};
    if (!folder)
        return fail(project::held_refusal(folder.error()) ? folder.error()
                                                          : std::string("snippet_project_directory_invalid"));
    return Walk(root, *folder).result();
}

Result<std::string> save_project(const fs::path &root, const Snippet &snippet) {
    using lx_editor_snippets_project::FOLDER;
    auto bytes = LX_TRY(serialize(snippet));
    auto listed = LX_TRY(read_project(root));
    for (const auto &held : listed.snippets)
        if (held.name == snippet.name)
            return fail("snippet_duplicate_name");
    if (listed.snippets.size() >= SET_LIMIT)
        return fail("snippet_invalid");
    std::string relative = std::string(FOLDER) + "/" + file_name(snippet.name);
    LX_TRY(project::resolve(root, relative));
    // Written beneath the held root: a ".lanternix" swapped for a link, or a project moved away,
    // must not send the file elsewhere or make a new folder at the old place.
    LX_TRY_VOID(project::write_file(root, relative, bytes, false));
    return relative;
}

Result<ProjectSnippets> project_snippets(project::Workspace &workspace, std::string_view window,
                                         const std::string &root) {
    using lx_editor_snippets_project::checked_root, lx_editor_snippets_project::gate;
    LX_TRY_VOID(gate({"editor.snippets.projectDirectory"}));
    auto selected = LX_TRY(checked_root(workspace, window, root));
    return read_project(selected);
}

Result<std::string> save_project_snippet(project::Workspace &workspace, std::string_view window,
                                         const std::string &root, const Snippet &snippet) {
    using lx_editor_snippets_project::checked_root, lx_editor_snippets_project::gate;
    LX_TRY_VOID(
        gate({"editor.snippets.saveToProject", "editor.snippets.projectDirectory", "workspace.editing"}));
    auto selected = LX_TRY(checked_root(workspace, window, root));
    return save_project(selected, snippet);
}

} // namespace snippets
