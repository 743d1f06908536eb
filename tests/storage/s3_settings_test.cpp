#include <gtest/gtest.h>

#include "storage/s3_client.h"

namespace s3_settings_test {

namespace {

using s3_client::Config;
using s3_client::Credentials;
using support::Json;

Config compatible(std::string endpoint = "https://s3.example.com") {
    Config c;
    c.id = "c1";
    c.name = "Work";
    c.provider = "compatible";
    c.endpoint = std::move(endpoint);
    c.region = "us-east-1";
    c.pathStyle = true;
    c.urlKind = "uri";
    return c;
}

Config aws(std::string region = "eu-west-1") {
    Config c = compatible("");
    c.provider = "aws";
    c.region = std::move(region);
    return c;
}

std::string outcome(const Status &s) {
    return s ? "ok" : s.error();
}

TEST(S3Settings, ValidateConnectionFields) {
    struct Case {
        const char *what;
        std::function<void(Config &)> change;
        const char *expected;
    };
    const Case cases[] = {
        {"plain", [](Config &) {}, "ok"},
        {"name of spaces", [](Config &c) { c.name = "   \u00a0 "; }, "s3_invalid_connection"},
        {"name of 100 letters", [](Config &c) { c.name = std::string(100, 'a'); }, "ok"},
        {"name of 101 letters", [](Config &c) { c.name = std::string(101, 'a'); }, "s3_invalid_connection"},
        {"name of 102 bytes",
         [](Config &c) {
             c.name.clear();
             for (int i = 0; i < 34; ++i)
                 c.name += "\u20ac";
         },
         "s3_invalid_connection"},
        {"provider AWS", [](Config &c) { c.provider = "AWS"; }, "s3_invalid_connection"},
        {"provider other", [](Config &c) { c.provider = "minio"; }, "s3_invalid_connection"},
        {"urlKind URI", [](Config &c) { c.urlKind = "URI"; }, "s3_invalid_connection"},
        {"urlKind signed", [](Config &c) { c.urlKind = "signed"; }, "ok"},
        {"empty region", [](Config &c) { c.region = ""; }, "s3_invalid_connection"},
        {"region of 65", [](Config &c) { c.region = std::string(65, 'a'); }, "s3_invalid_connection"},
        {"region with _", [](Config &c) { c.region = "us_east_1"; }, "s3_invalid_connection"},
        {"upper-case region", [](Config &c) { c.region = "US-EAST-1"; }, "ok"},
        {"bad bucket before the URL",
         [](Config &c) {
             c.bucket = "Bad";
             c.endpoint = "ftp://x";
         },
         "s3_invalid_connection"},
        {"public URL without bucket", [](Config &c) { c.publicUrl = "https://cdn.example.com"; },
         "s3_public_bucket"},
        {"public URL on http",
         [](Config &c) {
             c.bucket = "site";
             c.publicUrl = "http://cdn.example.com";
         },
         "s3_invalid_endpoint"},
        {"public URL with bucket",
         [](Config &c) {
             c.bucket = "site";
             c.publicUrl = "https://cdn.example.com/";
         },
         "ok"},
        {"empty compatible endpoint", [](Config &c) { c.endpoint = ""; }, "s3_invalid_endpoint"},
    };
    for (const auto &k : cases) {
        Config c = compatible();
        k.change(c);
        EXPECT_EQ(outcome(c.validate()), k.expected) << k.what;
    }
}

TEST(S3Settings, AwsEndpointFollowsRegionAndPartition) {
    EXPECT_EQ(s3_client::endpoint(aws("eu-west-1")), "https://s3.eu-west-1.amazonaws.com");
    EXPECT_EQ(s3_client::endpoint(aws("cn-north-1")), "https://s3.cn-north-1.amazonaws.com.cn");
    EXPECT_EQ(s3_client::endpoint(aws("CN-north-1")), "https://s3.CN-north-1.amazonaws.com");
    EXPECT_EQ(s3_client::endpoint(compatible("http://localhost:9000///")), "http://localhost:9000");
    EXPECT_EQ(s3_client::endpoint(compatible(" https://X.example.com/ ")), " https://X.example.com/ ");

    const std::pair<const char *, const char *> fields[] = {
        {"", "ok"},
        {"https://s3.eu-west-1.amazonaws.com", "ok"},
        {"https://s3.eu-west-1.amazonaws.com//", "ok"},
        {"https://s3.us-east-1.amazonaws.com", "s3_invalid_endpoint"},
        {"http://s3.eu-west-1.amazonaws.com", "s3_invalid_endpoint"},
    };
    for (auto [field, expected] : fields) {
        Config c = aws();
        c.endpoint = field;
        EXPECT_EQ(outcome(c.validate()), expected) << field;
    }
}

TEST(S3Settings, BucketNames) {
    for (const std::string &name : std::vector<std::string>{"abc", "a.b", "192.168.1.1", "my-bucket.example",
                                                            "xn--bucket", std::string(63, 'a')})
        EXPECT_TRUE(s3_client::bucket_valid(name)) << name;
    for (const std::string &name : std::vector<std::string>{"ab", "a..b", "-abc", ".abc", "abc-", "Abc",
                                                            "a_bc", "", std::string(64, 'a')})
        EXPECT_FALSE(s3_client::bucket_valid(name)) << name;
}

// The accepted URLs are as a browser's URL parser serialises them (checked against Node's URL).
TEST(S3Settings, SafeUrlAcceptsHttpsAndLoopbackHttpOnly) {
    const std::pair<const char *, const char *> cases[] = {
        {"http://localhost:9000", "http://localhost:9000/"},
        {"http://127.0.0.1", "http://127.0.0.1/"},
        {"http://[::1]:9000", "http://[::1]:9000/"},
        {"HTTP://LOCALHOST:9000/", "http://localhost:9000/"},
        {"http://0x7f.1:9000", "http://127.0.0.1:9000/"},
        {"http://2130706433/", "http://127.0.0.1/"},
        {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
        {"https://minio.example.com:9443/s3/", "https://minio.example.com:9443/s3/"},
        {"https://s3.example.com:443/", "https://s3.example.com/"},
        {"https://EXAMPLE.com/a/../b/./c", "https://example.com/b/c"},
        {"https:\\\\s3.example.com\\x", "https://s3.example.com/x"},
        {"https://%65xample.com/", "https://example.com/"},
        {" https://s3.example.com/ ", "https://s3.example.com/"},
        {"http://127.0.0.2:9000", nullptr},
        {"http://10.0.0.5", nullptr},
        {"http://localhost.:9000", nullptr},
        {"http://[::ffff:127.0.0.1]/", nullptr},
        {"https://user@s3.example.com", nullptr},
        {"https://:pw@s3.example.com", nullptr},
        {"https://s3.example.com?", nullptr},
        {"https://s3.example.com#", nullptr},
        {"ftp://s3.example.com", nullptr},
        {"https://s3.example.com:99999", nullptr},
        {"https://ex%20ample.com/", nullptr},
        {"https://b\u00fccher.de/", nullptr},
        {"https://b%C3%BCcher.de/", nullptr},
        {"", nullptr},
        {"s3.example.com", nullptr},
    };
    for (auto [input, expected] : cases) {
        auto url = s3_client::safe_url(input);
        if (expected) {
            ASSERT_TRUE(url) << input;
            EXPECT_EQ(url->serialize(), expected) << input;
        } else {
            EXPECT_EQ(url ? url->serialize() : url.error(), "s3_invalid_endpoint") << input;
        }
    }
}

TEST(S3Settings, HostCarriesOnlyANonDefaultPort) {
    EXPECT_EQ(s3_client::host(*s3_client::safe_url("https://s3.example.com:443/x")).value(),
              "s3.example.com");
    EXPECT_EQ(s3_client::host(*s3_client::safe_url("http://localhost:9000")).value(), "localhost:9000");
    EXPECT_EQ(s3_client::host(*s3_client::safe_url("http://[::1]:9000")).value(), "[::1]:9000");
    support::url::Url hostless;
    EXPECT_EQ(s3_client::host(hostless).error(), "s3_invalid_endpoint");
}

TEST(S3Settings, CredentialRules) {
    struct Case {
        Credentials c;
        bool valid;
    };
    const Case cases[] = {
        {{"AK", "SK", std::nullopt}, true},
        {{"AK", "SK", "token"}, true},
        {{"", "SK", std::nullopt}, false},
        {{"AK", std::string(1025, 's'), std::nullopt}, false},
        {{"AK", std::string(1024, 's'), std::nullopt}, true},
        {{"A\tK", "SK", std::nullopt}, false},
        {{"AK", "S\nK", std::nullopt}, false},
        {{"AK", "SK", ""}, false},
        {{"AK", "SK", std::string(8192, 't')}, true},
        {{"AK", "SK", std::string(8193, 't')}, false},
        {{"A\u00a0K", " SK ", std::nullopt}, true},
        {{"A\u0085K", "SK", std::nullopt}, false},
        {{"AK\x7f", "SK", std::nullopt}, false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(bool(cases[i].c.validate()), cases[i].valid) << "case " << i;
    EXPECT_EQ((Credentials{"", "", std::nullopt}.validate().error()), "s3_invalid_credentials");
}

TEST(S3Settings, RecordsReadStrictlyAndWriteEveryKey) {
    Json full = compatible().to_json();
    EXPECT_EQ(support::dump(full),
              R"({"id":"c1","name":"Work","provider":"compatible","endpoint":"https://s3.example.com",)"
              R"("region":"us-east-1","pathStyle":true,"bucket":"","publicUrl":null,"urlKind":"uri"})");
    EXPECT_EQ(support::dump(Credentials{"AK", "SK", std::nullopt}.to_json()),
              R"({"accessKey":"AK","secretKey":"SK","sessionToken":null})");

    Json without_public = full;
    without_public.erase("publicUrl");
    auto read = Config::from_json(without_public);
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->publicUrl);

    Json missing = full;
    missing.erase("pathStyle");
    missing.erase("urlKind");
    EXPECT_EQ(Config::from_json(missing).error(), "missing field `pathStyle`");

    Json extra = full;
    extra["secret"] = "x";
    EXPECT_NE(Config::from_json(extra).error().find("unknown field `secret`"), std::string::npos);

    Json null_text = full;
    null_text["name"] = nullptr;
    EXPECT_NE(Config::from_json(null_text).error().find("invalid type: null"), std::string::npos);

    Json other = full;
    other["provider"] = "wasabi";
    auto odd = Config::from_json(other);
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->validate().error(), "s3_invalid_connection");

    // A member named twice is refused, though the parsed value keeps only one.
    support::RepeatedKeys repeats;
    auto doc = support::parse_json(R"([{"accessKey":"a","secretKey":"b","secretKey":"c"}])",
                                   {.repeated_keys = &repeats});
    ASSERT_TRUE(doc);
    EXPECT_EQ(Credentials::from_json((*doc)[0], {&repeats, "/0"}).error(), "duplicate field `secretKey`");

    auto list = s3_client::configs_from_json(Json::array({full, missing}));
    EXPECT_EQ(list.error(), "missing field `pathStyle`");
}

TEST(S3Settings, CredentialsNeverPrint) {
    Credentials c{"AKIDEXAMPLE", "very-secret", "session-token"};
    std::string printed = testing::PrintToString(c);
    EXPECT_EQ(printed.find("very-secret"), std::string::npos);
    EXPECT_EQ(printed.find("session-token"), std::string::npos);
}

} // namespace

} // namespace s3_settings_test
