/*
 * Exercises reading and renewing the shared OAuth connection against a fake server and secret
 * store. A test seeds a token record, scripts the reply to the token request, then asks either
 * through tokens, which yields the whole record, or through a captured session, whose access
 * yields just the access token. Both routes work on the same stored record and name the context
 * they expect, so one renewal serves several sessions and a sign-in under another context shuts
 * the old ones out.
 */
#include "cloud/access_tokens.h"

#include <gtest/gtest.h>

#include "platform/runtime.h"
#include "support/fake_cloud.h"

namespace {

using cloud::Tokens;
using testing_support::FakeCloud;
using testing_support::Reply;

constexpr std::uint64_t NOW = FakeCloud::NOW;

Tokens record(std::uint64_t expires_at, std::string context = "ctx-1",
              std::optional<std::string> refresh = "refresh-1") {
    return Tokens{cloud::GrantKind::oauth, "access-1",  std::move(refresh), expires_at,
                  std::move(context),      std::nullopt};
}

// The extra text is spliced in before the closing brace, so it must start with a comma, as in
// ,"refresh_token":"refresh-2".
Reply renewal(std::string access = "access-2", std::string extra = "") {
    return Reply{200, R"({"access_token":")" + access + R"(","expires_in":3600,"token_type":"bearer")" +
                          extra + "}"};
}

// Runs `count` calls at once on the blocking pool and waits for all of them.
template <class F> auto concurrently(int count, F call) {
    using R = decltype(call());
    std::vector<runtime::Receiver<R>> replies;
    for (int i = 0; i < count; ++i) {
        auto [tx, rx] = runtime::oneshot<R>();
        // Holding the sender through a shared pointer keeps the lambda copyable without copying
        // the sender, and lets the non-mutable lambda call send on it.
        runtime::spawn_blocking(
            [tx = std::make_shared<runtime::Sender<R>>(std::move(tx)), call] { tx->send(call()); });
        replies.push_back(std::move(rx));
    }
    // Waiting starts only after every call has been queued; waiting inside the first loop would
    // run them one after another. Results keep the order of starting, and the 60 seconds apply to
    // each reply.
    std::vector<R> results;
    for (auto &rx : replies)
        results.push_back(rx.wait_for(std::chrono::seconds(60)).value());
    return results;
}

TEST(AccessTokens, RenewsAtFortySecondsAndNotBefore) {
    FakeCloud cloud;
    cloud.server.script("POST", "/oauth/token", {renewal()});
    // With 41 seconds left the stored token is returned and no request is sent; with 40 left,
    // below, it is renewed first.
    cloud.seed(record(NOW + 41));
    EXPECT_EQ(cloud::tokens("oauth:shared", "ctx-1").value().access_token, "access-1");
    EXPECT_EQ(cloud.server.count("POST", "/oauth/token"), 0u);

    // Clears what the first call left behind, so the second case starts from the record seeded
    // next.
    cloud::testing::reset_connection();
    cloud.seed(record(NOW + 40));
    auto renewed = cloud::tokens("oauth:shared", "ctx-1").value();
    EXPECT_EQ(renewed.access_token, "access-2");
    EXPECT_EQ(renewed.refresh_token, "refresh-1"); // the reply had none
    // The new expiry is the current time plus the reply's expires_in of 3600, not an extension of
    // the old expiry.
    EXPECT_EQ(renewed.expires_at, NOW + 3600);
    EXPECT_EQ(cloud::tokens_from_json(cloud.secret()).value(), renewed);

    auto requests = cloud.server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, "grant_type=refresh_token&refresh_token=refresh-1&client_id=lanternix-desktop"
                                "&resource=https%3A%2F%2Fmcp.test");
    EXPECT_EQ(testing_support::header(requests[0], "Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_FALSE(testing_support::header(requests[0], "Authorization"));
    EXPECT_FALSE(testing_support::header(requests[0], "User-Agent"));
}

TEST(AccessTokens, ConcurrentCallersShareOneRenewal) {
    FakeCloud cloud;
    Reply slow = renewal("access-2", R"(,"refresh_token":"refresh-2")");
    // The delay holds the first renewal open long enough for the other callers to arrive while it
    // is still running.
    slow.delay = std::chrono::milliseconds(100);
    cloud.server.script("POST", "/oauth/token", {slow});
    cloud.seed(record(NOW - 1));
    auto results = concurrently(8, [] { return cloud::tokens("oauth:shared", "ctx-1"); });
    for (const auto &r : results) {
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->access_token, "access-2");
        EXPECT_EQ(r->refresh_token, "refresh-2");
    }
    // A single scripted reply also answers repeated requests, as the failure test below shows by
    // counting two, so this count is what proves the renewal was shared.
    EXPECT_EQ(cloud.server.count("POST", "/oauth/token"), 1u);
}

TEST(AccessTokens, FailedRenewalLeavesTheRecord) {
    FakeCloud cloud;
    cloud.server.script("POST", "/oauth/token", {Reply{401, R"({"error":"invalid_grant"})"}});
    cloud.seed(record(NOW));
    auto before = cloud.secret();
    EXPECT_EQ(cloud::tokens("oauth:shared", "ctx-1").error(), "Lanternix returned HTTP 401");
    // Capturing succeeds although the token is due; renewal is attempted only in access, which
    // reports the same 401 as a fixed code instead of the HTTP text.
    auto session = cloud::capture_api_session("main", "ctx-1").value();
    EXPECT_EQ(session.access().error(), "lanternix_auth_required");
    EXPECT_EQ(cloud.secret(), before);
    // A failure is not remembered: tokens and access each sent their own request.
    EXPECT_EQ(cloud.server.count("POST", "/oauth/token"), 2u);

    // A 200 reply without an access token is also a failure, with its own code, and must not
    // overwrite the stored record either.
    cloud.server.script("POST", "/oauth/token", {Reply{200, R"({"token_type":"bearer"})"}});
    EXPECT_EQ(cloud::tokens("oauth:shared", "ctx-1").error(),
              "Lanternix authorization did not return a token");
    EXPECT_EQ(session.access().error(), "lanternix_auth_rejected");
    EXPECT_EQ(cloud.secret(), before);
}

TEST(AccessTokens, WithoutARenewalPath) {
    {
        FakeCloud cloud;
        cloud.seed(record(NOW, "ctx-1", std::nullopt));
        EXPECT_EQ(cloud::tokens("oauth:shared", "ctx-1").error(), "Reconnect your Lanternix account");
        EXPECT_EQ(cloud::capture_api_session("main", "ctx-1").value().access().error(),
                  "lanternix_auth_required");
        // The context is checked before expiry: this record is due and has no refresh token, yet
        // the mismatch is what gets reported.
        EXPECT_EQ(cloud::tokens("oauth:shared", "ctx-2").error(), "lanternix_connection_changed");
        EXPECT_EQ(cloud::capture_api_session("main", "ctx-2").error(), "lanternix_connection_changed");
        EXPECT_TRUE(cloud.server.requests().empty());
    }
    FakeCloud cloud;
    EXPECT_EQ(cloud::tokens("oauth:shared", "ctx-1").error(), "Connect to Lanternix first");
    EXPECT_EQ(cloud::capture_api_session("main", "ctx-1").error(), "lanternix_auth_required");
    // Having no connection is a successful answer without a context here, whereas capturing a
    // session treats it as an error.
    EXPECT_FALSE(cloud::api_context("main").value());
}

TEST(ApiSessions, SessionsOfOneContextShareTheRenewal) {
    FakeCloud cloud;
    cloud.server.script("POST", "/oauth/token", {renewal("access-2")});
    auto stored = record(NOW);
    stored.identity = cloud::AccountIdentity{{"Org"}, {"me@example.com"}};
    cloud.seed(stored);
    // Both sessions are captured before the renewal. The second then gets access-2 without a
    // request of its own, so a session does not hold on to the token present at capture.
    auto first = cloud::capture_api_session("main", "ctx-1").value();
    auto second = cloud::capture_api_session("other", "ctx-1").value();
    EXPECT_EQ(cloud::api_context("main").value(), "ctx-1");

    EXPECT_EQ(first.access().value(), "access-2");
    EXPECT_EQ(second.access().value(), "access-2");
    EXPECT_EQ(cloud.server.count("POST", "/oauth/token"), 1u);
    // The stored identity survives the renewal.
    EXPECT_EQ(cloud::tokens_from_json(cloud.secret())->identity, stored.identity);
}

TEST(ApiSessions, ANewSignInEndsOldSessions) {
    FakeCloud cloud;
    cloud.seed(record(NOW + 3600));
    auto session = cloud::capture_api_session("main", "ctx-1").value();
    EXPECT_EQ(session.access().value(), "access-1");
    // The new record has the same access token and expiry as the old one; only the context
    // differs, and that alone ends the session.
    ASSERT_TRUE(cloud::store("oauth:shared", record(NOW + 3600, "ctx-2")));
    EXPECT_EQ(session.access().error(), "lanternix_connection_changed");
    EXPECT_EQ(cloud::capture_api_session("main", "ctx-1").error(), "lanternix_connection_changed");
    EXPECT_EQ(cloud::tokens("oauth:shared", "ctx-1").error(), "lanternix_connection_changed");
}

TEST(ApiSessions, MergeKeepsTheStoredIdentity) {
    auto stored = record(1);
    stored.identity = cloud::AccountIdentity{{"Org"}, {"me@example.com"}};
    // The refreshed record carries no identity, so the merge takes the expiry of 2 from it and the
    // identity from the stored record.
    auto merged = cloud::merge_refreshed(stored, record(2)).value();
    EXPECT_EQ(merged.identity, stored.identity);
    EXPECT_EQ(merged.expires_at, 2u);
    EXPECT_EQ(cloud::merge_refreshed(stored, record(2, "ctx-2")).error(), "lanternix_connection_changed");
}

} // namespace
