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

constexpr std::string_view FOLDER = ".lanternix/snippets";
// Entries deeper than this below the snippet folder are not visited.
constexpr std::size_t DEPTH_LIMIT = 16;
// The walk stops at this many entries (the folder itself is the first).
constexpr std::uint64_t ENTRY_LIMIT = 10'000;

// A pre-order walk, each folder's entries in byte order of their names, links not followed and
// every entry named ".git" left out with all under it.
class Walk {
public:
    Walk(const fs::path &root, const fs::path &folder) : root_(root) { visit_entry(folder, 0); }

    ProjectSnippets result() && {
        ProjectSnippets out;
        out.skipped = skipped_;
        for (auto &[name, snippet] : held_)
            out.snippets.push_back(std::move(snippet));
        return out;
    }

private:
    // False once the walk has stopped at a limit.
    bool visit_entry(const fs::path &path, std::size_t depth) {
        if (entries_++ >= ENTRY_LIMIT || held_.size() >= SET_LIMIT) {
            ++skipped_;
            return false;
        }
        std::error_code ec;
        auto status = fs::symlink_status(path, ec);
        if (ec) {
            ++skipped_;
            return true;
        }
        if (depth > 0)
            consider(path);
        if (fs::is_directory(status) && depth < DEPTH_LIMIT)
            return visit_folder(path, depth);
        return true;
    }

    bool visit_folder(const fs::path &folder, std::size_t depth) {
        std::vector<fs::path> children;
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec))
            if (it->path().filename() != ".git")
                children.push_back(it->path());
        if (ec)
            ++skipped_;
        std::sort(children.begin(), children.end(), [](const fs::path &a, const fs::path &b) {
            return a.filename().native() < b.filename().native();
        });
        for (const auto &child : children)
            if (!visit_entry(child, depth + 1))
                return false;
        return true;
    }

    void consider(const fs::path &path) {
        std::string name = path.filename().string();
        if (!support::is_utf8(name) || !is_snippet_file(name))
            return;
        std::string relative = path.lexically_relative(root_).generic_string();
        if (relative.empty() || !support::is_utf8(relative)) {
            ++skipped_;
            return;
        }
        auto resolved = project::resolve(root_, relative);
        if (!resolved) {
            ++skipped_;
            return;
        }
        auto snippet = read_snippet(*resolved);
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

} // namespace

void to_json(nlohmann::ordered_json &json, const ProjectSnippets &list) {
    json = nlohmann::ordered_json{{"snippets", list.snippets}, {"skipped", list.skipped}};
}

Result<ProjectSnippets> read_project(const fs::path &root) {
    auto folder = LX_TRY(project::resolve(root, FOLDER));
    std::error_code ec;
    auto status = fs::symlink_status(folder, ec);
    if (status.type() == fs::file_type::not_found)
        return ProjectSnippets{};
    if (ec || !fs::is_directory(status))
        return fail("snippet_project_directory_invalid");
    return Walk(root, folder).result();
}

Result<std::string> save_project(const fs::path &root, const Snippet &snippet) {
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
    LX_TRY_VOID(gate({"editor.snippets.projectDirectory"}));
    auto selected = LX_TRY(checked_root(workspace, window, root));
    return read_project(selected);
}

Result<std::string> save_project_snippet(project::Workspace &workspace, std::string_view window,
                                         const std::string &root, const Snippet &snippet) {
    LX_TRY_VOID(
        gate({"editor.snippets.saveToProject", "editor.snippets.projectDirectory", "workspace.editing"}));
    auto selected = LX_TRY(checked_root(workspace, window, root));
    return save_project(selected, snippet);
}

} // namespace snippets
