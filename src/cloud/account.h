#pragma once
// What the interface and the About panel learn of the cloud account: whether a connection exists
// (cloud_status), as which organisation and user (cloud_account, looked up on the web-app host once
// and kept in the token record), and the About panel's account line.
#include <optional>
#include <string>
#include <string_view>

#include "cloud/tokens.h"
#include "support/json.h"
#include "support/result.h"

namespace cloud {

struct CloudStatus {
    std::optional<std::string> context;
    std::optional<AccountIdentity> identity;
    bool connected = false;
    bool oauth_available = false;
    bool signup_available = false;
};
// {"connected", "oauth_available", "signup_available", "context", "identity" (left out when none)}.
void to_json(support::Json &out, const CloudStatus &status);

struct AccountReply {
    std::string context;
    AccountOrganisation organisation;
    AccountUser user;
};
void to_json(support::Json &out, const AccountReply &reply);
void to_json(support::Json &out, const AccountIdentity &identity);

// The record's identity when the identity keys and the identity cache allow showing it.
std::optional<AccountIdentity> visible_identity(const Tokens &tokens);
// An acceptable identity from a reply, or lanternix_account_unavailable.
Result<AccountIdentity> parse_identity(support::Json value);
// The record with `identity`, or lanternix_connection_changed when it is missing or of another context.
Result<Tokens> with_identity(std::optional<Tokens> tokens, std::string_view context,
                             AccountIdentity identity);
Status validate_context(const Tokens &tokens, std::string_view context);

// Reads only the stored or cached record, never the network.
Result<CloudStatus> cloud_status(std::string_view label);
// The identity of the connected account, fetched once and kept. Blocks on the network: call it on
// the blocking pool.
Result<AccountReply> cloud_account(std::string_view label);

} // namespace cloud
