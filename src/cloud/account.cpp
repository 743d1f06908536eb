/*
 * Reports whether a cloud account is connected and whose it is, and turns those answers into JSON.
 * `cloud_status` and `about_connection` work from records already held, while `cloud_account` may
 * ask the web app for the identity, check it with `parse_identity` and write it into the token
 * record. Once it is there, later calls answer from the record without a request.
 * `visible_identity` is the common gate: with the identity cache off, a stored identity is treated
 * as absent and `cloud_account` fetches it each time.
 */
#include "cloud/account.h"

#include "context/build_info.h"
#include "cloud/access_tokens.h"
#include "cloud/cloud.h"
#include "cloud/client.h"
#include "cloud/endpoints.h"
#include "cloud/shared_connection.h"

namespace cloud {

using support::Json;

namespace {

// Counted in bytes of UTF-8, not in characters.
constexpr std::size_t LONGEST_IDENTITY_TEXT = 2048;

// Unicode white space, as UTF-8, at the ends of a text.
std::size_t space_at(std::string_view text, std::size_t i) {
    static constexpr std::string_view SPACES[] = {" ",
                                                  "\t",
                                                  "\n",
                                                  "\v",
                                                  "\f",
                                                  "\r",
                                                  "\xc2\x85",
                                                  "\xc2\xa0",
                                                  "\xe1\x9a\x80",
                                                  "\xe2\x80\x80",
                                                  "\xe2\x80\x81",
                                                  "\xe2\x80\x82",
                                                  "\xe2\x80\x83",
                                                  "\xe2\x80\x84",
                                                  "\xe2\x80\x85",
                                                  "\xe2\x80\x86",
                                                  "\xe2\x80\x87",
                                                  "\xe2\x80\x88",
                                                  "\xe2\x80\x89",
                                                  "\xe2\x80\x8a",
                                                  "\xe2\x80\xa8",
                                                  "\xe2\x80\xa9",
                                                  "\xe2\x80\xaf",
                                                  "\xe2\x81\x9f",
                                                  "\xe3\x80\x80"};
    // `substr` cuts off at the end of the text, so a sequence broken off there is too short to
    // match. `i` must not exceed the text's size, or `substr` throws.
    for (auto s : SPACES)
        if (text.substr(i, s.size()) == s)
            return s.size();
    // Zero means no white space starts here; a match gives its byte length, 1 to 3.
    return 0;
}

// Steps over one white space sequence at a time. For a space followed by a no-break space (bytes
// 20 c2 a0), `i` goes 0, 1, 3 and the answer is true. An empty text is blank too.
bool blank(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n = space_at(text, i);
        if (!n)
            return false;
        i += n;
    }
    return true;
}

// Rejects rather than repairs: the text is never trimmed, so white space around a real name is
// kept as received.
bool acceptable(const std::string &text) {
    return !blank(text) && text.size() <= LONGEST_IDENTITY_TEXT && !has_control_character(text);
}

Result<std::string> identity_member(const Json &object, const char *key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return fail("lanternix_account_unavailable");
    return it->get<std::string>();
}

} // namespace

void to_json(Json &out, const AccountIdentity &identity) {
    out = Json{{"organisation", {{"name", identity.organisation.name}}},
               {"user", {{"email", identity.user.email}}}};
}

void to_json(Json &out, const CloudStatus &status) {
    out = Json::object();
    out["connected"] = status.connected;
    out["oauth_available"] = status.oauth_available;
    out["signup_available"] = status.signup_available;
    // A missing context is written as null, whereas a missing identity leaves its key out; readers
    // have to handle the two differently.
    out["context"] = status.context ? Json(*status.context) : Json(nullptr);
    if (status.identity)
        out["identity"] = Json(*status.identity);
}

void to_json(Json &out, const AccountReply &reply) {
    out = Json::object();
    out["context"] = reply.context;
    out["organisation"] = Json{{"name", reply.organisation.name}};
    out["user"] = Json{{"email", reply.user.email}};
}

// None can mean that showing is not allowed or that no identity has been fetched yet; callers
// cannot tell the two apart.
std::optional<AccountIdentity> visible_identity(const Tokens &tokens) {
    if (!build_info::enabled("integrations.cloud.connectionIdentityCache") || !require_identity())
        return std::nullopt;
    return tokens.identity;
}

Result<AccountIdentity> parse_identity(Json value) {
    if (!value.is_object())
        return fail("lanternix_account_unavailable");
    auto organisation = value.find("organisation");
    auto user = value.find("user");
    // The end checks come first, since the iterators may be dereferenced only when both members
    // were found.
    if (organisation == value.end() || user == value.end() || !organisation->is_object() ||
        !user->is_object())
        return fail("lanternix_account_unavailable");
    auto organisation_name = LX_TRY(identity_member(*organisation, "name"));
    auto user_email = LX_TRY(identity_member(*user, "email"));
    AccountIdentity identity{{std::move(organisation_name)}, {std::move(user_email)}};
    if (!acceptable(identity.organisation.name) || !acceptable(identity.user.email))
        return fail("lanternix_account_unavailable");
    return identity;
}

Result<Tokens> with_identity(std::optional<Tokens> tokens, std::string_view context,
                             AccountIdentity identity) {
    // The presence test has to precede the context test, which reads through the optional.
    if (!tokens || tokens->context != context)
        return fail("lanternix_connection_changed");
    tokens->identity = std::move(identity);
    return std::move(*tokens);
}

Status validate_context(const Tokens &tokens, std::string_view context) {
    if (tokens.context != context)
        return fail("lanternix_connection_changed");
    return {};
}

Result<CloudStatus> cloud_status(std::string_view label) {
    // As in `tokens`, enabling sign-up lifts the account gate, so the status can be read with only
    // sign-up switched on.
    if (!build_info::enabled("integrations.cloud.signup"))
        LX_TRY_VOID(require_account());
    CloudStatus status;
    if (auto connection = stored_connection(label, std::nullopt)) {
        status.connected = true;
        status.context = connection->second.context;
        // A connected status may still lack an identity, when it is hidden or not yet fetched.
        status.identity = visible_identity(connection->second);
    }
    status.oauth_available = build_info::enabled("integrations.cloud.oauth");
    status.signup_available = build_info::enabled("integrations.cloud.signup");
    return status;
}

Result<AccountReply> cloud_account(std::string_view label) {
    LX_TRY_VOID(require_identity());
    std::string account(SHARED_ACCOUNT);
    auto record = oauth_tokens(label);
    if (!record)
        return fail("lanternix_auth_required");
    // Kept as the reference for the rest of the call: the token, the stored record and the reply
    // must all belong to this context.
    std::string context = record->context;
    // A cached identity needs no valid access token, so this return comes before any renewal.
    if (auto identity = visible_identity(*record))
        return AccountReply{context, identity->organisation, identity->user};

    // May renew the token. The refresh lock is released again when this returns, so it is not held
    // during the identity request below.
    auto fresh = LX_TRY(tokens(account, context));
    auto http = LX_TRY(client());
    platform::http_client::Request request{
        "GET",
        endpoints::web_app("/oauth/connection"),
        {{"Authorization", "Bearer " + fresh.access_token}, {"Accept", "application/json"}},
        {}};
    auto identity = LX_TRY(parse_identity(LX_TRY(response_json(http, request))));

    {
        // The network work is finished before the lock is taken.
        auto lock = connection_lock::LOCK.lock();
        if (!lock)
            return fail("lanternix_unavailable");
        // The identity goes into the record as it stands now, not into `fresh`: another caller may
        // have renewed the tokens during the request, and writing `fresh` back would undo that.
        auto current = stored(account);
        if (!current)
            return fail("lanternix_connection_changed");
        // Applies with the cache off as well, so an identity fetched for a connection that has
        // since been replaced is not returned as the current one.
        LX_TRY_VOID(validate_context(*current, context));
        if (build_info::enabled("integrations.cloud.connectionIdentityCache")) {
            auto updated = LX_TRY(with_identity(std::move(current), context, identity));
            // Stored first, so live sessions receive the identity only once it has been saved. A
            // failure of either step fails the call, although the identity was fetched.
            LX_TRY_VOID(store(account, updated));
            LX_TRY_VOID(sync_api_session(account, updated));
        }
    }
    return AccountReply{std::move(context), std::move(identity.organisation), std::move(identity.user)};
}

about::Connection about_connection() {
    if (!build_info::enabled("workspace.about.connection") || !require_account())
        return about::NotConnected{};
    auto record = shared::cached();
    if (!record || !build_info::enabled("integrations.cloud.sharedConnection"))
        return about::NotConnected{};
    // The same rule as in `oauth_tokens`: a record whose kind of grant is switched off counts as
    // not connected.
    const char *kind_key =
        record->kind == GrantKind::signup ? "integrations.cloud.signup" : "integrations.cloud.oauth";
    if (!build_info::enabled(kind_key))
        return about::NotConnected{};
    auto identity = visible_identity(*record);
    // The connection exists but cannot be named, so the panel gets a state of its own rather than
    // "not connected".
    if (!identity)
        return about::ConnectedHidden{};
    return about::ConnectedAs{identity->organisation.name, identity->user.email};
}

} // namespace cloud
