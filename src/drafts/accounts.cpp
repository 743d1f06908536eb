/*
 * Keeps the list of draft accounts as JSON rows in one file and their secrets in the keychain, and
 * answers the requests that list, connect and disconnect them. A request enters through
 * provider_accounts or account_action, passes the feature flags and the window's profile scope,
 * and is then dispatched by its kind. Connecting probes the provider with the new secret before
 * register_account stores it. Reads go through accounts(), which takes no lock, while the two
 * changes of the file hold one shared lock and reread the list under it.
 */
#include "accounts.h"

#include "cloud/connection_profiles.h"
#include "context/build_info.h"
#include "context/configuration.h"
#include "platform/keychain.h"
#include "project/project.h"
#include "providers/notify_connections.h"
#include "drafts/api.h"
#include "drafts/command.h"
#include "drafts/oauth.h"
#include "providers/registry.h"
#include "support/guarded.h"
#include "support/random.h"
#include "support/unicode.h"
#include "support/uuid.h"

namespace provider_drafts {

namespace fs = std::filesystem;
using support::Json;

namespace {

// Held from the first read to the last write of every change of the file and the key items.
support::Guarded<int> &accounts_lock() {
    // Allocated once and never freed, so the lock is still there while static objects are
    // destroyed at exit. The guarded int carries no data.
    static auto *lock = new support::Guarded<int>;
    return *lock;
}

fs::path accounts_file(const fs::path &drafts) {
    return drafts / "accounts.json";
}

Result<Account> account_from(const Json &row) {
    auto refuse = [] { return fail("storage_unavailable"); };
    if (!row.is_object())
        return refuse();
    // The region key must be present even when it has no use: an OAuth account is stored with an
    // empty region, not without one.
    for (auto key : {"id", "provider", "name", "region"})
        if (!row.contains(key) || !row[key].is_string())
            return refuse();
    auto id = support::parse_uuid(row["id"].get_ref<const std::string &>());
    auto provider = Provider::from(row["provider"].get_ref<const std::string &>());
    if (!id || !provider)
        return refuse();
    // A row without "oauth" reads as an API-key account; a value of another type refuses the row
    // instead of being taken as false.
    bool oauth = false;
    if (row.contains("oauth")) {
        if (!row["oauth"].is_boolean())
            return refuse();
        oauth = row["oauth"].get<bool>();
    }
    return Account{*id, *provider, row["name"].get<std::string>(), row["region"].get<std::string>(), oauth};
}

// Replaces the whole list, so the caller must hold accounts_lock from its own read onwards, or a
// row added in between would be lost.
Status write_accounts(const fs::path &drafts, const std::vector<Account> &list) {
    if (!project::atomic_write(accounts_file(drafts), support::dump(Json(list)), true))
        return fail("storage_unavailable");
    return {};
}

Status account_scope(const Action &action) {
    if (!build_info::enabled("integrations.providers.connections.enabled"))
        return fail("operation_disabled");
    // Listing and sign-in options need just the general flag. The three changing kinds also need
    // the settings flag, and any other kind of Action is refused here whatever the flags say.
    if (std::holds_alternative<action::Accounts>(action) ||
        std::holds_alternative<action::AuthOptions>(action))
        return {};
    if (std::holds_alternative<action::ConnectOauth>(action) ||
        std::holds_alternative<action::Connect>(action) ||
        std::holds_alternative<action::Disconnect>(action)) {
        if (build_info::enabled("integrations.providers.connections.settings"))
            return {};
    }
    return fail("operation_disabled");
}

// The probe a new account must pass, with the profile checked before and after it.
Status probe(Api &api, const connection_profiles::Scope &scope, std::string_view window) {
    bool picker = build_info::enabled("integrations.providers.kit.templatePicker");
    if (api.account().provider.id() == "kit" && picker)
        LX_TRY_VOID(provider_registry::require_with("kit", "templates"));
    // The guard refers to the caller's scope and window, so it is set for the verification alone
    // and cleared on success and failure alike.
    api.guard = [&scope, window] { return scope.ensure_current(window); };
    auto verified = api.verify(connection_probe(api.account().provider, picker));
    api.guard = nullptr;
    return verified;
}

Result<Json> connect(const action::Connect &request, const fs::path &drafts,
                     const connection_profiles::Scope &scope, std::string_view window) {
    LX_TRY_VOID(provider_registry::require_with(request.provider.id(), "apiKey"));
    // Lengths are bytes. Both texts are checked before an id is made or the provider is contacted.
    if (!line(request.name, 100) || !line(request.key, 2048))
        return fail("invalid_connection");
    Account account{support::uuid_v4(), request.provider, request.name, request.region, false};
    auto api = LX_TRY(Api::make(account, request.key));
    LX_TRY_VOID(probe(api, scope, window));
    // The probe takes time, and `drafts` was resolved for the profile current at the start; a
    // switch since then must stop the account from being saved.
    LX_TRY_VOID(scope.ensure_current(window));
    return Json(LX_TRY(register_account(drafts, account, request.key)));
}

Result<Json> connect_oauth(const action::ConnectOauth &request, const fs::path &drafts,
                           const connection_profiles::Scope &scope, std::string_view window) {
    LX_TRY_VOID(provider_registry::require_with("beehiiv", "oauth"));
    if (!line(request.name, 100))
        return fail("invalid_connection");
    auto tokens = LX_TRY(provider_oauth::connect());
    auto beehiiv = LX_TRY(Provider::from("beehiiv"));
    Account account{support::uuid_v4(), beehiiv, request.name, "", true};
    // The probe uses the access token alone, while the keychain receives the full token record
    // from text().
    auto api = LX_TRY(Api::make(account, tokens.access));
    LX_TRY_VOID(probe(api, scope, window));
    LX_TRY_VOID(scope.ensure_current(window));
    return Json(LX_TRY(register_account(drafts, account, tokens.text())));
}

Result<Json> disconnect(const action::Disconnect &request, const fs::path &drafts) {
    // Held across both reads and the write. account() and accounts() take no lock themselves, so
    // calling them here cannot deadlock.
    auto guard = accounts_lock().lock();
    if (!guard)
        return fail("storage_unavailable");
    // Called for its refusals: an unknown id gives "account_missing" instead of a removal that
    // changes nothing.
    LX_TRY(account(drafts, request.connection, "read"));
    auto list = LX_TRY(accounts(drafts));
    std::erase_if(list, [&](const Account &a) { return a.id == request.connection; });
    // The row goes first: if this write fails, the function returns with the keychain item
    // untouched and the listed account still has its secret.
    LX_TRY_VOID(write_accounts(drafts, list));
    (void)platform::keychain::remove(keychain_service(), request.connection);
    return Json(nullptr);
}

} // namespace

// Serves both the stored row and the reply. account_from reads these same five keys, so the two
// must change together.
void to_json(Json &out, const Account &account) {
    out = Json::object();
    out["id"] = account.id;
    out["provider"] = account.provider.id();
    out["name"] = account.name;
    out["region"] = account.region;
    out["oauth"] = account.oauth;
}

std::string keychain_service() {
    return std::string(context::IDENTIFIER) + ".draft-providers";
}

bool line(std::string_view text, std::size_t limit) {
    // Trimming is used just to detect blank text; the caller keeps the surrounding spaces. "é" is
    // two bytes in UTF-8, so a limit of 100 admits fifty of them.
    return text.size() <= limit && !support::trim_unicode(text).empty() && !has_control(text);
}

Result<std::vector<Account>> accounts(const fs::path &drafts) {
    auto path = accounts_file(drafts);
    std::error_code error;
    // symlink_status does not follow links, so a dangling link is not mistaken for a missing file.
    // Only a missing file means an empty list.
    if (fs::symlink_status(path, error).type() == fs::file_type::not_found)
        return std::vector<Account>();
    auto bytes = project::bounded_read(path, ACCOUNTS_LIMIT);
    if (!bytes)
        return fail("storage_unavailable");
    auto parsed = support::parse_json(*bytes, {.refuse_duplicate_keys = true});
    if (!parsed || !parsed->is_array())
        return fail("storage_unavailable");
    std::vector<Account> out;
    // One bad row fails the whole read. Skipping it would let the next change write the list back
    // without it.
    for (const auto &row : *parsed)
        out.push_back(LX_TRY(account_from(row)));
    return out;
}

Result<Account> account(const fs::path &drafts, std::string_view id, std::string_view operation) {
    for (auto &found : LX_TRY(accounts(drafts))) {
        if (found.id != id)
            continue;
        // The gates are asked only after the id matches, so an unknown id gives "account_missing"
        // whatever the registry allows.
        LX_TRY_VOID(provider_registry::require_with(found.provider.id(), operation));
        LX_TRY_VOID(provider_registry::require_with(found.provider.id(), found.auth_kind()));
        return std::move(found);
    }
    return fail("account_missing");
}

Status check_account(const fs::path &drafts, const Account &expected, std::string_view operation) {
    auto stored = LX_TRY(account(drafts, expected.id, operation));
    // The name is not compared. A row whose provider, region or sign-in kind differs is reported
    // as if the account were gone.
    if (!(stored.provider == expected.provider) || stored.region != expected.region ||
        stored.oauth != expected.oauth)
        return fail("account_missing");
    return {};
}

Result<std::vector<Json>> sync_accounts(const fs::path &profile) {
    std::vector<Json> out;
    for (const auto &found : LX_TRY(accounts(drafts_folder(profile)))) {
        // A refused gate hides that account and the loop goes on, whereas an unreadable file fails
        // the whole call.
        if (!provider_registry::require_with(found.provider.id(), "read") ||
            !provider_registry::require_with(found.provider.id(), found.auth_kind()))
            continue;
        out.push_back(Json{
            {"id", found.id}, {"kind", "draft"}, {"name", found.name}, {"provider", found.provider.id()}});
    }
    return out;
}

Result<Account> register_account(const fs::path &drafts, const Account &account, std::string_view secret) {
    auto guard = accounts_lock().lock();
    if (!guard)
        return fail("storage_unavailable");
    auto list = LX_TRY(accounts(drafts));
    // With 49 rows one more is accepted; with 50 the call stops before the keychain is touched.
    if (list.size() >= ACCOUNT_LIMIT)
        return fail("too_many_accounts");
    // The secret is written before the row, so a listed account never waits for its secret.
    if (!platform::keychain::write(keychain_service(), account.id, "", secret))
        return fail("keychain_unavailable");
    list.push_back(account);
    if (auto written = write_accounts(drafts, list); !written) {
        (void)platform::keychain::remove(keychain_service(), account.id);
        return fail(written.error());
    }
    return account;
}

Result<Json> account_action(const Action &action, shell::App &app, std::string_view window) {
    bool changes = std::holds_alternative<action::ConnectOauth>(action) ||
                   std::holds_alternative<action::Connect>(action) ||
                   std::holds_alternative<action::Disconnect>(action);
    LX_TRY_VOID(account_scope(action));
    auto scope = connection_profiles::Scope::current(window);
    // Without a profile, listing answers an empty array; the other kinds return the error.
    if (!scope && scope.error() == "lanternix_profile_required" &&
        std::holds_alternative<action::Accounts>(action))
        return Json::array();
    if (!scope)
        return fail(scope.error());
    auto drafts = drafts_folder(LX_TRY(scope->app_directory()));
    Result<Json> answer = fail("operation_disabled");
    if (std::holds_alternative<action::Accounts>(action)) {
        Json out = Json::array();
        // Accounts whose sign-in kind is switched off are left out of the reply but stay in the
        // file.
        for (const auto &found : LX_TRY(accounts(drafts)))
            if (provider_registry::require_with(found.provider.id(), found.auth_kind()))
                out.push_back(found);
        answer = out;
    } else if (std::holds_alternative<action::AuthOptions>(action)) {
        // Sign-in is offered only in a build that carries a beehiiv client id.
        answer = Json{{"beehiiv_oauth", provider_registry::require_with("beehiiv", "oauth").has_value() &&
                                            provider_oauth::client_id().has_value()}};
    } else if (const auto *request = std::get_if<action::Connect>(&action)) {
        answer = connect(*request, drafts, *scope, window);
    } else if (const auto *request = std::get_if<action::ConnectOauth>(&action)) {
        answer = connect_oauth(*request, drafts, *scope, window);
    } else if (const auto *request = std::get_if<action::Disconnect>(&action)) {
        answer = disconnect(*request, drafts);
    }
    // Listeners are told only after a change that succeeded.
    if (changes && answer)
        providers::notify_connections(app);
    return answer;
}

Result<Json> provider_accounts(shell::App &app, std::string_view window, const Action &action) {
    if (!build_info::enabled("integrations.providers.connections.enabled"))
        return fail("operation_disabled");
    return account_action(action, app, window);
}

} // namespace provider_drafts
