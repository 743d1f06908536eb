// Arms of the cloud account's commands.
#include "cloud/connection_profiles.h"
#include "ipc/commands.h"

namespace ipc {

void register_cloud_arms(Arms &arms) {
    arms.add("connection_profile", [](Call &call) -> Result<Json> {
        return reply(connection_profiles::connection_profile(call.window()));
    });
}

} // namespace ipc
