#pragma once
// Fresh access tokens for requests to the cloud service. A stored token counts as fresh while
// more than 40 seconds of its life remain; otherwise it is renewed with the refresh token at the
// web-app host's token endpoint, one renewal at a time across the process, and the renewed record
// is written back.
//
// Two forms: `tokens` gives a fresh record for one account and context; API sessions serve the
// screenshot API, all sessions of one connection sharing one in-memory copy of the record that
// every store brings up to date.
//
// The functions that may renew block on the refresh lock and the network: call them on the
// blocking pool (runtime::spawn_blocking), never on the main thread or a worker.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/tokens.h"
#include "support/guarded.h"
#include "support/json.h"
#include "support/result.h"

namespace cloud {

// A record is fresh while its expiry lies more than this many seconds ahead.
inline constexpr std::uint64_t FRESH_MARGIN = 40;
bool is_fresh(const Tokens &tokens);

// The screenshot API's gate: lanternix_api_disabled at the first of its keys that is off.
Status require_api_oauth();

// The usable shared connection; none for every failure.
std::optional<Tokens> oauth_tokens(std::string_view label);

// The context of the usable shared connection (none when there is none), or the gate's error.
Result<std::optional<std::string>> api_context(std::string_view label);

class ApiSession {
public:
    const std::string &account() const { return account_; }
    const std::string &context() const { return context_; }

    // The bearer token for the next request, renewed first when it is not fresh. Holds the
    // refresh lock for its whole run, so accesses across all windows run one at a time.
    Result<std::string> access() const;

    // The steps of `access` that reach outside: the check that the stored connection still has
    // the session's context, the renewal request (its parsed reply), and the store of the merged
    // record.
    struct Steps {
        std::function<Status(const ApiSession &)> check;
        std::function<Result<support::Json>(const Tokens &)> fetch;
        std::function<Status(const ApiSession &, const Tokens &)> store;
    };
    Result<std::string> access_current_using(const Steps &steps) const;

private:
    friend Result<ApiSession> capture_api_session(std::string_view label, std::string_view context);
    ApiSession(std::string account, std::string context, std::shared_ptr<support::Guarded<Tokens>> tokens)
        : account_(std::move(account)), context_(std::move(context)), tokens_(std::move(tokens)) {}

    std::string account_;
    std::string context_;
    std::shared_ptr<support::Guarded<Tokens>> tokens_;
};

// A session for the shared connection of `context`: lanternix_auth_required when there is no
// usable connection, lanternix_connection_changed when it has another context.
Result<ApiSession> capture_api_session(std::string_view label, std::string_view context);

// Brings the sessions of (account, tokens.context) up to date with `tokens`.
Status sync_api_session(std::string_view account, const Tokens &tokens);

// The renewed record keeping the stored identity; lanternix_connection_changed across contexts.
Result<Tokens> merge_refreshed(const Tokens &stored, Tokens renewed);

// A record of `account` with a fresh access token, renewed when needed.
Result<Tokens> tokens(std::string_view account, std::string_view context);

} // namespace cloud
