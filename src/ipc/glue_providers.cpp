// Arms of the e-mail service providers' commands.
#include "ipc/commands.h"
#include "project/project.h"
#include "providers/provider_drafts_accounts.h"
#include "providers/provider_drafts_command.h"
#include "providers/provider_websites.h"
#include "providers/providers_connections.h"
#include "providers/providers_listing.h"

namespace ipc {

void register_providers_arms(Arms &arms) {
    arms.add("provider_open_website", [](Call &call) -> Result<Json> {
        auto provider = LX_TRY(call.args().get<std::string>("provider"));
        return reply(provider_websites::provider_open_website(provider));
    });
    arms.add("provider_connections", [](Call &call) -> Result<Json> {
        return reply(providers::provider_connections(call.window()));
    });
    arms.add("provider_disconnect", [](Call &call) -> Result<Json> {
        auto connection = LX_TRY(call.args().get<std::string>("connection"));
        return reply(providers::provider_disconnect(call.app(), call.window(), connection));
    });
    arms.add("provider_connect", [](Call &call) -> Result<Json> {
        auto provider = LX_TRY(call.args().get<std::string>("provider"));
        auto name = LX_TRY(call.args().get<std::string>("name"));
        auto region = LX_TRY(call.args().get<std::optional<std::string>>("region"));
        auto key = LX_TRY(call.args().get<std::string>("key"));
        return reply(
            providers::provider_connect(call.app(), call.window(), provider, name, std::move(region), key));
    });
    arms.add("provider_list", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("workspace"));
        auto connection = LX_TRY(call.args().get<std::string>("connection"));
        auto cursor = LX_TRY(call.args().get<std::optional<std::string>>("cursor"));
        return reply(providers::provider_list(call.window(), workspace, connection, cursor));
    });
    arms.add("provider_accounts", [](Call &call) -> Result<Json> {
        auto value = LX_TRY(call.args().get<Json>("action"));
        auto action = provider_drafts::read_action(value);
        if (!action)
            return fail(call.args().error("action", action.error()));
        return provider_drafts::provider_accounts(call.app(), call.window(), *action);
    });
    arms.add("provider_draft", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("workspace"));
        auto root = LX_TRY(call.args().get<std::string>("root"));
        auto value = LX_TRY(call.args().get<Json>("action"));
        auto action = provider_drafts::read_action(value);
        if (!action)
            return fail(call.args().error("action", action.error()));
        return provider_drafts::provider_draft(call.app(), call.window(), workspace, root, *action);
    });
}

} // namespace ipc
