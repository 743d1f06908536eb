#pragma once
// The HTTP client every remote peer goes through (libcurl underneath, kept out of this header).
//
// A client never takes a proxy from the environment, never follows a redirect unless asked,
// always has an overall time limit and a cap on the reply body, and speaks only the schemes it
// is given (https alone by default). TLS and the certificate store are set up on the first
// request, never at start-up. `send` blocks until the reply is read: call it from the blocking
// pool (runtime::spawn_blocking), never from the main thread or a worker.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http_client {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The first header named `name` (ASCII letter case ignored).
std::optional<std::string_view> header(const Headers &headers, std::string_view name);

// A header name or value holding CR, LF or NUL is refused (Error::Kind::invalid) before anything
// is sent: it could end the header and inject another.
// An address and port a connection goes to; `ip` in the usual text form ("192.0.2.1", "2001:db8::1").
struct Endpoint {
    std::string ip;
    std::uint16_t port = 0;
    bool operator==(const Endpoint &) const = default;
};

struct Response;

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers; // sent as given, nothing added
    std::string body;
    // When set, the reply body is handed over piece by piece instead of being collected; returning
    // false stops the transfer (the request then ends with Error::Kind::aborted).
    std::function<bool(std::string_view)> on_body;
    // With on_body: called once with the final reply's headers, before its first body byte.
    std::function<void(const Headers &)> on_headers;
    // When set, a reply whose status it refuses comes back with its status and headers only: not
    // a byte of its body is read.
    std::function<bool(long status)> body_wanted;
    // Called when a reply's status line and headers have arrived, before any of its body (interim
    // 1xx replies excepted; a redirect that is followed calls it too), so a caller can tell a peer
    // that never answered from one that stalled while sending the body, and pick the body it will
    // accept by the status.
    std::function<void(long status)> on_status;
    // When set, called once the head of the reply is complete (status, headers and peer; an
    // interim 1xx skipped), before any of its body. Returning false ends the transfer there: `send`
    // then answers the head with an empty body, and no more of the reply is read. Meant for clients
    // that do not follow redirects.
    std::function<bool(const Response &head)> on_head;
    // Set from another thread to stop the transfer (Error::Kind::aborted).
    const std::atomic<bool> *cancel = nullptr;
};

struct Response {
    long status = 0;
    Headers headers; // of the final reply, names as received, every line kept in order
    std::string body;
    Endpoint peer; // the address and port the reply came from
};

struct Error {
    enum class Kind {
        invalid,   // the request could not be built (bad URL, scheme not allowed)
        connect,   // no connection (name resolution, refused, unreachable)
        tls,       // the TLS handshake or certificate check failed
        timeout,   // the overall time limit passed
        too_large, // the reply body passed the size cap
        aborted,   // cancelled, the body sink refused more, or a callback of the request threw
        transfer,  // the connection broke while sending or reading
    };
    Kind kind;
    std::string message; // the library's wording; never holds headers or bodies
};

struct Options {
    std::chrono::milliseconds timeout{30'000}; // whole request: connect, send and read
    std::optional<std::chrono::milliseconds> connect_timeout;
    std::size_t max_body = 16u << 20; // bytes of reply body collected or streamed
    bool follow_redirects = false;    // off: a 3xx reply is handed back unchanged
    long max_redirects = 10;          // when following: more is Error::Kind::transfer
    std::vector<std::string> schemes{"https"};
    // Fixed name resolutions, "host:port:address[,address]", so a caller that checked the
    // addresses of a host connects to exactly those.
    std::vector<std::string> resolve;
    std::optional<std::string> user_agent; // none: no User-Agent header
    // Sends the URL's path exactly as given ("/../" and "/./" included), for peers that sign it.
    bool path_as_is = false;
    // Fixed connection targets, "host:port:connect-host:connect-port": requests for that host and
    // port connect there instead (the Host header and TLS name stay the URL's).
    std::vector<std::string> connect_to;
    // When set, asked before every connection with the endpoint about to be connected to; false
    // refuses it, and the connection fails.
    std::function<bool(const Endpoint &)> connect_guard;
};

class Client {
public:
    explicit Client(Options options = {});
    Client(const Client &) = default;
    Client &operator=(const Client &) = default;
    ~Client();

    std::expected<Response, Error> send(const Request &request) const;
    const Options &options() const { return options_; }

private:
    Options options_;
};

// "name=value&..." with every byte outside the unreserved set percent-encoded, pairs in order.
std::string form_encode(const std::vector<std::pair<std::string, std::string>> &pairs);

} // namespace platform::http_client
