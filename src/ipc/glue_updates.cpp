// Arms of the update commands.
#include "ipc/commands.h"
#include "maintenance/update_commands.h"
#include "support/random.h"

namespace ipc {

// The update operations already give a Result<Json>, so these arms return it directly instead of
// passing it through reply. Errors in the arguments return before any update operation starts.
void register_updates_arms(Arms& arms) {
    arms.add("desktop_update_check", [](Call& call) -> Result<Json> {
        auto automatic = LX_TRY(call.args().get<bool>("automatic"));
        return updater::desktop_update_check(call.app(), call.window(), automatic);
    });
    arms.add("desktop_update_download", [](Call& call) -> Result<Json> {
        auto version = LX_TRY(call.args().get<std::string>("version"));
        return updater::desktop_update_download(call.app(), call.window(), version);
    });
    arms.add("desktop_update_install", [](Call& call) -> Result<Json> {
        auto version = LX_TRY(call.args().get<std::string>("version"));
        // The version is read first, so a bad version is refused before the progress channel is
        // requested.
        auto progress = LX_TRY(call.channel("progress"));
        return updater::desktop_update_install(call.app(), call.window(), version, progress);
    });
    arms.add("desktop_update_prepared", [](Call& call) -> Result<Json> {
        auto id = LX_TRY(call.args().get<std::string>("id"));
        // The id is checked before ready is read, so its error wins when both are bad. An id of
        // "abc" gives the message "UUID parsing failed: invalid UUID `abc`", attached to the
        // argument "id".
        if (!support::is_uuid(id))
            return fail(call.args().error("id", "UUID parsing failed: invalid UUID `" + id + "`"));
        auto ready = LX_TRY(call.args().get<bool>("ready"));
        return updater::desktop_update_prepared(call.app(), call.window(), id, ready);
    });
}

} // namespace ipc
