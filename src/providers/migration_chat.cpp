// The migration turn of the assistant chat: a recognised request is answered here, without a chat
// service: a refusal, a question about the connections, or the migration itself.
#include "chat/chat_services.h"
#include "chat/chat_turn.h"
#include "cloud/connection_profiles.h"
#include "providers/migration.h"

namespace providers::migration {
namespace {

support::Json answer(std::string message) {
    return support::Json{
        {"action", nullptr}, {"edits", support::Json::array()}, {"message", std::move(message)}};
}

std::string last_user_message(const chat::SendRequest &request) {
    for (auto it = request.messages.rbegin(); it != request.messages.rend(); ++it)
        if (it->role == chat::Role::user)
            return it->content;
    return {};
}

Result<support::Json> run(const ChatInput &input, const Intent &wanted) {
    // The window's turn slot, then the process's migration slot; released in the reverse order.
    auto turn = LX_TRY(chat::Turn::acquire(input.turns, input.window));
    auto running = LX_TRY(Running::acquire());
    auto scope = LX_TRY(connection_profiles::Scope::current(input.window));
    LX_TRY_VOID(chat::verify_grant_context(scope, input.request.grantContext));
    auto folder = LX_TRY(scope.app_directory());
    auto records = LX_TRY(accounts(folder));
    auto chosen = select(wanted, records, input.request.locale);
    if (auto *message = std::get_if<std::string>(&chosen))
        return answer(std::move(*message));
    auto &[source, destination] = std::get<0>(chosen);
    Guard guard{std::string(input.window), &input.workspace,      scope, folder, input.request.root,
                std::move(source),         std::move(destination)};
    LX_TRY_VOID(guard.check());
    // Copying the templates themselves is not part of this build: a checked request stops here,
    // before any event or remote call.
    return fail("operation_disabled");
}

} // namespace

std::optional<Result<support::Json>> chat(const ChatInput &input) {
    auto wanted = intent(last_user_message(input.request));
    if (!wanted)
        return std::nullopt;
    const bool spanish = input.request.locale == "es";
    if (!require_with(wanted->source, wanted->destination)) {
        const std::string from = name(wanted->source), to = name(wanted->destination);
        return answer(
            spanish ? "La migración entre " + from + " y " + to + " no está disponible en esta versión."
                    : "Template migration between " + from + " and " + to + " is unavailable in this build.");
    }
    return run(input, *wanted);
}

} // namespace providers::migration
