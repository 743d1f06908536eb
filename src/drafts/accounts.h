#pragma once
// Draft accounts: one row of "accounts.json" in the profile's draft-provider folder plus one
// keychain item holding the API key (or a beehiiv token record). A key lives only in that item
// and in the request header that carries it; it is never written to the file, a reply or a log.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "drafts/drafts.h"
#include "drafts/action.h"
#include "support/json.h"
#include "support/result.h"

namespace shell {
class App;
}

namespace provider_drafts {

struct Account {
    std::string id; // lower-case hyphenated UUID; also the keychain account of its secret
    Provider provider;
    std::string name;
    std::string region;
    bool oauth = false;

    // "oauth" or "apiKey": the registry operation that gates the account's sign-in kind.
    std::string_view auth_kind() const { return oauth ? "oauth" : "apiKey"; }
};
void to_json(support::Json &out, const Account &account);

inline constexpr std::size_t ACCOUNT_LIMIT = 50;
// The file is capped when read: a list of fifty accounts is a few kilobytes.
inline constexpr std::uint64_t ACCOUNTS_LIMIT = 1'048'576;

// The keychain service of draft-account secrets.
std::string keychain_service();

// Non-blank, at most `limit` bytes, no control character.
bool line(std::string_view text, std::size_t limit);

// Every stored account in file order; none stored is empty; anything unreadable is
// "storage_unavailable".
Result<std::vector<Account>> accounts(const std::filesystem::path &drafts);
// The stored account with that id after the registry gates of `operation` and of its sign-in kind:
// "account_missing", the gate's code, or "storage_unavailable".
Result<Account> account(const std::filesystem::path &drafts, std::string_view id, std::string_view operation);
// account(), then the same provider, region and sign-in kind as `expected` ("account_missing").
Status check_account(const std::filesystem::path &drafts, const Account &expected,
                     std::string_view operation);
// The accounts shown beside template connections: {"id", "kind": "draft", "name", "provider"}.
Result<std::vector<support::Json>> sync_accounts(const std::filesystem::path &profile);
// Saves the secret, then the row; a failed file write removes the secret again.
Result<Account> register_account(const std::filesystem::path &drafts, const Account &account,
                                 std::string_view secret);

// The account kinds of a draft request (`provider_accounts`, and `provider_draft` after its
// workspace check).
Result<support::Json> account_action(const Action &action, shell::App &app, std::string_view window);

// The `provider_accounts` command: its feature gate, then account_action.
Result<support::Json> provider_accounts(shell::App &app, std::string_view window, const Action &action);

} // namespace provider_drafts
