// Arms of the assistant's commands.
#include "chat/connections.h"
#include "chat/context.h"
#include "chat/files.h"
#include "chat/images.h"
#include "chat/messages.h"
#include "chat/services.h"
#include "chat/turn.h"
#include "ipc/chat_service_arg.h"
#include "ipc/commands.h"
#include "project/project.h"

namespace ipc {

// Connects the assistant's command names to operations in the chat, chat_images and chat_files
// namespaces. An arm fetches shared state where it needs some, reads its arguments one by one,
// then passes them on with the calling window and gives the outcome back as Json. LX_TRY leaves
// the arm at the first failure, so an operation never starts with half its arguments read. The
// Decode specializations hand raw Json to the parser of the module that owns the type, and they
// stand before the arms because C++ requires a specialization to be declared before its first use.
template <> struct Decode<chat::ConnectionAction> {
    static Result<chat::ConnectionAction> read(const Json &v) { return chat::read_connection_action(v); }
};
template <> struct Decode<chat::Message> {
    static Result<chat::Message> read(const Json &v) { return chat::Message::from_json(v); }
};
template <> struct Decode<chat::Source> {
    static Result<chat::Source> read(const Json &v) { return chat::Source::from_json(v); }
};
// Serves the optional "assistant" argument of chat_send. The rules for a well-formed context stay
// in from_json, so a change of shape is made there and not here.
template <> struct Decode<chat_context::AssistantContext> {
    static Result<chat_context::AssistantContext> read(const Json &v) {
        return chat_context::AssistantContext::from_json(v);
    }
};

// Serves the "rect" argument of chat_image_drop_target, which wraps it in an optional; only the
// plain type needs its own reader here.
template <> struct Decode<chat_images::DropRect> {
    static Result<chat_images::DropRect> read(const Json &v) { return chat_images::read_drop_rect(v); }
};

// The lambdas capture nothing: whatever belongs to one call comes in through Call, so an arm keeps
// no data between calls.
void register_chat_arms(Arms &arms) {
    arms.add("chat_image_take", [](Call &call) -> Result<Json> {
        return chat_images::chat_image_take(call.app(), call.window());
    });
    arms.add("chat_image_forget", [](Call &call) -> Result<Json> {
        auto ids = LX_TRY(call.args().get<std::vector<std::string>>("ids"));
        // The operation reports only success or failure, so a failure is returned from here and
        // success answers with a default Json.
        LX_TRY_VOID(chat_images::chat_image_forget(call.app(), call.window(), ids));
        return Json();
    });
    arms.add("chat_image_memory", [](Call &call) -> Result<Json> {
        auto name = LX_TRY(call.args().get<std::string>("name"));
        auto image = LX_TRY(call.args().get<std::string>("image"));
        // The inner LX_TRY returns a failure as it is; only a good result is wrapped in Json.
        return Json(LX_TRY(chat_images::chat_image_memory(call.app(), call.window(), name, image)));
    });
    arms.add("chat_image_project", [](Call &call) -> Result<Json> {
        auto root = LX_TRY(call.args().get<std::string>("root"));
        auto path = LX_TRY(call.args().get<std::string>("path"));
        return Json(LX_TRY(chat_images::chat_image_project(call.app(), call.window(), root, path)));
    });
    arms.add("chat_image_edit", [](Call &call) -> Result<Json> {
        // The state is fetched before any argument is read, so failing to get it is reported ahead
        // of a bad id or prompt. The reference binds to the shared ActiveTurns object, not to a
        // copy, which lets the edit work on the same turns as other calls.
        auto &turns = *LX_TRY(call.state<chat::ActiveTurns>("active"));
        auto id = LX_TRY(call.args().get<std::string>("id"));
        auto prompt = LX_TRY(call.args().get<std::string>("prompt"));
        auto grant = LX_TRY(call.args().get<std::optional<std::string>>("grantContext"));
        return Json(
            LX_TRY(chat_images::chat_image_edit(call.app(), call.window(), turns, id, prompt, grant)));
    });
    arms.add("chat_image_apply", [](Call &call) -> Result<Json> {
        auto id = LX_TRY(call.args().get<std::string>("id"));
        // A plain bool and not an optional, unlike grantContext above. The arm does not act on the
        // value itself; chat_image_apply gets it either way.
        auto confirmed = LX_TRY(call.args().get<bool>("confirmed"));
        return chat_images::chat_image_apply(call.app(), call.window(), id, confirmed);
    });
    arms.add("chat_image_drop_target", [](Call &call) -> Result<Json> {
        auto session = LX_TRY(call.args().get<std::string>("session"));
        // Without a rectangle the operation still runs and receives an empty optional for this
        // session.
        auto rect = LX_TRY(call.args().get<std::optional<chat_images::DropRect>>("rect"));
        LX_TRY_VOID(chat_images::chat_image_drop_target(call.app(), call.window(), session, rect));
        return Json();
    });
    arms.add("chat_context_file", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("workspace"));
        auto root = LX_TRY(call.args().get<std::string>("root"));
        auto path = LX_TRY(call.args().get<std::string>("path"));
        // Unwrapped first, because to_json below needs the file itself and not a Result that may
        // hold an error.
        auto file = LX_TRY(chat_files::chat_context_file(workspace, call.window(), root, path));
        return file.to_json();
    });
    arms.add("chat_send", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("workspace"));
        auto &turns = *LX_TRY(call.state<chat::ActiveTurns>("turns"));
        const auto &args = call.args();
        // Read one by one, in parameter order, so the first bad argument decides the error.
        chat::SendRequest request;
        // The first four fields, root to messages, are required types; the eleven from source on
        // are optionals. With both a bad "locale" and a bad "messages", for example, the call
        // fails on "locale" and the messages are not looked at.
        request.root = LX_TRY(args.get<std::string>("root"));
        request.service = LX_TRY(args.get<chat::Service>("service"));
        request.locale = LX_TRY(args.get<std::string>("locale"));
        request.messages = LX_TRY(args.get<std::vector<chat::Message>>("messages"));
        request.source = LX_TRY(args.get<std::optional<chat::Source>>("source"));
        request.assistant = LX_TRY(args.get<std::optional<chat_context::AssistantContext>>("assistant"));
        request.grantContext = LX_TRY(args.get<std::optional<std::string>>("grantContext"));
        request.mockScenario = LX_TRY(args.get<std::optional<std::string>>("mockScenario"));
        request.editMode = LX_TRY(args.get<std::optional<std::string>>("editMode"));
        request.commitRequest = LX_TRY(args.get<std::optional<std::string>>("commitRequest"));
        // An optional around a vector keeps two cases apart: no value at all, and a list that is
        // empty.
        request.imageInputs = LX_TRY(args.get<std::optional<std::vector<std::string>>>("imageInputs"));
        request.imageRequest = LX_TRY(args.get<std::optional<std::string>>("imageRequest"));
        request.migrationId = LX_TRY(args.get<std::optional<std::string>>("migrationId"));
        request.codexModel = LX_TRY(args.get<std::optional<std::string>>("codexModel"));
        request.agentModel = LX_TRY(args.get<std::optional<std::string>>("agentModel"));
        return chat::chat_send(call.app(), call.window(), workspace, turns, request);
    });
    // Takes neither a root nor the workspace, so this connection is handled without naming a
    // project; chat_connection below is the variant that does.
    arms.add("chat_agent_connection", [](Call &call) -> Result<Json> {
        const auto &args = call.args();
        auto service = LX_TRY(args.get<chat::Service>("service"));
        auto action = LX_TRY(args.get<chat::ConnectionAction>("action"));
        auto key = LX_TRY(args.get<std::optional<std::string>>("key"));
        auto grant = LX_TRY(args.get<std::optional<std::string>>("grantContext"));
        return chat::chat_agent_connection(call.app(), call.window(), service, action, key, grant);
    });
    arms.add("chat_connection", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("workspace"));
        const auto &args = call.args();
        auto root = LX_TRY(args.get<std::string>("root"));
        auto service = LX_TRY(args.get<chat::Service>("service"));
        auto action = LX_TRY(args.get<chat::ConnectionAction>("action"));
        auto key = LX_TRY(args.get<std::optional<std::string>>("key"));
        auto grant = LX_TRY(args.get<std::optional<std::string>>("grantContext"));
        // The workspace goes before the window here, while chat_send takes the window first. Check
        // the order when copying a call from one arm to the other.
        return chat::chat_connection(call.app(), workspace, call.window(), root, service, action, key, grant);
    });
}

} // namespace ipc
