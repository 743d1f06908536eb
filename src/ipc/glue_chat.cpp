// Arms of the assistant's commands.
#include "chat/chat_files.h"
#include "ipc/commands.h"
#include "project/project.h"

namespace ipc {

void register_chat_arms(Arms &arms) {
    arms.add("chat_context_file", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("workspace"));
        auto root = LX_TRY(call.args().get<std::string>("root"));
        auto path = LX_TRY(call.args().get<std::string>("path"));
        auto file = LX_TRY(chat_files::chat_context_file(workspace, call.window(), root, path));
        return file.to_json();
    });
}

} // namespace ipc
