// Arms of the commands on single project items (rename, Trash, reveal) and of saving a new
// source through the save dialog.
#include "ipc/commands.h"
#include "project/finder.h"
#include "project/new_source.h"
#include "project/delete.h"
#include "project/rename.h"
#include "project/standalone_files.h"
#include "windows/tab_windows.h"

namespace ipc {

// Registers the handlers that act on one item at a time, plus the one that saves a new source.
// They fetch their state objects before the arguments, so a missing state is reported ahead of a
// bad argument. Item kinds and origins arrive as words, are checked against a name table and go on
// as enumerators; an unknown word ends the command before a file is touched.
void register_project_items_arms(Arms &arms) {
    arms.add("rename_project_item", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("workspace"));
        auto &standalone = *LX_TRY(call.state<project::StandaloneFiles>("standalone"));
        auto root = LX_TRY(call.args().get<std::string>("root"));
        auto path = LX_TRY(call.args().get<std::string>("path"));
        auto name = LX_TRY(call.args().get<std::string>("name"));
        // The result is a number that the cast below takes as a `project_rename::Kind`, so the
        // order of `KIND_NAMES` and the values of the enumeration must agree.
        auto kind = LX_TRY(call.args().choice("kind", project_rename::KIND_NAMES));
        return reply(project_rename::rename_project_item(call.window(), workspace, standalone, root, path,
                                                         name, static_cast<project_rename::Kind>(kind)));
    });
    arms.add("trash_project_item", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("workspace"));
        auto root = LX_TRY(call.args().get<std::string>("root"));
        auto path = LX_TRY(call.args().get<std::string>("path"));
        auto kind = LX_TRY(call.args().choice("kind", project_rename::KIND_NAMES));
        // The number was chosen from the names of `project_rename` but is cast to
        // `project_delete::Kind`. The two kinds must keep the same values: reordering one alone
        // would send a file to the Trash operation as another kind.
        return reply(project_delete::trash_project_item(call.window(), workspace, root, path,
                                                        static_cast<project_delete::Kind>(kind)));
    });
    arms.add("view_in_finder", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("workspace"));
        auto &standalone = *LX_TRY(call.state<project::StandaloneFiles>("standalone"));
        auto root = LX_TRY(call.args().get<std::optional<std::string>>("root"));
        auto path = LX_TRY(call.args().get<std::string>("path"));
        auto origin = LX_TRY(call.args().choice("origin", finder::ORIGIN_NAMES));
        // `TabWindows` is looked up with `try_state`, so its absence does not stop the command
        // here, unlike that of the workspace or the standalone files.
        return reply(finder::view_in_finder(call.window(), workspace, standalone,
                                            call.app().try_state<tab_windows::TabWindows>(), root, path,
                                            static_cast<finder::Origin>(origin)));
    });
    arms.add("save_new_source", [](Call &call) -> Result<Json> {
        // Both states are only checked for and their values dropped, since `save_new_source` gets
        // the application and not the objects. Without these two lines a missing state would no
        // longer be reported here, before the arguments.
        LX_TRY_VOID(call.state<project::Workspace>("workspace"));
        LX_TRY_VOID(call.state<project::StandaloneFiles>("standalone"));
        auto filename = LX_TRY(call.args().get<std::string>("filename"));
        auto content = LX_TRY(call.args().get<std::string>("content"));
        auto root = LX_TRY(call.args().get<std::optional<std::string>>("root"));
        auto protected_paths = LX_TRY(call.args().get<std::vector<std::string>>("protected"));
        return reply(
            project::save_new_source(call.app(), call.window(), filename, content, root, protected_paths));
    });
}

} // namespace ipc
