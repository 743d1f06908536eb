// The Antigravity turn: a fresh isolated session, an optional model, one prompt, and nothing of the
// agent left when it ends.
#include "agents/chat_acp.h"
#include "agents/chat_adapters.h"
#include "agents/chat_cli.h"
#include "platform/temp_folder.h"

namespace chat::adapters {

Result<std::string> AntigravityAdapter::deliver(const chat::cli::AgentTurn &turn) const {
    auto folder = platform::TempFolder::create("lanternix-agent-");
    if (!folder)
        return fail("chat_cli_failed");
    const auto deadline = std::chrono::steady_clock::now() + chat::acp::turn_timeout();
    // Declared after the folder: the agent's group is killed before its folder is removed.
    auto session =
        LX_TRY(chat::acp::start_with_saved_login(turn.check, turn.program, folder->path(), deadline));
    if (!turn.images.empty() && !session->image_support())
        return fail("chat_images_unsupported");
    if (turn.model) {
        bool offered = false;
        for (const auto &model : session->models())
            offered = offered || model.id == *turn.model;
        if (!offered)
            return fail("codex_model_unavailable");
        LX_TRY(session->rpc(4, "session/set_model",
                            support::Json{{"modelId", *turn.model}, {"sessionId", session->session_id()}},
                            turn.check));
    }
    support::Json blocks = LX_TRY(chat::acp::prompt_blocks(turn.prompt, turn.images));
    return chat::acp::prompt_answer(*session, std::move(blocks), turn.check);
}

} // namespace chat::adapters
