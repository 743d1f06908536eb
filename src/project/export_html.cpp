#include "project/export_html.h"

#include "platform/shell.h"
#include "project/held_files.h"
#include "project/project.h"
#include "project/standalone_files.h"

namespace project {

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
    // A file of the window's project is written beneath the folder the window holds, so a folder
    // swapped for a link while the dialog was open cannot carry the export elsewhere. The workspace
    // is locked only once the dialog has closed.
    std::optional<fs::path> root = LX_TRY(workspace.lock(window)).root();
    if (auto relative = root ? chosen_inside(*root, *chosen) : std::nullopt)
        LX_TRY_VOID(write_file(*root, *relative, content, true));
    else
        LX_TRY_VOID(write_placed(SavePlace{*chosen, std::nullopt, std::nullopt}, content));
    return true;
}

} // namespace project
