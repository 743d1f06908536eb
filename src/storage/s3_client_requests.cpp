// Signed requests with bounded replies, and status judgement.
#include <chrono>
#include <limits>

#include "platform/http_client.h"
#include "storage/s3_client.h"
#include "storage/s3_client_impl.h"

namespace s3_client {

// Carries one signed HTTP exchange from arguments to a reduced reply. Client::create fixes the
// transport options once; request builds the URL, signs it, sends it and keeps the status, etag,
// length and body. list sits on top: it composes the listing query, calls request, judges the
// status with success and hands the body to parse_list. request itself does not judge the status,
// so a 404 comes back as a value and its caller has to pass the status to success.
struct Client::Impl {
    platform::http_client::Options options;
};

namespace {

bool visible_ascii(std::string_view text, bool tab_allowed) {
    for (unsigned char c : text)
        if (!((c >= 0x20 && c <= 0x7E) || (tab_allowed && c == '\t')))
            return false;
    return true;
}

// A content-length value: visible ASCII, at most one leading "+", then decimal digits that fit.
std::optional<std::uint64_t> content_length(std::string_view text) {
    if (!visible_ascii(text, false))
        return std::nullopt;
    return read_u64(text);
}

} // namespace

Result<Client> Client::create() {
    auto impl = std::make_shared<Impl>();
    auto &o = impl->options;
    o.connect_timeout = std::chrono::seconds(10);
    o.timeout = std::chrono::seconds(30);
    o.user_agent = "Lanternix Desktop";
    // The signature covers the host and path, so a followed redirect would carry one that no
    // longer matches. A 3xx status therefore comes back to the caller, and success turns it into
    // "s3_region".
    o.follow_redirects = false;
    // The path must go out exactly as signed; a key holding a segment such as ".." would otherwise
    // be rewritten after signing.
    o.path_as_is = true;
    o.max_body = BODY_LIMIT;
    return Client(std::move(impl));
}

Status success(std::uint16_t status) {
    if (status >= 200 && status <= 299)
        return {};
    if (status == 401 || status == 403)
        return fail("s3_denied");
    if (status == 404)
        return fail("s3_missing");
    if (status == 409 || status == 412)
        return fail("s3_remote_changed");
    if (status >= 300 && status <= 399)
        return fail("s3_region");
    return fail("s3_remote_error");
}

Result<Response> Client::request(std::string_view method, const Config &config,
                                 const Credentials &credentials, const std::optional<std::string> &bucket,
                                 std::string_view key, const Pairs &query, const Pairs &extra_headers,
                                 std::string body) const {
    auto url = LX_TRY(object_url(config, bucket, key, query));
    std::string timestamp = timestamp_now();
    auto headers =
        LX_TRY(signed_headers(method, url, credentials, config.region, body, timestamp, extra_headers));

    platform::http_client::Request request;
    request.method = std::string(method);
    request.url = url.serialize();
    // Moved only after signed_headers has hashed the body through its view.
    request.body = std::move(body);
    for (auto &[name, value] : headers)
        request.headers.emplace_back(name, value);

    // A copy for this call: the Impl is const and shared by copies of the Client, while the scheme
    // and body limit differ per request.
    auto options = impl_->options;
    // Plain http reaches only the loopback hosts that safe_url lets through.
    options.schemes = {url.scheme};
    bool head = method == "HEAD";
    if (head) // no body is read, so the announced length (the object's size) is no reason to refuse
        options.max_body = std::size_t(std::numeric_limits<std::int64_t>::max());
    auto reply = platform::http_client::Client(options).send(request);
    if (!reply) {
        if (reply.error().kind == platform::http_client::Error::Kind::too_large)
            return fail("s3_limit");
        return fail("s3_network");
    }
    Response out;
    out.status = std::uint16_t(reply->status);
    if (auto etag = platform::http_client::header(reply->headers, "etag"); etag && visible_ascii(*etag, true))
        out.etag = std::string(*etag);
    // An absent or malformed length also gives 0, so 0 does not prove an empty object.
    if (auto length = platform::http_client::header(reply->headers, "content-length"))
        out.length = content_length(*length).value_or(0);
    if (!head)
        out.body = std::move(reply->body);
    return out;
}

Result<Page> Client::list(const Config &config, const Credentials &credentials,
                          const std::optional<std::string> &bucket, std::string_view prefix, bool delimiter,
                          const std::optional<std::string> &continuation) const {
    if (continuation && continuation->size() > TOKEN_LIMIT)
        return fail("s3_invalid_request");
    Pairs query;
    // Without a bucket the query stays empty, which asks for the bucket list, and prefix and
    // delimiter are ignored. With one, "encoding-type" lets keys that XML cannot hold come back
    // percent-encoded; parse_list decodes them when the reply confirms the encoding.
    if (bucket) {
        query = {{"list-type", "2"},
                 {"encoding-type", "url"},
                 {"prefix", std::string(prefix)},
                 {"max-keys", "1000"}};
        if (delimiter)
            query.emplace_back("delimiter", "/");
    }
    if (continuation)
        query.emplace_back("continuation-token", *continuation);
    auto reply = LX_TRY(request("GET", config, credentials, bucket, "", query, {}, ""));
    LX_TRY_VOID(success(reply.status));
    if (reply.body.size() > LIST_BODY_LIMIT)
        return fail("s3_limit");
    return parse_list(reply.body);
}

} // namespace s3_client
