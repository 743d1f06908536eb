#include "chat/connections.h"

#include "agents/agent.h"
#include "agents/chat_cli.h"
#include "app/ai_mock.h"
#include "context/build_info.h"
#include "cloud/connection_profiles.h"
#include "ipc/args.h"
#include "platform/keychain.h"
#include "platform/shell.h"
#include "support/unicode.h"

namespace chat {
namespace {

using support::Json;

constexpr std::string_view ACTIONS[] = {"status", "save", "remove"};
constexpr std::size_t MIN_KEY = 8, MAX_KEY = 4096;

// 8 to 4,096 bytes of printable ASCII without spaces.
bool valid_key(std::string_view key) {
    return key.size() >= MIN_KEY && key.size() <= MAX_KEY && sendable_key(key);
}

Json not_connected() {
    return Json{{"connected", false}};
}

// The key path: openai, claude and cursor. `held` is Cursor's sign-in status when it asked for a
// sign-in, which answers whenever no key is stored.
Result<Json> key_connection(shell::App &app, std::string_view window, Service service,
                            ConnectionAction action, const std::optional<std::string> &key,
                            const std::optional<std::string> &grant_context,
                            const std::optional<Json> &held) {
    const bool status = action == ConnectionAction::status;
    if (!build_info::enabled("integrations.connectionProfiles")) {
        if (status)
            return held.value_or(not_connected());
        return fail("lanternix_profile_required");
    }
    auto scope = connection_profiles::Scope::current(window);
    if (!scope) {
        if (status && scope.error() == "lanternix_profile_required")
            return held.value_or(not_connected());
        return fail(scope.error());
    }
    // Both before any keyring call: a key is never stored for an account the interface no longer shows.
    LX_TRY_VOID(verify_grant_context(*scope, grant_context));
    LX_TRY_VOID(scope->ensure_current(window));

    const std::string account = scope->key(service.id());
    if (action == ConnectionAction::save) {
        if (!key)
            return fail("chat_invalid_key");
        std::string_view trimmed = support::trim_unicode(*key);
        if (!valid_key(trimmed))
            return fail("chat_invalid_key");
        std::string label = "Lanternix " + std::string(service.id()) + " API key";
        if (!platform::keychain::write(key_service(), account, label, trimmed))
            return fail("chat_keychain");
    } else if (action == ConnectionAction::remove) {
        if (service.key(*scope)) {
            auto removed = platform::keychain::remove(key_service(), account);
            if (!removed && removed.error().code != platform::keychain::Error::Code::not_found)
                return fail("chat_keychain");
        }
    }
    const bool connected = service.key(*scope).has_value();
    LX_TRY_VOID(scope->ensure_current(window));
    if (!connected && held)
        return *held;
    if (!status)
        (void)app.emit_all(CONNECTIONS_CHANGED, nullptr);
    bool executable = service.kind != Service::cursor || cursor_binary().has_value();
    return Json{{"connected", connected}, {"executable", executable}};
}

} // namespace

Result<ConnectionAction> read_connection_action(const Json &value) {
    return ConnectionAction(LX_TRY(ipc::read_choice(value, ACTIONS)));
}

Result<Json> connection(shell::App &app, std::string_view window, Service service, ConnectionAction action,
                        const std::optional<std::string> &key,
                        const std::optional<std::string> &grant_context) {
    if (auto mock = ai_mock::target(service.id(), std::nullopt); !mock)
        return fail(mock.error());
    const bool status = action == ConnectionAction::status;
    switch (service.kind) {
    case Service::codex:
        if (!status)
            return fail("chat_invalid_request");
        return Json{{"connected", agent::executable().has_value()}};
    case Service::claudeCode:
    case Service::gemini:
        if (!status)
            return fail("chat_cli_managed");
        return cli::status(service.id());
    default:
        break;
    }
    std::optional<Json> held;
    if (service.kind == Service::cursor && status && build_info::enabled("integrations.chat.cursorLogin")) {
        Json cursor = LX_TRY(cli::status(service.id()));
        if (cursor.value("reason", Json()) != "sign_in_required")
            return cursor;
        held = std::move(cursor);
    }
    return key_connection(app, window, service, action, key, grant_context, held);
}

Result<Json> chat_agent_connection(shell::App &app, std::string_view window, Service service,
                                   ConnectionAction action, const std::optional<std::string> &key,
                                   const std::optional<std::string> &grant_context) {
    for (auto gate :
         {"integrations.enabled", "integrations.chat.enabled", "integrations.chat.connectionSettings"})
        if (!build_info::enabled(gate))
            return fail("chat_disabled");
    LX_TRY_VOID(service.require());
    return connection(app, window, service, action, key, grant_context);
}

Result<Json> chat_connection(shell::App &app, project::Workspace &workspace, std::string_view window,
                             std::string_view root, Service service, ConnectionAction action,
                             const std::optional<std::string> &key,
                             const std::optional<std::string> &grant_context) {
    LX_TRY_VOID(service.require());
    if (action != ConnectionAction::status)
        return fail("chat_settings_required");
    LX_TRY_VOID(verify_workspace(workspace, window, root));
    return connection(app, window, service, action, key, grant_context);
}

} // namespace chat
