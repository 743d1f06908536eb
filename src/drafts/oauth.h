#pragma once
// beehiiv sign-in: the OAuth 2.0 authorization code grant with PKCE (S256) for a public client.
// The authorization page opens in the user's browser, which comes back to a loopback listener on
// 127.0.0.1:33419; the code is exchanged at beehiiv's token endpoint, and the token record lives
// only in the draft account's keychain item. Every client of an OAuth account asks `access` for
// its bearer token, which refreshes it shortly before it runs out, one refresh at a time.
//
// Without a client id in the build nothing of this runs: sign-in and access answer
// "oauth_unconfigured" at once. Tokens never appear in a URL, page, error or log.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace provider_oauth {

inline constexpr std::uint16_t LOOPBACK_PORT = 33419;
inline constexpr std::string_view REDIRECT_URI = "http://127.0.0.1:33419/callback";
// An access token is used until this many seconds before it runs out.
inline constexpr std::uint64_t REFRESH_MARGIN = 30;
// However long the endpoint says, a token is kept for a day at most.
inline constexpr std::uint64_t LONGEST_LIFETIME = 86'400;

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The token endpoint's reply as read ("oauth_failed" when a required member is missing or of
// another type).
struct TokenResponse {
    std::string access_token;
    std::string token_type;
    std::optional<std::string> refresh_token;
    std::uint64_t expires_in = 0;
    static Result<TokenResponse> read(const support::Json &reply);
};

// The stored record: {"access", "refresh", "expires_at"} as compact JSON.
struct Tokens {
    std::string access;
    std::optional<std::string> refresh;
    std::uint64_t expires_at = 0;

    // Checks the reply (bearer type, a usable access token, a lifetime) and dates it from `now`.
    static Result<Tokens> make(const TokenResponse &reply, std::optional<std::string> previous,
                               std::uint64_t now);
    std::string text() const;
    static std::optional<Tokens> parse(std::string_view text);
};

// The build's client id; none in a build that carries none.
std::optional<std::string> client_id();

// One POST to the token endpoint; "oauth_failed" for anything but a readable 2xx reply.
Result<Tokens> token(const Pairs &pairs, std::optional<std::string> previous);
// "keychain_unavailable" when the item cannot be written.
Status store(std::string_view service, std::string_view account, const Tokens &tokens);
// A current access token of the account, refreshed when 30 s or less are left.
Result<std::string> access(std::string_view service, std::string_view account);
// The whole sign-in: browser, loopback redirect, code exchange. Blocks: run it on the blocking pool.
Result<Tokens> connect();
// Stops a sign-in that waits for the browser ("oauth_cancelled").
void cancel();

namespace testing {
// Tests give a client id, the origin of the authorization and token endpoints, and a shorter wait.
void set_client_id(std::optional<std::string> id);
void set_origin(std::optional<std::string> origin);
void set_time_limit(std::optional<std::chrono::milliseconds> limit);
} // namespace testing

} // namespace provider_oauth
