/*
 * Signs an account in to beehiiv through OAuth with PKCE and keeps its tokens usable. `connect`
 * sends the browser to the authorization page, waits for the redirect on a loopback listener and
 * exchanges the code for tokens, which it returns without storing them. `store` writes tokens to
 * the keychain, and `access` reads them back and refreshes them near expiry. Both exchanges go
 * through `token`, which checks a reply's shape and then its values. Shared between threads are
 * the overridable settings, the refresh lock and the cancellation counter.
 */
#include "oauth.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <mutex>

#include "cloud/sign_in.h"
#include "platform/desktop.h"
#include "platform/http_client.h"
#include "platform/keychain.h"
#include "platform/runtime.h"
#include "drafts/drafts.h"
#include "drafts/api.h"
#include "support/text.h"
#include "support/unicode.h"

namespace provider_oauth {

using support::Json;

namespace {

// The beehiiv OAuth client id of this build. A public client: PKCE stands in for a secret. This
// build carries none, so beehiiv accounts connect with API keys only.
constexpr std::string_view BUILD_CLIENT_ID = "";
constexpr std::string_view WEB_APP_ORIGIN = "https://app.beehiiv.com";
// This limit covers a person finishing the sign-in in the browser, so it is far longer than the
// limit for the direct token request.
constexpr std::chrono::seconds SIGN_IN_TIME_LIMIT{180};
constexpr std::chrono::seconds TOKEN_TIME_LIMIT{15};
constexpr std::size_t LONGEST_TOKEN_REPLY = 1u << 20;

// An empty field means the built-in value applies. The accessors copy a value out under the mutex,
// so no reference to a field leaves the lock.
struct Settings {
    std::mutex mutex;
    std::optional<std::string> client_id;
    std::optional<std::string> origin;
    std::optional<std::chrono::milliseconds> time_limit;
};
Settings &settings() {
    static Settings instance;
    return instance;
}

std::string origin() {
    auto &s = settings();
    std::lock_guard lock(s.mutex);
    return s.origin.value_or(std::string(WEB_APP_ORIGIN));
}

std::chrono::milliseconds time_limit() {
    auto &s = settings();
    std::lock_guard lock(s.mutex);
    return s.time_limit.value_or(SIGN_IN_TIME_LIMIT);
}

// Held from the keychain read until refreshed tokens are stored, so refreshes never overlap.
std::mutex refresh_lock;
// A counter rather than a flag: a sign-in notes the value at its start and a later change means
// cancelled, so nothing has to be reset before the next sign-in.
std::atomic<std::uint64_t> cancellation{0};

bool bearer(std::string_view type) {
    // "Bearer" and "BEARER" both pass, since setting bit 0x20 lower-cases an ASCII letter. The
    // length is tested first because this form of `std::equal` reads as many characters of the
    // literal as `type` has.
    return type.size() == 6 && std::equal(type.begin(), type.end(), "bearer", [](char a, char b) {
               return char(a | 0x20) == b && ((a >= 'a' && a <= 'z') || (a >= 'A' && a <= 'Z'));
           });
}

// Only the challenge derived from the verifier goes through the browser. The verifier itself is
// sent later, with the code, which ties the exchange to the process that began the sign-in.
std::string authorize_url(std::string_view id, std::string_view state, std::string_view verifier) {
    return origin() + "/oauth/authorize?" +
           platform::http_client::form_encode({{"response_type", "code"},
                                               {"client_id", std::string(id)},
                                               {"redirect_uri", std::string(REDIRECT_URI)},
                                               {"code_challenge", cloud::challenge(verifier)},
                                               {"code_challenge_method", "S256"},
                                               {"state", std::string(state)}});
}

// The authorization step: the browser goes to beehiiv, the redirect brings the code back to the
// listener. Only a redirect that carries this sign-in's state is taken.
Result<std::string> authorization_code(std::string_view id, std::string_view verifier) {
    // Read before the port is bound and the browser opened, so a cancel during those steps counts
    // too: with a ticket of 4, a `cancel` moves the counter to 5 and the two differ when the wait
    // begins.
    std::uint64_t ticket = cancellation.load();
    // The listener must exist before the browser opens, or a fast redirect could arrive with
    // nothing to receive it. The port is fixed, so failing to bind it is reported as busy.
    auto listener = cloud::bind_loopback(LOOPBACK_PORT);
    if (!listener)
        return fail("oauth_busy");
    std::string state = cloud::secret();
    if (!platform::desktop::current().open(authorize_url(id, state, verifier)))
        return fail("oauth_browser_unavailable");
    auto code = cloud::loopback_code_until(std::move(*listener), state, std::nullopt, false, time_limit(),
                                           ticket, cancellation);
    if (!code) {
        // Translates the shared sign-in helper's codes into this module's own; any code not listed
        // becomes "oauth_failed".
        const auto &error = code.error();
        if (error == "lanternix_oauth_denied")
            return fail("oauth_denied");
        if (error == "lanternix_oauth_cancelled")
            return fail("oauth_cancelled");
        if (error == "lanternix_oauth_expired")
            return fail("oauth_timed_out");
        return fail("oauth_failed");
    }
    return code;
}

} // namespace

// Checks only presence and type; `Tokens::make` judges the values. `expires_in` must be a
// non-negative integer: 3600 is taken, while "3600", 3600.5 and -1 fail the reply.
Result<TokenResponse> TokenResponse::read(const Json &reply) {
    auto failed = [] { return fail("oauth_failed"); };
    if (!reply.is_object())
        return failed();
    TokenResponse out;
    auto access = reply.find("access_token");
    auto type = reply.find("token_type");
    auto expires = reply.find("expires_in");
    if (access == reply.end() || !access->is_string() || type == reply.end() || !type->is_string() ||
        expires == reply.end() || !expires->is_number_unsigned())
        return failed();
    out.access_token = access->get<std::string>();
    out.token_type = type->get<std::string>();
    out.expires_in = expires->get<std::uint64_t>();
    // The refresh token may be absent, but a member that is present must be a string, so an
    // explicit null fails the whole reply.
    if (auto refresh = reply.find("refresh_token"); refresh != reply.end()) {
        if (!refresh->is_string())
            return failed();
        out.refresh_token = refresh->get<std::string>();
    }
    return out;
}

Result<Tokens> Tokens::make(const TokenResponse &reply, std::optional<std::string> previous,
                            std::uint64_t now) {
    if (!bearer(reply.token_type) || support::trim_unicode(reply.access_token).empty() ||
        provider_drafts::has_control(reply.access_token) || reply.expires_in == 0)
        return fail("oauth_failed");
    Tokens out;
    out.access = reply.access_token;
    // A refresh reply may leave out the refresh token, which means the old one stays in use.
    // Without this fallback the next expiry would force a new sign-in.
    out.refresh = reply.refresh_token ? reply.refresh_token : std::move(previous);
    // The lifetime is capped first, then the sum is held at the largest value. Comparing against
    // the maximum minus the lifetime avoids a wrapped addition, which would make new tokens look
    // long expired. With a capped lifetime of 3,600 and `now` at 1,000, the expiry is 4,600.
    auto lifetime = std::min(reply.expires_in, LONGEST_LIFETIME);
    out.expires_at = now > std::numeric_limits<std::uint64_t>::max() - lifetime
                         ? std::numeric_limits<std::uint64_t>::max()
                         : now + lifetime;
    return out;
}

// This is the stored keychain form that `parse` reads back. Changing a key name or type makes
// tokens saved earlier unreadable, and `access` then fails with "keychain_unavailable".
std::string Tokens::text() const {
    Json out = Json::object();
    out["access"] = access;
    out["refresh"] = refresh ? Json(*refresh) : Json(nullptr);
    out["expires_at"] = expires_at;
    return support::dump(out);
}

std::optional<Tokens> Tokens::parse(std::string_view text) {
    auto value = support::parse_json(text);
    if (!value || !value->is_object())
        return std::nullopt;
    auto access = value->find("access");
    auto expires = value->find("expires_at");
    auto refresh = value->find("refresh");
    if (access == value->end() || !access->is_string() || expires == value->end() ||
        !expires->is_number_unsigned())
        return std::nullopt;
    Tokens out;
    out.access = access->get<std::string>();
    out.expires_at = expires->get<std::uint64_t>();
    // Null counts as none here, unlike in a provider reply, because `text` writes null when there
    // is no refresh token.
    if (refresh != value->end() && !refresh->is_null()) {
        if (!refresh->is_string())
            return std::nullopt;
        out.refresh = refresh->get<std::string>();
    }
    return out;
}

std::optional<std::string> client_id() {
    auto &s = settings();
    std::lock_guard lock(s.mutex);
    // An override that is set but empty means no client id at all; it does not fall through to the
    // built-in one.
    if (s.client_id)
        return s.client_id->empty() ? std::nullopt : s.client_id;
    if (BUILD_CLIENT_ID.empty())
        return std::nullopt;
    return std::string(BUILD_CLIENT_ID);
}

Result<Tokens> token(const Pairs &pairs, std::optional<std::string> previous) {
    // Redirects are not followed, so the code, verifier or refresh token in the body is not sent
    // on to another address. A 3xx reply then fails the status test below.
    platform::http_client::Client http(
        {.timeout = TOKEN_TIME_LIMIT, .max_body = LONGEST_TOKEN_REPLY, .follow_redirects = false});
    platform::http_client::Request request;
    request.method = "POST";
    request.url = origin() + "/oauth/token";
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
    request.body = platform::http_client::form_encode(pairs);
    // A refusal's body may echo what was sent: it is not read.
    request.body_wanted = [](long status) { return status >= 200 && status < 300; };
    auto reply = http.send(request);
    // A transport failure and a refusal give the same code, so callers cannot tell an unreachable
    // provider from a rejected token.
    if (!reply || reply->status < 200 || reply->status >= 300)
        return fail("oauth_failed");
    auto parsed = support::parse_json(reply->body);
    if (!parsed)
        return fail("oauth_failed");
    auto read = LX_TRY(TokenResponse::read(*parsed));
    // The clock is read after the reply has arrived, so the lifetime is counted from receipt.
    return Tokens::make(read, std::move(previous), provider_drafts::now_seconds());
}

Status store(std::string_view service, std::string_view account, const Tokens &tokens) {
    // Access token, refresh token and expiry go into one keychain item, so a write replaces them
    // together.
    if (!platform::keychain::write(service, account, "", tokens.text()))
        return fail("keychain_unavailable");
    return {};
}

Result<std::string> access(std::string_view service, std::string_view account) {
    auto id = client_id();
    if (!id)
        return fail("oauth_unconfigured");
    // The keychain is read inside the lock, so a caller that waited for another's refresh finds
    // the renewed tokens and does not spend the old refresh token again.
    std::lock_guard lock(refresh_lock);
    auto item = platform::keychain::read(service, account);
    if (!item)
        return fail("keychain_unavailable");
    auto stored = Tokens::parse(*item);
    if (!stored)
        return fail("keychain_unavailable");
    auto now = provider_drafts::now_seconds();
    // Times are unsigned, so an expiry in the past must become 0 by hand: with `expires_at` 1,000
    // and `now` 1,200, a plain subtraction would wrap to a huge remaining time and return the
    // expired token.
    auto left = stored->expires_at > now ? stored->expires_at - now : 0;
    // The margin itself counts as too little: a token with exactly `REFRESH_MARGIN` seconds left
    // is refreshed.
    if (left > REFRESH_MARGIN)
        return stored->access;
    if (!stored->refresh)
        return fail("oauth_expired");
    auto renewed = LX_TRY(
        token({{"grant_type", "refresh_token"}, {"refresh_token", *stored->refresh}, {"client_id", *id}},
              stored->refresh));
    // Stored before it is handed out. If the provider replaced the refresh token, the keychain
    // must hold the new one for the next refresh, so a failed write fails the call.
    LX_TRY_VOID(store(service, account, renewed));
    return renewed.access;
}

Result<Tokens> connect() {
    auto id = client_id();
    if (!id)
        return fail("oauth_unconfigured");
    // Created here because both halves need the same value: the challenge in the browser step and
    // the verifier in the final exchange.
    std::string verifier = cloud::secret();
    // The browser wait runs apart from the caller, which only awaits its outcome; a task that
    // ends without one (it threw, or the pool went away) is a failed sign-in.
    auto [sender, receiver] = runtime::oneshot<Result<std::string>>();
    // The closure owns copies of the client id and verifier, and the shared pointer lets copies of
    // the closure share one sender.
    runtime::spawn_blocking(
        [client = *id, verifier,
         reply = std::make_shared<runtime::Sender<Result<std::string>>>(std::move(sender))] {
            try {
                reply->send(authorization_code(client, verifier));
            } catch (...) {
                reply->send(fail("oauth_failed"));
            }
        });
    // There are two layers of failure: no outcome arrived at all, or an outcome arrived that
    // carries an error code, which is passed on unchanged below.
    auto waited = receiver.wait();
    if (!waited)
        return fail("oauth_failed");
    auto code = std::move(*waited);
    if (!code)
        return fail(code.error());
    // OAuth requires the same redirect URI here as in the authorization request, so both use
    // `REDIRECT_URI`. There is no earlier refresh token to fall back on at a first sign-in.
    return token({{"grant_type", "authorization_code"},
                  {"code", *code},
                  {"code_verifier", verifier},
                  {"redirect_uri", std::string(REDIRECT_URI)},
                  {"client_id", *id}},
                 std::nullopt);
}

// Returns at once without waiting for a sign-in to stop. One that starts afterwards notes the new
// count and is not affected.
void cancel() {
    cancellation.fetch_add(1);
}

namespace testing {
// Passing none restores the built-in value, as with the other setters here; passing an empty
// string makes `connect` and `access` report "oauth_unconfigured".
void set_client_id(std::optional<std::string> id) {
    auto &s = settings();
    std::lock_guard lock(s.mutex);
    s.client_id = std::move(id);
}
void set_origin(std::optional<std::string> value) {
    auto &s = settings();
    std::lock_guard lock(s.mutex);
    s.origin = std::move(value);
}
void set_time_limit(std::optional<std::chrono::milliseconds> limit) {
    auto &s = settings();
    std::lock_guard lock(s.mutex);
    s.time_limit = limit;
}
} // namespace testing

} // namespace provider_oauth
