/*
 * Drives the HTTP client against local fake servers and checks both ends: what the caller gets
 * back and what the server saw. A test scripts replies by method and path, sends through a client
 * built from Options, then reads the reply or the kind of its error. The request log and the
 * counts prove that something was not sent, such as a followed redirect or a refused header. The
 * fake server speaks TLS unless told otherwise, and building one makes the process trust its test
 * authority, so a server has to exist before a request can succeed.
 */
#include "platform/http_client.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <new>
#include <stdexcept>

#include "platform/http_client_testing.h"
#include "support/fake_http_server.h"

namespace {

using platform::http_client::Client;
using platform::http_client::Error;
using platform::http_client::Options;
using platform::http_client::Request;
using testing_support::FakeHttpServer;
using testing_support::Reply;

// Common options with a 5 s limit, so a hanging request fails its test instead of blocking the
// run. Tests that need other limits change their own copy.
Options quick() {
    Options o;
    o.timeout = std::chrono::milliseconds(5000);
    return o;
}

TEST(HttpClient, SendsExactlyTheGivenHeadersAndBody) {
    FakeHttpServer server;
    server.script("POST", "/token", {Reply{201, R"({"ok":true})", "application/json", {{"X-Reply", "yes"}}}});
    Request request{"POST",
                    server.origin() + "/token?a=1",
                    {{"Content-Type", "application/x-www-form-urlencoded"}},
                    "a=b&c=d"};
    auto reply = Client(quick()).send(request);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, 201);
    EXPECT_EQ(reply->body, R"({"ok":true})");
    // The server sends "X-Reply" and the lookup asks for "x-reply": header names match without
    // regard to case.
    EXPECT_EQ(platform::http_client::header(reply->headers, "x-reply"), "yes");

    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, "a=b&c=d");
    EXPECT_EQ(seen[0].query, "a=1");
    // Only what the caller gave, plus what HTTP itself needs.
    std::vector<std::string> names;
    for (const auto &[name, value] : seen[0].headers)
        names.push_back(name);
    // A header the client added by itself, such as User-Agent or Accept, would fail here.
    for (const auto &name : names)
        EXPECT_TRUE(name == "Host" || name == "Content-Type" || name == "Content-Length" ||
                    name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
                    name == "LOCAL_PORT")
            << name;
}

TEST(HttpClient, HandsBackARedirectWithoutFollowingIt) {
    FakeHttpServer server;
    server.script("GET", "/start", {Reply{302, "", "", {{"Location", "/target"}}}});
    // The target is scripted so that following the redirect would work and be counted; the zero
    // below then means it was not asked for.
    server.script("GET", "/target", {Reply{200, "{}"}});
    auto reply = Client(quick()).send(Request{"GET", server.origin() + "/start"});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 302);
    EXPECT_EQ(platform::http_client::header(reply->headers, "Location"), "/target");
    EXPECT_EQ(server.count("GET", "/target"), 0u);
}

TEST(HttpClient, IgnoresProxiesFromTheEnvironment) {
    FakeHttpServer server;
    server.script("GET", "/", {Reply{200, "1"}});
    // A client that heeded these variables would go to port 9 on this machine, where no proxy is
    // expected, and fail.
    for (const char *name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY"})
        ::setenv(name, "http://127.0.0.1:9", 1);
    auto reply = Client(quick()).send(Request{"GET", server.origin() + "/"});
    // Unset before the assertions, because a failing ASSERT returns at once and would leave the
    // variables to later tests.
    for (const char *name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY"})
        ::unsetenv(name);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->body, "1");
}

TEST(HttpClient, FailuresComeBackAsKinds) {
    FakeHttpServer https;
    FakeHttpServer http(FakeHttpServer::Scheme::http);
    // Each reply provokes one failure: 4096 bytes against the cap of 1024, a delay of 800 ms
    // against the limit of 100 ms, and a body that breaks off before its end.
    https.script("GET", "/big", {Reply{200, std::string(4096, 'x')}});
    https.script("GET", "/slow", {Reply{200, "{}", "application/json", {}, std::chrono::milliseconds(800)}});
    https.script("GET", "/half", {Reply{200, std::string(4096, 'y'), "text/plain", {}, {}, true}});
    http.script("GET", "/plain", {Reply{200, "{}"}});

    Options small = quick();
    small.max_body = 1024;
    Options hurried = quick();
    hurried.timeout = std::chrono::milliseconds(100);
    // Already set when the request is sent, so the outcome does not depend on timing. The request
    // holds only a pointer, so the flag must outlive it.
    std::atomic<bool> cancelled{true};
    Request cancelled_request{"GET", https.origin() + "/big"};
    cancelled_request.cancel = &cancelled;

    struct Case {
        const char *name;
        Options options;
        Request request;
        Error::Kind kind;
    } cases[] = {
        {"body over the cap", small, {"GET", https.origin() + "/big"}, Error::Kind::too_large},
        {"time limit", hurried, {"GET", https.origin() + "/slow"}, Error::Kind::timeout},
        {"reply cut short", quick(), {"GET", https.origin() + "/half"}, Error::Kind::transfer},
        {"plain http refused", quick(), {"GET", http.origin() + "/plain"}, Error::Kind::invalid},
        {"nothing listening", quick(), {"GET", "https://127.0.0.1:9/"}, Error::Kind::connect},
        {"cancelled", quick(), cancelled_request, Error::Kind::aborted},
        {"line break in a header",
         quick(),
         {"GET", https.origin() + "/header", {{"X", "a\r\nY: b"}}},
         Error::Kind::invalid},
        {"NUL in a header",
         quick(),
         {"GET", https.origin() + "/header", {{"X", std::string("a\0b", 3)}}},
         Error::Kind::invalid},
    };
    for (const auto &c : cases) {
        auto reply = Client(c.options).send(c.request);
        ASSERT_FALSE(reply) << c.name;
        EXPECT_EQ(reply.error().kind, c.kind) << c.name << ": " << reply.error().message;
    }
    // Both refusals happen before anything goes out: the servers saw neither the plain request nor
    // the ones with a line break or NUL in a header.
    EXPECT_EQ(http.count("GET", "/plain"), 0u);
    EXPECT_EQ(https.count("GET", "/header"), 0u);

    Options plain = quick();
    // Naming the scheme in the options is what lets plain http through; the same URL was refused
    // above.
    plain.schemes = {"http"};
    EXPECT_TRUE(Client(plain).send(Request{"GET", http.origin() + "/plain"}));
}

TEST(HttpClient, TrustsOnlyTheSystemAndTheTestAuthority) {
    FakeHttpServer server;
    server.script("GET", "/", {Reply{200, "{}"}});
    // Comes after the server is built, since building it adds the test authority to the trusted
    // ones.
    platform::http_client::testing::clear_trusted_ca();
    auto refused = Client(quick()).send(Request{"GET", server.origin() + "/"});
    // Built before the first ASSERT, which could otherwise leave the test with the authority still
    // untrusted.
    FakeHttpServer again; // trusts the test authority again for the rest of the process
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Error::Kind::tls);
    // The handshake fails first, so the request itself does not reach the server.
    EXPECT_EQ(server.count("GET", "/"), 0u);
}

TEST(HttpClient, StreamsTheBodyToASink) {
    FakeHttpServer server;
    server.script("GET", "/", {Reply{200, std::string(100000, 'z')}});
    std::size_t seen = 0;
    Request request{"GET", server.origin() + "/"};
    // The sink returns true to let the transfer go on. The body goes to the sink instead of the
    // reply, whose own body stays empty.
    request.on_body = [&](std::string_view piece) {
        seen += piece.size();
        return true;
    };
    auto reply = Client(quick()).send(request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(seen, 100000u);
    EXPECT_TRUE(reply->body.empty());
}

TEST(HttpClient, BodyOfAnUnwantedStatusIsNotRead) {
    FakeHttpServer server;
    server.script("GET", "/", {Reply{500, std::string(100000, 'e'), "text/plain", {{"Retry-After", "5"}}}});
    Request request{"GET", server.origin() + "/"};
    std::size_t seen = 0;
    request.on_body = [&](std::string_view piece) {
        seen += piece.size();
        return true;
    };
    // Decides from the status alone whether the body is wanted. A 500 is still a reply, with its
    // status and headers, but none of its 100000 bytes reach the sink.
    request.body_wanted = [](long status) { return status == 200; };
    auto reply = Client(quick()).send(request);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, 500);
    EXPECT_EQ(platform::http_client::header(reply->headers, "retry-after"), "5");
    EXPECT_EQ(seen, 0u);
}

// A callback that throws (an allocation failing, or the caller's own error) ends its request with
// what it threw, without unwinding through the transfer library; the client's next request goes
// through.
TEST(HttpClient, ACallbackThatThrowsEndsItsRequestWithTheError) {
    FakeHttpServer server;
    server.script("GET", "/", {Reply{200, std::string(100000, 'b')}});
    // The guard belongs to the client's options, not to one request, so it is switched by this
    // flag and admits connections while the flag is false.
    bool guard_throws = false;
    Options options = quick();
    options.connect_guard = [&](const platform::http_client::Endpoint &) {
        if (guard_throws)
            throw std::runtime_error("guard");
        return true;
    };
    // One client serves all the cases, so damage left by a failed request would show in the next
    // one.
    const Client client(options);
    // arm() sets up the callback that throws, and what is the text that must appear in the error.
    // The case that throws an int covers values that a handler for std::exception would miss.
    const struct {
        const char *name;
        std::function<void(Request &)> arm;
        const char *what;
    } CASES[] = {
        {"on_body", [](Request &r) { r.on_body = [](std::string_view) -> bool { throw std::bad_alloc(); }; },
         "std::bad_alloc"},
        {"on_headers",
         [](Request &r) {
             r.on_body = [](std::string_view) { return true; };
             r.on_headers = [](const platform::http_client::Headers &) {
                 throw std::runtime_error("headers");
             };
         },
         "headers"},
        {"body_wanted",
         [](Request &r) { r.body_wanted = [](long) -> bool { throw std::runtime_error("wanted"); }; },
         "wanted"},
        {"on_status", [](Request &r) { r.on_status = [](long) { throw std::runtime_error("status"); }; },
         "status"},
        {"on_head",
         [](Request &r) {
             r.on_head = [](const platform::http_client::Response &) -> bool { throw std::bad_alloc(); };
         },
         "std::bad_alloc"},
        {"connect_guard", [&](Request &) { guard_throws = true; }, "guard"},
        {"not an exception", [](Request &r) { r.on_status = [](long) { throw 7; }; }, ""},
    };
    for (const auto &c : CASES) {
        Request request{"GET", server.origin() + "/"};
        c.arm(request);
        auto failed = client.send(request);
        // Reset before the assertions and the follow-up request, which goes through the same
        // guard.
        guard_throws = false;
        ASSERT_FALSE(failed) << c.name;
        EXPECT_EQ(failed.error().kind, Error::Kind::aborted) << c.name << ": " << failed.error().message;
        EXPECT_NE(failed.error().message.find("a callback of the request failed"), std::string::npos)
            << c.name;
        EXPECT_NE(failed.error().message.find(c.what), std::string::npos)
            << c.name << ": " << failed.error().message;

        // This request has no callbacks of its own and must bring the whole body.
        auto next = client.send(Request{"GET", server.origin() + "/"});
        ASSERT_TRUE(next) << c.name << ": " << next.error().message;
        EXPECT_EQ(next->body.size(), 100000u) << c.name;
    }
}

TEST(HttpClient, FormEncoding) {
    // This is the encoding of HTML forms, not of URLs in general: a space becomes "+", a real plus
    // becomes %2B, "~" is escaped and "*" is not. The "é" is escaped as its two UTF-8 bytes, C3
    // and A9.
    EXPECT_EQ(
        platform::http_client::form_encode(
            {{"grant_type", "refresh_token"}, {"resource", "https://mcp.example"}, {"x", "a b+c&d=é*-._~"}}),
        "grant_type=refresh_token&resource=https%3A%2F%2Fmcp.example&x=a+b%2Bc%26d%3D%C3%A9*-._%7E");
}

} // namespace

TEST(HttpClient, ReportsTheHeadersBeforeTheBody) {
    FakeHttpServer server;
    // The body is held back for five minutes, far beyond the 2 s limit used below, so the request
    // can only end by the timeout.
    server.script("GET", "/slow",
                  {Reply{.status = 200, .body = "late", .body_delay = std::chrono::minutes(5)}});
    server.script("GET", "/chunked",
                  {Reply{.status = 201, .body = std::string(200000, 'c'), .chunked = true}});
    std::vector<long> statuses;
    // Starts at 1 so that the 0 expected later can come only from on_status having run before any
    // of the body arrived.
    std::size_t body_at_headers = 1;
    std::string body;
    Request request{"GET", server.origin() + "/chunked"};
    request.on_status = [&](long status) {
        statuses.push_back(status);
        body_at_headers = body.size();
    };
    request.on_body = [&](std::string_view piece) {
        body += piece;
        return true;
    };
    ASSERT_TRUE(Client(quick()).send(request));
    EXPECT_EQ(statuses, std::vector<long>{201});
    EXPECT_EQ(body_at_headers, 0u);
    EXPECT_EQ(body.size(), 200000u);

    // A peer that answers its headers and then stalls is told apart from one that never answered.
    statuses.clear();
    // The request is reused with its callbacks, which is why the recorded statuses were cleared.
    request.url = server.origin() + "/slow";
    Options options = quick();
    // Long enough for the headers to arrive on a loaded machine or under the sanitizers.
    options.timeout = std::chrono::seconds(2);
    auto stalled = Client(options).send(request);
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().kind, Error::Kind::timeout);
    // The status was reported although the request failed, and that is how a caller tells a
    // stalled body from a silent peer.
    EXPECT_EQ(statuses, std::vector<long>{200});
}
