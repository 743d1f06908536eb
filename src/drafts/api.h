#pragma once
// The one client of every draft-provider call: made for one account, it carries that account's
// secret into the request header and nowhere else. A scoped client re-checks the window's project,
// the profile and the account before and after each request, so a reply never acts for a world
// that changed meanwhile. Calls block: run them on a task.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "drafts/accounts.h"
#include "drafts/records.h"
#include "drafts/wire.h"
#include "providers/http.h"
#include "support/json.h"
#include "support/result.h"

namespace providers::requests {
class RequestContext;
}

namespace provider_drafts {

struct Remote {
    support::Json body;
    std::uint16_t status = 0;
    std::optional<std::uint64_t> retry_after;
};

// The provider asked to read again later, after this many seconds.
struct Pending {
    std::uint64_t seconds = 3;
};
using Fetched = std::variant<Snapshot, Pending>;

class Api {
public:
    // "unknown_provider", "invalid_region" (before any request), "provider_unavailable".
    static Result<Api> make(Account account, std::string secret);

    // One request; 2xx and 429 come back as a reply, anything else as the request layer's code.
    // When the guard refuses after a reply arrived, the guard's code is answered and the reply is
    // still handed to `arrived`, so that a caller can record what the provider did.
    Result<Remote> call(std::string_view method, std::string_view path, const wire::Pairs &query,
                        const std::optional<support::Json> &body, Remote *arrived = nullptr) const;
    // call() without query; 429 is "rate_limited"; the reply's JSON.
    Result<support::Json> body(std::string_view method, std::string_view path,
                               const std::optional<support::Json> &body, Remote *arrived = nullptr) const;
    // The connection probe: "rate_limited", or "unexpected_response" unless the key holds an array.
    Status verify(const wire::Probe &probe) const;
    // One remote draft read back, or the provider's request to wait.
    Result<Fetched> fetch(std::string_view destination, std::string_view remote) const;
    // beehiiv's workspace must allow writing posts ("provider_permission"); others pass unasked.
    Status authorize_write() const;

    const Account &account() const { return account_; }
    // Run before and after every request; its code wins over the reply.
    std::function<Status()> guard;

private:
    Account account_;
    std::string secret_;
    provider_http::Client http_;
};

// The account's secret from the keychain ("keychain_unavailable"; an OAuth account's current
// access token, "oauth_unconfigured" in a build without a beehiiv client id), then Api::make.
Result<Api> client(const Account &account);
// client() between two context checks; the client keeps the check as its guard.
Result<Api> scoped_client(const providers::requests::RequestContext &context,
                          const std::filesystem::path &drafts, const Account &account, std::string operation);

// Seconds since the epoch; tests may replace the clock.
std::uint64_t now_seconds();
namespace testing {
void set_clock(std::function<std::uint64_t()> clock);
}

} // namespace provider_drafts
