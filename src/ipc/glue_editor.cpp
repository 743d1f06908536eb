// Arms of the editor-service commands: snippets, preview values and spelling. Each reads its
// arguments in parameter order and hands them to one operation of its module.
#include "editor/frameworks.h"
#include "editor/preview_data.h"
#include "editor/snippets.h"
#include "editor/spellcheck.h"
#include "ipc/commands.h"
#include "project/project.h"

namespace ipc {

template <> struct Decode<frameworks::Request> {
    static Result<frameworks::Request> read(const Json &v) { return frameworks::request_from_json(v); }
};
template <> struct Decode<snippets::Snippet> {
    static Result<snippets::Snippet> read(const Json &v) { return snippets::snippet_from_json(v); }
};

void register_editor_arms(Arms &arms) {
    // A task on the blocking pool: the project is checked under the lock, which is released
    // before node runs.
    arms.add("build_framework", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("workspace"));
        auto root = LX_TRY(call.args().get<std::string>("root"));
        auto request = LX_TRY(call.args().get<frameworks::Request>("request"));
        return reply(frameworks::build_framework(workspace, call.window(), root, request));
    });
    // The snippet tasks run on the blocking pool (the command list says so): the library ones hold
    // the library lock for their whole run.
    arms.add("load_snippet_library", [](Call &call) -> Result<Json> {
        auto &library = *LX_TRY(call.state<snippets::SnippetLibrary>("library"));
        auto legacy = LX_TRY(call.args().get<std::vector<snippets::Snippet>>("legacy"));
        return reply(snippets::load_snippet_library(library, legacy));
    });
    arms.add("save_snippet", [](Call &call) -> Result<Json> {
        auto &library = *LX_TRY(call.state<snippets::SnippetLibrary>("library"));
        auto snippet = LX_TRY(call.args().get<snippets::Snippet>("snippet"));
        return reply(snippets::save_snippet(call.app(), library, snippet));
    });
    arms.add("project_snippets", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("workspace"));
        auto root = LX_TRY(call.args().get<std::string>("root"));
        return reply(snippets::project_snippets(workspace, call.window(), root));
    });
    arms.add("save_project_snippet", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("workspace"));
        auto root = LX_TRY(call.args().get<std::string>("root"));
        auto snippet = LX_TRY(call.args().get<snippets::Snippet>("snippet"));
        return reply(snippets::save_project_snippet(workspace, call.window(), root, snippet));
    });
    arms.add("preview_values", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("workspace"));
        auto root = LX_TRY(call.args().get<std::string>("root"));
        auto field = LX_TRY(call.args().get<std::optional<std::vector<std::string>>>("field"));
        auto value = LX_TRY(call.args().get<std::optional<Json>>("value"));
        auto context = LX_TRY(call.args().get<std::optional<std::string>>("context"));
        return reply(preview_data::preview_values(workspace, call.window(), root, field, value, context));
    });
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
