// The image rendering and speed probes: one GET as a browser's image load would make it, the
// cross-origin headers of every hop, and the first bytes of the body sniffed for what they are.
// The body is read only as far as the question needs: the first 8,192 bytes, or when measuring
// the whole body up to 10 MiB, never buffering more than the sniffed prefix.
#include <algorithm>
#include <array>
#include <limits>

#include "context/build_info.h"
#include "images/checks.h"
#include "images/checks_impl.h"
#include "platform/shell.h"
#include "project/project.h"
#include "support/text.h"
#include "support/unicode.h"
#include "support/utf8.h"

namespace checks {

namespace {

using support::Json;

Json nullable(const std::optional<std::string> &value) {
    return value ? Json(*value) : Json(nullptr);
}

// The text without its leading Unicode white space.
std::string_view trim_leading(std::string_view text) {
    const std::string_view trimmed = support::trim_unicode(text);
    if (trimmed.empty())
        return {};
    return text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
}

// The size test must come first, because substr throws when `at` lies past the end of a short
// body.
bool starts_with_bytes(std::string_view bytes, std::string_view signature, std::size_t at = 0) {
    return bytes.size() >= at + signature.size() && bytes.substr(at, signature.size()) == signature;
}

// The sv literals carry their full length. The signature that begins with zero bytes needs this:
// as a plain C string it would have length 0 and match every body. WEBP and AVIF are recognised by
// two markers, a container tag and a brand at offset 8, so at least 12 bytes are needed.
bool raster(std::string_view b) {
    using namespace std::string_view_literals;
    return starts_with_bytes(b, "\x89PNG\r\n\x1a\n"sv) || starts_with_bytes(b, "\xFF\xD8\xFF"sv) ||
           starts_with_bytes(b, "GIF87a"sv) || starts_with_bytes(b, "GIF89a"sv) ||
           starts_with_bytes(b, "BM"sv) || starts_with_bytes(b, "\x00\x00\x01\x00"sv) ||
           (b.size() >= 12 && starts_with_bytes(b, "RIFF"sv) && starts_with_bytes(b, "WEBP"sv, 8)) ||
           (b.size() >= 12 && starts_with_bytes(b, "ftyp"sv, 4) &&
            (starts_with_bytes(b, "avif"sv, 8) || starts_with_bytes(b, "avis"sv, 8)));
}

// Expects text already lowercased and without leading white space, as `image_content` prepares it.
// After an XML declaration only white space may come before the svg tag; with a comment or doctype
// in between, this returns false and the content type has to decide.
bool svg(std::string_view head) {
    if (head.starts_with("<svg"))
        return true;
    if (!head.starts_with("<?xml"))
        return false;
    const auto end = head.find("?>");
    return end != std::string_view::npos && trim_leading(head.substr(end + 2)).starts_with("<svg");
}

bool success(long status) {
    return status >= 200 && status <= 299;
}

std::uint64_t elapsed_ms(Clock::time_point since) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// The read of one body: what `checks::send` hands over, chunk by chunk.
struct ImageRead {
    // Set by the caller before the transfer starts; it selects between the two stopping rules in
    // `chunk`.
    bool measure = false;
    std::string content_type;
    bool declared_too_large = false;
    // This word stands unless a chunk or `finish` replaces it, so it also covers refused statuses
    // and bodies that broke off before the deadline.
    std::string outcome = "unavailable";
    bool decided = false; // a chunk ended the read
    std::uint64_t count = 0;
    std::string prefix;

    // Returning false leaves the body unread. For a status outside 200 to 299 the content type is
    // therefore never recorded and the outcome stays "unavailable".
    bool wanted(const Response &head) {
        if (!success(head.status))
            return false;
        // Only a readable type counts; anything else reads as none.
        if (auto type = platform::http_client::header(head.headers, "content-type"))
            content_type = detail::visible_ascii(*type) ? std::string(*type) : std::string();
        if (measure) {
            // A missing or malformed length counts as not too large, and so does one exactly at
            // the limit; the running count in `chunk` still applies then.
            auto length = detail::content_length(head.headers);
            declared_too_large = length && *length > MEASURE_LIMIT;
        }
        return true;
    }

    bool chunk(std::string_view bytes) {
        // The addition saturates: the room left is compared first, so the sum can't wrap round to
        // a small count that would slip under the limit.
        count = bytes.size() > std::numeric_limits<std::uint64_t>::max() - count
                    ? std::numeric_limits<std::uint64_t>::max()
                    : count + bytes.size();
        if (prefix.size() < IMAGE_PREFIX)
            prefix.append(bytes.substr(0, IMAGE_PREFIX - prefix.size()));
        if (measure) {
            // Only a byte beyond the limit ends the read, so a body of exactly that size can still
            // finish as "complete". The count is cut back because the last chunk may overshoot.
            if (count > MEASURE_LIMIT) {
                count = MEASURE_LIMIT;
                return stop("limit");
            }
            // A body declared too large is read only until the sniffing prefix is full. The count
            // then holds the bytes that really arrived, not the limit.
            if (declared_too_large && prefix.size() == IMAGE_PREFIX)
                return stop("limit");
            return true;
        }
        if (prefix.size() == IMAGE_PREFIX)
            return stop("prefix");
        return true;
    }

    // Returns false so that `chunk` can pass it straight on as its request to end the transfer.
    // `decided` keeps `finish` from overwriting the word.
    bool stop(std::string word) {
        outcome = std::move(word);
        decided = true;
        return false;
    }

    // After the transfer: how a read that no chunk ended came to its end.
    void finish(const Sent &sent, Deadline deadline) {
        if (decided || !success(sent.response.status))
            return;
        // An incomplete body past the deadline is a timeout even if the transfer reported another
        // error; one that broke off earlier stays "unavailable". A complete body that was declared
        // too large but ended before the prefix filled still reads as "limit".
        if (sent.body_timed_out || (!sent.body_complete && Clock::now() >= deadline))
            outcome = "timeout";
        else if (sent.body_complete)
            outcome = declared_too_large ? "limit" : "complete";
    }
};

} // namespace

void to_json(Json &json, const ImageSpeedProbe &p) {
    json = Json{{"state", p.state}, {"downloadMs", p.downloadMs}, {"downloadBytes", p.downloadBytes}};
}

void to_json(Json &json, const ImageRenderingProbe &p) {
    json = Json{{"code", p.code ? Json(*p.code) : Json(nullptr)},
                {"content", nullable(p.content)},
                {"redirects", p.redirects},
                {"finalUrl", nullable(p.finalUrl)},
                {"requestOrigin", nullable(p.requestOrigin)},
                {"resourcePolicy", nullable(p.resourcePolicy)},
                {"allowOrigin", nullable(p.allowOrigin)},
                {"allowCredentials", nullable(p.allowCredentials)},
                {"redirectPolicies", Json(p.redirectPolicies)}};
    // Unlike the optional fields above, which become null, the speed key is left out altogether
    // when nothing was measured.
    if (p.speed)
        json["speed"] = Json(*p.speed);
}

// The order of the tests decides conflicts: HTML markup at the start beats both the signature and
// the declared type, so an error page sent as image/png is "not-image". After that, a recognised
// image body or an image type is enough, and the non-image types count only when neither was
// found.
std::string image_content(std::string_view content_type, std::string_view first_bytes) {
    if (first_bytes.empty())
        return "empty";
    // Only the markup tests use the decoded text. `raster` gets the raw bytes, since lossy
    // decoding would replace signature bytes that are not valid UTF-8.
    std::string decoded = support::lossy_utf8(first_bytes);
    std::string_view rest = decoded;
    // Strips repeated byte order marks, not just one, so that the tag tests below see the markup
    // itself.
    while (rest.starts_with("\xEF\xBB\xBF"))
        rest.remove_prefix(3);
    const std::string head = support::ascii_lower(trim_leading(rest));
    if (head.starts_with("<!doctype html"))
        return "not-image";
    if (head.starts_with("<html") || head.starts_with("<body") || head.starts_with("<head"))
        return "not-image";
    // Without a semicolon find returns npos and the whole value is kept. "Image/PNG; q=1" becomes
    // "image/png".
    std::string_view media = content_type.substr(0, content_type.find(';'));
    const std::string type = support::ascii_lower(support::trim_unicode(media));
    if (raster(first_bytes) || svg(head) || (type.size() >= 6 && type.starts_with("image/")))
        return "image";
    if (type == "application/xhtml+xml" || type == "application/json" || type == "text/html" ||
        type == "text/json")
        return "not-image";
    return "unknown";
}

// Accepts the origin the URL parser derives for the window. For the app's own scheme it also
// accepts the scheme and host joined by "://", with no port; other schemes get no such second
// form. A window URL that can't be parsed matches nothing.
bool valid_rendering_origin(std::string_view window_url, std::string_view origin) {
    auto page = support::url::parse(window_url);
    if (!page)
        return false;
    if (page->origin() == origin)
        return true;
    if (page->scheme == shell::APP_SCHEME && page->host &&
        page->host->kind != support::url::Host::Kind::empty)
        return origin == page->scheme + "://" + page->host->serialize();
    return false;
}

// Gives nullopt only when `measure` is false; a measuring call always returns a probe with `speed`
// set, and `probe_check_image_speed` dereferences the result on that ground.
std::optional<ImageRenderingProbe> probe_image_rendering(const Net &net, const Url &url,
                                                         const Rendering &rendering, bool measure,
                                                         std::chrono::milliseconds within) {
    // Taken before the request, so the reported time covers name resolution and all redirects as
    // well as the body.
    const Clock::time_point start = Clock::now();
    const Deadline deadline = start + within;
    ImageRead read;
    read.measure = measure;
    BodyReader reader;
    // Both callbacks hold `read` by reference; it has to outlive the call to `send`, which runs
    // them before it returns.
    reader.wanted = [&](const Response &head) { return read.wanted(head); };
    reader.chunk = [&](std::string_view chunk) { return read.chunk(chunk); };

    auto sent = send(net, url, deadline, rendering, Method::get, &reader);
    if (!sent) {
        if (!measure)
            return std::nullopt;
        ImageRenderingProbe empty;
        // `send` gives no reason for its failure, so the elapsed time tells a timeout from the
        // rest.
        empty.speed =
            ImageSpeedProbe{Clock::now() - start >= within ? "timeout" : "unavailable", elapsed_ms(start), 0};
        return empty;
    }
    // Must run before the outcome is used below, since a body that simply ended gets its word only
    // here.
    read.finish(*sent, deadline);

    const ImageResponsePolicy final_policy = rendering_headers(sent->response.headers);
    ImageRenderingProbe probe;
    probe.code = sent->response.status;
    probe.redirects = sent->redirects;
    probe.finalUrl = sent->response.url;
    probe.requestOrigin = sent->request_origin;
    probe.resourcePolicy = final_policy.resourcePolicy;
    probe.allowOrigin = final_policy.allowOrigin;
    probe.allowCredentials = final_policy.allowCredentials;
    probe.redirectPolicies = std::move(sent->redirect_policies);
    // After a timeout or a broken transfer the prefix may be cut short, so `content` stays null
    // instead of being judged from part of it.
    if (read.outcome == "complete" || read.outcome == "limit" || read.outcome == "prefix")
        probe.content = image_content(read.content_type, read.prefix);
    if (measure)
        probe.speed = ImageSpeedProbe{read.outcome, elapsed_ms(start), read.count};
    return probe;
}

namespace {

// The workspace entry lives only inside this function, so it is not held while the probe waits for
// the network.
Status window_project(const std::string &window, project::Workspace &workspace, const std::string &root) {
    auto entry = LX_TRY(workspace.lock(window));
    LX_TRY(project::selected_for(*entry, std::filesystem::path(root)));
    return {};
}

} // namespace

Result<ImageRenderingProbe>
probe_check_image_rendering(const std::string &window, project::Workspace &workspace,
                            const Result<std::string> &window_url, const std::string &root,
                            const std::string &url, const std::string &origin, bool cors, const Net &net) {
    if (!build_info::enabled("email.checks.images.remoteLoading"))
        return fail("Email check operation is disabled in this build");
    LX_TRY(window_project(window, workspace, root));
    if (!window_url)
        return fail("Image probe origin is unavailable");
    if (!valid_rendering_origin(*window_url, origin))
        return fail("Image probe origin does not match this window");
    auto parsed = support::url::parse(url);
    // A refused URL is an ordinary result with an empty probe, not an error. A failed fetch ends
    // up the same way through value_or below, so callers can't tell the two apart.
    if (!parsed || !allowed_url(*parsed))
        return ImageRenderingProbe{};
    return probe_image_rendering(net, *parsed, Rendering{origin, cors}, false)
        .value_or(ImageRenderingProbe{});
}

Result<ImageRenderingProbe> probe_check_image_speed(const std::string &window, project::Workspace &workspace,
                                                    const std::string &root, const std::string &url,
                                                    const Net &net) {
    if (!build_info::enabled("email.checks.images.loadingSpeed"))
        return fail("Email check operation is disabled in this build");
    LX_TRY(window_project(window, workspace, root));
    auto parsed = support::url::parse(url);
    if (!parsed || !allowed_url(*parsed))
        return ImageRenderingProbe{};
    // With cors false the "null" origin is never sent. A rendering is still passed because `send`
    // records the policies of redirect hops only when it has one.
    return *probe_image_rendering(net, *parsed, Rendering{"null", false}, true);
}

} // namespace checks
