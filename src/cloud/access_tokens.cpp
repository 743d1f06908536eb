/*
 * Loads the shared connection's record, checks the feature gates and trades the refresh token for
 * a new access token once the old one is about to run out. `capture_api_session` ties the sessions
 * of one account and context to a single in-memory record, which `access` reads and renews;
 * `tokens` works straight from the stored record. Both paths hold the refresh lock while they read
 * the record they renew from, send the request and write the result, so callers waiting behind a
 * renewal find its token. The connection lock is taken only once the reply is in, around the
 * re-read and the write.
 */
#include "cloud/access_tokens.h"

#include <map>
#include <mutex>

#include "context/build_info.h"
#include "cloud/client.h"
#include "cloud/testing.h"
#include "cloud/endpoints.h"
#include "cloud/shared_connection.h"

namespace cloud {

using support::Json;

namespace api_sessions {
using Key = std::pair<std::string, std::string>; // account key, connection context
using Map = std::map<Key, std::weak_ptr<support::Guarded<Tokens>>>;
// The pointers are weak, so the map never keeps a record alive: it goes when the last session of
// its connection goes, and `capture_api_session` later sweeps out the dead entry.
support::Guarded<Map> SESSIONS;
} // namespace api_sessions

namespace {

// The renewal request: the form pairs in this order and no header but the content type.
Result<Json> request_renewal(const platform::http_client::Client &http, const std::string &refresh_token) {
    return response_json(http, endpoints::token_request({{"grant_type", "refresh_token"},
                                                         {"refresh_token", refresh_token},
                                                         {"client_id", std::string(endpoints::CLIENT_ID)},
                                                         {"resource", endpoints::mcp_origin()}}));
}

// The session's context must still be the stored connection's.
Status check_stored(const ApiSession &session) {
    auto record = stored(session.account());
    if (!record || record->context != session.context())
        return fail("lanternix_connection_changed");
    return {};
}

// The stored record is read, merged and written under one hold of the connection lock, so no other
// holder of that lock can change it between the read and the write.
Status store_merged(const ApiSession &session, const Tokens &renewed) {
    auto lock = connection_lock::LOCK.lock();
    if (!lock)
        return fail("lanternix_unavailable");
    auto current = stored(session.account());
    if (!current)
        return fail("lanternix_connection_changed");
    auto merged = LX_TRY(merge_refreshed(*current, renewed));
    if (!store(session.account(), merged))
        return fail("lanternix_keychain");
    // Live sessions were already given the renewed record by `access_current_using`; this second
    // update hands them the merged one, with the stored identity in it.
    return sync_api_session(session.account(), merged);
}

} // namespace

bool is_fresh(const Tokens &tokens) {
    // The comparison is strict: at second 1000 a token expiring at 1040 is already stale, and one
    // expiring at 1041 is fresh.
    return tokens.expires_at > now_seconds() + FRESH_MARGIN;
}

Status require_api_oauth() {
    for (auto key : {"integrations.enabled", "integrations.cloud.enabled", "integrations.cloud.oauth",
                     "integrations.cloud.sharedConnection", "integrations.cloud.screenshots",
                     "integrations.cloud.api.enabled", "integrations.cloud.api.oauth"})
        if (!build_info::enabled(key))
            return fail("lanternix_api_disabled");
    return {};
}

std::optional<Tokens> oauth_tokens(std::string_view label) {
    if (!require_account())
        return std::nullopt;
    auto loaded = shared::load(label);
    // Two layers are tested, a failed load and a load that found no record; both end as none.
    if (!loaded || !*loaded)
        return std::nullopt;
    if (!build_info::enabled("integrations.cloud.sharedConnection"))
        return std::nullopt;
    // The key depends on how the connection was made, so switching off one kind of grant hides the
    // records of that kind and leaves the other usable.
    const char *kind_key =
        (*loaded)->kind == GrantKind::signup ? "integrations.cloud.signup" : "integrations.cloud.oauth";
    if (!build_info::enabled(kind_key))
        return std::nullopt;
    return std::move(**loaded);
}

Result<std::optional<std::string>> api_context(std::string_view label) {
    LX_TRY_VOID(require_api_oauth());
    auto record = oauth_tokens(label);
    if (!record)
        return std::optional<std::string>();
    return std::optional<std::string>(std::move(record->context));
}

Result<ApiSession> capture_api_session(std::string_view label, std::string_view context) {
    LX_TRY_VOID(require_api_oauth());
    std::string account(SHARED_ACCOUNT);
    auto record = oauth_tokens(label);
    if (!record)
        return fail("lanternix_auth_required");
    // The caller's context may come from an earlier `api_context` call; a reconnect in between
    // shows up here instead of yielding a session for a different connection.
    if (record->context != context)
        return fail("lanternix_connection_changed");
    auto sessions = api_sessions::SESSIONS.lock();
    if (!sessions)
        return fail("lanternix_unavailable");
    auto &map = **sessions;
    std::erase_if(map, [](const auto &entry) { return entry.second.expired(); });
    api_sessions::Key key{account, std::string(context)};
    std::shared_ptr<support::Guarded<Tokens>> shared;
    // The last session of this key can end on another thread after the sweep above, so `lock` may
    // still give null; the next branch then builds a new record.
    if (auto it = map.find(key); it != map.end())
        shared = it->second.lock();
    if (!shared) {
        // Reached only when no session of this key is alive. Otherwise the new session joins the
        // existing record, and the one just loaded is dropped.
        shared = std::make_shared<support::Guarded<Tokens>>(std::in_place, std::move(*record));
        map[key] = shared;
    }
    return ApiSession(std::move(account), std::string(context), std::move(shared));
}

Status sync_api_session(std::string_view account, const Tokens &tokens) {
    // This strong pointer keeps the record alive after the map's lock is released, so waiting for
    // the record's own lock does not hold up the whole map.
    std::shared_ptr<support::Guarded<Tokens>> shared;
    {
        auto sessions = api_sessions::SESSIONS.lock();
        if (!sessions)
            return fail("lanternix_unavailable");
        auto it = (*sessions)->find({std::string(account), tokens.context});
        if (it != (*sessions)->end())
            shared = it->second.lock();
    }
    // No live session means there is nothing to update, which counts as success; the next capture
    // loads the record afresh.
    if (!shared)
        return {};
    auto record = shared->lock();
    if (!record)
        return fail("lanternix_unavailable");
    **record = tokens;
    return {};
}

Result<Tokens> merge_refreshed(const Tokens &stored_record, Tokens renewed) {
    if (stored_record.context != renewed.context)
        return fail("lanternix_connection_changed");
    // A stored identity replaces whatever the renewed record carries; with none stored, the
    // renewed record's own value stays.
    if (stored_record.identity)
        renewed.identity = stored_record.identity;
    return renewed;
}

Result<std::string> ApiSession::access() const {
    return access_current_using(Steps{
        check_stored,
        [](const Tokens &copy) -> Result<Json> {
            auto http = LX_TRY(client());
            return request_renewal(http, *copy.refresh_token);
        },
        store_merged,
    });
}

Result<std::string> ApiSession::access_current_using(const Steps &steps) const {
    LX_TRY_VOID(require_api_oauth());
    // Taken before the record is read, so a caller that waited here copies the token its
    // predecessor just renewed and returns without a request.
    std::lock_guard renewal(refresh_lock::LOCK);
    LX_TRY_VOID(steps.check(*this));
    Tokens copy;
    {
        auto record = tokens_->lock();
        if (!record)
            return fail("lanternix_unavailable");
        // Works on a copy so that the record's lock is free again before the network call.
        copy = **record;
    }
    if (is_fresh(copy))
        return copy.access_token;
    if (!copy.refresh_token)
        return fail("lanternix_auth_required");
    (void)LX_TRY(client());
    // Whatever made the request fail, the caller sees lanternix_auth_required; the detail in the
    // reply's error is dropped.
    auto reply = steps.fetch(copy);
    if (!reply)
        return fail("lanternix_auth_required");
    // Checked a second time because the stored connection may have changed during the round trip;
    // a renewal for the old context must not reach the sessions or the store.
    LX_TRY_VOID(steps.check(*this));
    auto renewed = decoded_tokens(std::move(*reply), context_, &copy);
    if (!renewed)
        return fail("lanternix_auth_rejected");
    // Sessions are updated before the store. If the store then fails, this call reports the error,
    // but the next access finds the renewed token in memory.
    LX_TRY_VOID(sync_api_session(account_, *renewed));
    LX_TRY_VOID(steps.store(*this, *renewed));
    return renewed->access_token;
}

Result<Tokens> tokens(std::string_view account, std::string_view context) {
    // With sign-up enabled the account gate is skipped, so a sign-up connection works even when
    // one of the gate's own keys is off.
    if (!build_info::enabled("integrations.cloud.signup"))
        LX_TRY_VOID(require_account());
    // The stored record of the context, and whether it is fresh.
    auto read = [&]() -> Result<std::pair<Tokens, bool>> {
        auto record = stored(account);
        if (!record)
            return fail("Connect to Lanternix first");
        if (record->context != context)
            return fail("lanternix_connection_changed");
        bool fresh = is_fresh(*record);
        return std::pair(std::move(*record), fresh);
    };
    // The usual case ends here: a fresh record is returned without waiting for the refresh lock.
    if (auto [record, fresh] = LX_TRY(read()); fresh)
        return std::move(record);

    std::lock_guard renewal(refresh_lock::LOCK);
    // Another caller may have renewed it while this one waited.
    auto [record, fresh] = LX_TRY(read());
    if (fresh)
        return std::move(record);
    if (!record.refresh_token)
        return fail("Reconnect your Lanternix account");
    auto http = LX_TRY(client());
    auto reply = LX_TRY(request_renewal(http, *record.refresh_token));

    // Taken only after the reply, so the connection lock is never held across the network; the
    // order, refresh lock first, matches the other paths.
    auto lock = connection_lock::LOCK.lock();
    if (!lock)
        return fail("lanternix_unavailable");
    // Read again under the lock, because the record seen before the request may have been replaced
    // or removed. The new tokens are decoded against this current record.
    auto current = stored(account);
    if (!current || current->context != context)
        return fail("lanternix_connection_changed");
    auto renewed = LX_TRY(decoded_tokens(std::move(reply), std::string(context), &*current));
    LX_TRY_VOID(sync_api_session(account, renewed));
    LX_TRY_VOID(store(account, renewed));
    return renewed;
}

namespace testing {

// Sessions already handed out keep their record and still work, but later syncs no longer reach
// them.
void forget_api_sessions() {
    if (auto sessions = api_sessions::SESSIONS.lock())
        (*sessions)->clear();
}

} // namespace testing

} // namespace cloud
