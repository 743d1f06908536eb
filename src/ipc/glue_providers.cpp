// Arms of the e-mail service providers' commands.
#include "ipc/commands.h"
#include "providers/provider_websites.h"

namespace ipc {

void register_providers_arms(Arms &arms) {
    arms.add("provider_open_website", [](Call &call) -> Result<Json> {
        auto provider = LX_TRY(call.args().get<std::string>("provider"));
        return reply(provider_websites::provider_open_website(provider));
    });
}

} // namespace ipc
