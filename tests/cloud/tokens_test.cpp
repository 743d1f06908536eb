/*
 * Covers the token record from end to end: building it from an authorization reply, writing and
 * reading its JSON form, printing it, and storing it under a labelled keychain item. Decoding
 * takes the reply, the context of the sign-in and an optional earlier record whose values may
 * carry over. Expiry is compared exactly against the fake cloud's fixed time. The tables keep
 * accepted and refused inputs side by side, so they mark the limits a change must not move.
 */
#include "cloud/tokens.h"

#include <gtest/gtest.h>
#include <sstream>

#include "context/build_info_testing.h"
#include "support/fake_cloud.h"

namespace {

using cloud::Tokens;
using support::Json;
using testing_support::FakeCloud;

constexpr const char *NO_TOKEN = "Lanternix authorization did not return a token";

TEST(DecodedTokens, RefusesUnusableAccessTokens) {
    FakeCloud cloud;
    // Control characters are refused anywhere in the token, including DEL and U+0085, which is c2
    // 85 in UTF-8. The b after it is written \x62 because a plain b is a hex digit and would be
    // read as part of the escape.
    for (const char *reply : {R"({"access_token":"a\tb"})", R"({"access_token":"a\nb"})",
                              "{\"access_token\":\"a\xc2\x85\x62\"}", R"({"access_token":"a\u007fb"})",
                              R"({"access_token":""})", R"({})", R"({"access_token":5})", R"([])"})
        EXPECT_EQ(cloud::decoded_tokens(Json::parse(reply), "ctx", nullptr).error(), NO_TOKEN) << reply;
}

TEST(DecodedTokens, LifetimeAndTokenType) {
    FakeCloud cloud;
    // Lifetimes are in seconds: 120 is kept, 90000 is cut to 86400, and a missing, negative or
    // fractional one becomes 3600, but 0 is refused. The type is compared without regard to case
    // but not trimmed, so "bearer " fails, while a type that is not a string is ignored.
    struct Case {
        const char *reply;
        std::optional<std::uint64_t> lifetime; // none: refused with lanternix_auth_rejected
    } cases[] = {
        {R"({"access_token":"t","expires_in":0})", std::nullopt},
        {R"({"access_token":"t","expires_in":90000})", 86400},
        {R"({"access_token":"t","expires_in":120})", 120},
        {R"({"access_token":"t","expires_in":"3600"})", 3600},
        {R"({"access_token":"t","expires_in":-5})", 3600},
        {R"({"access_token":"t","expires_in":1.5})", 3600},
        {R"({"access_token":"t"})", 3600},
        {R"({"access_token":"t","token_type":"Bearer"})", 3600},
        {R"({"access_token":"t","token_type":"BEARER"})", 3600},
        {R"({"access_token":"t","token_type":5})", 3600},
        {R"({"access_token":"t","token_type":"mac"})", std::nullopt},
        {R"({"access_token":"t","token_type":"bearer "})", std::nullopt},
    };
    for (const auto &c : cases) {
        auto record = cloud::decoded_tokens(Json::parse(c.reply), "ctx", nullptr);
        if (!c.lifetime) {
            // This differs from NO_TOKEN: a token did arrive, but its lifetime or type rules it
            // out.
            EXPECT_EQ(record.error(), "lanternix_auth_rejected") << c.reply;
            continue;
        }
        ASSERT_TRUE(record) << c.reply;
        EXPECT_EQ(record->expires_at, FakeCloud::NOW + *c.lifetime) << c.reply;
    }
}

TEST(DecodedTokens, InheritsOnlyFromTheSameContext) {
    FakeCloud cloud;
    Tokens previous{
        cloud::GrantKind::signup, "old", "refresh-old", 1, "ctx", cloud::AccountIdentity{{"Org"}, {"a@b.c"}}};
    // The reply brings only an access token, so the kind, the refresh token and the identity all
    // come from the earlier record.
    auto same = cloud::decoded_tokens(Json::parse(R"({"access_token":"new"})"), "ctx", &previous).value();
    EXPECT_EQ(same.kind, cloud::GrantKind::signup);
    EXPECT_EQ(same.refresh_token, "refresh-old");
    EXPECT_EQ(same.identity, previous.identity);
    auto replaced =
        cloud::decoded_tokens(Json::parse(R"({"access_token":"new","refresh_token":""})"), "ctx", &previous)
            .value();
    // An empty refresh token counts as present and replaces the old one; only an absent field
    // inherits.
    EXPECT_EQ(replaced.refresh_token, "");
    auto other = cloud::decoded_tokens(Json::parse(R"({"access_token":"new"})"), "ctx-2", &previous).value();
    // With another context the earlier record is ignored, so a new sign-in cannot pick up the
    // refresh token or identity of a different account.
    EXPECT_EQ(other.kind, cloud::GrantKind::oauth);
    EXPECT_FALSE(other.refresh_token);
    EXPECT_FALSE(other.identity);
    EXPECT_EQ(other.context, "ctx-2");
}

TEST(TokenRecord, JsonForm) {
    Tokens plain{cloud::GrantKind::oauth, "a", std::nullopt, 7, "c", std::nullopt};
    // A missing refresh token is written as null, but a missing identity leaves its key out
    // altogether.
    EXPECT_EQ(cloud::tokens_json(plain).value(),
              R"({"kind":"oauth","access_token":"a","refresh_token":null,"expires_at":7,"context":"c"})");
    Tokens full{cloud::GrantKind::signup, "a", "r", 7, "c", cloud::AccountIdentity{{"Org"}, {"u@x"}}};
    auto text = cloud::tokens_json(full).value();
    EXPECT_EQ(text, R"({"kind":"signup","access_token":"a","refresh_token":"r","expires_at":7,"context":"c",)"
                    R"("identity":{"organisation":{"name":"Org"},"user":{"email":"u@x"}}})");
    // White space around the document is accepted, unlike the trailing x in the list of bad texts
    // below.
    EXPECT_EQ(cloud::tokens_from_json(" " + text + "\n").value(), full);

    // Unknown keys are skipped and a missing kind means oauth, so records written without that
    // field can still be read.
    auto read = cloud::tokens_from_json(R"({"access_token":"a","expires_at":7,"context":"c","extra":1})");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->kind, cloud::GrantKind::oauth);
    EXPECT_FALSE(read->refresh_token);

    // Context and expiry are required, and expiry must be a whole number that is not negative. A
    // repeated key is refused rather than letting one value win, and an identity needs its user as
    // well as its organisation.
    for (const char *bad : {
             R"({"access_token":"a","expires_at":7})",
             R"({"access_token":"a","context":"c"})",
             R"({"access_token":"a","expires_at":-7,"context":"c"})",
             R"({"access_token":"a","expires_at":7.5,"context":"c"})",
             R"({"access_token":"a","expires_at":7,"context":"c","kind":"other"})",
             R"({"access_token":"a","expires_at":7,"context":"c","context":"d"})",
             R"({"access_token":"a","expires_at":7,"context":"c","identity":{"organisation":{"name":"O"}}})",
             R"({"access_token":"a","expires_at":7,"context":"c"} x)",
             "null",
         })
        EXPECT_FALSE(cloud::tokens_from_json(bad)) << bad;
}

TEST(TokenRecord, PrinterHidesTheTokens) {
    Tokens t{cloud::GrantKind::oauth, "secret-access", "secret-refresh", 7, "ctx", std::nullopt};
    std::ostringstream out;
    cloud::PrintTo(t, &out);
    // GoogleTest prints values through PrintTo when a check fails, so tokens would otherwise reach
    // the logs. Both tokens contain the word secret, so one search covers them.
    EXPECT_EQ(out.str().find("secret"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("ctx"), std::string::npos);
}

TEST(CloudKeychain, LabelsAndRewrites) {
    FakeCloud cloud;
    auto service = cloud::keychain_service();
    EXPECT_EQ(service, "app.lanternix.desktop.cloud");
    EXPECT_EQ(cloud::keychain::label("es"), "Cuenta de Lanternix");
    // Only the exact code es selects Spanish; a regional form gets the English label.
    EXPECT_EQ(cloud::keychain::label("es-ES"), "Lanternix account");

    cloud::keychain::SPANISH = true;
    ASSERT_TRUE(cloud::keychain::write(service, "a", "one"));
    // Switched back before the second write, so that the write happens under English and later
    // tests do not inherit the global flag.
    cloud::keychain::SPANISH = false;
    ASSERT_TRUE(cloud::keychain::write(service, "a", "two"));
    // Rewriting an item replaces its secret but keeps the label it was created with, even if the
    // language has changed since.
    EXPECT_EQ(cloud.keychain.item(service, "a")->label, "Cuenta de Lanternix");
    EXPECT_EQ(cloud.keychain.item(service, "a")->secret, "two");

    build_info::testing::ScopedDisable off("integrations.cloud.keychainLabels");
    EXPECT_FALSE(cloud::keychain::label("en"));
    ASSERT_TRUE(cloud::keychain::write(service, "b", "x"));
    // Without labels the write still succeeds, and the item is created with an empty one.
    EXPECT_EQ(cloud.keychain.item(service, "b")->label, "");
}

} // namespace
