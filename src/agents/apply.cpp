// Applying the replacements a user reviewed: every file or none.
#include <algorithm>
#include <set>

#include "agents/agent.h"
#include "agents/source_paths.h"
#include "project/project.h"
#include "support/utf8.h"

namespace agent {
namespace {

constexpr std::size_t MAX_EDITS = 16;
constexpr std::string_view CHANGED = "Source changed after review. Review the patch again.";

// No NUL or backslash, and an extension of a source file the agent may edit.
bool reviewable_path(std::string_view path) {
    if (path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos)
        return false;
    auto ext = source_extension(path);
    if (!ext)
        return false;
    for (std::string_view allowed : {"md", "htm", "css", "tsx", "jsx", "vue", "html", "mjml"})
        if (*ext == allowed)
            return true;
    return false;
}

} // namespace

Status agent_apply(std::string_view window, project::Workspace &workspace, std::string_view root,
                   const std::vector<SourceEdit> &edits) {
    auto entry = LX_TRY(workspace.lock(window));
    if (!entry.root())
        return fail("Open a project first");
    const std::filesystem::path project_root = *entry.root();
    if (!support::is_utf8(project_root.native()) || project_root.native() != root)
        return fail("The active project changed");
    if (edits.empty() || edits.size() > MAX_EDITS)
        return fail("Provide reviewed source changes");

    std::set<std::string_view> seen;
    for (const auto &edit : edits) {
        if (!reviewable_path(edit.path) || !seen.insert(edit.path).second)
            return fail(std::string(CHANGED));
        auto current = LX_TRY(project::read(project_root, edit.path));
        if (current.content != edit.before)
            return fail(std::string(CHANGED));
    }

    for (std::size_t i = 0; i < edits.size(); ++i) {
        auto written =
            project::write(project_root, edits[i].path, edits[i].after, project::digest(edits[i].before));
        if (written)
            continue;
        // Put back what was already written. An undo that fails too is named, so that no file
        // stays at its new text without the user knowing.
        std::string left;
        for (std::size_t j = 0; j < i; ++j)
            if (!project::write(project_root, edits[j].path, edits[j].before,
                                project::digest(edits[j].after)))
                left += (left.empty() ? "" : ", ") + edits[j].path;
        std::string error = written.error();
        if (!left.empty())
            error += ". These files keep their new text: " + left;
        return fail(std::move(error));
    }
    return {};
}

} // namespace agent
