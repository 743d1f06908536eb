#include <gtest/gtest.h>

#include "storage/s3_client.h"
#include "support/digest.h"

namespace {

using s3_client::Config;
using s3_client::Credentials;

// AWS's published Signature Version 4 examples for S3: these keys, this time, this region,
// bucket "examplebucket" addressed in the host name.
const Credentials EXAMPLE_KEYS{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
                               std::nullopt};
constexpr const char *EXAMPLE_TIME = "20130524T000000Z";

Config example_connection() {
    Config c;
    c.id = "example";
    c.name = "Example";
    c.provider = "compatible";
    c.endpoint = "https://s3.amazonaws.com";
    c.region = "us-east-1";
    c.pathStyle = false;
    c.urlKind = "signed";
    return c;
}

std::string signature_of(const std::string &authorization) {
    auto at = authorization.find("Signature=");
    return at == std::string::npos ? "" : authorization.substr(at + 10);
}

std::string query_value(const std::string &link, const std::string &name) {
    auto at = link.find(name + "=");
    if (at == std::string::npos)
        return "";
    auto end = link.find('&', at);
    return link.substr(at + name.size() + 1,
                       end == std::string::npos ? std::string::npos : end - at - name.size() - 1);
}

TEST(S3Signing, PublishedHeaderExamples) {
    struct Case {
        const char *what;
        const char *method;
        const char *key;
        s3_client::Pairs query;
        s3_client::Pairs headers;
        const char *body;
        const char *signed_list;
        const char *signature;
    };
    const Case cases[] = {
        {"GET object with a range",
         "GET",
         "test.txt",
         {},
         {{"Range", "bytes=0-9"}},
         "",
         "host;range;x-amz-content-sha256;x-amz-date",
         "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
        {"PUT object",
         "PUT",
         "test$file.text",
         {},
         {{"Date", "Fri, 24 May 2013 00:00:00 GMT"}, {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
         "Welcome to Amazon S3.",
         "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
         "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
        {"GET bucket lifecycle",
         "GET",
         "",
         {{"lifecycle", ""}},
         {},
         "",
         "host;x-amz-content-sha256;x-amz-date",
         "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
        {"GET bucket listing",
         "GET",
         "",
         {{"max-keys", "2"}, {"prefix", "J"}},
         {},
         "",
         "host;x-amz-content-sha256;x-amz-date",
         "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
    };
    for (const auto &k : cases) {
        auto url = s3_client::object_url(example_connection(), "examplebucket", k.key, k.query);
        ASSERT_TRUE(url) << k.what;
        auto headers = s3_client::signed_headers(k.method, *url, EXAMPLE_KEYS, "us-east-1", k.body,
                                                 EXAMPLE_TIME, k.headers);
        ASSERT_TRUE(headers) << k.what;
        EXPECT_EQ(headers->at("host"), "examplebucket.s3.amazonaws.com") << k.what;
        EXPECT_EQ(
            headers->at("authorization"),
            std::string("AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
                        "SignedHeaders=") +
                k.signed_list + ",Signature=" + k.signature)
            << k.what;
    }
}

TEST(S3Signing, PublishedPresignedExample) {
    auto day = s3_client::presign(example_connection(), EXAMPLE_KEYS, "examplebucket", "test.txt", false,
                                  EXAMPLE_TIME, "86400");
    ASSERT_TRUE(day);
    EXPECT_EQ(*day, "https://examplebucket.s3.amazonaws.com/test.txt?X-Amz-Algorithm=AWS4-HMAC-SHA256"
                    "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"
                    "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400"
                    "&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404"
                    "&X-Amz-SignedHeaders=host");
    auto hour = s3_client::presign(example_connection(), EXAMPLE_KEYS, "examplebucket", "test.txt", false,
                                   EXAMPLE_TIME);
    ASSERT_TRUE(hour);
    EXPECT_EQ(query_value(*hour, "X-Amz-Expires"), "3600");
    EXPECT_EQ(query_value(*hour, "X-Amz-Signature"),
              "b6853c82ee714d27db80198e4344d53703faf33b6bcce8dbc96a96879a857a22");
}

TEST(S3Signing, EncodingAndCanonicalQuery) {
    EXPECT_EQ(s3_client::encode("a b/c~", true), "a%20b/c~");
    EXPECT_EQ(s3_client::encode("a b/c~", false), "a%20b%2Fc~");
    EXPECT_EQ(s3_client::encode("\u00e9", true), "%C3%A9");
    EXPECT_EQ(s3_client::encode("a+b$_-.", true), "a%2Bb%24_-.");

    EXPECT_EQ(s3_client::canonical_query({{"prefix", ""}, {"list-type", "2"}}), "list-type=2&prefix=");
    EXPECT_EQ(s3_client::canonical_query({{"delimiter", "/"}}), "delimiter=%2F");
    EXPECT_EQ(s3_client::canonical_query({{"a", "2"}, {"a", "1"}, {"ab", ""}}), "a=1&a=2&ab=");
    EXPECT_EQ(s3_client::canonical_query({{"list-type", "2"}, {"X-Amz-Date", "t"}}),
              "X-Amz-Date=t&list-type=2");
    EXPECT_EQ(s3_client::canonical_query({}), "");
}

TEST(S3Signing, SignedHeaderSets) {
    auto url = *s3_client::safe_url("https://s3.example.com/bucket/key");
    auto plain =
        s3_client::signed_headers("GET", url, {"AK", "SK", std::nullopt}, "us-east-1", "", EXAMPLE_TIME, {});
    ASSERT_TRUE(plain);
    // The payload of an empty body is hashed too; only presigned links go unsigned.
    EXPECT_EQ(plain->at("x-amz-content-sha256"), support::sha256_hex(""));
    EXPECT_NE(plain->at("authorization").find("SignedHeaders=host;x-amz-content-sha256;x-amz-date,"),
              std::string::npos);
    EXPECT_EQ(plain->size(), 4u);

    auto with_token = s3_client::signed_headers(
        "PUT", url, {"AK", "SK", "TOKEN"}, "us-east-1", "body", EXAMPLE_TIME,
        {{"Content-Type", "  text/plain;   charset=utf-8  "}, {"If-Match", "\"abc\""}});
    ASSERT_TRUE(with_token);
    EXPECT_EQ(with_token->at("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(with_token->at("x-amz-security-token"), "TOKEN");
    EXPECT_NE(with_token->at("authorization")
                  .find("SignedHeaders=content-type;host;if-match;x-amz-content-sha256;x-amz-date;"
                        "x-amz-security-token,"),
              std::string::npos);

    // A caller's Host replaces the computed one, in the request and in the signature alike.
    auto own_host = s3_client::signed_headers("GET", url, {"AK", "SK", std::nullopt}, "us-east-1", "",
                                              EXAMPLE_TIME, {{"Host", "other.example.com"}});
    ASSERT_TRUE(own_host);
    EXPECT_EQ(own_host->at("host"), "other.example.com");
    EXPECT_NE(signature_of(own_host->at("authorization")), signature_of(plain->at("authorization")));

    EXPECT_EQ(
        s3_client::signed_headers("GET", url, {"", "SK", std::nullopt}, "us-east-1", "", EXAMPLE_TIME, {})
            .error(),
        "s3_invalid_credentials");
}

TEST(S3Signing, PresignedFolderAndTokenLinks) {
    Config c = example_connection();
    c.pathStyle = true;
    auto folder =
        s3_client::presign(c, {"AK", "SK", "TOK/EN"}, "examplebucket", "site/web", true, EXAMPLE_TIME);
    ASSERT_TRUE(folder);
    EXPECT_TRUE(folder->starts_with("https://s3.amazonaws.com/examplebucket/?X-Amz-Algorithm=")) << *folder;
    auto order = [&](const char *name) { return folder->find(std::string(name) + "="); };
    EXPECT_LT(order("X-Amz-Expires"), order("X-Amz-Security-Token"));
    EXPECT_LT(order("X-Amz-Security-Token"), order("X-Amz-Signature"));
    EXPECT_LT(order("X-Amz-Signature"), order("X-Amz-SignedHeaders"));
    EXPECT_LT(order("X-Amz-SignedHeaders"), order("list-type"));
    EXPECT_EQ(query_value(*folder, "prefix"), "site%2Fweb");
    EXPECT_EQ(query_value(*folder, "X-Amz-Security-Token"), "TOK%2FEN");
    EXPECT_EQ(query_value(*folder, "list-type"), "2");
}

TEST(S3Signing, ShortTimestampsAreRefused) {
    EXPECT_EQ(s3_client::signature("SK", "us-east-1", "2013052", "x").error(), "s3_invalid_request");
    EXPECT_EQ(s3_client::presign(example_connection(), EXAMPLE_KEYS, "examplebucket", "a", false, "2013052")
                  .error(),
              "s3_invalid_request");
    EXPECT_TRUE(s3_client::signature("SK", "us-east-1", "20130524", "x"));
    EXPECT_EQ(s3_client::timestamp_now().size(), 16u);
}

} // namespace
