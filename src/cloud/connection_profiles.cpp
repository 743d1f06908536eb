/*
 * Derives a profile from the connected account and uses it to keep each account's settings keys
 * and folders apart. `Scope::current` reads the access token, builds an identity text from it and
 * hashes that into the profile id; `key` and `directory` then put the id into names and paths.
 * With profiles switched off the scope is empty, and both return their input unchanged.
 */
#include "cloud/connection_profiles.h"

#include "context/build_info.h"
#include "cloud/access_tokens.h"
#include "cloud/endpoints.h"
#include "context/configuration.h"
#include "platform/app_paths.h"
#include "support/base64.h"
#include "support/digest.h"

namespace cloud {

std::optional<std::pair<std::string, std::string>> profile_connection(std::string_view label) {
    auto record = oauth_tokens(label);
    if (!record)
        return std::nullopt;
    return std::pair(std::move(record->access_token), std::move(record->context));
}

} // namespace cloud

namespace connection_profiles {

using support::Json;

namespace {

// Also serves as a signal: `connection_profile` compares errors with this text to tell "no profile
// yet" from other failures.
constexpr std::string_view REQUIRED = "lanternix_profile_required";
constexpr std::size_t LONGEST_SUBJECT = 128;

// Compact JSON, escaped only where JSON demands: non-ASCII stays UTF-8 and "/" stays as it is.
std::string identity_text(const Json &array) {
    // The strict handler throws on invalid UTF-8, which is why both callers wrap this in a try
    // block.
    return array.dump(-1, ' ', false, Json::error_handler_t::strict);
}

// The identity of a signed token's account: issuer and subject, when the token names this
// service's web app as issuer and its MCP host as audience.
std::optional<std::string> signed_identity(std::string_view token) {
    std::vector<std::string_view> parts;
    // Splits at each dot and keeps empty pieces: "a.b.c" gives a, b and c, while "a.b." gives a, b
    // and an empty third piece, which the check below refuses.
    for (std::size_t start = 0;;) {
        auto dot = token.find('.', start);
        parts.push_back(
            token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    if (parts.size() != 3 || parts[2].empty())
        return std::nullopt;
    auto payload = support::base64url_decode_strict(parts[1]);
    if (!payload)
        return std::nullopt;
    auto claims = support::parse_json(*payload);
    if (!claims || !claims->is_object())
        return std::nullopt;
    auto sub = claims->find("sub");
    if (sub == claims->end() || !sub->is_string())
        return std::nullopt;
    const auto &subject = sub->get_ref<const std::string &>();
    if (subject.empty() || subject.size() > LONGEST_SUBJECT || cloud::has_control_character(subject))
        return std::nullopt;
    auto iss = claims->find("iss");
    if (iss == claims->end() || !iss->is_string() || *iss != cloud::endpoints::web_app_origin())
        return std::nullopt;
    auto aud = claims->find("aud");
    // The audience must be one string equal to the MCP host; a token that lists its audiences in
    // an array is refused.
    if (aud == claims->end() || !aud->is_string() || *aud != cloud::endpoints::mcp_origin())
        return std::nullopt;
    try {
        // The leading tag keeps user identities distinct from grant identities, and JSON quoting
        // keeps the parts from running together. Changing the tag, the order or the escaping
        // changes the ids and so cuts accounts off from their existing profiles.
        return identity_text(Json::array({"lanternix-user", *iss, subject}));
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

} // namespace

Result<Scope> Scope::current(std::string_view label) {
    if (!build_info::enabled("integrations.connectionProfiles"))
        return Scope{};
    auto connection = cloud::profile_connection(label);
    if (!connection)
        return fail(std::string(REQUIRED));
    auto &[token, context] = *connection;
    if (context.empty())
        return fail(std::string(REQUIRED));
    std::string identity;
    // A dot selects the signed form. A token that has one but fails the checks is an error and
    // does not fall back to the grant form.
    if (token.find('.') == std::string::npos) {
        // An opaque token names no user: the profile belongs to this grant alone.
        try {
            identity = identity_text(Json::array({"lanternix-grant", context}));
        } catch (const std::exception &) {
            return fail(std::string(REQUIRED));
        }
    } else {
        auto signed_text = signed_identity(token);
        if (!signed_text)
            return fail(std::string(REQUIRED));
        identity = std::move(*signed_text);
    }
    // The id depends on the issuer and subject, not on the token itself, so a renewed signed token
    // for the same user gives the same profile. The hash is hex text, which fits in a key or a
    // folder name whatever the identity contains.
    return Scope{support::sha256_hex(identity), std::move(context)};
}

Status Scope::ensure_current(std::string_view label) const {
    // A scope that can no longer be worked out, after a disconnect for example, counts as changed
    // too.
    auto now = current(label);
    if (!now || *now != *this)
        return fail("lanternix_profile_changed");
    return {};
}

std::string Scope::key(std::string_view name) const {
    if (!id)
        return std::string(name);
    // With id "ab12" the name "theme" becomes "profile:ab12:theme".
    return "profile:" + *id + ":" + std::string(name);
}

std::filesystem::path Scope::directory(const std::filesystem::path &base) const {
    if (!id)
        return base;
    return base / "profiles" / *id;
}

Result<std::filesystem::path> Scope::app_directory() const {
    auto data = platform::app_data_dir(context::IDENTIFIER);
    if (!data)
        return fail("storage_unavailable");
    return directory(*data);
}

Result<std::filesystem::path> directory(std::string_view label) {
    auto scope = LX_TRY(Scope::current(label));
    return scope.app_directory();
}

Result<std::optional<Scope>> connection_profile(std::string_view label) {
    if (!build_info::enabled("integrations.connectionProfiles"))
        return fail("operation_disabled");
    auto scope = Scope::current(label);
    if (!scope) {
        // Only this error becomes an empty answer, meaning that no usable account is connected;
        // other errors are passed on.
        if (scope.error() == REQUIRED)
            return std::optional<Scope>();
        return fail(std::move(scope).error());
    }
    return std::optional<Scope>(std::move(*scope));
}

void to_json(Json &out, const Scope &scope) {
    out = Json::object();
    out["id"] = scope.id ? Json(*scope.id) : Json(nullptr);
    out["context"] = scope.context ? Json(*scope.context) : Json(nullptr);
}

} // namespace connection_profiles
