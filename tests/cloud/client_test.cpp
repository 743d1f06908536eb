/*
 * Checks how a JSON request to the cloud turns replies and connection failures into values or
 * exact error texts, and which build switches close the account and identity gates. The reply
 * cases script one answer per path on a loopback server and send each request through one small
 * helper. The gate cases need no server: they switch features off for a scope and ask both gates
 * again.
 */
#include "cloud/client.h"

#include <gtest/gtest.h>

#include "context/build_info_testing.h"
#include "support/fake_http_server.h"

namespace {

using testing_support::FakeHttpServer;
using testing_support::Reply;

Result<support::Json> get(const std::string &url) {
    return cloud::response_json(cloud::client().value(), platform::http_client::Request{"GET", url});
}

TEST(CloudClient, Replies) {
    FakeHttpServer server;
    server.script("GET", "/redirect", {Reply{302, "", "", {{"Location", "/target"}}}});
    server.script("GET", "/target", {Reply{200, "{}"}});
    server.script("GET", "/empty", {Reply{200, ""}});
    server.script("GET", "/null", {Reply{200, "null"}});
    server.script("GET", "/number", {Reply{200, "42"}});
    server.script("GET", "/html", {Reply{200, "<html>", "text/html"}});
    server.script("GET", "/denied", {Reply{403, "{}"}});

    EXPECT_EQ(get(server.origin() + "/redirect").error(), "Lanternix returned HTTP 302");
    // The 302 above is reported by its status and not followed, so the target is never requested.
    EXPECT_EQ(server.count("GET", "/target"), 0u);
    EXPECT_EQ(get(server.origin() + "/empty").error(), "Lanternix returned an unexpected response");
    EXPECT_EQ(get(server.origin() + "/html").error(), "Lanternix returned an unexpected response");
    EXPECT_EQ(get(server.origin() + "/denied").error(), "Lanternix returned HTTP 403");
    // A null or a bare number is a valid reply, unlike the empty body above, so a caller that
    // needs an object has to check for one.
    EXPECT_TRUE(get(server.origin() + "/null").value().is_null());
    EXPECT_EQ(get(server.origin() + "/number").value(), 42);
    // Relies on nothing listening on this loopback port: without a connection there is no status
    // to report.
    EXPECT_EQ(get("https://127.0.0.1:9/").error(), "Could not reach Lanternix");
    // Plain http is never spoken to the cloud.
    FakeHttpServer plain(FakeHttpServer::Scheme::http);
    EXPECT_EQ(get(plain.origin() + "/").error(), "Could not reach Lanternix");
    EXPECT_TRUE(plain.requests().empty());
}

TEST(CloudClient, Gates) {
    EXPECT_TRUE(cloud::require_account());
    EXPECT_TRUE(cloud::require_identity());
    {
        build_info::testing::ScopedDisable off("integrations.cloud.connectionIdentity");
        EXPECT_TRUE(cloud::require_account());
        EXPECT_EQ(cloud::require_identity().error(), "lanternix_api_disabled");
    }
    build_info::testing::ScopedDisable off("integrations.cloud.sharedConnection");
    // The identity gate needs this switch as well as its own, so turning off the shared connection
    // closes both.
    EXPECT_EQ(cloud::require_account().error(), "lanternix_api_disabled");
    EXPECT_EQ(cloud::require_identity().error(), "lanternix_api_disabled");
}

} // namespace
