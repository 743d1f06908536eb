/*
 * Builds Tokens records from two sources, a token endpoint's reply and stored JSON text, and turns
 * them back into JSON for the keychain. decoded_tokens checks a reply, fills in defaults and
 * carries over what an earlier record of the same context still offers. tokens_json and
 * tokens_from_json are the text forms and lean on tokens_value and tokens_from_value, so both
 * directions must agree on field names and types. Failures carry fixed codes or sentences plus
 * field names, not values from the data.
 */
#include "cloud/tokens.h"

#include <algorithm>
#include <chrono>
#include <ostream>

#include "context/build_info.h"
#include "cloud/testing.h"
#include "context/configuration.h"

namespace cloud {

using support::Json;

namespace {

// Seconds assumed when a reply gives no usable expires_in.
constexpr std::uint64_t DEFAULT_LIFETIME = 3600;
// Seconds, one day. Longer lifetimes are cut to this, which also keeps the sum with the clock far
// from overflow.
constexpr std::uint64_t LONGEST_LIFETIME = 86400;
constexpr std::string_view NO_TOKEN = "Lanternix authorization did not return a token";

// The error names the key and not the value, because the value may be a token.
Result<std::string> string_member(const Json &object, const char *key) {
    auto it = object.find(key);
    if (it == object.end())
        return fail(std::string("missing field `") + key + "`");
    if (!it->is_string())
        return fail(std::string("invalid type for `") + key + "`");
    return it->get<std::string>();
}

// Both members must be present before either type is checked, so a missing `user` is reported
// ahead of an `organisation` of the wrong type. Members other than the ones read here are ignored.
Result<AccountIdentity> identity_from_value(const Json &value) {
    if (!value.is_object())
        return fail("invalid type for `identity`");
    auto organisation = value.find("organisation");
    if (organisation == value.end())
        return fail("missing field `organisation`");
    auto user = value.find("user");
    if (user == value.end())
        return fail("missing field `user`");
    if (!organisation->is_object())
        return fail("invalid type for `organisation`");
    if (!user->is_object())
        return fail("invalid type for `user`");
    AccountIdentity identity;
    identity.organisation.name = LX_TRY(string_member(*organisation, "name"));
    identity.user.email = LX_TRY(string_member(*user, "email"));
    return identity;
}

} // namespace

// Tells a record with a refresh token from one without, since "none" stands only for an absent
// token.
void PrintTo(const Tokens &t, std::ostream *out) {
    *out << "Tokens{kind=" << (t.kind == GrantKind::signup ? "signup" : "oauth")
         << ", access_token=<redacted>"
         << ", refresh_token=" << (t.refresh_token ? "<redacted>" : "none") << ", expires_at=" << t.expires_at
         << ", context=\"" << t.context << "\", identity=";
    if (t.identity)
        *out << t.identity->organisation.name << " / " << t.identity->user.email;
    else
        *out << "none";
    *out << "}";
}

Json tokens_value(const Tokens &t) {
    Json value = Json::object();
    value["kind"] = t.kind == GrantKind::signup ? "signup" : "oauth";
    value["access_token"] = t.access_token;
    // An absent refresh token is written as null, while an absent identity is left out altogether.
    // tokens_from_value takes null and a missing key alike for both.
    value["refresh_token"] = t.refresh_token ? Json(*t.refresh_token) : Json(nullptr);
    value["expires_at"] = t.expires_at;
    value["context"] = t.context;
    if (t.identity)
        value["identity"] = Json{{"organisation", {{"name", t.identity->organisation.name}}},
                                 {"user", {{"email", t.identity->user.email}}}};
    return value;
}

Result<std::string> tokens_json(const Tokens &t) {
    try {
        // Strict: text that is not UTF-8 is refused rather than stored altered.
        return tokens_value(t).dump();
    } catch (const std::exception &) {
        return fail("Could not save session");
    }
}

Result<Tokens> tokens_from_value(const Json &value) {
    if (!value.is_object())
        return fail("not a token record");
    Tokens t;
    // A record without a kind keeps the default, oauth. A kind that is present must be one of the
    // two strings, so null or a number is refused as well.
    if (auto kind = value.find("kind"); kind != value.end()) {
        if (*kind == "signup")
            t.kind = GrantKind::signup;
        else if (*kind != "oauth")
            return fail("unknown variant for `kind`");
    }
    t.access_token = LX_TRY(string_member(value, "access_token"));
    if (auto refresh = value.find("refresh_token"); refresh != value.end() && !refresh->is_null()) {
        if (!refresh->is_string())
            return fail("invalid type for `refresh_token`");
        t.refresh_token = refresh->get<std::string>();
    }
    auto expires = value.find("expires_at");
    if (expires == value.end())
        return fail("missing field `expires_at`");
    // Negative and fractional numbers are refused: 3600 passes, -1 and 3600.5 do not.
    if (!expires->is_number_unsigned())
        return fail("invalid type for `expires_at`");
    t.expires_at = expires->get<std::uint64_t>();
    t.context = LX_TRY(string_member(value, "context"));
    // Identity is optional, but one that is present and malformed fails the whole record instead
    // of being dropped.
    if (auto identity = value.find("identity"); identity != value.end() && !identity->is_null())
        t.identity = LX_TRY(identity_from_value(*identity));
    return t;
}

Result<Tokens> tokens_from_json(std::string_view text) {
    auto value = support::parse_json(text, {.refuse_duplicate_keys = true});
    // The parser's message may quote the data; only a fixed text leaves here.
    if (!value)
        return fail("not a token record");
    return tokens_from_value(*value);
}

bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Where char is signed, bytes from 0x80 up would be negative without the cast and would
        // pass for characters below 0x20.
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f)
            return true;
        // U+0080 to U+009F are the two bytes C2 80 to C2 9F in UTF-8.
        if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f &&
            static_cast<unsigned char>(text[i + 1]) >= 0x80)
            return true;
    }
    return false;
}

// Checks the reply before building anything, so a refused reply yields no partial record. A
// missing or unusable access token gives the NO_TOKEN sentence, while a zero lifetime or a foreign
// token type gives lanternix_auth_rejected.
Result<Tokens> decoded_tokens(Json reply, std::string context, const Tokens *previous) {
    // A record from another context must lend nothing, or its identity and refresh token would end
    // up attached to the wrong connection. This comparison has to come before context is moved
    // into the new record.
    if (previous && previous->context != context)
        previous = nullptr;
    auto access = reply.is_object() ? reply.find("access_token") : reply.end();
    if (!reply.is_object() || access == reply.end() || !access->is_string())
        return fail(std::string(NO_TOKEN));
    std::string access_token = access->get<std::string>();
    if (access_token.empty() || has_control_character(access_token))
        return fail(std::string(NO_TOKEN));

    std::uint64_t lifetime = DEFAULT_LIFETIME;
    // An expires_in of 0 is rejected and 200000 becomes 86400. A string such as "600", a negative
    // number or a fraction is not an unsigned number and leaves the default of 3600.
    if (auto expires = reply.find("expires_in"); expires != reply.end() && expires->is_number_unsigned()) {
        lifetime = expires->get<std::uint64_t>();
        if (lifetime == 0)
            return fail("lanternix_auth_rejected");
        lifetime = std::min(lifetime, LONGEST_LIFETIME);
    }
    if (auto type = reply.find("token_type"); type != reply.end() && type->is_string()) {
        const auto &text = type->get_ref<const std::string &>();
        // The length test comes first because std::equal reads as many characters from the literal
        // as the text has. Only ASCII capitals are folded, so "Bearer" and "BEARER" match. A
        // token_type that is absent or not a string is let through.
        if (text.size() != 6 || !std::equal(text.begin(), text.end(), "bearer", [](char a, char b) {
                return (a >= 'A' && a <= 'Z' ? char(a + 32) : a) == b;
            }))
            return fail("lanternix_auth_rejected");
    }

    Tokens t;
    t.kind = previous ? previous->kind : GrantKind::oauth;
    t.access_token = std::move(access_token);
    // A refresh token in the reply replaces the earlier one. Otherwise the earlier one is kept, so
    // that a renewal that returns only an access token does not lose the means to renew again.
    if (auto refresh = reply.find("refresh_token"); refresh != reply.end() && refresh->is_string())
        t.refresh_token = refresh->get<std::string>();
    else if (previous)
        t.refresh_token = previous->refresh_token;
    t.expires_at = now_seconds() + lifetime;
    t.context = std::move(context);
    // The reply's own identity, if it has one, is not read. The earlier one is copied, and a first
    // record starts without any.
    if (previous)
        t.identity = previous->identity;
    return t;
}

std::string keychain_service() {
    return std::string(context::IDENTIFIER) + ".cloud";
}

namespace keychain {

// All four keys must be enabled, and then at least one of the two ways to get an account, oauth or
// signup. Any locale but "es" gets the English label.
std::optional<std::string> label(std::string_view locale) {
    for (auto key : {"integrations.enabled", "integrations.cloud.enabled",
                     "integrations.cloud.sharedConnection", "integrations.cloud.keychainLabels"})
        if (!build_info::enabled(key))
            return std::nullopt;
    if (!build_info::enabled("integrations.cloud.oauth") && !build_info::enabled("integrations.cloud.signup"))
        return std::nullopt;
    return locale == "es" ? "Cuenta de Lanternix" : "Lanternix account";
}

platform::keychain::Result<void> write(std::string_view service, std::string_view account,
                                       std::string_view data) {
    // Relaxed order is enough because the flag only picks a label and guards no other data. When
    // labels are off, the write still goes ahead with an empty label.
    auto item_label = label(SPANISH.load(std::memory_order_relaxed) ? "es" : "en");
    return platform::keychain::write(service, account, item_label.value_or(""), data);
}

} // namespace keychain

} // namespace cloud
