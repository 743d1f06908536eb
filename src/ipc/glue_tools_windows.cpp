// Arms of the tools and terminal child-window commands: each pair calls one operation, the glue
// fixing the kind; the page never sends it.
#include "ipc/commands.h"
#include "windows/tools_windows.h"

namespace ipc {

void register_tools_windows_arms(Arms &arms) {
    using tools_windows::Kind;
    for (auto [kind, text] : {std::pair{Kind::Tools, "tools"}, std::pair{Kind::Terminal, "terminal"}}) {
        const std::string suffix = std::string(text) + "_window";
        arms.add("prepare_" + suffix, [kind](Call &call) -> Result<Json> {
            return reply(tools_windows::prepare(call.app(), call.window(), kind));
        });
        arms.add("focus_" + suffix, [kind](Call &call) -> Result<Json> {
            auto detached = LX_TRY(call.args().get<std::optional<bool>>("detached"));
            return reply(tools_windows::focus(call.app(), call.window(), detached, kind));
        });
        arms.add("close_" + suffix, [kind](Call &call) -> Result<Json> {
            return reply(tools_windows::close(call.app(), call.window(), kind));
        });
    }
}

} // namespace ipc
