// Arms of the application core's commands.
#include "app/build_info.h"
#include "ipc/commands.h"

namespace ipc {

void register_app_arms(Arms& arms) {
    // Reads nothing and cannot fail: the signature is fixed when the build is made.
    arms.add("build_feature_signature", [](Call&) -> Result<Json> { return Json(build_info::feature_signature()); });
}

} // namespace ipc
