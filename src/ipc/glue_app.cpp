// Arms of the application core's commands.
#include "app/startup.h"
#include "context/build_info.h"
#include "ipc/commands.h"

namespace ipc {

void register_app_arms(Arms &arms) {
    // Reads nothing and cannot fail: the signature is fixed when the build is made.
    arms.add("build_feature_signature",
             [](Call &) -> Result<Json> { return Json(build_info::feature_signature()); });
    arms.add("startup_presentation", [](Call &call) -> Result<Json> {
        auto stage = LX_TRY(call.args().choice("stage", startup::STAGES));
        auto token = LX_TRY(call.args().get<std::optional<std::string>>("token"));
        auto color = LX_TRY(call.args().get<std::optional<std::string>>("color"));
        auto locale = LX_TRY(call.args().get<std::optional<std::string>>("locale"));
        return startup::presentation(call.app(), call.window(), static_cast<startup::Stage>(stage), token,
                                     color, locale);
    });
}

} // namespace ipc
