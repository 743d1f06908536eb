#include "project/export_html.h"

#include "platform/shell.h"
#include "project/held_files.h"
#include "project/paths_impl.h"
#include "project/project.h"

namespace project {

namespace {

// The chosen path as a path of the window's project when its text lies inside the project folder:
// the segments after the root, joined with "/".
std::optional<std::string> project_path(const fs::path &root, const fs::path &chosen) {
    if (!path_within(chosen, root))
        return std::nullopt;
    auto inner = components(chosen);
    std::string relative;
    for (std::size_t i = components(root).size(); i < inner.size(); ++i)
        relative += (relative.empty() ? "" : "/") + inner[i];
    return relative;
}

} // namespace

Result<bool> export_html(shell::Dialogs &dialogs, Workspace &workspace, std::string_view window,
                         std::string_view filename, std::string_view content) {
    if (content.size() > EXPORT_LIMIT)
        return fail("Export exceeds the size limit");
    shell::FileDialog dialog;
    dialog.file_name = std::string(filename);
    dialog.filters = {shell::FileFilter{"HTML", {"html"}}};
    auto chosen = dialogs.save_file(dialog);
    if (!chosen)
        return false;
    if (chosen->empty() || !chosen->is_absolute())
        return fail("The save dialog did not answer a file path");
    {
        // A file chosen inside the window's project is one of its files: written beneath the folder
        // that was opened, so a folder swapped for a link on the way cannot carry it elsewhere.
        auto project = LX_TRY(workspace.lock(window));
        if (project.root())
            if (auto relative = project_path(*project.root(), *chosen)) {
                LX_TRY_VOID(write_file(*project.root(), *relative, content, true));
                return true;
            }
    }
    LX_TRY_VOID(atomic_write(*chosen, content, true));
    return true;
}

} // namespace project
