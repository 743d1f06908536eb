// The browser sign-in with a real loopback listener on 127.0.0.1:57483: a fake browser thread
// sends the redirect over a socket, and the token endpoint is the loopback HTTPS fake. Every test
// of this group binds the fixed port, so CTest runs them one at a time (RESOURCE_LOCK).
#include "cloud/sign_in.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "cloud/client.h"
#include "cloud/connection_profiles.h"
#include "cloud/disconnect_tools.h"
#include "platform/desktop.h"
#include "platform/shell_headless.h"
#include "support/base64.h"
#include "support/digest.h"
#include "support/fake_cloud.h"
#include "support/loopback_socket.h"

namespace sign_in_test {

namespace {

using cloud::Callback;
using support::Json;
using testing_support::FakeCloud;
using testing_support::Reply;
using Kind = Callback::Kind;

// As long as the 64-character states of real sign-ins, so a row that appends one character tests
// an otherwise matching state.
const std::string STATE(64, 'a');

using testing_support::connect_loopback;
using testing_support::read_to_end;

std::string exchange(const std::string &request) {
    return testing_support::exchange(cloud::LOOPBACK_PORT, request);
}

std::string get(const std::string &target) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// The listener is a temporary and gives the port up again before this returns. Tests call it once
// a sign-in has ended, to show that the port was released.
bool port_bindable() {
    return bool(cloud::bind_loopback());
}

// The value of one query key of a URL (still form-encoded).
std::string query_value(const std::string &url, const std::string &key) {
    // The separator in front and the `=` behind are part of the search. Without the `=`, looking
    // for `code_challenge` would stop at `code_challenge_method`, which comes earlier in the
    // authorization URL.
    auto start = url.find("&" + key + "=");
    if (start == std::string::npos)
        start = url.find("?" + key + "=");
    if (start == std::string::npos)
        return "";
    start += key.size() + 2;
    return url.substr(start, url.find('&', start) - start);
}

// Keeps the order and any repeats, so a comparison with a list also checks the sequence of the
// keys.
std::vector<std::string> query_keys(const std::string &url) {
    std::vector<std::string> keys;
    std::string query = url.substr(url.find('?') + 1);
    // The `<=` gives an empty tail its own pass: `a=1&` yields `a` and then an empty key. `end` is
    // clamped to the size, so the last step sets `at` one past it and the loop ends.
    for (std::size_t at = 0; at <= query.size();) {
        auto end = std::min(query.find('&', at), query.size());
        auto pair = query.substr(at, end - at);
        keys.push_back(pair.substr(0, pair.find('=')));
        at = end + 1;
    }
    return keys;
}

// Upper-case digits do not pass.
bool is_hex64(const std::string &text) {
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(SignIn, SecretsChallengeAndAuthorizeUrl) {
    auto one = cloud::secret(), two = cloud::secret();
    EXPECT_TRUE(is_hex64(one) && is_hex64(two));
    EXPECT_NE(one, two);
    // The worked example of the PKCE specification (RFC 7636, appendix B).
    EXPECT_EQ(cloud::challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");

    cloud::testing::ScopedOrigins origins("https://app.example", "https://mcp.example");
    auto url = cloud::authorize_url(one, two).value();
    // The first argument is the state and the second the verifier. Just the verifier's challenge
    // appears in the URL, not the verifier itself.
    EXPECT_EQ(
        url,
        "https://app.example/oauth/authorize?client_id=lanternix-desktop&response_type=code&state=" + one +
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A57483%2Fcallback&resource=https%3A%2F%2Fmcp.example"
            "&scope=email_clients%3Aread+email_tests%3Aread+email_tests%3Acreate+account_limits%3Aread"
            "&code_challenge_method=S256&code_challenge=" +
            cloud::challenge(two));
    // The later override applies while both are alive. An origin that already carries a path and a
    // query is refused instead of being extended.
    cloud::testing::ScopedOrigins broken("https://app.example/x?y", "https://mcp.example");
    EXPECT_EQ(cloud::authorize_url(one, two).error(), "Invalid authorize URL");
}

TEST(SignIn, CallbackRequests) {
    // The longest code that is accepted; a row below adds one more character and is refused.
    std::string code2048(2048, 'c');
    // The request line may have two spaces, no version and no line end, but the method must be
    // exactly `GET`, so a tab stuck to it is refused. Unknown keys may repeat, while `code`,
    // `state` and `error` may not. An empty `error` still counts as a denial, but an empty `code`
    // is a bad request. The byte \xff is not valid UTF-8.
    struct Case {
        std::string request;
        Kind kind;
        // Stays empty for the other kinds, so the loop also checks that a refused or denied
        // request hands out no code.
        std::string code = "";
    } cases[] = {
        {get("/callback?code=abc&state=" + STATE), Kind::code, "abc"},
        {get("/callback?state=" + STATE + "&code=abc%2Fx+y&other=1&other=2"), Kind::code, "abc/x y"},
        {"GET\t /callback?code=abc&state=" + STATE + " HTTP/1.1\r\n\r\n", Kind::bad_request},
        {"GET  /callback?code=abc&state=" + STATE + "\r\n", Kind::code, "abc"},
        {"GET /callback?code=abc&state=" + STATE, Kind::code, "abc"},
        {get("/callback?code=" + code2048 + "&state=" + STATE), Kind::code, code2048},
        {get("/callback?error=access_denied&state=" + STATE), Kind::denied},
        {get("/callback?error=&state=" + STATE), Kind::denied},
        // Refused: the wait goes on.
        {get("/callback?code=" + code2048 + "c&state=" + STATE), Kind::bad_request},
        {get("/callback?code=&state=" + STATE), Kind::bad_request},
        {get("/callback?code=a&code=b&state=" + STATE), Kind::bad_request},
        {get("/callback?code=a&state=" + STATE + "&state=" + STATE), Kind::bad_request},
        {get("/callback?error=x&error=y&state=" + STATE), Kind::bad_request},
        {get("/callback?code=a&error=x&state=" + STATE), Kind::bad_request},
        {get("/callback?code=abc&state=" + STATE + "b"), Kind::bad_request},
        {get("/callback?code=abc"), Kind::bad_request},
        {get("/callback"), Kind::bad_request},
        {get("/callback?"), Kind::bad_request},
        {get("/other?code=abc&state=" + STATE), Kind::bad_request},
        {get("/callbackx?code=abc&state=" + STATE), Kind::bad_request},
        {"get /callback?code=abc&state=" + STATE + " HTTP/1.1\r\n\r\n", Kind::bad_request},
        {"POST /callback?code=abc&state=" + STATE + " HTTP/1.1\r\n\r\n", Kind::bad_request},
        {"GET /callback?code=\xff&state=" + STATE + " HTTP/1.1\r\n\r\n", Kind::bad_request},
        {"", Kind::bad_request},
    };
    for (const auto &c : cases) {
        auto callback = cloud::parse_callback(c.request, STATE);
        EXPECT_EQ(callback.kind, c.kind) << c.request.substr(0, 90);
        EXPECT_EQ(callback.code, c.code) << c.request.substr(0, 90);
    }
    // Pins the length of the refusal that the socket tests compare byte for byte.
    EXPECT_EQ(cloud::BAD_REQUEST.size(), 66u);
}

// Runs loopback_code_until on its own thread.
std::future<Result<std::string>> listen(std::chrono::milliseconds limit = std::chrono::seconds(30),
                                        std::optional<std::uint64_t> ticket = std::nullopt) {
    // Bound on the calling thread before the wait starts, so a client can connect as soon as
    // `listen` returns. Binding inside the new thread would race with the first connection.
    auto listener = cloud::bind_loopback();
    EXPECT_TRUE(listener) << listener.error();
    // `std::launch::async` forces a real thread. A deferred call would start at `get()`, and a
    // test that talks to the listener before that would get no answer. The lambda is mutable
    // because the listener is moved out of it, so it can run once.
    return std::async(std::launch::async, [listener = std::move(*listener), limit, ticket]() mutable {
        return cloud::loopback_code_until(std::move(listener), STATE, "es-MX", false, limit, ticket);
    });
}

TEST(SignIn, RefusedRedirectsLeaveTheWaitGoing) {
    auto code = listen();
    // Every request gets its own connection and the same refusal. That the listener is still
    // waiting shows when the valid redirect after the loop is accepted.
    for (auto request :
         {get("/callback?code=abc&state=wrong"), get("/callback?code=abc"),
          "POST /callback?code=abc&state=" + STATE + " HTTP/1.1\r\n\r\n",
          "get /callback?code=abc&state=" + STATE + " HTTP/1.1\r\n\r\n",
          get("/other?code=abc&state=" + STATE), get("/callback?code=a&error=b&state=" + STATE),
          get("/callback?code=" + std::string(2049, 'c') + "&state=" + STATE)})
        EXPECT_EQ(exchange(request), cloud::BAD_REQUEST) << request.substr(0, 60);
    auto answer = exchange(get("/callback?code=abc%2Fx+y&state=" + STATE));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_NE(answer.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
    // The wait was started with `es-MX`, and the answer names the bare language.
    EXPECT_NE(answer.find("Content-Language: es\r\n"), std::string::npos);
    EXPECT_EQ(code.get().value(), "abc/x y");
    EXPECT_TRUE(port_bindable());
}

TEST(SignIn, DeniedExpiredCancelled) {
    auto denied = listen();
    // The browser gets an ordinary 200 page even for a denial; the error goes to whoever waits for
    // the code.
    auto answer = exchange(get("/callback?error=access_denied&state=" + STATE));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_NE(answer.find("Cache-Control: no-store\r\n"), std::string::npos);
    EXPECT_EQ(denied.get().error(), "lanternix_oauth_denied");
    EXPECT_TRUE(port_bindable());

    EXPECT_EQ(listen(std::chrono::milliseconds(100)).get().error(), "lanternix_oauth_expired");
    EXPECT_TRUE(port_bindable());

    // The ticket is the counter's value at the start of the wait. Raising the counter makes it
    // stale, which ends the wait as cancelled long before its thirty-second limit would.
    auto cancelled = listen(std::chrono::seconds(30), cloud::CONNECT_CANCELLATION.load());
    cloud::CONNECT_CANCELLATION.fetch_add(1);
    EXPECT_EQ(cancelled.get().error(), "lanternix_oauth_cancelled");
    EXPECT_TRUE(port_bindable());
}

// A client that sends one byte every 50 ms and never finishes its request. `exhausted` tells that
// it sent all of its 400 bytes (20 seconds) without the listener cutting it off.
class Trickler {
public:
    // Needs a bound listener, so create it after `listen`. Connecting here and not in the thread
    // means that `answer` has a valid descriptor as soon as the constructor returns.
    Trickler() : fd_(connect_loopback(cloud::LOOPBACK_PORT)) {
        thread_ = std::thread([this] {
            std::string request = "GET /callback?code=abc&state=" + STATE + " HTTP/1.1\r\nX: ";
            std::size_t i = 0;
            for (; !stop_ && i < 400; ++i) {
                // Once the prepared text is used up, the open `X` header is padded with more
                // characters, so the blank line that would end the request does not come.
                char byte = i < request.size() ? request[i] : 'x';
                // After the listener closes the connection a send would raise SIGPIPE and end the
                // test process. With MSG_NOSIGNAL it fails instead, and the loop stops with `i`
                // below 400.
                if (::send(fd_, &byte, 1, MSG_NOSIGNAL) != 1)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            exhausted_ = i == 400;
        });
    }
    // The thread must have ended before the descriptor is closed, or it could send on a number
    // that is already closed or used again.
    ~Trickler() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    // What the listener answered (read after it closed the connection).
    std::string answer() { return read_to_end(fd_); }
    bool exhausted() const { return exhausted_; }

private:
    int fd_;
    // Written by one thread and read by another, hence atomic.
    std::atomic<bool> stop_{false}, exhausted_{false};
    std::thread thread_;
};

TEST(SignIn, TricklingClientCannotHoldTheListener) {
    // The request's second runs out while the client still trickles: it is refused, and the
    // redirect after it is served.
    {
        auto code = listen();
        Trickler trickler;
        // Blocks until the listener closes this connection, so the redirect below is sent after
        // the refusal.
        EXPECT_EQ(trickler.answer(), cloud::BAD_REQUEST);
        exchange(get("/callback?code=abc&state=" + STATE));
        EXPECT_EQ(code.get().value(), "abc");
        // The flag is set when the loop ends, so false also covers a client that is still sending;
        // either way the wait finished before the 400 bytes were through.
        EXPECT_FALSE(trickler.exhausted());
    }
    // The wait's own deadline ends the read as well.
    auto code = listen(std::chrono::milliseconds(300));
    // At 50 ms a byte about six bytes go out within the 300 ms, so the wait's limit comes before
    // the request's own second.
    Trickler trickler;
    EXPECT_EQ(code.get().error(), "lanternix_oauth_expired");
    EXPECT_FALSE(trickler.exhausted());
}

TEST(SignIn, IdleConnectionsDoNotHoldUpTheRedirect) {
    // Each idle connection may take its second; read one after another, a dozen of them would
    // outlast this sign-in's five seconds.
    auto code = listen(std::chrono::seconds(5));
    std::vector<int> idle;
    for (int i = 0; i < 12; ++i)
        idle.push_back(connect_loopback(cloud::LOOPBACK_PORT));
    // Connects behind all twelve idle connections, so it is answered in time just when they are
    // not waited for in turn.
    auto answer = exchange(get("/callback?code=abc&state=" + STATE));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    // Collected before the idle sockets are read: by then the listener is gone, so each of those
    // reads comes to an end.
    auto got = code.get();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, "abc");
    // The idle ones were answered as refused requests or closed with the listener, never left open.
    for (int fd : idle) {
        auto rest = read_to_end(fd);
        // Nothing at all means the connection was closed without an answer.
        EXPECT_TRUE(rest.empty() || rest == cloud::BAD_REQUEST) << rest;
        ::close(fd);
    }
}

TEST(SignIn, OnlyLoopbackAndNoSharedPort) {
    // Held until the end of the test, so the attempts below meet a port that is in use.
    auto listener = cloud::bind_loopback().value();
    EXPECT_EQ(cloud::bind_loopback().error(), "lanternix_oauth_busy");
    EXPECT_EQ(connect_loopback(cloud::LOOPBACK_PORT, "127.0.0.2"), -1);

    // A separate socket that asks for both kinds of reuse. On Linux SO_REUSEPORT shares a port
    // just when every socket on it has set the option, so the failing bind shows that the listener
    // did not.
    int other = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(other, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(cloud::LOOPBACK_PORT);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(::bind(other, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ::close(other);
}

// A browser that checks the URL it is given and follows the redirect script from a thread.
class FakeBrowser final : public platform::desktop::Desktop {
public:
    using Script = std::function<void(const std::string &url)>;
    explicit FakeBrowser(Script script) : script_(std::move(script)), scope_(*this) {}
    ~FakeBrowser() override { join(); }

    Status trash(int, const std::string &, const std::filesystem::path &) override {
        return fail("no trash");
    }
    Status reveal(const std::filesystem::path &, const std::filesystem::path &) override {
        return fail("no");
    }
    // Returns while the script runs on its own thread, as the sign-in has to go on to its wait.
    // The thread gets copies of the script and the URL, so it does not depend on the caller's
    // view.
    Status open(std::string_view target) override {
        std::lock_guard lock(mutex_);
        urls_.emplace_back(target);
        threads_.emplace_back(script_, std::string(target));
        return {};
    }
    // Returns a copy made under the lock, since `open` may add to the list from another thread.
    std::vector<std::string> urls() const {
        std::lock_guard lock(mutex_);
        return urls_;
    }
    // The list is swapped out under the lock and joined outside it, so a slow script does not
    // block `open` or `urls`. A second call finds an empty list and does nothing.
    void join() {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            threads.swap(threads_);
        }
        for (auto &t : threads)
            t.join();
    }

private:
    Script script_;
    mutable std::mutex mutex_;
    std::vector<std::string> urls_;
    std::vector<std::thread> threads_;
    // Declared last, so the other members are ready before the desktop is put in place, and it is
    // taken back before they are destroyed.
    platform::desktop::ScopedDesktop scope_;
};

// Sends the redirect with the URL's state and `code`.
FakeBrowser::Script redirect_with(std::string code) {
    // Captured by value because the script runs after this function has returned. The code goes
    // into the URL as it is, so the caller passes it already encoded.
    return [code](const std::string &url) {
        exchange(get("/callback?code=" + code + "&state=" + query_value(url, "state")));
    };
}

// Joins a header, a payload and a fixed last part with dots. `iss` and `sub` are pasted into the
// JSON unescaped, so they must not contain quotes or backslashes.
std::string jwt(const std::string &iss, const std::string &sub) {
    return support::base64url_encode(R"({"alg":"RS256"})") + "." +
           support::base64url_encode(R"({"iss":")" + iss + R"(","aud":")" + FakeCloud::MCP_ORIGIN +
                                     R"(","sub":")" + sub + R"("})") +
           ".sig";
}

class CloudConnect : public ::testing::Test {
protected:
    // Blocks until the sign-in ends, so the fake browser has to be in place first. The status is
    // turned into JSON so that tests can compare its exact text.
    Result<Json> connect(std::optional<std::string> intent = std::nullopt) {
        auto status = cloud::cloud_connect(app, "main", "en", std::move(intent));
        if (!status)
            return fail(status.error());
        return Json(*status);
    }
    std::size_t events() const { return app.events_named("lanternix:oauth-changed").size(); }

    FakeCloud cloud;
    shell::HeadlessApp app;
};

TEST_F(CloudConnect, SignsInEndToEnd) {
    // The issuer and `u1` come back below as parts of the connection profile's id.
    std::string access = jwt(cloud.server.origin(), "u1");
    cloud.server.script(
        "POST", "/oauth/token",
        {Reply{200, R"({"access_token":")" + access +
                        R"(","refresh_token":"r-1","expires_in":3600,"token_type":"Bearer"})"}});
    FakeBrowser browser(redirect_with("abc%2Fx+y"));
    auto status = connect();
    ASSERT_TRUE(status) << status.error();
    std::string context = (*status)["context"].get<std::string>();
    EXPECT_TRUE(is_hex64(context));
    EXPECT_EQ(support::dump(*status),
              R"({"connected":true,"oauth_available":true,"signup_available":false,"context":")" + context +
                  R"("})");
    EXPECT_EQ(cloud.secret(),
              R"({"kind":"oauth","access_token":")" + access + R"(","refresh_token":"r-1","expires_at":)" +
                  std::to_string(FakeCloud::NOW + 3600) + R"(,"context":")" + context + R"("})");
    EXPECT_EQ(events(), 1u);
    auto profile = connection_profiles::connection_profile("main").value();
    ASSERT_TRUE(profile);
    // The id is the SHA-256 of a compact JSON array of a fixed tag, the issuer and the subject, so
    // any change in spacing or order would give the same user another id.
    EXPECT_EQ(profile->id,
              support::sha256_hex(R"(["lanternix-user",")" + cloud.server.origin() + R"(","u1"])"));

    // The URL: the eight keys in order, a 64-hex state; the exchange: the pairs in order, the
    // code decoded, and a verifier whose challenge the URL carried.
    auto urls = browser.urls();
    ASSERT_EQ(urls.size(), 1u);
    EXPECT_EQ(query_keys(urls[0]),
              (std::vector<std::string>{"client_id", "response_type", "state", "redirect_uri", "resource",
                                        "scope", "code_challenge_method", "code_challenge"}));
    EXPECT_TRUE(is_hex64(query_value(urls[0], "state")));
    auto requests = cloud.server.requests();
    // The fake browser does not fetch the URL it is given, so the token exchange is the single
    // request the server sees.
    ASSERT_EQ(requests.size(), 1u);
    std::string verifier = query_value("?" + requests[0].body, "code_verifier");
    EXPECT_TRUE(is_hex64(verifier));
    // The code was decoded to `abc/x y` by the listener and is encoded again here, which gives
    // back the `abc%2Fx+y` of the redirect.
    EXPECT_EQ(requests[0].body,
              "grant_type=authorization_code&code=abc%2Fx+y&code_verifier=" + verifier +
                  "&client_id=lanternix-desktop&redirect_uri=http%3A%2F%2F127.0.0.1%3A57483%2Fcallback"
                  "&resource=https%3A%2F%2Fmcp.test");
    EXPECT_EQ(query_value(urls[0], "code_challenge"), support::base64url_encode([&] {
                  auto d = support::sha256(verifier);
                  return std::string(d.begin(), d.end());
              }()));
    EXPECT_EQ(testing_support::header(requests[0], "Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_TRUE(port_bindable());

    // The next sign-in gets a new state and replaces the connection.
    FakeBrowser again(redirect_with("def"));
    // `browser` is still alive, but the newer `again` receives this call. The intent `signup` is
    // accepted, and the token reply scripted above serves a second time.
    auto second = connect("signup");
    ASSERT_TRUE(second) << second.error();
    EXPECT_NE((*second)["context"], context);
    EXPECT_NE(query_value(again.urls().at(0), "state"), query_value(urls[0], "state"));
}

TEST_F(CloudConnect, FailuresStoreNothing) {
    cloud.server.script("POST", "/oauth/token", {Reply{400, R"({"error":"invalid_grant"})"}});
    {
        FakeBrowser browser(redirect_with("abc"));
        EXPECT_EQ(connect().error(), "Lanternix returned HTTP 400");
    }
    // The intent is matched exactly, so an empty string or a capital letter is refused.
    for (std::string intent : {"", "Signup", "login"})
        EXPECT_EQ(connect(intent).error(), "operation_disabled");
    EXPECT_EQ(cloud.secret(), "");
    EXPECT_EQ(events(), 0u);
    EXPECT_TRUE(port_bindable());

    // A disconnect's removal lands between the token reply and the store.
    cloud.server.on("POST", "/oauth/token", [](const testing_support::RecordedRequest &) {
        // Disconnecting inside the handler puts the removal after the request and before the
        // reply, without relying on sleeps.
        EXPECT_TRUE(cloud::shared::disconnect());
        return Reply{200, R"({"access_token":"a-2","expires_in":3600})"};
    });
    {
        FakeBrowser browser(redirect_with("abc"));
        EXPECT_EQ(connect().error(), "lanternix_connection_changed");
    }
    // An untouched keychain gave an empty string above; the disconnect leaves the text `null`.
    // Finding it still there shows that the late token was not stored over it.
    EXPECT_EQ(cloud.secret(), "null");
    EXPECT_TRUE(port_bindable());
}

TEST_F(CloudConnect, BusyAndCancelled) {
    std::promise<void> listening;
    // This browser signals that it was opened and sends no redirect, so the first sign-in stays in
    // its wait. By then it holds the port, which makes the second attempt fail the same way on
    // each run.
    FakeBrowser first([&](const std::string &) { listening.set_value(); });
    auto running = std::async(std::launch::async, [&] { return connect(); });
    listening.get_future().wait();
    EXPECT_EQ(connect().error(), "lanternix_oauth_busy");
    EXPECT_EQ(first.urls().size(), 1u); // no browser for the second

    // Disconnecting also cancels the sign-in that is still waiting; otherwise `running.get()`
    // would block until the wait's limit.
    ASSERT_TRUE(cloud::cloud_disconnect(app));
    EXPECT_EQ(running.get().error(), "lanternix_oauth_cancelled");
    EXPECT_EQ(cloud.secret(), "null");
    EXPECT_TRUE(port_bindable());
}

TEST_F(CloudConnect, DamagedItemIsReplaced) {
    cloud.keychain.put(cloud::keychain_service(), "oauth:shared", R"({"access_token":5})",
                       "Lanternix account");
    // An item that can be read but not understood counts as not connected, and the status call
    // itself succeeds.
    EXPECT_EQ(support::dump(Json(cloud::cloud_status("main").value())),
              R"({"connected":false,"oauth_available":true,"signup_available":false,"context":null})");
    // A reply with no refresh token and no token type is enough, and the access token need not
    // have the dotted form that `jwt` builds.
    cloud.server.script("POST", "/oauth/token", {Reply{200, R"({"access_token":"a-1","expires_in":60})"}});
    FakeBrowser browser(redirect_with("abc"));
    auto status = connect();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ((*status)["connected"], true);
    EXPECT_EQ(cloud::tokens_from_json(cloud.secret()).value().access_token, "a-1");

    // Other read failures still stop the sign-in before the browser opens.
    cloud::testing::reset_connection();
    // Here the read itself fails, unlike the damaged item above, so nothing is known about what is
    // stored and the sign-in does not replace it.
    cloud.keychain.fail(testing_support::FakeKeychain::Op::read, platform::keychain::Error::Code::failed);
    EXPECT_EQ(connect().error(), "lanternix_keychain");
    // The one URL is from the successful sign-in before.
    EXPECT_EQ(browser.urls().size(), 1u);
}

} // namespace

} // namespace sign_in_test
