// Arms of the menu commands: the menu language, Open Recent, the Dock tabs, the key mappings and
// the installed fonts. Each reads the calling window or the application and its arguments in
// parameter order and hands them to one operation.
#include "ipc/commands.h"
#include "menus/dock_menu.h"
#include "menus/editor_fonts.h"
#include "menus/key_mappings.h"
#include "menus/project_menu.h"
#include "windows/open_recent.h"

namespace ipc {

namespace {

// Registers thin handlers that keep nothing between calls and leave the work to the menu, font and
// window modules. Plain arguments are read directly in the handler; the Dock snapshot is nested,
// so `set_dock_tabs` passes `read_snapshot` to the argument reader, which uses it to build the
// title, the tabs and the optional selection. A wrong member at any depth fails the whole command
// before the Dock operation is called.
Result<dock_menu::Snapshot> read_snapshot(const Record &r) {
    dock_menu::Snapshot s;
    s.title = LX_TRY(r.get<std::string>("title"));
    // The lambda is the reader for one element of "tabs". Its error is passed up through
    // `records`, so one bad tab refuses the snapshot instead of leaving a shorter list.
    s.tabs =
        LX_TRY(r.records<dock_menu::Tab>("tabs", "struct Tab", [](const Record &t) -> Result<dock_menu::Tab> {
            auto id = LX_TRY(t.get<std::string>("id"));
            auto label = LX_TRY(t.get<std::string>("label"));
            auto dirty = LX_TRY(t.get<bool>("dirty"));
            // `id` and `label` are both strings, so swapping them here would still compile; the
            // order has to follow the members of `dock_menu::Tab`.
            return dock_menu::Tab{std::move(id), std::move(label), dirty};
        }));
    // An empty selection is accepted, and the value is not compared with the tab ids at this
    // point.
    s.selected = LX_TRY(r.get<std::optional<std::string>>("selected"));
    return s;
}

} // namespace

void register_menus_arms(Arms &arms) {
    arms.add("set_project_menu_locale", [](Call &call) -> Result<Json> {
        auto locale = LX_TRY(call.args().get<std::string>("locale"));
        return reply(project_menu::set_project_menu_locale(call.app(), locale));
    });
    arms.add("initialize_recent_history", [](Call &call) -> Result<Json> {
        auto roots = LX_TRY(call.args().get<std::vector<std::string>>("roots"));
        return reply(project_menu::initialize_recent_history(call.app(), roots));
    });
    arms.add("set_recent_projects", [](Call &call) -> Result<Json> {
        auto roots = LX_TRY(call.args().get<std::vector<std::string>>("roots"));
        auto active = LX_TRY(call.args().get<std::optional<std::string>>("active"));
        return reply(project_menu::set_recent_projects(call.app(), roots, active));
    });
    arms.add("record_recent_file", [](Call &call) -> Result<Json> {
        auto path = LX_TRY(call.args().get<std::string>("path"));
        auto root = LX_TRY(call.args().get<std::optional<std::string>>("root"));
        return reply(project_menu::record_recent_file(call.app(), call.window(), path, root));
    });
    arms.add("clear_recent_history", [](Call &call) -> Result<Json> {
        return reply(project_menu::clear_recent_history(call.app()));
    });
    arms.add("open_recent_file", [](Call &call) -> Result<Json> {
        // `root` is read before `path` here, the reverse of `record_recent_file`. The order
        // decides which error the page gets when both arguments are wrong.
        auto root = LX_TRY(call.args().get<std::optional<std::string>>("root"));
        auto path = LX_TRY(call.args().get<std::string>("path"));
        return reply(open_items::open_recent_file(call.app(), call.window(), root, path));
    });
    arms.add("set_dock_tabs", [](Call &call) -> Result<Json> {
        auto snapshot =
            LX_TRY(call.args().record<dock_menu::Snapshot>("snapshot", "struct Snapshot", read_snapshot));
        // The snapshot is moved because the handler has no further use for it, which spares a copy
        // of the tab list.
        return reply(dock_menu::set_dock_tabs(call.app(), call.window(), std::move(snapshot)));
    });
    arms.add("key_mappings", [](Call &call) -> Result<Json> {
        return reply(key_mappings::key_mappings(call.app(), call.window()));
    });
    arms.add("save_key_mappings", [](Call &call) -> Result<Json> {
        // The revision goes along with the overrides to `save_key_mappings`; nothing is compared
        // here.
        auto revision = LX_TRY(call.args().get<std::uint64_t>("revision"));
        auto overrides = LX_TRY(call.args().get<key_mappings::Overrides>("overrides"));
        return reply(key_mappings::save_key_mappings(call.app(), call.window(), revision, overrides));
    });
    arms.add("record_key_mapping", [](Call &call) -> Result<Json> {
        auto recording = LX_TRY(call.args().get<bool>("recording"));
        return reply(key_mappings::record_key_mapping(call.app(), call.window(), recording));
    });
    // The fonts depend on neither window nor arguments, so the call is left unnamed.
    arms.add("editor_fonts", [](Call &) -> Result<Json> { return reply(editor_fonts::editor_fonts()); });
}

} // namespace ipc
