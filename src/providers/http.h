#pragma once
// The one way out to an e-mail service provider's API: a client with fixed limits that never
// follows a redirect, and a send that turns the reply into a small record or one of a fixed set of
// error codes ("provider_unavailable", "provider_timeout", "provider_permission", "remote_missing",
// "stale_draft", "rate_limited", "provider_rejected", "unexpected_response"). No code carries the
// provider's own words, its body or a header: request headers hold API keys.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/http_client.h"
#include "support/json.h"
#include "support/result.h"

namespace provider_http {

using Client = platform::http_client::Client;

// A request built for one provider call (provider_adapters::Adapter::request), still open for
// query pairs, with the client it goes out on.
struct Request {
    Client client;
    platform::http_client::Request http;

    // Appends form-encoded pairs, in order, to the URL's query.
    void add_query(const std::vector<std::pair<std::string, std::string>> &pairs);
};

struct Response {
    std::uint16_t status = 0;                 // 2xx, or 429 when rate-limit replies were asked for
    std::optional<std::uint64_t> retry_after; // seconds, 1 to 86,400
    support::Json body;                       // null when empty or not read
};

// Connect within 10 s, the whole exchange within 20 s, no redirect, at most 16 MiB of body.
// TLS is set up on the first client of the process.
Result<Client> client();

// Sends the request and reads the reply. Blocks until the reply is judged: call it from the
// blocking pool. With `rate_limit_replies`, a 429 comes back as a Response (status 429, its delay,
// body null) instead of "rate_limited". The connection is never reused for another call.
Result<Response> send_json(Request request, bool rate_limit_replies);

// The delay a "Retry-After" value names: decimal seconds only ("+" allowed), at least 1 and at
// most 86,400; anything else (dates, fractions, signs, overflow) names none.
std::optional<std::uint64_t> retry_after(std::string_view value);

} // namespace provider_http
