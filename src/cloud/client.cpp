/*
 * Gates the account features on build keys and carries their HTTPS requests. Callers pass a gate,
 * take a new client from `client` and hand it with a request to `response_json`, which turns
 * transport, status and parse failures into fixed messages.
 */
#include "cloud/client.h"

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "app/http.h"
#include "cloud/testing.h"
#include "context/build_info.h"

namespace cloud {

namespace {

constexpr std::chrono::seconds REQUEST_LIMIT{22};
// The largest reply the cloud account or the screenshot downloads read.
constexpr std::size_t REPLY_LIMIT = 64u << 20;

// `require_api_oauth` tests these same four keys and three more, so a key added here does not
// reach that gate by itself.
constexpr const char *ACCOUNT_KEYS[] = {"integrations.enabled", "integrations.cloud.enabled",
                                        "integrations.cloud.oauth", "integrations.cloud.sharedConnection"};

std::mutex connect_to_mutex;
std::vector<std::string> connect_to_entries; // tests only; empty in production

// Returns a copy, so the mutex is released before the client is built.
std::vector<std::string> test_connect_to() {
    std::lock_guard lock(connect_to_mutex);
    return connect_to_entries;
}

} // namespace

Status require_account() {
    for (const char *key : ACCOUNT_KEYS)
        if (!build_info::enabled(key))
            return fail("lanternix_api_disabled");
    return {};
}

Status require_identity() {
    LX_TRY_VOID(require_account());
    for (const char *key : {"integrations.cloud.connectionSettings", "integrations.cloud.connectionIdentity"})
        if (!build_info::enabled(key))
            return fail("lanternix_api_disabled");
    return {};
}

Result<platform::http_client::Client> client() {
    http::install_tls();
    platform::http_client::Options options;
    options.timeout = REQUEST_LIMIT;
    // 64 << 20 is 67,108,864 bytes.
    options.max_body = REPLY_LIMIT;
    // A redirect therefore comes back as an ordinary reply, and `response_json` reports it, for
    // instance as HTTP 302. Bearer and refresh tokens are not sent on to the redirect's target.
    options.follow_redirects = false;
    options.schemes = {"https"};
    options.connect_to = test_connect_to();
    return platform::http_client::Client(std::move(options));
}

Result<support::Json> response_json(const platform::http_client::Client &client,
                                    const platform::http_client::Request &request) {
    auto reply = client.send(request);
    if (!reply)
        return fail("Could not reach Lanternix");
    if (reply->status < 200 || reply->status > 299)
        return fail("Lanternix returned HTTP " + std::to_string(reply->status));
    auto value = support::parse_json(reply->body);
    if (!value)
        return fail("Lanternix returned an unexpected response");
    return std::move(*value);
}

namespace testing {

void set_connect_to(std::vector<std::string> entries) {
    std::lock_guard lock(connect_to_mutex);
    connect_to_entries = std::move(entries);
}

} // namespace testing

} // namespace cloud
