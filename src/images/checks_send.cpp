// The guarded fetch: our own name resolution, public addresses only, connections pinned to them,
// redirects followed by hand under the same rules.
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

#include "images/checks.h"
#include "images/checks_impl.h"
#include "support/text.h"

namespace checks {

namespace http = platform::http_client;

namespace {

// One asynchronous look-up (getaddrinfo_a): glibc runs it on a small pool of its own, so a look-up
// abandoned at the deadline never holds one of our threads, and waiting ones are cancelled.
struct Lookup {
    // The request points into these strings and at `hints`, so a look-up must stay where it was
    // built; it is therefore handled through unique_ptr, which moves only the pointer.
    std::string host, service;
    addrinfo hints{};
    gaicb request{};

    Lookup(std::string h, std::string s) : host(std::move(h)), service(std::move(s)) {
        hints.ai_family = AF_UNSPEC;
        // Asking for one socket type keeps the resolver from listing each address once per type,
        // which would use up the address limit in `send`.
        hints.ai_socktype = SOCK_STREAM;
        request.ar_name = host.c_str();
        request.ar_service = service.c_str();
        request.ar_request = &hints;
    }
    ~Lookup() {
        if (request.ar_result)
            freeaddrinfo(request.ar_result);
    }
};

// Look-ups given up at their deadline that were already running: glibc still writes into them, so
// they are kept until done and freed by a later look-up.
std::mutex abandoned_mutex;
// Guarded by the mutex above. Destroying an element frees its result list as well, so an element
// may leave only once its request has finished.
std::vector<std::unique_ptr<Lookup>> abandoned;

void free_finished_lookups() {
    std::lock_guard lock(abandoned_mutex);
    std::erase_if(abandoned, [](const auto &l) { return gai_error(&l->request) != EAI_INPROGRESS; });
}

// When glibc reports the request as cancelled or already done, it no longer uses the memory and
// the look-up is freed on return. Otherwise it is still running, and ownership moves to the list.
void give_up(std::unique_ptr<Lookup> lookup) {
    int rc = gai_cancel(&lookup->request);
    if (rc == EAI_CANCELED || rc == EAI_ALLDONE)
        return;
    std::lock_guard lock(abandoned_mutex);
    abandoned.push_back(std::move(lookup));
}

class SystemNet final : public Net {};

// Other 3xx replies, such as 304, are treated as final answers.
bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string bracketed(const std::string &ip) {
    return ip.find(':') == std::string::npos ? ip : "[" + ip + "]";
}

// Builds libcurl's resolve format, host:port:address[,address]. IPv6 addresses go in brackets
// because their colons would clash with the separators.
std::string resolve_entry(const std::string &host, std::uint16_t port,
                          const std::vector<IpAddress> &addresses) {
    std::string entry = host + ":" + std::to_string(port) + ":";
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        if (i)
            entry += ',';
        entry += addresses[i].v6 ? "[" + addresses[i].text() + "]" : addresses[i].text();
    }
    return entry;
}

} // namespace

// Gives nullopt on failure or at the deadline. A successful look-up may still return an empty list
// if no entry was IPv4 or IPv6, so callers must check for both.
std::optional<std::vector<IpAddress>> Net::resolve(const std::string &host, std::uint16_t port,
                                                   Deadline deadline) const {
    free_finished_lookups();
    if (Clock::now() >= deadline)
        return std::nullopt;
    auto lookup = std::make_unique<Lookup>(host, std::to_string(port));
    gaicb *requests[] = {&lookup->request};
    if (getaddrinfo_a(GAI_NOWAIT, requests, 1, nullptr) != 0)
        return std::nullopt;
    // gai_suspend may return early, for instance on a signal, so its result is ignored; the
    // request state and the time left are tested again on each round.
    while (gai_error(&lookup->request) == EAI_INPROGRESS) {
        auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) {
            give_up(std::move(lookup));
            return std::nullopt;
        }
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        // Splits the remaining time for timespec, whose nanosecond part must stay below one
        // second: 1.5 s becomes 1 and 500,000,000.
        timespec wait{time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
        const gaicb *waiting[] = {&lookup->request};
        gai_suspend(waiting, 1, &wait);
    }
    if (gai_error(&lookup->request) != 0)
        return std::nullopt;
    std::vector<IpAddress> addresses;
    for (const addrinfo *ai = lookup->request.ar_result; ai; ai = ai->ai_next) {
        IpAddress address;
        if (ai->ai_family == AF_INET) {
            const auto *in = reinterpret_cast<const sockaddr_in *>(ai->ai_addr);
            // The socket structures hold addresses in network byte order, the order the range
            // tests expect, so the bytes are copied unswapped.
            std::memcpy(address.bytes.data(), &in->sin_addr, 4);
        } else if (ai->ai_family == AF_INET6) {
            const auto *in = reinterpret_cast<const sockaddr_in6 *>(ai->ai_addr);
            address.v6 = true;
            std::memcpy(address.bytes.data(), &in->sin6_addr, 16);
        } else {
            continue;
        }
        addresses.push_back(address);
    }
    return addresses;
}

const Net &system_net() {
    static const SystemNet net;
    return net;
}

void to_json(support::Json &json, const ImageResponsePolicy &p) {
    auto field = [](const std::optional<std::string> &v) {
        return v ? support::Json(*v) : support::Json(nullptr);
    };
    json = support::Json{{"finalUrl", field(p.finalUrl)},
                         {"requestOrigin", field(p.requestOrigin)},
                         {"resourcePolicy", field(p.resourcePolicy)},
                         {"allowOrigin", field(p.allowOrigin)},
                         {"allowCredentials", field(p.allowCredentials)}};
}

// Fills only the three header fields; `send` adds the URL and origin for redirect hops. Repeated
// headers are joined in order, so "a" and "b" become "a, b".
ImageResponsePolicy rendering_headers(const http::Headers &headers) {
    auto joined = [&](std::string_view name) -> std::optional<std::string> {
        std::optional<std::string> out;
        for (const auto &[key, value] : headers) {
            if (!support::ascii_iequal(key, name))
                continue;
            // An unreadable value becomes an empty string instead of being skipped, so a header
            // that was sent stays distinguishable from one that was absent.
            std::string_view v = detail::visible_ascii(value) ? std::string_view(value) : std::string_view();
            while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
                v.remove_prefix(1);
            while (!v.empty() && (v.back() == ' ' || v.back() == '\t'))
                v.remove_suffix(1);
            out = out ? *out + ", " + std::string(v) : std::string(v);
        }
        return out;
    };
    ImageResponsePolicy policy;
    policy.resourcePolicy = joined("cross-origin-resource-policy");
    policy.allowOrigin = joined("access-control-allow-origin");
    policy.allowCredentials = joined("access-control-allow-credentials");
    return policy;
}

// Returns nullopt whenever a rule refuses a hop or no usable head arrives. A body that breaks off
// after the head still gives a result, with `body_complete` false.
std::optional<Sent> send(const Net &net, const Url &url, Deadline deadline,
                         const std::optional<Rendering> &rendering, Method method, const BodyReader *body) {
    Url current = url;
    Sent sent;
    std::optional<std::string> origin;
    // The origin is sent and reported only for a CORS load; otherwise it stays unset through all
    // hops.
    if (rendering && rendering->cors)
        origin = rendering->origin;

    for (;;) {
        // Runs on every pass, so a redirect target must meet the same rules as the first URL.
        if (!allowed_url(current))
            return std::nullopt;
        current.fragment.reset();
        const std::string host = current.host->name;
        const std::uint16_t port = *current.effective_port();
        if (Clock::now() >= deadline)
            return std::nullopt;

        auto addresses = net.resolve(host, port, deadline);
        if (!addresses || addresses->empty() || addresses->size() > MAX_ADDRESSES)
            return std::nullopt;
        // One address that is not public refuses the whole host, instead of being dropped from the
        // list.
        for (const auto &address : *addresses)
            if (!net.is_public(address))
                return std::nullopt;
        // The endpoints libcurl may connect to (exactly the accepted addresses), and where each
        // one really leads (itself, but for test networks).
        std::vector<Endpoint> pinned, reachable;
        for (const auto &address : *addresses) {
            pinned.push_back({address.text(), port});
            // An endpoint for which the network names no target is left out of `reachable`, and
            // the guard then refuses connections to it.
            if (auto target = net.connect_to(pinned.back()))
                reachable.push_back(*target);
        }

        // Rounded up so that a remainder below a millisecond, say 0.4 ms, still gives a timeout of
        // 1 ms, not zero.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        http::Options options;
        options.timeout = left;
        options.schemes = {"http", "https"};
        // Redirects come back to this loop; followed inside the client, they would skip the URL
        // and address checks.
        options.follow_redirects = false;
        // The client sets no limit of its own; how much is read is up to the reader's `chunk`
        // callback.
        options.max_body = std::numeric_limits<std::size_t>::max();
        options.resolve = {resolve_entry(host, port, *addresses)};
        // A network that leads an accepted endpoint elsewhere (test networks only) names the
        // target; the socket guard then admits exactly the endpoints of this hop.
        if (!reachable.empty() && reachable.front() != pinned.front())
            options.connect_to = {host + ":" + std::to_string(port) + ":" + bracketed(reachable.front().ip) +
                                  ":" + std::to_string(reachable.front().port)};
        options.connect_guard = [&](const Endpoint &endpoint) {
            return std::find(reachable.begin(), reachable.end(), endpoint) != reachable.end();
        };

        http::Request request;
        request.method = method == Method::head ? "HEAD" : "GET";
        request.url = current.serialize(true);
        // Asks for an uncompressed body, since the probes count its bytes and sniff its first ones
        // as they arrive.
        request.headers = {{"accept-encoding", "identity"}};
        if (origin)
            request.headers.emplace_back("origin", *origin);
        std::optional<Response> head;
        bool read_body = false, stopped = false;
        request.on_head = [&](const http::Response &reply) {
            // The head is stored before the peer is checked, so its presence alone proves nothing;
            // that is why the peer is compared again after the transfer.
            head = Response{reply.status, reply.headers, request.url, reply.peer};
            if (std::find(reachable.begin(), reachable.end(), reply.peer) == reachable.end())
                return false;
            if (is_redirect(reply.status) || !body || !body->wanted)
                return false;
            read_body = body->wanted(*head);
            return read_body;
        };
        if (body && body->chunk)
            request.on_body = [&](std::string_view chunk) {
                if (body->chunk(chunk))
                    return true;
                // Separates an end the reader asked for from a failed transfer, which would
                // otherwise look alike; `body_complete` below counts it as complete.
                stopped = true;
                return false;
            };

        auto reply = http::Client(options).send(request);
        if (!head || std::find(reachable.begin(), reachable.end(), head->peer) == reachable.end())
            return std::nullopt;
        // A failed transfer is acceptable only if the body was being read, as the head is then
        // still worth reporting.
        if (!reply && !read_body)
            return std::nullopt;

        if (!is_redirect(head->status)) {
            sent.response = std::move(*head);
            sent.request_origin = origin;
            sent.body_complete = reply.has_value() || stopped;
            sent.body_timed_out = !reply && reply.error().kind == http::Error::Kind::timeout;
            return sent;
        }

        // Tested before the count goes up, so exactly MAX_REDIRECTS redirects are followed and the
        // next one ends the fetch without a result.
        if (sent.redirects >= MAX_REDIRECTS)
            return std::nullopt;
        auto location = http::header(head->headers, "location");
        if (!location || !detail::visible_ascii(*location))
            return std::nullopt;
        // Parsed against the current URL, so relative locations work.
        auto next = support::url::parse(*location, &current);
        if (!next)
            return std::nullopt;
        if (rendering) {
            ImageResponsePolicy policy = rendering_headers(head->headers);
            policy.finalUrl = current.serialize();
            // Records the origin that was sent with this hop, so it must be stored before the
            // origin is updated for the next one. That update in turn needs `current` to be still
            // the redirecting URL.
            policy.requestOrigin = origin;
            sent.redirect_policies.push_back(std::move(policy));
            origin = redirected_origin(origin, current, *next);
        }
        current = std::move(*next);
        ++sent.redirects;
    }
}

} // namespace checks
