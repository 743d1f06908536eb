// Arms of the agent commands.
#include "agents/agent.h"
#include "agents/codex_models.h"
#include "chat/services.h"
#include "ipc/chat_service_arg.h"
#include "ipc/commands.h"
#include "project/project.h"

namespace ipc {

namespace {

// Record::tag returns the position in this array, and read_action takes 0 as list and anything
// else as select, so the order matters and a third name would be read as select.
constexpr std::string_view AGENT_ACTION_KINDS[] = {"list", "select"};

// Reads only the member that belongs to the chosen kind. For example, kind "list" without refresh
// gives refresh false and leaves action.kind at its default, while kind "select" with a null model
// gives a selection that holds no model.
Result<codex_models::Action> read_action(const Record &r) {
    codex_models::Action action;
    if (LX_TRY(r.tag(AGENT_ACTION_KINDS)) == 0) {
        action.refresh = LX_TRY(r.get<std::optional<bool>>("refresh")).value_or(false);
    } else {
        action.kind = codex_models::Action::Kind::select;
        action.model = LX_TRY(r.get<std::optional<std::string>>("model"));
    }
    return action;
}

// Common body of agent_models and codex_models, which differ only in where the service comes from.
// The action is read before grantContext, so a bad action decides the error.
Result<Json> models(Call &call, const chat::Service &service) {
    LX_TRY_VOID(call.args().refuse_repeated("action")); // parsing kept only one of a repeat
    auto action = LX_TRY(call.args().record<codex_models::Action>("action", "enum Action", read_action));
    auto grant = LX_TRY(call.args().get<std::optional<std::string>>("grantContext"));
    return codex_models::to_json(
        LX_TRY(codex_models::models_for(call.app(), call.window(), service, action, grant)));
}

// All three strings are required: a missing or null one fails the edit, while an empty one passes.
Result<agent::SourceEdit> read_edit(const Record &r) {
    agent::SourceEdit edit;
    edit.path = LX_TRY(r.get<std::string>("path"));
    edit.before = LX_TRY(r.get<std::string>("before"));
    edit.after = LX_TRY(r.get<std::string>("after"));
    return edit;
}

Result<agent::Binding> read_binding(const Record &r) {
    agent::Binding binding;
    binding.root = LX_TRY(r.get<std::string>("root"));
    binding.context = LX_TRY(r.get<std::string>("context"));
    binding.testId = LX_TRY(r.get<std::string>("testId"));
    return binding;
}

} // namespace

void register_agents_arms(Arms &arms) {
    // A missing or unusable Codex program is the answer false, never an error.
    arms.add("agent_available", [](Call &) -> Result<Json> { return Json(agent::executable().has_value()); });
    arms.add("agent_path", [](Call &call) -> Result<Json> {
        auto path = LX_TRY(call.args().get<std::optional<std::string>>("path"));
        return ipc::reply(agent::agent_path(call.app(), path));
    });
    arms.add("agent_models", [](Call &call) -> Result<Json> {
        auto service = LX_TRY(call.args().get<chat::Service>("service"));
        return models(call, service);
    });
    // The service is fixed here, so a service key in the arguments is ignored.
    arms.add("codex_models",
             [](Call &call) -> Result<Json> { return models(call, chat::Service{chat::Service::codex}); });
    arms.add("agent_apply", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("workspace"));
        auto root = LX_TRY(call.args().get<std::string>("root"));
        // The whole list is read before agent_apply runs, so one malformed edit fails the command
        // with no edit applied. An empty list is passed on as it is.
        auto edits = LX_TRY(call.args().records<agent::SourceEdit>("edits", "struct SourceEdit", read_edit));
        LX_TRY_VOID(agent::agent_apply(call.window(), workspace, root, edits));
        return Json();
    });
    arms.add("agent_cancel", [](Call &call) -> Result<Json> {
        auto &jobs = *LX_TRY(call.state<agent::Jobs>("jobs"));
        auto id = LX_TRY(call.args().get<std::string>("id"));
        // The page gets null whatever the id was; nothing about the outcome of cancel is reported.
        jobs.cancel(id);
        return Json();
    });
    arms.add("agent_run", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("workspace"));
        auto &jobs = *LX_TRY(call.state<agent::Jobs>("jobs"));
        const auto &args = call.args();
        agent::RunRequest request;
        // A missing or null cache leaves the binding unset, but one that is given must hold all
        // three of its strings. It is read ahead of id, so a malformed cache is the error reported
        // even when id is missing too.
        request.cache = LX_TRY(args.optional_record<agent::Binding>("cache", "struct Binding", read_binding));
        request.id = LX_TRY(args.get<std::string>("id"));
        request.kind = LX_TRY(args.get<std::string>("kind"));
        request.screenshot = LX_TRY(args.get<std::string>("screenshot"));
        // Reading it as Json accepts a value of any shape, null included, but the key itself must
        // be present.
        request.context = LX_TRY(args.get<Json>("context"));
        return agent::agent_run(call.app(), call.window(), workspace, jobs, request);
    });
}

} // namespace ipc
