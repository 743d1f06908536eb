// Arms of the S3 storage command.
#include "ipc/commands.h"
#include "project/project.h"
#include "storage/s3_storage.h"

namespace ipc {

void register_storage_arms(Arms &arms) {
    arms.add("s3_storage", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("workspace"));
        auto &plans = *LX_TRY(call.state<s3_storage::Plans>("plans"));
        // The action is taken as raw JSON first and interpreted by read_action afterwards, which
        // keeps the two kinds of failure apart.
        auto value = LX_TRY(call.args().get<Json>("action"));
        auto action = s3_storage::read_action(value);
        // The reader's message does not name the argument, so it is wrapped with "action" before
        // it is returned.
        if (!action)
            return fail(call.args().error("action", action.error()));
        return s3_storage::s3_storage(call.app(), call.window(), workspace, std::move(*action), plans);
    });
}

} // namespace ipc
