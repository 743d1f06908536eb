#pragma once
// A loopback HTTP(S) server standing in for a remote peer: it listens on 127.0.0.1 on a port of
// its own, logs every request, and answers each route with a scripted reply (status, headers,
// body, a delay before answering, or a reply cut short). The HTTPS form serves a certificate
// signed by a test authority made in-process (for 127.0.0.1, localhost, *.fixture-img.net and the maker's
// hosts *.lanternix.app and *.lanternix.com), which HTTP clients of this process trust while the server lives
// (platform::http_client::testing); nothing outside the process is changed.
#include <chrono>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/http_client.h"

namespace testing_support {

struct RecordedRequest {
    std::string method;
    std::string path; // without the query
    std::string query;
    platform::http_client::Headers headers;
    std::string body;
    // The client's port: two requests with different ports came on different connections.
    int remote_port = 0;
};

// The first header of that name (ASCII letter case ignored).
std::optional<std::string> header(const RecordedRequest &request, std::string_view name);
// The PEM certificate of the authority that signs every HTTPS fake server's certificate (for
// 127.0.0.1 as IP address and as DNS name, for TLS stacks that match names only).
std::string test_authority_pem();
// Shows the method and path only: bodies and headers may carry tokens.
void PrintTo(const RecordedRequest &request, std::ostream *out);

struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    platform::http_client::Headers headers;
    std::chrono::milliseconds delay{0}; // before anything is sent; cut short when the server stops
    // Announces the whole body, sends half of it and closes the connection.
    bool truncate = false;
    // Sends the body in chunked transfer encoding, in pieces of at most 64 KiB.
    bool chunked = false;
    // With chunked: the body is sent this many times over, so a reply far larger than the body
    // costs the server no memory of its own.
    std::size_t repeat = 1;
    // Sends the status and headers, then waits this long (or until the server stops) before the
    // body, which then goes out chunked.
    std::chrono::milliseconds body_delay{0};
    // Reads the whole request, then answers nothing a client can read as a reply head, as a
    // connection that breaks after the request was sent.
    bool drop = false;
};

class FakeHttpServer {
public:
    enum class Scheme { https, http };
    using Handler = std::function<Reply(const RecordedRequest &)>;

    explicit FakeHttpServer(Scheme scheme = Scheme::https);
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer &) = delete;
    FakeHttpServer &operator=(const FakeHttpServer &) = delete;

    // "https://127.0.0.1:<port>" (or http), no trailing slash.
    std::string origin() const;
    int port() const { return port_; }

    // Answers `method path` with `handler`; a route without one answers 404.
    void on(std::string method, std::string path, Handler handler);
    // Answers with these replies in turn; the last one repeats.
    void script(std::string method, std::string path, std::vector<Reply> replies);

    std::vector<RecordedRequest> requests() const;
    std::size_t count(std::string_view method, std::string_view path) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

} // namespace testing_support
