/*
 * Covers how the shared connection is reported: its status, the account identity behind it, and
 * the summary for the about view. The identity is fetched from the server with the access token,
 * checked by parse_identity, and kept in the stored token record, from which later status and
 * account calls are answered. Build switches turn off the identity cache, the about entry or the
 * whole connection, and each ScopedDisable acts until its scope ends. Replies are compared as
 * dumped JSON text, so member order and absent members count.
 */
#include "cloud/account.h"

#include <gtest/gtest.h>

#include <functional>

#include "context/build_info_testing.h"
#include "cloud/cloud.h"
#include "cloud/shared_connection.h"
#include "support/fake_cloud.h"

namespace {

using cloud::Tokens;
using support::Json;
using testing_support::FakeCloud;
using testing_support::Reply;

// The expiry lies an hour ahead, so no test here sets off a token renewal and the recorded
// requests are identity fetches only.
Tokens record(std::optional<cloud::AccountIdentity> identity = std::nullopt, std::string context = "ctx-1") {
    return Tokens{cloud::GrantKind::oauth, "access-1",         "refresh-1",
                  FakeCloud::NOW + 3600,   std::move(context), std::move(identity)};
}

std::string status_text() {
    return support::dump(Json(cloud::cloud_status("main").value()));
}

TEST(CloudStatus, Replies) {
    FakeCloud cloud;
    EXPECT_EQ(status_text(),
              R"({"connected":false,"oauth_available":true,"signup_available":false,"context":null})");
    cloud.seed(record());
    // The first status call has already found no connection, so that state is cleared before the
    // seeded record is read. The store call below goes through the connection itself and needs no
    // reset.
    cloud::testing::reset_connection();
    EXPECT_EQ(status_text(),
              R"({"connected":true,"oauth_available":true,"signup_available":false,"context":"ctx-1"})");
    ASSERT_TRUE(cloud::store("oauth:shared", record(cloud::AccountIdentity{{"Org"}, {"me@example.com"}})));
    EXPECT_EQ(status_text(),
              R"({"connected":true,"oauth_available":true,"signup_available":false,"context":"ctx-1",)"
              R"("identity":{"organisation":{"name":"Org"},"user":{"email":"me@example.com"}}})");
    // A cached identity answers cloud_account without a request.
    EXPECT_EQ(support::dump(Json(cloud::cloud_account("main").value())),
              R"({"context":"ctx-1","organisation":{"name":"Org"},"user":{"email":"me@example.com"}})");
    EXPECT_TRUE(cloud.server.requests().empty());
    {
        // The record still holds the identity; with the cache switched off, status leaves the
        // member out instead of writing null, as it does for a missing context.
        build_info::testing::ScopedDisable off("integrations.cloud.connectionIdentityCache");
        EXPECT_EQ(status_text(),
                  R"({"connected":true,"oauth_available":true,"signup_available":false,"context":"ctx-1"})");
    }
    // With the connection switched off, both calls fail with a code, even though a record is
    // stored; status does not fall back to "connected": false.
    build_info::testing::ScopedDisable off("integrations.cloud.sharedConnection");
    EXPECT_EQ(cloud::cloud_status("main").error(), "lanternix_api_disabled");
    EXPECT_EQ(cloud::cloud_account("main").error(), "lanternix_api_disabled");
}

TEST(CloudAccount, FetchesOnceAndKeepsTheIdentity) {
    FakeCloud cloud;
    // The reply has surplus members at two levels, "extra" and "x", which must not reach the
    // result, while the spaces around the name are kept as sent.
    cloud.server.script(
        "GET", "/oauth/connection",
        {Reply{200, R"({"organisation":{"name":" Org ","extra":1},"user":{"email":"me@x"},"x":2})"}});
    cloud.seed(record());
    // The first pass fetches and stores the identity, the second is answered from the record,
    // hence the single request counted below.
    for (int i = 0; i < 2; ++i) {
        auto reply = cloud::cloud_account("main");
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ(support::dump(Json(*reply)),
                  R"({"context":"ctx-1","organisation":{"name":" Org "},"user":{"email":"me@x"}})");
    }
    auto requests = cloud.server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(testing_support::header(requests[0], "Authorization"), "Bearer access-1");
    EXPECT_EQ(testing_support::header(requests[0], "Accept"), "application/json");
    EXPECT_EQ(cloud::tokens_from_json(cloud.secret())->identity->organisation.name, " Org ");
    EXPECT_TRUE(std::holds_alternative<about::ConnectedAs>(cloud::about_connection()));
}

TEST(CloudAccount, UnacceptableIdentities) {
    FakeCloud cloud;
    std::string long_name(2048, 'n');
    // Pairs a server reply with the expected verdict. The first two rows fix the length limit: a
    // name of 2048 letters passes and one of 2049 fails. The others cover names that are blank,
    // including the ideographic space U+3000, an empty email, control characters such as tab,
    // U+007F and U+0085, and members that are missing or of the wrong type. Escapes like \t sit in
    // raw strings, so the JSON parser decodes them.
    struct Case {
        std::string reply;
        bool accepted;
    } cases[] = {
        {R"({"organisation":{"name":")" + long_name + R"("},"user":{"email":"a@b"}})", true},
        {R"({"organisation":{"name":")" + long_name + R"(n"},"user":{"email":"a@b"}})", false},
        {R"({"organisation":{"name":"   "},"user":{"email":"a@b"}})", false},
        {R"({"organisation":{"name":"\u3000"},"user":{"email":"a@b"}})", false},
        {R"({"organisation":{"name":"O"},"user":{"email":""}})", false},
        {R"({"organisation":{"name":"a\tb"},"user":{"email":"a@b"}})", false},
        {R"({"organisation":{"name":"a\nb"},"user":{"email":"a@b"}})", false},
        {R"({"organisation":{"name":"a\u007fb"},"user":{"email":"a@b"}})", false},
        {R"({"organisation":{"name":"a\u0085b"},"user":{"email":"a@b"}})", false},
        {R"({"organisation":{"name":"O"},"user":"a@b"})", false},
        {R"({"organisation":{},"user":{"email":"a@b"}})", false},
        {R"([])", false},
    };
    for (const auto &c : cases) {
        auto identity = cloud::parse_identity(Json::parse(c.reply));
        // The message shows only the first 80 bytes, since two of the replies hold over 2000.
        EXPECT_EQ(bool(identity), c.accepted) << c.reply.substr(0, 80);
        if (!identity) {
            EXPECT_EQ(identity.error(), "lanternix_account_unavailable");
        }
    }
}

TEST(CloudAccount, ConnectionChangedDuringTheFetch) {
    // A new sign-in, or a disconnect, completes while the identity is being fetched.
    struct Case {
        const char *name;
        std::function<void()> change;
        const char *stored; // the item afterwards; empty: a record without identity
    } cases[] = {
        {"sign-in", [] { EXPECT_TRUE(cloud::store("oauth:shared", record(std::nullopt, "ctx-2"))); }, ""},
        {"disconnect", [] { EXPECT_TRUE(cloud::shared::disconnect()); }, "null"},
    };
    for (const auto &c : cases) {
        FakeCloud cloud;
        cloud.seed(record());
        // The change runs inside the server's handler, so it is finished before the reply goes
        // out. The identity that arrives then belongs to a connection that is gone.
        cloud.server.on("GET", "/oauth/connection", [&](const testing_support::RecordedRequest &) {
            c.change();
            return Reply{200, R"({"organisation":{"name":"Org"},"user":{"email":"a@b"}})"};
        });
        EXPECT_EQ(cloud::cloud_account("main").error(), "lanternix_connection_changed") << c.name;
        if (*c.stored) {
            EXPECT_EQ(cloud.secret(), c.stored);
        } else {
            // The record of the new sign-in must not pick up the identity fetched with the old
            // token.
            EXPECT_FALSE(cloud::tokens_from_json(cloud.secret()).value().identity) << c.name;
        }
    }
}

TEST(CloudAccount, WithoutIdentityCacheEveryCallAsks) {
    FakeCloud cloud;
    build_info::testing::ScopedDisable off("integrations.cloud.connectionIdentityCache");
    cloud.server.script("GET", "/oauth/connection",
                        {Reply{200, R"({"organisation":{"name":"O"},"user":{"email":"e"}})"}});
    cloud.seed(record());
    ASSERT_TRUE(cloud::cloud_account("main"));
    ASSERT_TRUE(cloud::cloud_account("main"));
    // Without the cache the identity is neither read from the record nor written to it, so two
    // calls make two requests.
    EXPECT_EQ(cloud.server.count("GET", "/oauth/connection"), 2u);
    EXPECT_FALSE(cloud::tokens_from_json(cloud.secret()).value().identity);
}

TEST(CloudAccount, NothingStored) {
    FakeCloud cloud;
    cloud.seed(record(), "other"); // not an item of the shared connection
    EXPECT_EQ(cloud::cloud_account("main").error(), "lanternix_auth_required");
    // A missing record is noticed before anything is sent.
    EXPECT_TRUE(cloud.server.requests().empty());
}

TEST(AboutConnection, OnlyFromTheLoadedConnection) {
    FakeCloud cloud;
    cloud.seed(record());
    // The summary does not load the connection itself: a seeded record counts only after
    // shared::load has run.
    EXPECT_TRUE(std::holds_alternative<about::NotConnected>(cloud::about_connection()));
    ASSERT_TRUE(cloud::shared::load("main"));
    // The loaded record has no identity, so the connection is reported without an account; with a
    // stored identity it is ConnectedAs, as in the fetch test above.
    EXPECT_TRUE(std::holds_alternative<about::ConnectedHidden>(cloud::about_connection()));
    // Switching off the about entry reports NotConnected even though the connection stays loaded.
    build_info::testing::ScopedDisable off("workspace.about.connection");
    EXPECT_TRUE(std::holds_alternative<about::NotConnected>(cloud::about_connection()));
}

} // namespace
