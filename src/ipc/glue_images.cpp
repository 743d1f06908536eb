// Arms of the image and remote-check commands.
#include "images/checks.h"
#include "ipc/commands.h"
#include "project/project.h"

namespace ipc {

void register_images_arms(Arms &arms) {
    arms.add("probe_check_url", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("workspace"));
        auto root = LX_TRY(call.args().get<std::string>("root"));
        auto operation = LX_TRY(call.args().choice("operation", checks::OPERATION_NAMES));
        auto url = LX_TRY(call.args().get<std::string>("url"));
        return reply(checks::probe_check_url(call.window(), workspace, root,
                                             static_cast<checks::Operation>(operation), url));
    });
}

} // namespace ipc
