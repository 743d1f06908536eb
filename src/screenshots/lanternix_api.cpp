/*
 * Sends one JSON request to the screenshot API and turns the outcome into the parsed reply or an
 * error code. request() supplies the standard origin to request_at(), which collects a 2xx body
 * under a cap and maps other statuses through status_error(). What has no code of its own falls
 * back to a transport code chosen by the method. The time limit is read anew for each request.
 */
#include "screenshots/lanternix_api.h"

#include <algorithm>
#include <atomic>
#include <charconv>

#include "platform/http_client.h"

namespace lanternix_api {

using support::Json;
namespace http = platform::http_client;

namespace {

constexpr std::chrono::milliseconds TIME_LIMIT{30'000};
std::atomic<long long> time_limit_override{-1};

// A negative override means none is set; 0 is an override and is passed on as it is.
std::chrono::milliseconds time_limit() {
    long long ms = time_limit_override.load();
    return ms < 0 ? TIME_LIMIT : std::chrono::milliseconds(ms);
}

bool visible_ascii(std::string_view text) {
    return std::ranges::all_of(text, [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

std::optional<std::string> status_error(long status, const http::Headers &headers) {
    switch (status) {
    case 400:
    case 422:
        return "lanternix_invalid_request";
    case 401:
    case 403:
        return "lanternix_auth_rejected";
    case 402:
        return "lanternix_insufficient_credits";
    case 404:
        return "lanternix_run_unavailable";
    case 429:
        // The wait travels inside the code: without a Retry-After header the text is
        // "lanternix_rate_limit:30".
        return "lanternix_rate_limit:" +
               std::to_string(retry_after_seconds(http::header(headers, "Retry-After")));
    default:
        return std::nullopt;
    }
}

} // namespace

std::uint64_t retry_after_seconds(std::optional<std::string_view> value) {
    // Stays 30 unless the whole text is a number: "+120" gives 120, while "1.5" stops at the dot
    // and keeps 30. The clamp then turns "0" into 1 and "7200" into 3600.
    std::uint64_t seconds = 30;
    if (value && visible_ascii(*value)) {
        std::string_view digits = *value;
        if (digits.starts_with('+'))
            digits.remove_prefix(1);
        std::uint64_t parsed = 0;
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
        // from_chars takes no sign for unsigned numbers, so "-5" and "+-5" fail here as well.
        if (!digits.empty() && error == std::errc() && end == digits.data() + digits.size())
            seconds = parsed;
    }
    return std::clamp<std::uint64_t>(seconds, 1, 3600);
}

Result<Json> request_at(std::string_view base, std::string_view method, std::string_view path,
                        std::string_view access_token, const std::optional<Json> &body) {
    // Also used for a 2xx reply that is not valid JSON: after a POST the run may exist even though
    // its answer cannot be read.
    const std::string transport = method == "POST" ? "lanternix_start_uncertain" : "lanternix_unavailable";
    http::Options options;
    options.timeout = time_limit();
    // The cap below is checked before each piece is kept; the client's own cap only backs it up.
    options.max_body = LONGEST_REPLY + 1;
    http::Client client(options);

    http::Request request;
    request.method = std::string(method);
    request.url = std::string(base) + std::string(path);
    request.headers = {{"Authorization", "Bearer " + std::string(access_token)},
                       {"Content-Type", "application/json"}};
    if (body)
        request.body = support::dump(*body);
    // The body of an error reply is not asked for; the status and headers alone choose the code.
    request.body_wanted = [](long status) { return status >= 200 && status <= 299; };
    std::string reply;
    request.on_body = [&reply](std::string_view piece) {
        // A piece that would pass the cap is refused whole, so reply holds at most 2,000,000
        // bytes.
        if (reply.size() + piece.size() > LONGEST_REPLY)
            return false;
        reply.append(piece);
        return true;
    };
    // Errors of the transport (and the library's wording) stay here: the caller gets the code.
    auto response = client.send(request);
    if (!response)
        return fail(transport);
    // A 500 has no code of its own: it becomes "lanternix_unavailable" for a GET and
    // "lanternix_start_uncertain" for a POST.
    if (response->status < 200 || response->status > 299)
        return fail(status_error(response->status, response->headers).value_or(transport));
    auto value = support::parse_json(reply);
    if (!value)
        return fail(transport);
    return std::move(*value);
}

Result<Json> request(std::string_view method, std::string_view path, std::string_view access_token,
                     const std::optional<Json> &body) {
    return request_at(API_ORIGIN, method, path, access_token, body);
}

namespace testing {

void set_time_limit(std::optional<std::chrono::milliseconds> limit) {
    time_limit_override.store(limit ? limit->count() : -1);
}

} // namespace testing

} // namespace lanternix_api
