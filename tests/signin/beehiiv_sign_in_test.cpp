// The beehiiv sign-in with a test client id: a fake browser follows the authorization URL to the
// loopback listener on 127.0.0.1:33419, and the token endpoint is a loopback HTTPS fake. These
// tests bind a fixed port, so CTest runs this group's tests one at a time (RESOURCE_LOCK).
#include "drafts/oauth.h"

#include <gtest/gtest.h>

#include <thread>

#include "../drafts/draft_world.h"
#include "platform/desktop.h"
#include "support/base64.h"
#include "support/digest.h"
#include "support/loopback_socket.h"

using namespace draft_world;

namespace {

// The keychain entry that the `access` tests seed and read back directly. The browser test keeps
// this service but looks under the account id it gets in the answer.
const std::string SERVICE = "app.lanternix.desktop.draft-providers";
const std::string ACCOUNT = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Sends one request to the listener and reads the answer until it closes.
std::string exchange(const char *address, const std::string &target) {
    return testing_support::exchange(provider_oauth::LOOPBACK_PORT,
                                     "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", address);
}

// Returns the value still percent-encoded, or an empty string when the key is absent, so a caller
// cannot tell a missing key from an empty value.
std::string query_value(const std::string &url, const std::string &key) {
    auto at = url.find("&" + key + "=");
    if (at == std::string::npos)
        at = url.find("?" + key + "=");
    if (at == std::string::npos)
        return "";
    // The 2 covers the separator and the `=`. For the last key `find` gives npos, and npos minus
    // `start` is still larger than what is left, so `substr` runs to the end of the URL.
    auto start = at + key.size() + 2;
    return url.substr(start, url.find('&', start) - start);
}

// A browser that follows the authorization URL: a wrong state and a second loopback address are
// tried first, then the redirect with the right state.
class FakeBrowser final : public platform::desktop::Desktop {
public:
    FakeBrowser() : scope_(*this) {}
    // The thread uses this object's strings, so it has to end before they are destroyed, and
    // destroying a joinable std::thread would terminate the program. A test in which `open` was
    // not called has nothing to join.
    ~FakeBrowser() override {
        if (thread_.joinable())
            thread_.join();
    }
    Status trash(int, const std::string &, const std::filesystem::path &) override { return fail("no"); }
    Status reveal(const std::filesystem::path &, const std::filesystem::path &) override {
        return fail("no");
    }
    // Returns at once and leaves the requests to a thread, because the caller still has to go on
    // and wait for the redirect. One browser serves one sign-in: assigning to `thread_` while it
    // is joinable would terminate the program.
    Status open(std::string_view target) override {
        url = std::string(target);
        thread_ = std::thread([this] {
            auto state = query_value(url, "state");
            // Both probes carry the code `evil` and the real redirect carries `the-code`, so the
            // body of the token request shows which of them was accepted.
            wrong_state = exchange("127.0.0.1", "/callback?code=evil&state=" + std::string(64, '0'));
            other_address = exchange("127.0.0.2", "/callback?code=evil&state=" + state);
            // A silent browser still sends the two probes and leaves out the valid redirect, so
            // that sign-in has to end at its time limit.
            if (!silent)
                redirect = exchange("127.0.0.1", "/callback?code=the-code&state=" + state);
        });
        return {};
    }
    std::string url, wrong_state, other_address, redirect;
    bool silent = false;

private:
    platform::desktop::ScopedDesktop scope_;
    std::thread thread_;
};

// Points the OAuth code at the fake cloud server under a test client id for as long as the object
// lives. The destructor takes the overrides back, including the time limit that one test sets for
// itself, so they do not carry over into the next test in the same process.
struct OAuthWorld : World {
    std::mutex mutex;
    std::vector<std::string> token_bodies;
    OAuthWorld() {
        provider_oauth::testing::set_client_id("test-client");
        provider_oauth::testing::set_origin(cloud.server.origin());
    }
    ~OAuthWorld() {
        provider_oauth::testing::set_client_id(std::nullopt);
        provider_oauth::testing::set_origin(std::nullopt);
        provider_oauth::testing::set_time_limit(std::nullopt);
    }
    void token_replies(std::vector<Reply> replies) { cloud.server.script("POST", "/oauth/token", replies); }
    std::size_t token_posts() { return cloud.server.count("POST", "/oauth/token"); }
    // Reads the newest request to the server whatever its path, so call it directly after a token
    // post; with no request recorded there is no last element to read.
    std::string last_token_body() { return cloud.server.requests().back().body; }
    void seed(std::string record) { cloud.keychain.put(SERVICE, ACCOUNT, std::move(record)); }
    // The item must exist, since the lookup is dereferenced unchecked. Seed it or let a sign-in
    // store it first.
    std::string stored() { return cloud.keychain.item(SERVICE, ACCOUNT)->secret; }
};

// Builds the stored text with the access token `old-access`, which lets a test tell a reused token
// from the `new` one that a refresh brings. `expires_at` is an absolute time in seconds, not a
// duration.
std::string record(std::optional<std::string> refresh, std::uint64_t expires_at) {
    return provider_oauth::Tokens{"old-access", std::move(refresh), expires_at}.text();
}

} // namespace

TEST(BeehiivSignIn, TokenRecordsFromReplies) {
    using provider_oauth::TokenResponse;
    using provider_oauth::Tokens;
    const std::uint64_t now = 1000;
    // The lifetime is capped at 86400 seconds: 100000 seconds from 1000 gives 87400, not 101000.
    // The token type is compared without regard to case, while a zero, negative or missing
    // lifetime and a blank access token or one with a control character are refused.
    struct Case {
        std::string reply;
        std::optional<std::uint64_t> expires_at; // none: refused
    } cases[] = {
        {R"({"access_token":"a","token_type":"bearer","expires_in":3600})", now + 3600},
        {R"({"access_token":"a","token_type":"Bearer","expires_in":100000})", now + 86400},
        {R"({"access_token":"a","token_type":"BEARER","expires_in":86400})", now + 86400},
        {R"({"access_token":"a","token_type":"bearer","expires_in":0})", std::nullopt},
        {R"({"access_token":"a","token_type":"mac","expires_in":60})", std::nullopt},
        {R"({"access_token":"  ","token_type":"bearer","expires_in":60})", std::nullopt},
        {R"({"access_token":"a\u0085b","token_type":"bearer","expires_in":60})", std::nullopt},
        {R"({"access_token":"a","token_type":"bearer","expires_in":-1})", std::nullopt},
        {R"({"access_token":"a","token_type":"bearer"})", std::nullopt},
        {R"({"token_type":"bearer","expires_in":60})", std::nullopt},
    };
    for (const auto &c : cases) {
        auto read = TokenResponse::read(Json::parse(c.reply));
        // Reading the reply and making the record can each refuse. A read error is carried into
        // the same result type, so a row needs to say just that the reply is refused, not at which
        // step.
        auto made = read ? Tokens::make(*read, "prev", now) : Result<Tokens>(fail(read.error()));
        if (c.expires_at) {
            ASSERT_TRUE(made) << c.reply;
            EXPECT_EQ(made->expires_at, *c.expires_at);
            // No reply in the table brings a refresh token, so the previous one has to be carried
            // over.
            EXPECT_EQ(made->refresh, "prev") << c.reply;
        } else {
            EXPECT_EQ(made.error(), "oauth_failed") << c.reply;
        }
    }
    // Here the clock stands 5 below the largest 64-bit value and the reply grants 60 seconds. A
    // plain sum would wrap round to 54 and look long expired; the expiry stops at the maximum
    // instead. The reply's own refresh token replaces `prev`.
    auto near_end = Tokens::make(
        *TokenResponse::read(Json::parse(
            R"({"access_token":"a","token_type":"bearer","expires_in":60,"refresh_token":"r2"})")),
        "prev", std::numeric_limits<std::uint64_t>::max() - 5);
    EXPECT_EQ(near_end->expires_at, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(near_end->refresh, "r2");
    EXPECT_EQ((Tokens{"a", std::nullopt, 7}.text()), R"({"access":"a","refresh":null,"expires_at":7})");
    // A missing refresh token is written as null, but a record without the key is read the same
    // way.
    EXPECT_EQ(Tokens::parse(R"({"access":"a","expires_at":7})")->refresh, std::nullopt);
    EXPECT_FALSE(Tokens::parse("not json"));
}

TEST(BeehiivSignIn, AccessRefreshesAtThirtySecondsLeftOnceForConcurrentCallers) {
    OAuthWorld world;
    const auto now = FakeCloud::NOW;
    world.token_replies({Reply{.body = R"({"access_token":"new","token_type":"bearer","expires_in":3600})"}});

    // With 31 seconds left the stored token is still handed out, without a request.
    world.seed(record("r1", now + 31));
    EXPECT_EQ(*provider_oauth::access(SERVICE, ACCOUNT), "old-access");
    EXPECT_EQ(world.token_posts(), 0u);

    // At exactly 30 seconds the refresh runs, so the limit itself counts as too close to the end.
    world.seed(record("r1", now + 30));
    EXPECT_EQ(*provider_oauth::access(SERVICE, ACCOUNT), "new");
    EXPECT_EQ(world.last_token_body(), "grant_type=refresh_token&refresh_token=r1&client_id=test-client");
    // No new refresh token in the reply: the old one is kept.
    EXPECT_EQ(world.stored(),
              R"({"access":"new","refresh":"r1","expires_at":)" + std::to_string(now + 3600) + "}");

    // Eight callers at once: one refresh, then the stored token for the others.
    world.seed(record("r1", now + 5));
    std::vector<std::thread> callers;
    // Sized before the threads start, so each one writes its own element and the vector does not
    // move under them; no lock is needed.
    std::vector<std::string> got(8);
    for (int i = 0; i < 8; ++i)
        callers.emplace_back([&, i] { got[i] = provider_oauth::access(SERVICE, ACCOUNT).value_or("error"); });
    for (auto &caller : callers)
        caller.join();
    // The count covers the whole test: one post from the refresh above and one for all eight
    // callers together.
    EXPECT_EQ(world.token_posts(), 2u);
    EXPECT_EQ(got, std::vector<std::string>(8, "new"));

    // A refusal keeps the record as it was; its body is not read.
    world.seed(record("r1", now + 5));
    world.token_replies({Reply{.status = 400, .body = R"({"error":"invalid_grant"})"}});
    EXPECT_EQ(provider_oauth::access(SERVICE, ACCOUNT).error(), "oauth_failed");
    EXPECT_EQ(world.stored(), record("r1", now + 5));

    // Ten seconds left calls for a refresh, and without a refresh token there is nothing to send,
    // so the error is oauth_expired and not oauth_failed.
    world.seed(record(std::nullopt, now + 10));
    EXPECT_EQ(provider_oauth::access(SERVICE, ACCOUNT).error(), "oauth_expired");
    world.seed("not json");
    EXPECT_EQ(provider_oauth::access(SERVICE, ACCOUNT).error(), "keychain_unavailable");

    // The unreadable record from the step before is still in place, so this error shows that the
    // client id is checked before the record is parsed.
    provider_oauth::testing::set_client_id(std::nullopt);
    EXPECT_EQ(provider_oauth::access(SERVICE, ACCOUNT).error(), "oauth_unconfigured");
}

TEST(BeehiivSignIn, BrowserSignInMakesAnOAuthAccount) {
    OAuthWorld world;
    FakeBrowser browser;
    world.token_replies({Reply{
        .body =
            R"({"access_token":"tok-1","token_type":"bearer","expires_in":100000,"refresh_token":"ref-1"})"}});
    // An empty publication list is enough for the new account's probe to pass.
    world.providers.server.script("GET", "/v2/publications", {Reply{.body = R"({"data":[]})"}});
    EXPECT_EQ(*world.run({{"kind", "auth_options"}}), (Json{{"beehiiv_oauth", true}}));

    auto answer = world.run({{"kind", "connect_oauth"}, {"name", "Signed in"}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["oauth"], true);
    EXPECT_EQ((*answer)["provider"], "beehiiv");

    // The authorization request: PKCE S256 and this sign-in's state; other redirects refused.
    EXPECT_TRUE(browser.url.starts_with(world.cloud.server.origin() + "/oauth/authorize?")) << browser.url;
    EXPECT_EQ(query_value(browser.url, "code_challenge_method"), "S256");
    EXPECT_EQ(query_value(browser.url, "client_id"), "test-client");
    EXPECT_TRUE(browser.wrong_state.starts_with("HTTP/1.1 400")) << browser.wrong_state;
    EXPECT_EQ(browser.other_address, "<refused>");
    EXPECT_TRUE(browser.redirect.starts_with("HTTP/1.1 200")) << browser.redirect;

    // The first request the cloud server saw is already the exchange of `the-code`, so neither
    // probe led to a token request.
    auto exchange_body = world.cloud.server.requests()[0].body;
    EXPECT_TRUE(exchange_body.starts_with("grant_type=authorization_code&code=the-code&code_verifier="))
        << exchange_body;
    // The form body has no question mark of its own; putting one in front lets `query_value` read
    // it like a URL.
    auto verifier = query_value("?" + exchange_body, "code_verifier");
    auto digest = support::sha256(verifier);
    // With S256 the challenge is the base64url form of the verifier's SHA-256 digest. It is worked
    // out again here from the verifier that was sent, which ties the browser's URL and the token
    // request to the same sign-in.
    EXPECT_EQ(query_value(browser.url, "code_challenge"),
              support::base64url_encode(
                  std::string_view(reinterpret_cast<const char *>(digest.data()), digest.size())));
    EXPECT_TRUE(exchange_body.ends_with(
        "&redirect_uri=http%3A%2F%2F127.0.0.1%3A33419%2Fcallback&client_id=test-client"));

    // The record is in the keychain only; the probe used the access token.
    std::string id = (*answer)["id"];
    // The reply granted 100000 seconds, and the stored expiry shows the one-day cap.
    EXPECT_EQ(world.cloud.keychain.item(SERVICE, id)->secret,
              R"({"access":"tok-1","refresh":"ref-1","expires_at":)" +
                  std::to_string(FakeCloud::NOW + 86400) + "}");
    EXPECT_EQ(testing_support::header(world.providers.server.requests().back(), "Authorization"),
              "Bearer tok-1");
    // The account list on disk must not hold the access token; the read is limited to 1 MiB.
    auto file = *project::bounded_read(world.drafts() / "accounts.json", 1 << 20);
    EXPECT_EQ(file.find("tok-1"), std::string::npos);
    auto rows = world.run({{"kind", "destinations"}, {"connection", id}});
    ASSERT_TRUE(rows) << rows.error();
}

TEST(BeehiivSignIn, NoClientIdAndNoRedirect) {
    OAuthWorld world;
    provider_oauth::testing::set_client_id(std::nullopt);
    EXPECT_EQ(*world.run({{"kind", "auth_options"}}), (Json{{"beehiiv_oauth", false}}));
    // No fake browser exists at this point, as the refusal comes before one is needed.
    EXPECT_EQ(world.run({{"kind", "connect_oauth"}, {"name", "n"}}).error(), "oauth_unconfigured");

    // The browser never comes back: the wait ends at its limit and nothing is stored.
    provider_oauth::testing::set_client_id("test-client");
    provider_oauth::testing::set_time_limit(std::chrono::milliseconds(300));
    FakeBrowser browser;
    // Set before `run`, because the thread that `open` starts reads it.
    browser.silent = true;
    EXPECT_EQ(world.run({{"kind", "connect_oauth"}, {"name", "n"}}).error(), "oauth_timed_out");
    EXPECT_EQ(world.token_posts(), 0u);
}
