// The guarded fetch against loopback servers reached only through its seam: refused URLs and
// addresses never connect, connections stay pinned to the first answer, redirects are followed by
// hand under the same rules, and the cross-origin facts are kept per hop.
#include <gtest/gtest.h>

#include "images/checks.h"
#include "support/fake_http_server.h"
#include "support/loopback_listener.h"
#include "support/scoped_env.h"
#include "test_net.h"

using testing_support::FakeHttpServer;
using testing_support::Reply;

namespace {

constexpr auto HTTP = FakeHttpServer::Scheme::http;

// The result is a point in time, not a duration, so a send that follows several redirects gets one
// budget of ten seconds for all of them. Each call starts a new one.
checks::Deadline soon() {
    return checks::Clock::now() + std::chrono::seconds(10);
}

// The result is unwrapped without a check, so even the URLs these tests expect to be refused must
// parse; it is send that has to turn them down.
support::url::Url parse(const std::string &text) {
    return support::url::parse(text).value();
}

// The location goes into the header as given, which lets a test hand over relative,
// scheme-relative and malformed targets.
Reply redirect(int status, std::string location) {
    return Reply{status, "", "", {{"Location", std::move(location)}}};
}

// An empty result does not say why the fetch failed, so tests that expect one mostly also check
// look-ups, connections or request counts to show where it stopped.
std::optional<checks::Sent> get(const TestNet &net, const std::string &url,
                                const std::optional<checks::Rendering> &rendering = std::nullopt) {
    return checks::send(net, parse(url), soon(), rendering, checks::Method::get);
}

TEST(GuardedFetch, RefusedUrlIsNeitherResolvedNorRequested) {
    TestNet net;
    // Each URL breaks a different rule: a local name, a loopback address, an unusual port, a path
    // word and a scheme.
    for (const char *url : {"http://localhost/", "http://127.0.0.1/", "https://cdn.fixture-img.net:8443/",
                            "https://cdn.fixture-img.net/unsubscribe", "ftp://cdn.fixture-img.net/"}) {
        EXPECT_FALSE(get(net, url)) << url;
    }
    // This net knows no names, so a failed look-up could also have emptied the results above. Zero
    // look-ups show that the URL alone was enough to refuse.
    EXPECT_EQ(net.lookups("cdn.fixture-img.net"), 0);
    EXPECT_EQ(net.lookups("localhost"), 0);
}

TEST(GuardedFetch, AnswersWithAnyRefusedAddressNeverConnect) {
    LoopbackListener listener;
    // Other tests connect to single addresses from this same range, so what gets this answer
    // refused is its length of 33 and not any one address in it.
    std::vector<std::string> many;
    for (int i = 1; i <= 33; ++i)
        many.push_back("192.0.2." + std::to_string(i));
    for (const auto &answer : std::vector<std::vector<std::string>>{{"127.0.0.1"},
                                                                    {"0.0.0.0"},
                                                                    {"10.0.0.1"},
                                                                    {"169.254.169.254"},
                                                                    {"::ffff:127.0.0.1"},
                                                                    {"64:ff9b::7f00:1"},
                                                                    {"192.0.2.1", "10.0.0.1"},
                                                                    many,
                                                                    {}}) {
        TestNet net;
        // The outer list holds one entry per look-up, so the whole answer here belongs to a single
        // look-up.
        net.name("cdn.fixture-img.net", {answer});
        // Every address leads to the listener: only the address rule stands between.
        for (const auto &address : answer)
            net.route(address, listener.port());
        EXPECT_FALSE(get(net, "http://cdn.fixture-img.net/a.png")) << ::testing::PrintToString(answer);
        // An empty result could also follow a connection that went wrong later, so the listener
        // itself is asked.
        EXPECT_FALSE(listener.connected()) << ::testing::PrintToString(answer);
    }
}

TEST(GuardedFetch, SecondLookUpCannotRebindTheHost) {
    FakeHttpServer server(HTTP);
    LoopbackListener listener;
    server.script("GET", "/start", {redirect(302, "/next")});
    server.script("GET", "/next", {Reply{200, "x", "image/png"}});
    TestNet net;
    // The first look-up gives an acceptable address and the second gives loopback. The redirect
    // stays on the same host, but its hop looks the name up again and must judge the new answer
    // afresh.
    net.name("cdn.fixture-img.net", {{"192.0.2.10"}, {"127.0.0.1"}});
    net.route("192.0.2.10", server.port());
    net.route("127.0.0.1", listener.port());

    EXPECT_FALSE(get(net, "http://cdn.fixture-img.net/start"));
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.count("GET", "/next"), 0u);
    // One look-up for each hop: the second did take place, and its answer is what stopped the
    // fetch before /next was requested.
    EXPECT_EQ(net.lookups("cdn.fixture-img.net"), 2);
    EXPECT_FALSE(listener.connected());
}

// Two host names with different addresses lead to one server, so a redirect between them is
// cross-origin while all requests still land in one log, in order. The server is a member
// initialised before the constructor body, which needs its port.
struct Fixture {
    FakeHttpServer server{HTTP};
    TestNet net;
    Fixture() {
        net.name("cdn.fixture-img.net", {{"192.0.2.1"}});
        net.name("img.fixture-img.net", {{"192.0.2.2"}});
        net.route("192.0.2.1", server.port());
        net.route("192.0.2.2", server.port());
    }
};

TEST(GuardedFetch, FollowsAtMostThreeRedirects) {
    Fixture f;
    f.server.script("GET", "/1", {redirect(301, "/2")});
    f.server.script("GET", "/2", {redirect(302, "http://img.fixture-img.net/3")});
    // A bare "4" replaces the last path segment of /3 and keeps the host that answered, so the
    // chain ends at /4 on img and not on cdn.
    f.server.script("GET", "/3", {redirect(307, "4")});
    f.server.script("GET", "/4", {Reply{200, "png", "image/png"}});
    auto sent = get(f.net, "http://cdn.fixture-img.net/1");
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->redirects, 3);
    EXPECT_EQ(sent->response.status, 200);
    EXPECT_EQ(sent->response.url, "http://img.fixture-img.net/4");
    EXPECT_EQ(sent->response.peer, (checks::Endpoint{"127.0.0.1", std::uint16_t(f.server.port())}));
    EXPECT_TRUE(sent->redirect_policies.empty());

    // Putting /0 in front makes four redirects. The fetch fails at the fourth, so /4 keeps the
    // count of one from the first chain.
    f.server.script("GET", "/0", {redirect(308, "/1")});
    EXPECT_FALSE(get(f.net, "http://cdn.fixture-img.net/0"));
    EXPECT_EQ(f.server.count("GET", "/4"), 1u);
}

TEST(GuardedFetch, RedirectTargetsPassTheSameRules) {
    // In order: a refused path, a loopback host, a port, an internal name, a broken IPv6 literal,
    // raw non-ASCII bytes, and a redirect with no Location at all.
    for (const auto &reply : {redirect(302, "/unsubscribe"), redirect(302, "//127.0.0.1/unsubscribe"),
                              redirect(302, "http://cdn.fixture-img.net:8080/unsubscribe"),
                              redirect(302, "http://db.internal/unsubscribe"), redirect(302, "http://[::1/"),
                              redirect(302, "/unsubscribe?\xC3\xA9"), Reply{302, "", ""}}) {
        Fixture f;
        // The internal name gets an address that is accepted for cdn and routed to the server, so
        // only the name itself can be the reason for refusal.
        f.net.name("db.internal", {{"192.0.2.1"}});
        f.server.script("GET", "/a", {reply});
        EXPECT_FALSE(get(f.net, "http://cdn.fixture-img.net/a")) << reply.headers.size();
        EXPECT_EQ(f.server.requests().size(), 1u);
    }
    // A relative target is resolved against the URL that answered.
    Fixture f;
    f.server.script("GET", "/dir/a", {redirect(302, "b?x=1")});
    f.server.script("GET", "/dir/b", {Reply{204, "", ""}});
    auto sent = get(f.net, "http://cdn.fixture-img.net/dir/a");
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->response.status, 204);
    EXPECT_EQ(f.server.requests().back().query, "x=1");
}

// A 303 turns other methods into GET, but HEAD must stay HEAD, or the second hop would fetch a
// body nobody asked for.
TEST(GuardedFetch, HeadStaysHeadAfter303) {
    Fixture f;
    f.server.script("HEAD", "/a", {redirect(303, "/b")});
    f.server.script("HEAD", "/b", {Reply{200, "body", "image/png"}});
    auto sent = checks::send(f.net, parse("http://cdn.fixture-img.net/a"), soon(), std::nullopt,
                             checks::Method::head);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->response.status, 200);
    EXPECT_EQ(f.server.count("HEAD", "/b"), 1u);
    EXPECT_EQ(f.server.count("GET", "/b"), 0u);
}

TEST(GuardedFetch, CarriesTheOriginAcrossRedirectsAsABrowserDoes) {
    Fixture f;
    Reply first = redirect(302, "http://img.fixture-img.net/2");
    first.headers.emplace_back("Access-Control-Allow-Origin", "*");
    first.headers.emplace_back("Access-Control-Allow-Origin", " https://o ");
    // The literal is split because a hex escape takes every hex digit after it, and would swallow
    // the "e". The non-ASCII value is recorded below as an empty string, which keeps it distinct
    // from an absent header.
    first.headers.emplace_back("Access-Control-Allow-Credentials", "tr\xC3\xBC"
                                                                   "e");
    f.server.script("GET", "/1", {first});
    f.server.script("GET", "/2", {redirect(302, "/3")});
    f.server.script("GET", "/3", {Reply{200, "png", "image/png"}});

    auto sent =
        get(f.net, "http://cdn.fixture-img.net/1#frag", checks::Rendering{"https://page.example.org", true});
    ASSERT_TRUE(sent);
    auto requests = f.server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(testing_support::header(requests[0], "origin"), "https://page.example.org");
    // The hop from cdn to img crosses origins a second time after the page's own request, so the
    // origin becomes "null". It stays so for /3, although that hop does not leave img.
    EXPECT_EQ(testing_support::header(requests[1], "origin"), "null");
    EXPECT_EQ(testing_support::header(requests[2], "origin"), "null");
    for (const auto &r : requests)
        EXPECT_EQ(testing_support::header(r, "accept-encoding"), "identity");
    EXPECT_EQ(sent->request_origin, "null");
    // Three requests leave two policies: only the hops that redirected are listed, and the final
    // answer is not among them.
    ASSERT_EQ(sent->redirect_policies.size(), 2u);
    // The two allow-origin headers are trimmed and joined with a comma, and the fragment is gone
    // from the URL.
    EXPECT_EQ(sent->redirect_policies[0],
              (checks::ImageResponsePolicy{"http://cdn.fixture-img.net/1", "https://page.example.org",
                                           std::nullopt, "*, https://o", ""}));
    EXPECT_EQ(sent->redirect_policies[1],
              (checks::ImageResponsePolicy{"http://img.fixture-img.net/2", "null", std::nullopt, std::nullopt,
                                           std::nullopt}));
    EXPECT_EQ(support::dump(support::Json(sent->redirect_policies[1])),
              R"({"finalUrl":"http://img.fixture-img.net/2","requestOrigin":"null","resourcePolicy":null,)"
              R"("allowOrigin":null,"allowCredentials":null})");

    // Without cors no origin is ever sent, and policies carry none.
    auto plain =
        get(f.net, "http://cdn.fixture-img.net/1", checks::Rendering{"https://page.example.org", false});
    ASSERT_TRUE(plain);
    auto all = f.server.requests();
    // The log still holds the three requests of the first fetch, so the check starts after them.
    for (std::size_t i = 3; i < all.size(); ++i)
        EXPECT_FALSE(testing_support::header(all[i], "origin"));
    EXPECT_EQ(plain->request_origin, std::nullopt);
    for (const auto &policy : plain->redirect_policies)
        EXPECT_EQ(policy.requestOrigin, std::nullopt);
}

TEST(GuardedFetch, NeverSendsTheFragment) {
    Fixture f;
    f.server.script("GET", "/p", {Reply{200, "x", "image/png"}});
    auto sent = get(f.net, "http://cdn.fixture-img.net/p?q=1#frag");
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->response.url, "http://cdn.fixture-img.net/p?q=1");
    EXPECT_EQ(f.server.requests().at(0).query, "q=1");
}

TEST(GuardedFetch, SilentServerFailsAtTheDeadline) {
    Fixture f;
    // The reply is held back for 1500 ms against a deadline of 300 ms, so waiting it out cannot
    // pass for success.
    f.server.script("GET", "/slow", {Reply{200, "x", "image/png", {}, std::chrono::milliseconds(1500)}});
    auto deadline = checks::Clock::now() + std::chrono::milliseconds(300);
    EXPECT_FALSE(checks::send(f.net, parse("http://cdn.fixture-img.net/slow"), deadline, std::nullopt,
                              checks::Method::get));
    // A deadline already past fails before any request.
    EXPECT_FALSE(checks::send(f.net, parse("http://cdn.fixture-img.net/slow"), checks::Clock::now(),
                              std::nullopt, checks::Method::get));
}

TEST(GuardedFetch, ProxyVariablesChangeNothing) {
    LoopbackListener proxy;
    // The variables name a live listener, so a client that heeded them would leave a connection
    // there to be seen.
    std::string dead = "http://127.0.0.1:" + std::to_string(proxy.port());
    ScopedEnv a("http_proxy", dead.c_str()), b("https_proxy", dead.c_str()), c("HTTP_PROXY", dead.c_str()),
        d("ALL_PROXY", dead.c_str()), e("all_proxy", dead.c_str());
    Fixture f;
    f.server.script("GET", "/p", {Reply{200, "x", "image/png"}});
    auto sent = get(f.net, "http://cdn.fixture-img.net/p");
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->response.status, 200);
    EXPECT_FALSE(proxy.connected());
}

TEST(GuardedFetch, HttpsToATestNameOverThePinnedAddress) {
    // Without a scheme argument the server speaks https, unlike the others here.
    FakeHttpServer server;
    server.script("GET", "/a.png", {Reply{200, "png", "image/png"}});
    TestNet net;
    net.name("cdn.fixture-img.net", {{"192.0.2.7"}});
    net.route("192.0.2.7", server.port());
    auto sent = get(net, "https://cdn.fixture-img.net/a.png");
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->response.status, 200);
    // The Host header carries the name without a port, although the connection went to the routed
    // port of the test server.
    EXPECT_EQ(testing_support::header(server.requests().at(0), "host"), "cdn.fixture-img.net");
}

TEST(GuardedFetch, SystemResolverAnswersAndHonoursTheDeadline) {
    const auto &net = checks::system_net();
    auto local = net.resolve("localhost", 80, soon());
    ASSERT_TRUE(local);
    // An empty list would let the loop below pass without checking anything.
    EXPECT_FALSE(local->empty());
    for (const auto &address : *local)
        EXPECT_FALSE(net.is_public(address)) << address.text();
    // The same name has just resolved, so the past deadline is what makes this call fail.
    EXPECT_FALSE(net.resolve("localhost", 80, checks::Clock::now() - std::chrono::seconds(1)));
}

} // namespace
