#pragma once
// The cloud connection's token record, its JSON form (the keychain item's data), its construction
// from a token reply, and the keychain item that holds it.
//
// No token ever reaches a log line, an error string or a test printer: errors here are fixed
// codes and sentences, and PrintTo shows a record without its tokens.
#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "platform/keychain.h"
#include "support/json.h"
#include "support/result.h"

namespace cloud {

enum class GrantKind { oauth, signup };

struct AccountOrganisation {
    std::string name;
    bool operator==(const AccountOrganisation &) const = default;
};
struct AccountUser {
    std::string email;
    bool operator==(const AccountUser &) const = default;
};
struct AccountIdentity {
    AccountOrganisation organisation;
    AccountUser user;
    bool operator==(const AccountIdentity &) const = default;
};

struct Tokens {
    GrantKind kind = GrantKind::oauth;
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::uint64_t expires_at = 0; // whole seconds since the Unix epoch
    std::string context;
    std::optional<AccountIdentity> identity;
    bool operator==(const Tokens &) const = default;
};

// Shows kind, expiry, context and identity; the tokens only as "<redacted>".
void PrintTo(const Tokens &tokens, std::ostream *out);

// The record's compact JSON form; "Could not save session" when it cannot be written.
Result<std::string> tokens_json(const Tokens &tokens);
// A record from its JSON text: white space around the value is allowed, a key given twice, a
// missing required key or a value of the wrong type fails (with a fixed text, never the data).
Result<Tokens> tokens_from_json(std::string_view text);

// The record as a JSON value and back (the same rules as the text form).
support::Json tokens_value(const Tokens &tokens);
Result<Tokens> tokens_from_value(const support::Json &value);

// A record from the parsed body of a token reply. `previous` is the record stored so far under the
// same account; it counts only when its context is `context`, and then lends its kind, identity
// and (when the reply has none) refresh token.
Result<Tokens> decoded_tokens(support::Json reply, std::string context, const Tokens *previous);

// The wall clock in whole seconds since the Unix epoch (0 before it); tests fix it
// (cloud/testing.h).
std::uint64_t now_seconds();

// True for text that holds a character below U+0020 or from U+007F to U+009F.
bool has_control_character(std::string_view text);

// The keychain service of every cloud item: the application identifier and ".cloud".
std::string keychain_service();

namespace keychain {

// Selects the Spanish item label; set by the menu-locale command only.
inline std::atomic<bool> SPANISH{false};

// "Lanternix account" ("Cuenta de Lanternix" for the locale "es"); none when keychain labels are
// off in this build.
std::optional<std::string> label(std::string_view locale);

// Adds the item, or when it exists replaces only its data (its label stays).
platform::keychain::Result<void> write(std::string_view service, std::string_view account,
                                       std::string_view data);

} // namespace keychain

} // namespace cloud
