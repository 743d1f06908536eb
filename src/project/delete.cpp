#include "project/delete.h"

#include "context/build_info.h"
#include "platform/desktop.h"
#include "project/items_impl.h"
#include "project/project.h"
#include "support/utf8.h"

namespace project_delete {

namespace {

bool enabled(Kind kind) {
    for (auto key : {"workspace.enabled", "workspace.editing", "workspace.fileTree.enabled",
                     "workspace.fileTree.delete.enabled"})
        if (!build_info::enabled(key))
            return false;
    return build_info::enabled(kind == Kind::file ? "workspace.fileTree.delete.files"
                                                  : "workspace.fileTree.delete.folders");
}

} // namespace

Status trash_project_item(std::string_view window, project::Workspace &workspace, std::string_view root,
                          std::string_view path, Kind kind) {
    if (!enabled(kind))
        return fail("delete_disabled");
    if (project::in_data_folder(path))
        return fail("delete_invalid");
    auto guard = LX_TRY(workspace.lock(window));
    auto item = LX_TRY(project::checked_item(guard, root, path, kind, "delete"));
    if (!support::is_utf8(item.path.native()))
        return fail("delete_invalid");
    // The workspace stays locked until the item is gone, so no project command of any window
    // works on it meanwhile. The Trash takes the item from its opened folder, never by its path.
    if (!platform::desktop::current().trash(item.file.folder.get(), item.file.name, item.path))
        return fail("delete_failed");
    return {};
}

} // namespace project_delete
