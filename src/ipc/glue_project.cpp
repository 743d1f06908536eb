// Arms of the project and file commands: each takes the calling window and its state objects,
// reads its arguments in parameter order and hands them to one operation of the project module.
#include "context/configuration.h"
#include "git/watch.h"
#include "ipc/commands.h"
#include "platform/app_paths.h"
#include "project/export_html.h"
#include "project/plain_text.h"
#include "project/preview_images.h"
#include "project/project.h"
#include "project/search.h"
#include "project/tree.h"
#include "project/recovery.h"
#include "project/sources.h"
#include "project/standalone_files.h"

namespace ipc {

namespace {

// Connects the page's file operations to the project module. A handler takes the shared state
// object first, the `Workspace` or for standalone files the `StandaloneFiles`, and then its
// arguments; a failure at either step returns before the operation starts. The operations also
// receive the calling window, so one workspace object can serve several windows. `read_document`
// is the one nested reader, used by `retain_source` for its optional document.
Result<project::Document> read_document(const Record &record) {
    auto content = LX_TRY(record.get<std::string>("content"));
    auto revision = LX_TRY(record.get<std::string>("revision"));
    // Content and revision are both strings, so the compiler would not notice them swapped; the
    // order must match the members of `project::Document`.
    return project::Document{std::move(content), std::move(revision)};
}

} // namespace

void register_project_arms(Arms &arms) {
    arms.add("open_project", [](Call &call) -> Result<Json> {
        // The workspace is asked for as "state" in these handlers, but as "workspace" in those for
        // images, project items and providers, though the type is the same. Keep the word that
        // each group uses.
        auto &workspace = *LX_TRY(call.state<project::Workspace>("state"));
        auto root = LX_TRY(call.args().get<std::string>("root"));
        // `main` opening another project ends the watch of the one it showed.
        auto close_watch = [&call] { git_watch::close_window(call.app(), call.window()); };
        // `open_project` gets the closing step as a callback, so whether and when the watch ends
        // is settled there and not before the call. The lambda refers to `call`, which belongs to
        // this one command: it may be run only while the handler is active and must not be stored.
        return reply(project::open_project(workspace, call.window(), root, close_watch));
    });
    arms.add("project_files", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("state"));
        return reply(project::project_files(workspace, call.window()));
    });
    arms.add("read_source", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("state"));
        auto path = LX_TRY(call.args().get<std::string>("path"));
        auto root = LX_TRY(call.args().get<std::optional<std::string>>("root"));
        return reply(project::read_source(workspace, call.window(), path, root));
    });
    arms.add("save_source", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("state"));
        auto path = LX_TRY(call.args().get<std::string>("path"));
        auto content = LX_TRY(call.args().get<std::string>("content"));
        // The revision is passed on unread, together with the new content. `create_source` below
        // takes no revision, so the two commands are not interchangeable for the page.
        auto revision = LX_TRY(call.args().get<std::string>("revision"));
        auto root = LX_TRY(call.args().get<std::optional<std::string>>("root"));
        // Three cases reach `save_source`: true, false and not given. Reading a plain `bool`
        // instead would turn the last one into an error.
        auto plain_text = LX_TRY(call.args().get<std::optional<bool>>("plainText"));
        return reply(
            project::save_source(workspace, call.window(), path, content, revision, root, plain_text));
    });
    arms.add("create_source", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("state"));
        auto path = LX_TRY(call.args().get<std::string>("path"));
        auto content = LX_TRY(call.args().get<std::string>("content"));
        auto root = LX_TRY(call.args().get<std::optional<std::string>>("root"));
        return reply(project::create_source(workspace, call.window(), path, content, root));
    });
    arms.add("read_plain_text", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("state"));
        auto path = LX_TRY(call.args().get<std::string>("path"));
        auto root = LX_TRY(call.args().get<std::optional<std::string>>("root"));
        return reply(project::read_plain_text(workspace, call.window(), path, root));
    });
    arms.add("recover_source", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("state"));
        auto path = LX_TRY(call.args().get<std::string>("path"));
        auto root = LX_TRY(call.args().get<std::optional<std::string>>("root"));
        // `recover_source` and `retain_source` are given the same directory, built from the same
        // identifier. Change both together, or the two commands would work on different places.
        return reply(project::recover_source(workspace, platform::app_data_dir(context::IDENTIFIER),
                                             call.window(), path, root));
    });
    arms.add("retain_source", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("state"));
        auto path = LX_TRY(call.args().get<std::string>("path"));
        // `optional_record` lets the document be left out, and `retain_source` then receives an
        // empty optional. A document that is present still has to pass `read_document`, so one
        // without a revision is refused and not treated as absent.
        auto document = LX_TRY(
            call.args().optional_record<project::Document>("document", "struct Document", read_document));
        auto root = LX_TRY(call.args().get<std::optional<std::string>>("root"));
        return reply(project::retain_source(workspace, platform::app_data_dir(context::IDENTIFIER),
                                            call.window(), path, document, root));
    });
    arms.add("save_standalone_source", [](Call &call) -> Result<Json> {
        // This command depends on `StandaloneFiles`; without that state it ends here, before any
        // argument is read.
        auto &standalone = *LX_TRY(call.state<project::StandaloneFiles>("standalone"));
        auto path = LX_TRY(call.args().get<std::string>("path"));
        auto content = LX_TRY(call.args().get<std::string>("content"));
        auto revision = LX_TRY(call.args().get<std::string>("revision"));
        // The workspace is only looked up with `try_state` and not unwrapped, so its absence does
        // not fail the command here. `save_standalone_source` receives the result of the lookup
        // and has to allow for there being none.
        return reply(project::save_standalone_source(standalone, call.window(), path, content, revision,
                                                     call.app().try_state<project::Workspace>()));
    });
    arms.add("project_image", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("state"));
        auto path = LX_TRY(call.args().get<std::string>("path"));
        // `root` is required here, whereas `preview_asset` below accepts a call without one.
        // Making the two alike would change which calls are refused.
        auto root = LX_TRY(call.args().get<std::string>("root"));
        return reply(project::project_image(workspace, call.window(), path, root));
    });
    arms.add("preview_asset", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("state"));
        auto path = LX_TRY(call.args().get<std::string>("path"));
        auto root = LX_TRY(call.args().get<std::optional<std::string>>("root"));
        return reply(project::preview_asset(workspace, call.window(), path, root));
    });
    arms.add("project_search_files", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("state"));
        auto root = LX_TRY(call.args().get<std::string>("root"));
        // A plain `bool` has no default: a page that leaves out "useGitignore" gets an error, not
        // a search with or without the ignore rules.
        auto use_gitignore = LX_TRY(call.args().get<bool>("useGitignore"));
        return reply(project::search::project_search_files(workspace, call.window(), root, use_gitignore));
    });
    arms.add("export_html", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("state"));
        auto filename = LX_TRY(call.args().get<std::string>("filename"));
        auto content = LX_TRY(call.args().get<std::string>("content"));
        // The application's dialogs are passed in as an argument, so the export does not have to
        // fetch them itself. No path is read from the page, only a filename.
        return reply(project::export_html(call.app().dialogs(), workspace, call.window(), filename, content));
    });
}

} // namespace ipc
