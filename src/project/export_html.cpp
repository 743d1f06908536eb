#include "project/export_html.h"

#include "platform/shell.h"
#include "project/project.h"

namespace project {

Result<bool> export_html(shell::Dialogs &dialogs, std::string_view filename, std::string_view content) {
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
    LX_TRY_VOID(atomic_write(*chosen, content, true));
    return true;
}

} // namespace project
