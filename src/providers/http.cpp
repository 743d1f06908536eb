#include "http.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "app/http.h"
#include "providers/http_testing.h"
#include "support/decimal.h"

namespace provider_http {

namespace {

namespace http = platform::http_client;

constexpr std::size_t BODY_LIMIT = 16u << 20;
constexpr std::uint64_t MAX_RETRY_AFTER = 86'400;

std::mutex overrides_mutex;
std::optional<testing::Overrides> overrides;

bool is_2xx(long status) {
    return status >= 200 && status <= 299;
}

std::string error_for(long status) {
    if (status == 401 || status == 403)
        return "provider_permission";
    if (status == 404)
        return "remote_missing";
    if (status == 409 || status == 412)
        return "stale_draft";
    if (status >= 500 && status <= 599)
        return "provider_unavailable";
    return "provider_rejected";
}

} // namespace

void Request::add_query(const std::vector<std::pair<std::string, std::string>> &pairs) {
    if (pairs.empty())
        return;
    http.url += http.url.find('?') == std::string::npos ? '?' : '&';
    http.url += http::form_encode(pairs);
}

std::optional<std::uint64_t> retry_after(std::string_view value) {
    for (unsigned char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7e))
            return std::nullopt;
    auto seconds = support::read_u64(value);
    if (!seconds)
        return std::nullopt;
    return std::clamp<std::uint64_t>(*seconds, 1, MAX_RETRY_AFTER);
}

Result<Client> client() {
    ::http::install_tls();
    http::Options options;
    options.connect_timeout = std::chrono::seconds(10);
    options.timeout = std::chrono::seconds(20);
    options.follow_redirects = false;
    // The cap is applied by send_json to what it keeps: the library's own check would refuse a long
    // announced length before the head is complete, which would look like a dead peer.
    options.max_body = std::size_t(std::numeric_limits<std::int64_t>::max());
    {
        std::lock_guard lock(overrides_mutex);
        if (overrides) {
            options.connect_timeout = overrides->connect_timeout;
            options.timeout = overrides->timeout;
            options.connect_to = overrides->connect_to;
        }
    }
    return Client(std::move(options));
}

Result<Response> send_json(Request request, bool rate_limit_replies) {
    // Whether the head arrived tells a peer that never answered (a time-out) from one that
    // stalled or broke while sending the body (an unreadable reply).
    bool head_complete = false;
    long status = 0;
    http::Headers headers;
    request.http.on_head = [&](const http::Response &head) {
        head_complete = true;
        status = head.status;
        headers = head.headers;
        // Only a 2xx body is ever read; every other reply is judged by its head.
        return is_2xx(status);
    };
    std::string body;
    bool over_cap = false;
    request.http.on_body = [&](std::string_view piece) {
        if (piece.size() > BODY_LIMIT - body.size()) {
            over_cap = true;
            return false;
        }
        body.append(piece);
        return true;
    };
    auto sent = request.client.send(request.http);
    if (!head_complete)
        return fail(!sent && sent.error().kind == http::Error::Kind::timeout ? "provider_timeout"
                                                                             : "provider_unavailable");

    std::optional<std::uint64_t> delay;
    if (auto value = http::header(headers, "Retry-After"))
        delay = retry_after(*value);

    if (status == 429) {
        if (!rate_limit_replies)
            return fail("rate_limited");
        return Response{429, delay, nullptr};
    }
    if (!is_2xx(status))
        return fail(error_for(status));
    // Over the cap (checked before each piece is kept), cut short or timed out while reading.
    if (!sent || over_cap)
        return fail("unexpected_response");
    Response out{std::uint16_t(status), delay, nullptr};
    if (!body.empty()) {
        auto parsed = support::parse_json(body);
        if (!parsed)
            return fail("unexpected_response");
        out.body = std::move(*parsed);
    }
    return out;
}

namespace testing {

void set_overrides(std::optional<Overrides> replacement) {
    std::lock_guard lock(overrides_mutex);
    overrides = std::move(replacement);
}

} // namespace testing

} // namespace provider_http
