// Arms of the editor-service commands: snippets, preview values, spelling, the attention map and
// the .eml import. Each reads its arguments in parameter order and hands them to one operation of
// its module.
#include "editor/eml.h"
#include "editor/frameworks.h"
#include "editor/preview_attention.h"
#include "editor/preview_data.h"
#include "editor/snippets.h"
#include "editor/spellcheck.h"
#include "ipc/commands.h"
#include "project/project.h"

namespace ipc {

// Connects the editor's command names to the framework, snippet, preview, spelling and mail import
// operations. Arms that touch a project fetch the shared Workspace before reading arguments, and
// the first failure returns at once, so no operation sees a partial set. Results mostly go through
// reply, which turns them into Json. Structured arguments arrive in two ways: Decode
// specializations for frameworks::Request and snippets::Snippet, and the reader functions
// read_rect and read_viewport, which are handed to record. The mail arms sit in a helper of their
// own that register_editor_arms calls first.
template <> struct Decode<frameworks::Request> {
    static Result<frameworks::Request> read(const Json &v) { return frameworks::request_from_json(v); }
};
// Used both for a single snippet in the save arms and for the elements of the "legacy" list in
// load_snippet_library.
template <> struct Decode<snippets::Snippet> {
    static Result<snippets::Snippet> read(const Json &v) { return snippets::snippet_from_json(v); }
};

namespace {

// Passed to record as the reader for the "rect" argument. The fields are read in the order x, y,
// width, height, and the first bad one ends the read, so a half-filled rectangle is never
// returned. Values are taken as doubles without rounding.
Result<preview_attention::Rect> read_rect(const Record &r) {
    preview_attention::Rect rect;
    rect.x = LX_TRY(r.get<double>("x"));
    rect.y = LX_TRY(r.get<double>("y"));
    rect.width = LX_TRY(r.get<double>("width"));
    rect.height = LX_TRY(r.get<double>("height"));
    return rect;
}

// The same pattern for "viewport", which carries a size and no position. Its width and height are
// read from a separate record, so they cannot be confused with those of the rectangle.
Result<preview_attention::Viewport> read_viewport(const Record &r) {
    preview_attention::Viewport viewport;
    viewport.width = LX_TRY(r.get<double>("width"));
    viewport.height = LX_TRY(r.get<double>("height"));
    return viewport;
}

// Local to this file through the unnamed namespace; register_editor_arms is its only caller, and
// without that call these four commands would not be registered.
void register_eml_arms(Arms &arms) {
    arms.add("take_eml_imports", [](Call &call) -> Result<Json> {
        auto &state = *LX_TRY(call.state<eml::EmailImports>("state"));
        // Two steps: LX_TRY takes the imports out of the Result or returns the failure, then
        // imports_json builds the answer from them.
        return eml::imports_json(LX_TRY(eml::take_eml_imports(call.app(), call.window(), state)));
    });
    arms.add("parse_eml_source", [](Call &call) -> Result<Json> {
        auto source = LX_TRY(call.args().get<std::string>("source"));
        auto name = LX_TRY(call.args().get<std::string>("name"));
        // The name is moved, as it is not needed again; the source is passed without a move.
        return reply(eml::parse_eml_source(source, std::move(name)));
    });
    // Needs just the source text: no file name, window or project takes part.
    arms.add("email_headers", [](Call &call) -> Result<Json> {
        auto source = LX_TRY(call.args().get<std::string>("source"));
        return reply(eml::email_headers(source));
    });
    arms.add("close_eml_window", [](Call &call) -> Result<Json> {
        return reply(eml::close_eml_window(call.app(), call.window()));
    });
}

} // namespace

void register_editor_arms(Arms &arms) {
    register_eml_arms(arms);
    // A task on the blocking pool: it waits for the permit, the snapshot and the analysis.
    arms.add("preview_attention", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("workspace"));
        auto root = LX_TRY(call.args().get<std::string>("root"));
        auto path = LX_TRY(call.args().get<std::string>("path"));
        // The caller's key is written requestId, in camel case, although the local name is not.
        // Renaming the local is harmless, while changing the string changes what callers must
        // send.
        auto request_id = LX_TRY(call.args().get<std::string>("requestId"));
        // record gets the argument's name, a type label and the function that reads the fields. A
        // failure inside read_rect comes back through LX_TRY here, before the viewport is read.
        auto rect = LX_TRY(call.args().record<preview_attention::Rect>("rect", "struct Rect", read_rect));
        auto viewport = LX_TRY(
            call.args().record<preview_attention::Viewport>("viewport", "struct Viewport", read_viewport));
        auto detached = LX_TRY(call.args().get<bool>("detached"));
        return reply(preview_attention::preview_attention(call.app(), workspace, call.window(), root, path,
                                                          std::move(request_id), rect, viewport, detached));
    });
    // A task on the blocking pool: the project is checked under the lock, which is released
    // before node runs.
    arms.add("build_framework", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("workspace"));
        auto root = LX_TRY(call.args().get<std::string>("root"));
        auto request = LX_TRY(call.args().get<frameworks::Request>("request"));
        // A build whose window closed is of no use to anyone: it stops with its whole group.
        auto still_wanted = [&app = call.app(), window = std::string(call.window())]() -> Status {
            // The lambda holds the app by reference and its own string copy of the window name. It
            // checks afresh on each call, so a window closed during the build is noticed the next
            // time build_framework asks.
            if (!app.has_window(window))
                return fail("Could not finish the email build");
            // An empty Status means success: the window is still there and the build may go on.
            return {};
        };
        // The check is handed over as a callable and not run here, which leaves the moments of
        // asking to build_framework.
        return reply(frameworks::build_framework(workspace, call.window(), root, request, still_wanted));
    });
    // The snippet tasks run on the blocking pool (the command list says so): the library ones hold
    // the library lock for their whole run.
    arms.add("load_snippet_library", [](Call &call) -> Result<Json> {
        auto &library = *LX_TRY(call.state<snippets::SnippetLibrary>("library"));
        // Snippets the caller already holds, read as a typed list. One load call therefore hands
        // over both the shared library and this list.
        auto legacy = LX_TRY(call.args().get<std::vector<snippets::Snippet>>("legacy"));
        return reply(snippets::load_snippet_library(library, legacy));
    });
    arms.add("save_snippet", [](Call &call) -> Result<Json> {
        auto &library = *LX_TRY(call.state<snippets::SnippetLibrary>("library"));
        auto snippet = LX_TRY(call.args().get<snippets::Snippet>("snippet"));
        // Saving to the library also takes the app, which loading above does not.
        return reply(snippets::save_snippet(call.app(), library, snippet));
    });
    arms.add("project_snippets", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("workspace"));
        auto root = LX_TRY(call.args().get<std::string>("root"));
        // Project snippets are found through the workspace, window and root; the shared
        // SnippetLibrary plays no part in this arm or the next.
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
        // This and the next two arguments are optional. The arm does not decide which combinations
        // make sense: a call with only a root reaches preview_values with three empty optionals.
        auto field = LX_TRY(call.args().get<std::optional<std::vector<std::string>>>("field"));
        // Raw Json inside the optional, so a value may be text, a number or a nested structure
        // without a change here.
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
        // The request id and dictionary are moved as their last use, while the text is passed
        // without a move. The window goes along with root and document, so the operation can tell
        // apart calls from different windows.
        return reply(spellcheck::spelling_check(call.app(), workspace, call.window(), root, document,
                                                std::move(request_id), text, std::move(dictionary)));
    });
    arms.add("spelling_suggestions", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("workspace"));
        auto root = LX_TRY(call.args().get<std::string>("root"));
        auto document = LX_TRY(call.args().get<std::string>("document"));
        auto text = LX_TRY(call.args().get<std::string>("text"));
        // Both ends are unsigned 64-bit numbers. The arm neither compares them nor measures them
        // against the text; spelling_suggestions receives them as read, for example 4 and 9.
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
        // The word is passed with its window, root and document, which gives the operation what it
        // needs to limit the ignoring to one document.
        return reply(spellcheck::spelling_ignore(call.app(), workspace, call.window(), root, document, word));
    });
    arms.add("spelling_close_document", [](Call &call) -> Result<Json> {
        auto root = LX_TRY(call.args().get<std::string>("root"));
        auto document = LX_TRY(call.args().get<std::string>("document"));
        // Unlike the other spelling arms that name a document, this one does not fetch the
        // workspace, so a close request cannot fail on getting that state.
        return reply(spellcheck::spelling_close_document(call.app(), call.window(), root, document));
    });
    arms.add("spelling_project", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("workspace"));
        auto root = LX_TRY(call.args().get<std::string>("root"));
        // The action is plain text with no Decode type behind it, so an unknown action is not
        // caught here but is left to spelling_project.
        auto action = LX_TRY(call.args().get<std::string>("action"));
        // The three optionals are passed on whether or not the action uses them; the arm does not
        // tie any of them to a certain action.
        auto word = LX_TRY(call.args().get<std::optional<std::string>>("word"));
        auto dictionary = LX_TRY(call.args().get<std::optional<std::string>>("dictionary"));
        auto language = LX_TRY(call.args().get<std::optional<std::string>>("language"));
        return reply(
            spellcheck::spelling_project(workspace, call.window(), root, action, word, dictionary, language));
    });
}

} // namespace ipc
