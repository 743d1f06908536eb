// Arms of the editor-service commands: spelling. Each reads its arguments in parameter order and
// hands them to one operation of the spellcheck module.
#include "editor/spellcheck.h"
#include "ipc/commands.h"
#include "project/project.h"

namespace ipc {

void register_editor_arms(Arms &arms) {
    arms.add("spelling_dictionaries",
             [](Call &call) -> Result<Json> { return reply(spellcheck::spelling_dictionaries(call.app())); });
    arms.add("spelling_check", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("workspace"));
        auto root = LX_TRY(call.args().get<std::string>("root"));
        auto document = LX_TRY(call.args().get<std::string>("document"));
        auto request_id = LX_TRY(call.args().get<std::string>("requestId"));
        auto text = LX_TRY(call.args().get<std::string>("text"));
        auto dictionary = LX_TRY(call.args().get<std::string>("dictionary"));
        return reply(spellcheck::spelling_check(call.app(), workspace, call.window(), root, document,
                                                std::move(request_id), text, std::move(dictionary)));
    });
    arms.add("spelling_suggestions", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("workspace"));
        auto root = LX_TRY(call.args().get<std::string>("root"));
        auto document = LX_TRY(call.args().get<std::string>("document"));
        auto text = LX_TRY(call.args().get<std::string>("text"));
        auto from = LX_TRY(call.args().get<std::uint64_t>("from"));
        auto to = LX_TRY(call.args().get<std::uint64_t>("to"));
        auto dictionary = LX_TRY(call.args().get<std::string>("dictionary"));
        return reply(spellcheck::spelling_suggestions(call.app(), workspace, call.window(), root, document,
                                                      text, from, to, dictionary));
    });
    arms.add("spelling_ignore", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("workspace"));
        auto root = LX_TRY(call.args().get<std::string>("root"));
        auto document = LX_TRY(call.args().get<std::string>("document"));
        auto word = LX_TRY(call.args().get<std::string>("word"));
        return reply(spellcheck::spelling_ignore(call.app(), workspace, call.window(), root, document, word));
    });
    arms.add("spelling_close_document", [](Call &call) -> Result<Json> {
        auto root = LX_TRY(call.args().get<std::string>("root"));
        auto document = LX_TRY(call.args().get<std::string>("document"));
        return reply(spellcheck::spelling_close_document(call.app(), call.window(), root, document));
    });
    arms.add("spelling_project", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("workspace"));
        auto root = LX_TRY(call.args().get<std::string>("root"));
        auto action = LX_TRY(call.args().get<std::string>("action"));
        auto word = LX_TRY(call.args().get<std::optional<std::string>>("word"));
        auto dictionary = LX_TRY(call.args().get<std::optional<std::string>>("dictionary"));
        auto language = LX_TRY(call.args().get<std::optional<std::string>>("language"));
        return reply(
            spellcheck::spelling_project(workspace, call.window(), root, action, word, dictionary, language));
    });
}

} // namespace ipc
