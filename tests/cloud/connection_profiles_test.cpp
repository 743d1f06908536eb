/*
 * Pins down how a stored connection becomes a profile scope, the id and context that prefix secret
 * keys and name a data directory. Each test seeds a record in a fake cloud, reads the current
 * scope and compares its id with a digest computed here from the expected JSON text. Opaque tokens
 * are identified by their grant context, signed ones by issuer and user. Later tests change or
 * remove the stored connection and ask whether a scope taken earlier still holds.
 */
#include "cloud/connection_profiles.h"

#include <gtest/gtest.h>

#include "context/build_info_testing.h"
#include "support/base64.h"
#include "support/data_home.h"
#include "support/digest.h"
#include "support/fake_cloud.h"
#include "support/temp_project.h"

namespace {

using connection_profiles::Scope;
using testing_support::FakeCloud;

// The last part is a fixed text and not a real signature; the cases turn on the token's shape and
// its claims.
std::string jwt(const std::string &payload) {
    return support::base64url_encode(R"({"alg":"RS256"})") + "." + support::base64url_encode(payload) +
           ".sig";
}

// sub and aud are raw JSON, so callers bring their own quotes and can pass another type:
// claims("5", iss) yields "sub":5. iss is quoted here and must be plain text.
std::string claims(const std::string &sub, const std::string &iss = "",
                   const std::string &aud = "\"https://mcp.test\"") {
    return R"({"sub":)" + sub + R"(,"iss":")" + iss + R"(","aud":)" + aud + "}";
}

// The reset comes first so that the next read takes the seeded record and not one remembered from
// an earlier row of the same test.
void connect(FakeCloud &cloud, std::string access, std::string context = "ctx-1") {
    cloud::testing::reset_connection();
    cloud.seed(cloud::Tokens{cloud::GrantKind::oauth, std::move(access), "r", FakeCloud::NOW + 3600,
                             std::move(context), std::nullopt});
}

TEST(ConnectionProfiles, OpaqueTokenBelongsToTheGrant) {
    FakeCloud cloud;
    connect(cloud, "opaque-token");
    auto scope = Scope::current("main").value();
    // The digest input is the compact JSON array, with no spaces and the tag first; any change to
    // that text would give existing users a new id and so another directory.
    EXPECT_EQ(scope.id, support::sha256_hex(R"(["lanternix-grant","ctx-1"])"));
    EXPECT_EQ(scope.context, "ctx-1");
    EXPECT_EQ(support::dump(support::Json(scope)), R"({"id":")" + *scope.id + R"(","context":"ctx-1"})");
    EXPECT_EQ(scope.key("provider:abc"), "profile:" + *scope.id + ":provider:abc");
    EXPECT_EQ(scope.directory("/data"), "/data/profiles/" + *scope.id);

    // A renewal keeps the context, and so the profile.
    ASSERT_TRUE(cloud::store("oauth:shared", cloud::Tokens{cloud::GrantKind::oauth, "opaque-2", "r",
                                                           FakeCloud::NOW + 7200, "ctx-1", std::nullopt}));
    // The stored access token is now opaque-2, but the scope holds only what derives from ctx-1,
    // so it still matches.
    EXPECT_TRUE(scope.ensure_current("main"));
    // A context with characters JSON escapes.
    connect(cloud, "opaque-token", "c\"t/x\n\xc3\xa9");
    // The quote and the newline are escaped before hashing, while the slash and the two UTF-8
    // bytes of the accented letter go in as they are.
    EXPECT_EQ(Scope::current("main")->id,
              support::sha256_hex("[\"lanternix-grant\",\"c\\\"t/x\\n\xc3\xa9\"]"));
}

TEST(ConnectionProfiles, SignedTokenChecks) {
    FakeCloud cloud;
    std::string iss = cloud.server.origin();
    // 128 characters is the longest subject accepted; a row below adds one more and is refused.
    std::string sub128(128, 'u');
    // A refused token gives an error and does not fall back to the context hash of opaque tokens,
    // even when it is just a.b. Issuer and audience are compared exactly, so a trailing slash
    // fails, and so does an array holding the right audience.
    struct Case {
        std::string token;
        bool accepted;
    } cases[] = {
        {jwt(claims("\"user-1\"", iss)), true},
        {jwt(claims("\"" + sub128 + "\"", iss)), true},
        {"." + support::base64url_encode(claims("\"user-1\"", iss)) + ".sig", true}, // empty header
        {jwt(" " + claims("\"user-1\"", iss) + "\n"), true},
        {jwt(claims("\"" + sub128 + "u\"", iss)), false},
        {jwt(claims("\"a\\tb\"", iss)), false},
        {jwt(claims("\"a\\u0085b\"", iss)), false},
        {jwt(claims("\"\"", iss)), false},
        {jwt(claims("5", iss)), false},
        {jwt(claims("\"user-1\"", iss + "/")), false},
        {jwt(claims("\"user-1\"", "https://other.example")), false},
        {jwt(claims("\"user-1\"", iss, "[\"https://mcp.test\"]")), false},
        {jwt(claims("\"user-1\"", iss, "\"https://mcp.test/\"")), false},
        {jwt("[1]"), false},
        {jwt("{} {}"), false},
        {"a.b", false},
        {"a.b.c.d", false},
        {support::base64url_encode("{}") + "." + support::base64url_encode(claims("\"user-1\"", iss)) + ".",
         false},
        // The payload with its padding, or with bits set past its last byte.
        {"h." + support::base64url_encode(claims("\"user-1\"", iss)) + "==.s", false},
        {"h." + support::base64url_encode("{\"sub\":\"u\"}") + ".s", false},
    };
    for (const auto &c : cases) {
        connect(cloud, c.token);
        auto scope = Scope::current("main");
        EXPECT_EQ(bool(scope), c.accepted) << c.token;
        if (scope && c.token == cases[0].token)
            EXPECT_EQ(scope->id, support::sha256_hex("[\"lanternix-user\",\"" + iss + "\",\"user-1\"]"));
    }
    // Bits past the end: "QQ" is "A" with no spare bits set, "QR" the same byte with one set.
    EXPECT_EQ(support::base64url_decode_strict("QQ"), "A");
    // Q is 16 and R is 17 in the alphabet. Two characters carry 12 bits: 8 make the byte 0x41 and
    // 4 are left over, 0000 for QQ and 0001 for QR.
    EXPECT_FALSE(support::base64url_decode_strict("QR"));
    EXPECT_FALSE(support::base64url_decode_strict("QQ=="));
    EXPECT_EQ(support::base64url_decode("QQ=="), "A"); // the lenient decoder is unchanged
}

TEST(ConnectionProfiles, SameUserSignedInAgainKeepsTheIdNotTheScope) {
    FakeCloud cloud;
    auto token = jwt(claims("\"user-1\"", cloud.server.origin()));
    connect(cloud, token, "ctx-1");
    auto before = Scope::current("main").value();
    ASSERT_TRUE(cloud::store("oauth:shared", cloud::Tokens{cloud::GrantKind::oauth, token, "r",
                                                           FakeCloud::NOW + 3600, "ctx-2", std::nullopt}));
    auto after = Scope::current("main").value();
    // Issuer and user are unchanged, so the second sign-in finds the same keys and directory.
    EXPECT_EQ(after.id, before.id);
    EXPECT_EQ(after.context, "ctx-2");
    // The context is compared as well as the id, so work begun under the first sign-in is turned
    // away although its id is still right.
    EXPECT_EQ(before.ensure_current("main").error(), "lanternix_profile_changed");
    ASSERT_TRUE(cloud::shared::disconnect());
    EXPECT_EQ(after.ensure_current("main").error(), "lanternix_profile_changed");
}

TEST(ConnectionProfiles, NoConnectionAndProfilesOff) {
    FakeCloud cloud;
    TempDir data;
    ScopedDataHome home(data.path());
    EXPECT_EQ(connection_profiles::connection_profile("main").value(), std::nullopt);
    // Having no connection is a valid answer for connection_profile, but directory has no id to
    // build a path from and must fail.
    EXPECT_EQ(connection_profiles::directory("main").error(), "lanternix_profile_required");
    connect(cloud, "opaque", "");
    // A record with an empty context counts as no profile, just as if nothing were stored.
    EXPECT_EQ(connection_profiles::connection_profile("main").value(), std::nullopt);

    connect(cloud, "opaque");
    auto id = *Scope::current("main")->id;
    EXPECT_EQ(connection_profiles::directory("main").value(),
              data.path() / "app.lanternix.desktop" / "profiles" / id);

    build_info::testing::ScopedDisable off("integrations.connectionProfiles");
    EXPECT_EQ(connection_profiles::connection_profile("main").error(), "operation_disabled");
    // The connection seeded above is still stored, yet the scope comes back empty. Keys then carry
    // no prefix and the directory is the base folder, without the profiles level.
    auto empty = Scope::current("main").value();
    EXPECT_EQ(empty, Scope{});
    EXPECT_EQ(empty.key("secret"), "secret");
    EXPECT_EQ(connection_profiles::directory("main").value(), data.path() / "app.lanternix.desktop");
    EXPECT_EQ(support::dump(support::Json(empty)), R"({"id":null,"context":null})");
}

} // namespace
