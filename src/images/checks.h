#pragma once
// The e-mail checks' questions about the project's own images that the file system answers.
#include <cstdint>
#include <optional>
#include <string_view>

#include "support/json.h"
#include "support/result.h"
// The remote side of the e-mail checks: which URLs may be requested at all, the one guarded fetch
// every remote check goes through, and the link and remote-image probe.
//
// The fetch keeps checks on the public internet: a URL must pass `allowed_url` (the first one and
// every redirect target), the host name is resolved here, once per hop, every address must be
// public, and the connection is pinned to exactly those addresses, so neither a redirect nor a
// second name look-up (DNS rebinding) can lead a check to this machine or its local network.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_client.h"
#include "support/json.h"
#include "support/result.h"
#include "support/url.h"

namespace project {
class Workspace;
}

namespace checks {

// The size of a local image.
struct ImageMetadata {
    std::uint64_t bytes = 0;
};
void to_json(support::Json &json, const ImageMetadata &metadata);

// The size of the project file at `path` when it has an image extension and is a regular file;
// none otherwise. One metadata lookup, under the workspace lock.
Result<std::optional<ImageMetadata>> check_image_metadata(project::Workspace &workspace,
                                                          std::string_view window, std::string_view root,
                                                          std::string_view path);
using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
using support::url::Url;
using Endpoint = platform::http_client::Endpoint;

// An IPv4 or IPv6 address.
struct IpAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{}; // an IPv4 address in the first four
    bool operator==(const IpAddress &) const = default;

    static std::optional<IpAddress> parse(std::string_view text); // "192.0.2.1", "2001:db8::1"
    std::string text() const;
};

// ---- The URL rules ----

// True when a check may request the URL: http or https, a domain host outside the reserved
// suffixes, no port, no credentials, at most 4,096 bytes, and no tracking, confirmation or
// unsubscribe words in the path or query.
bool allowed_url(const Url &url);
// True for addresses on the public internet (no loopback, private, link-local, shared,
// documentation, multicast or reserved range; for IPv6 only global unicast).
bool public_address(const IpAddress &address);
// The origin a request carries after a redirect from `from` to `to`: kept when both have the same
// origin, "null" otherwise; none stays none.
std::optional<std::string> redirected_origin(const std::optional<std::string> &in_effect, const Url &from,
                                             const Url &to);

// ---- The guarded fetch ----

// Name resolution, the address policy and where a connection really goes, in one seam handed to
// the fetch by its caller. `system_net()` is the production one: getaddrinfo, `public_address`,
// and every endpoint connected to as it is.
class Net {
public:
    virtual ~Net() = default;
    // The addresses of `host`, or none when it does not resolve before the deadline.
    virtual std::optional<std::vector<IpAddress>> resolve(const std::string &host, std::uint16_t port,
                                                          Deadline deadline) const;
    virtual bool is_public(const IpAddress &address) const { return public_address(address); }
    // Where a connection to an accepted endpoint goes; none refuses it.
    virtual std::optional<Endpoint> connect_to(const Endpoint &endpoint) const { return endpoint; }
};
const Net &system_net();

enum class Method { get, head };

// A request imitating a browser's image load from a page of `origin`.
struct Rendering {
    std::string origin;
    bool cors = false;
};

// The cross-origin facts of one response.
struct ImageResponsePolicy {
    std::optional<std::string> finalUrl;
    std::optional<std::string> requestOrigin;
    std::optional<std::string> resourcePolicy;
    std::optional<std::string> allowOrigin;
    std::optional<std::string> allowCredentials;
    bool operator==(const ImageResponsePolicy &) const = default;
};
void to_json(support::Json &json, const ImageResponsePolicy &policy);

struct Response {
    long status = 0;
    platform::http_client::Headers headers; // every line, in order
    std::string url;                        // the URL that answered, without its fragment
    Endpoint peer;
};

// How the body of the final response is read, when it is: `wanted` sees the head first and
// says whether to read it; `chunk` then gets it piece by piece and returns false to stop early.
struct BodyReader {
    std::function<bool(const Response &)> wanted;
    std::function<bool(std::string_view)> chunk;
};

struct Sent {
    Response response;
    std::vector<ImageResponsePolicy> redirect_policies; // one per redirect, with a rendering request
    std::optional<std::string> request_origin;
    std::uint8_t redirects = 0;
    // With a body reader that wanted the body: false when reading it failed (time-out included).
    bool body_complete = true;
    // The body read ended because the client's time limit passed.
    bool body_timed_out = false;
};

inline constexpr std::size_t MAX_REDIRECTS = 3;
inline constexpr std::size_t MAX_ADDRESSES = 32;

// One request, redirects (at most three) followed by hand under the same rules. Any failure,
// a refusal by a rule included, is no value: this never says why.
std::optional<Sent> send(const Net &net, const Url &url, Deadline deadline,
                         const std::optional<Rendering> &rendering, Method method,
                         const BodyReader *body = nullptr);

// The three cross-origin headers of a response; `finalUrl` and `requestOrigin` left absent.
ImageResponsePolicy rendering_headers(const platform::http_client::Headers &headers);

// ---- The link probe ----

enum class Operation { link, image };
inline constexpr std::string_view OPERATION_NAMES[] = {"link", "image"};

struct UrlProbe {
    std::string status = "unknown"; // "ok", "missing" or "unknown"
    std::optional<long> code;
    std::optional<std::uint64_t> bytes;
    std::uint8_t redirects = 0;
    bool operator==(const UrlProbe &) const = default;
};
void to_json(support::Json &json, const UrlProbe &probe);

inline constexpr std::chrono::seconds PROBE_DEADLINE{7};
inline constexpr std::uint64_t PROBE_BYTE_CAP = 2'097'152;

// Whether a link answers (HEAD only) or how large a remote image is (HEAD, then GET when HEAD
// does not tell). Always an answer; "unknown" stands for every failure.
UrlProbe probe(const Net &net, const Url &url, Operation operation, Deadline deadline);

// The `probe_check_url` command: feature gate, the window's project, then the probe.
Result<UrlProbe> probe_check_url(const std::string &window, project::Workspace &workspace,
                                 const std::string &root, Operation operation, const std::string &url,
                                 const Net &net = system_net());

// ---- The image rendering and speed probes ----

inline constexpr std::size_t IMAGE_PREFIX = 8'192;         // first bytes kept for sniffing
inline constexpr std::uint64_t MEASURE_LIMIT = 10'485'760; // bytes counted when measuring

// How long the download of a measured image took and how much of it arrived.
struct ImageSpeedProbe {
    std::string state; // "complete", "limit", "prefix", "timeout" or "unavailable"
    std::uint64_t downloadMs = 0;
    std::uint64_t downloadBytes = 0;
    bool operator==(const ImageSpeedProbe &) const = default;
};
void to_json(support::Json &json, const ImageSpeedProbe &probe);

// What a browser loading the image from a page would meet. The default value is the empty probe.
struct ImageRenderingProbe {
    std::optional<long> code;
    std::optional<std::string> content; // "image", "empty", "unknown" or "not-image"
    std::uint8_t redirects = 0;
    std::optional<std::string> finalUrl;
    std::optional<std::string> requestOrigin;
    std::optional<std::string> resourcePolicy;
    std::optional<std::string> allowOrigin;
    std::optional<std::string> allowCredentials;
    std::vector<ImageResponsePolicy> redirectPolicies;
    std::optional<ImageSpeedProbe> speed; // left out of the JSON when absent
    bool operator==(const ImageRenderingProbe &) const = default;
};
void to_json(support::Json &json, const ImageRenderingProbe &probe);

// The kind of content the first bytes of a body are, given the response's content type.
std::string image_content(std::string_view content_type, std::string_view first_bytes);

// Whether a page shown at `window_url` may claim `origin`: its serialised origin, or for the
// application's own scheme that scheme and the page's host.
bool valid_rendering_origin(std::string_view window_url, std::string_view origin);

// One image request as a browser would make it, its body read to the first 8,192 bytes, or, when
// measuring, to its end or 10 MiB. Without measuring, none when the fetch failed; measuring always
// answers. `within` is the deadline from the start (7 s but in tests).
std::optional<ImageRenderingProbe> probe_image_rendering(const Net &net, const Url &url,
                                                         const Rendering &rendering, bool measure,
                                                         std::chrono::milliseconds within = PROBE_DEADLINE);

// The `probe_check_image_rendering` command: feature gate, the window's project, the origin the
// page claims, then the probe. `window_url` is the calling window's page URL as the shell reads it.
Result<ImageRenderingProbe> probe_check_image_rendering(const std::string &window,
                                                        project::Workspace &workspace,
                                                        const Result<std::string> &window_url,
                                                        const std::string &root, const std::string &url,
                                                        const std::string &origin, bool cors,
                                                        const Net &net = system_net());
// The `probe_check_image_speed` command: the probe measuring, without an origin.
Result<ImageRenderingProbe> probe_check_image_speed(const std::string &window, project::Workspace &workspace,
                                                    const std::string &root, const std::string &url,
                                                    const Net &net = system_net());

} // namespace checks
