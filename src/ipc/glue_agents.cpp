// Arms of the agent commands.
#include "agents/agent.h"
#include "ipc/commands.h"

namespace ipc {

void register_agents_arms(Arms &arms) {
    // A missing or unusable Codex program is the answer false, never an error.
    arms.add("agent_available", [](Call &) -> Result<Json> { return Json(agent::executable().has_value()); });
    arms.add("agent_path", [](Call &call) -> Result<Json> {
        auto path = LX_TRY(call.args().get<std::optional<std::string>>("path"));
        return ipc::reply(agent::agent_path(call.app(), path));
    });
}

} // namespace ipc
