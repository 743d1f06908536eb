// The link and remote-image probe: links are only ever asked with HEAD; images may be fetched with
// GET when HEAD does not tell their type and size, and then only their first 2 MiB are counted.
#include <algorithm>

#include "context/build_info.h"
#include "images/checks.h"
#include "images/checks_impl.h"
#include "project/project.h"
#include "support/text.h"

namespace checks {

namespace {

namespace http = platform::http_client;

// Only 404 and 410 count as proof that the target is gone; other statuses such as 403 or 500 say
// nothing certain about it.
std::string status_word(long status) {
    if (status >= 200 && status <= 299)
        return "ok";
    if (status == 404 || status == 410)
        return "missing";
    return "unknown";
}

// A header with unreadable characters counts as no image. Only the "image/" prefix is compared, so
// parameters after the subtype don't matter.
bool image_type(const http::Headers &headers) {
    auto value = detail::visible_value(headers, "content-type");
    if (!value)
        return false;
    std::string lower = support::ascii_lower(*value);
    return lower.size() >= 6 && lower.starts_with("image/");
}

UrlProbe answer(long status, std::optional<std::uint64_t> bytes, std::uint8_t redirects) {
    return UrlProbe{status_word(status), status, bytes, redirects};
}

// Counts the body without storing it. Its result replaces the HEAD answer entirely, so a GET that
// fails yields a default probe even if HEAD had succeeded, and the redirect count is that of the
// GET alone.
UrlProbe get_image(const Net &net, const Url &url, Deadline deadline) {
    std::uint64_t count = 0;
    bool image = false;
    BodyReader reader;
    reader.wanted = [&](const Response &head) {
        // Kept outside the callback because the code after `send` must tell a successful reply
        // that is no image from one whose body was read.
        image = head.status >= 200 && head.status <= 299 && image_type(head.headers);
        return image;
    };
    reader.chunk = [&](std::string_view chunk) {
        count += chunk.size();
        // Returning false at the cap ends the transfer on purpose; `send` reports that as a
        // complete body, so a capped image passes the completeness test below.
        return count < PROBE_BYTE_CAP;
    };
    auto sent = send(net, url, deadline, std::nullopt, Method::get, &reader);
    if (!sent)
        return {};
    long status = sent->response.status;
    if (status < 200 || status > 299)
        return UrlProbe{status_word(status), status, std::nullopt, sent->redirects};
    if (!image)
        return UrlProbe{"unknown", status, std::nullopt, sent->redirects};
    // A body that broke off gives no partial size: the count so far would look like the real one.
    if (!sent->body_complete)
        return {};
    // The last chunk can carry the count past the cap, so it is cut back here. A reported size
    // equal to the cap therefore means at least that many bytes.
    return UrlProbe{"ok", status, std::min(count, PROBE_BYTE_CAP), sent->redirects};
}

} // namespace

void to_json(support::Json &json, const UrlProbe &p) {
    json = support::Json{{"status", p.status},
                         {"code", p.code ? support::Json(*p.code) : support::Json(nullptr)},
                         {"bytes", p.bytes ? support::Json(*p.bytes) : support::Json(nullptr)},
                         {"redirects", p.redirects}};
}

// HEAD comes first and settles links whatever the status. An image is settled by HEAD only if a
// 2xx reply has both an image type and a readable length.
UrlProbe probe(const Net &net, const Url &url, Operation operation, Deadline deadline) {
    auto head = send(net, url, deadline, std::nullopt, Method::head);
    if (!head)
        return {};
    const long status = head->response.status;
    UrlProbe answered = answer(status, std::nullopt, head->redirects);
    if (operation == Operation::link)
        return answered;
    if (status >= 200 && status <= 299) {
        if (image_type(head->response.headers))
            if (auto length = detail::content_length(head->response.headers)) {
                // The declared length is passed on as it stands; the cap applies only to bytes
                // counted by GET.
                answered.bytes = *length;
                return answered;
            }
        return get_image(net, url, deadline);
    }
    // These statuses mean the method is not allowed or not implemented, so they speak about HEAD,
    // not the image. Other failures, such as 404, are final.
    if (status == 405 || status == 501)
        return get_image(net, url, deadline);
    return answered;
}

Result<UrlProbe> probe_check_url(const std::string &window, project::Workspace &workspace,
                                 const std::string &root, Operation operation, const std::string &url,
                                 const Net &net) {
    const char *feature = operation == Operation::link ? "email.checks.links.reachability"
                                                       : "email.checks.images.remoteMetadata";
    if (!build_info::enabled(feature))
        return fail("Email check operation is disabled in this build");
    {
        // The inner block drops the workspace entry before the requests begin, so it is not held
        // during network waits.
        auto entry = LX_TRY(workspace.lock(window));
        LX_TRY(project::selected_for(*entry, std::filesystem::path(root)));
    }
    // The deadline covers both requests, from here on.
    const Deadline deadline = Clock::now() + PROBE_DEADLINE;
    auto parsed = support::url::parse(url);
    if (!parsed || !allowed_url(*parsed))
        return UrlProbe{};
    return probe(net, *parsed, operation, deadline);
}

} // namespace checks
