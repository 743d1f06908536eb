// Open Recent's files: only a path that is in the recent-file history may be opened this way.
#include "windows/open_recent.h"
#include "context/build_info.h"
#include "menus/project_menu.h"

namespace open_items {

Result<OpenSelection> open_recent_file(shell::App &app, std::string_view window,
                                       const std::optional<std::string> &root, const std::string &path) {
    if (!build_info::enabled("workspace.recentHistory.files"))
        return fail("open_disabled");
    if (!LX_TRY(project_menu::is_recent_file(app, path)))
        return fail("open_read_failed");
    return complete(app, window, root, {std::filesystem::path(path)});
}

} // namespace open_items
