/*
 * Downloads one screenshot over HTTP and handles a redirect itself. image() parses the text,
 * admits it through storage_url or viewer_url, then loops: each pass sends one request whose
 * callbacks decide from the head whether the body is wanted and collect it under the size limit. A
 * redirect replaces the current URL and must lead to the storage host; a 2xx reply of a supported
 * type ends the loop with its bytes.
 */
#include "screenshots/image.h"

#include <cstdint>
#include <limits>

#include "cloud/client.h"
#include "cloud/endpoints.h"
#include "screenshots/gallery.h"
#include "context/build_info.h"
#include "support/url.h"

namespace cloud {

namespace {

namespace http = platform::http_client;
using support::url::Url;

constexpr std::uint32_t REQUEST_LIMIT = 2; // the URL given and at most one redirect target

// Applied to the URL given only. A redirect target is tested with valid_origin alone, so a viewer
// link does not need the results switch.
bool storage_url(const Url &url) {
    return build_info::enabled("integrations.cloud.api.results") && valid_origin(url, STORAGE_HOST);
}

// Needs the screenshots switch and at least one of oauth and signup. The path must match whole, so
// "/screenshots/view/" is refused; the query is not compared.
bool viewer_url(const Url &url) {
    if (!build_info::enabled("integrations.cloud.screenshots") ||
        (!build_info::enabled("integrations.cloud.oauth") &&
         !build_info::enabled("integrations.cloud.signup")))
        return false;
    auto mcp = support::url::parse(endpoints::mcp_origin());
    return mcp && mcp->host && mcp->host->kind == support::url::Host::Kind::domain &&
           valid_origin(url, mcp->host->name) && url.pathname() == "/screenshots/view";
}

// A header value made only of visible ASCII and tabs; anything else is not read at all.
bool readable(std::string_view value) {
    for (unsigned char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7e))
            return false;
    return true;
}

std::optional<std::string_view> media_type(const http::Headers &headers) {
    auto value = http::header(headers, "Content-Type");
    if (!value || !readable(*value))
        return std::nullopt;
    // Parameters are cut off: "image/png; q=1" gives "image/png", and without a ';' the whole
    // value stays. The comparison is exact, so "Image/PNG" is not recognised.
    auto type = value->substr(0, value->find(';'));
    for (std::string_view known : {"image/png", "image/jpeg", "image/webp"})
        if (type == known)
            return known;
    return std::nullopt;
}

} // namespace

Result<Image> image(std::string_view text) {
    auto parsed = support::url::parse(text);
    if (!parsed)
        return fail("Invalid screenshot URL");
    Url current = std::move(*parsed);
    if (!storage_url(current) && !viewer_url(current))
        return fail("Unrecognized screenshot URL");
    auto client = LX_TRY(cloud::client());

    // Pass 1 fetches the URL given, pass 2 a redirect target. A second accepted redirect comes
    // back here with requests at 2 and fails before a third send.
    for (std::uint32_t requests = 0;;) {
        if (requests >= REQUEST_LIMIT)
            return fail("The screenshot could not be opened");
        ++requests;

        // Declared inside the pass, so no bytes, count or flag of a redirect reply reach the next
        // request.
        Image image;
        std::size_t total = 0;
        bool over_limit = false;
        bool body_wanted = false;
        http::Request request;
        request.url = current.serialize(true);
        // The body of a redirect, of a failure or of an unsupported type is never read.
        request.on_head = [&](const http::Response &head) {
            body_wanted = head.status >= 200 && head.status <= 299 && media_type(head.headers);
            return body_wanted;
        };
        request.on_body = [&](std::string_view piece) {
            // Counted before the append: the buffer never grows past the limit.
            total = piece.size() > std::numeric_limits<std::size_t>::max() - total
                        ? std::numeric_limits<std::size_t>::max()
                        : total + piece.size();
            if (total > SCREENSHOT_LIMIT) {
                over_limit = true;
                return false;
            }
            image.bytes.append(piece);
            return true;
        };
        auto reply = client.send(request);
        // Tested before the reply, so a body cut off for its size is reported as such whatever
        // send returned.
        if (over_limit)
            return fail("Screenshot exceeds the size limit");
        // body_wanted is true only once an acceptable head has arrived, which separates a failure
        // in the body from one before it.
        if (!reply)
            return fail(body_wanted ? "Could not read screenshot data" : "Could not load the screenshot");

        if (reply->status >= 300 && reply->status <= 399) {
            auto location = http::header(reply->headers, "Location");
            if (!location || !readable(*location))
                return fail("Missing screenshot location");
            // A relative Location is resolved against the URL just fetched.
            auto target = support::url::parse(*location, &current);
            if (!target)
                return fail("Invalid screenshot location");
            current = std::move(*target);
            if (!valid_origin(current, STORAGE_HOST))
                return fail("Unrecognized screenshot storage");
            continue;
        }
        if (reply->status < 200 || reply->status > 299)
            return fail("The screenshot is unavailable or has expired");
        auto type = media_type(reply->headers);
        if (!type)
            return fail("Screenshot is not a supported image");
        image.media_type = std::string(*type);
        return image;
    }
}

} // namespace cloud
