// Arms of the open commands: files chosen in the open dialog and files handed over by the desktop
// or the command line, classified and authorised for the calling window.
#include "ipc/commands.h"
#include "windows/open_items.h"

namespace ipc {

void register_open_items_arms(Arms &arms) {
    arms.add("choose_open_items", [](Call &call) -> Result<Json> {
        auto root = LX_TRY(call.args().get<std::optional<std::string>>("root"));
        auto locale = LX_TRY(call.args().get<std::string>("locale"));
        return reply(open_items::choose_open_items(call.app(), call.window(), root, locale));
    });
    arms.add("take_open_requests", [](Call &call) -> Result<Json> {
        auto root = LX_TRY(call.args().get<std::optional<std::string>>("root"));
        return reply(open_items::take_open_requests(call.app(), call.window(), root));
    });
}

} // namespace ipc
