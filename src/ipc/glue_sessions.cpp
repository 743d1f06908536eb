// Arms of the untitled recovery and detached-tab commands. Each reads the calling window, its
// state objects and its arguments in parameter order and hands them to one operation.
#include "ipc/commands.h"
#include "project/standalone_files.h"
#include "windows/tab_windows.h"
#include "windows/untitled.h"

namespace ipc {

namespace {

// Builds the session field by field and stops at the first one that cannot be read. Drafts must
// decode as a map of strings, while layout is read as an optional and may be absent.
Result<untitled::UntitledSession> read_session(const Record &record) {
    untitled::UntitledSession session;
    using Drafts = std::map<std::string, std::string>;
    session.drafts = LX_TRY(record.get<Drafts>("drafts"));
    // An absent layout leaves session.layout as it was constructed.
    if (auto layout = LX_TRY(record.get<std::optional<Json>>("layout")))
        session.layout = std::move(*layout);
    return session;
}

// Passes the record's raw JSON on, so the accepted forms of a tab are decided by read_detached_tab
// and not by this glue.
Result<tab_windows::DetachedTab> read_tab(const Record &record) {
    return tab_windows::read_detached_tab(record.json());
}

} // namespace

void register_sessions_arms(Arms &arms) {
    arms.add("retain_untitled_session", [](Call &call) -> Result<Json> {
        // read_session is handed over as the reader of the nested object, so an error in one of
        // its fields comes back through this LX_TRY and the operation is not called.
        auto session = LX_TRY(call.args().optional_record<untitled::UntitledSession>(
            "session", "struct UntitledSession", read_session));
        return reply(untitled::retain_untitled_session(call.app(), call.window(), session));
    });
    arms.add("recover_untitled_session", [](Call &call) -> Result<Json> {
        return reply(untitled::recover_untitled_session(call.app(), call.window()));
    });
    arms.add("load_detached_tab", [](Call &call) -> Result<Json> {
        auto &tabs = *LX_TRY(call.state<tab_windows::TabWindows>("state"));
        return reply(tab_windows::load_detached_tab(call.window(), tabs));
    });
    arms.add("detached_tab_ready", [](Call &call) -> Result<Json> {
        auto &tabs = *LX_TRY(call.state<tab_windows::TabWindows>("state"));
        return reply(tab_windows::detached_tab_ready(call.window(), tabs));
    });
    arms.add("clear_detached_tab", [](Call &call) -> Result<Json> {
        auto &tabs = *LX_TRY(call.state<tab_windows::TabWindows>("state"));
        return reply(tab_windows::clear_detached_tab(call.app(), call.window(), tabs));
    });
    arms.add("close_detached_window", [](Call &call) -> Result<Json> {
        return reply(tab_windows::close_detached_window(call.app(), call.window()));
    });
    arms.add("save_detached_source", [](Call &call) -> Result<Json> {
        // The lookup is made for its failure alone: the state is not passed on, but the command is
        // refused before any argument is read if it cannot be resolved.
        LX_TRY_VOID(call.state<tab_windows::TabWindows>("state"));
        auto content = LX_TRY(call.args().get<std::string>("content"));
        auto revision = LX_TRY(call.args().get<std::string>("revision"));
        // The filename may be absent and is passed on as an optional; content and revision have to
        // be strings.
        auto filename = LX_TRY(call.args().get<std::optional<std::string>>("filename"));
        return reply(
            tab_windows::save_detached_source(call.app(), call.window(), content, revision, filename));
    });
    arms.add("detach_workspace_tab", [](Call &call) -> Result<Json> {
        // None of these three states reaches the operation, yet each must resolve. Their order
        // decides which error is returned when several fail, and all of them come before the
        // errors of root and request.
        LX_TRY_VOID(call.state<project::Workspace>("state"));
        LX_TRY_VOID(call.state<project::StandaloneFiles>("standalone"));
        LX_TRY_VOID(call.state<tab_windows::TabWindows>("tabs"));
        auto root = LX_TRY(call.args().get<std::optional<std::string>>("root"));
        // read_tab does the reading, so a malformed request is refused before detach_workspace_tab
        // runs.
        auto request =
            LX_TRY(call.args().record<tab_windows::DetachedTab>("request", "enum DetachedTab", read_tab));
        return reply(tab_windows::detach_workspace_tab(call.app(), call.window(), root, request));
    });
}

} // namespace ipc
