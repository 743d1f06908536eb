#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/http_client.h"
#include "storage/s3_client.h"
#include "support/fake_s3.h"

namespace {

using s3_client::Config;
using s3_client::Credentials;
using support::Json;
using testing_support::FakeS3;

Config connection(std::string endpoint, bool path_style = true, std::string provider = "compatible") {
    Config c;
    c.id = "c1";
    c.name = "Test";
    c.provider = std::move(provider);
    c.endpoint = std::move(endpoint);
    c.region = "eu-central-1";
    c.pathStyle = path_style;
    c.urlKind = "uri";
    return c;
}

std::string url_text(const Result<support::url::Url> &url) {
    return url ? url->serialize() : url.error();
}

// One fake service for the suite: starting it is the slow part. Tests use buckets of their own.
class S3Requests : public testing::Test {
protected:
    static void SetUpTestSuite() {
        fake = new FakeS3();
        fake->setup({{"AKPLAIN", "plain-secret", std::nullopt}, {"AKTEMP", "temp-secret", "session/token+1"}},
                    "eu-central-1", {"site", "pages"});
    }
    static void TearDownTestSuite() {
        delete fake;
        fake = nullptr;
    }
    void SetUp() override {
        fake->clear_fault();
        fake->page_size(0);
        fake->clear_log();
        config = connection(fake->origin());
    }

    Json requests() { return fake->log(); }

    static inline FakeS3 *fake = nullptr;
    Config config;
    s3_client::Client client = *s3_client::Client::create();
    const Credentials plain{"AKPLAIN", "plain-secret", std::nullopt};
    const Credentials temporary{"AKTEMP", "temp-secret", "session/token+1"};
};

TEST_F(S3Requests, ObjectUrlsAndKeyRules) {
    Config aws = connection("", false, "aws");
    aws.region = "us-west-2";
    EXPECT_EQ(url_text(s3_client::object_url(aws, "my.bucket", "a b+c", {})),
              "https://s3.us-west-2.amazonaws.com/my.bucket/a%20b%2Bc");
    EXPECT_EQ(
        url_text(s3_client::object_url(connection("https://s3.example.com", false), "my.bucket", "k", {})),
        "https://my.bucket.s3.example.com/k");
    EXPECT_EQ(url_text(s3_client::object_url(connection("https://minio.example.com:9443/s3/", true), "site",
                                             "a/b", {{"x", "1"}})),
              "https://minio.example.com:9443/s3/site/a/b?x=1");
    EXPECT_EQ(url_text(s3_client::object_url(connection("https://s3.example.com"), std::nullopt, "", {})),
              "https://s3.example.com/");
    EXPECT_EQ(url_text(s3_client::object_url(connection("https://s3.example.com", false), "site", "", {})),
              "https://site.s3.example.com/");
    // A virtual-hosted bucket needs a name host: an address cannot take a label in front.
    EXPECT_EQ(url_text(s3_client::object_url(connection("http://127.0.0.1:9000", false), "site", "k", {})),
              "s3_invalid_endpoint");

    Config c = connection("https://s3.example.com");
    const std::pair<std::string, const char *> keys[] = {
        {"a//b", "https://s3.example.com/site/a//b"},
        {"/lead", "https://s3.example.com/site//lead"},
        {"trail/", "https://s3.example.com/site/trail/"},
        {"x/.../y", "https://s3.example.com/site/x/.../y"},
        {"caf\u00e9~", "https://s3.example.com/site/caf%C3%A9~"},
        {".", "s3_invalid_key"},
        {"a/./b", "s3_invalid_key"},
        {"a/..", "s3_invalid_key"},
        {std::string(1025, 'k'), "s3_invalid_key"},
        {"tab\there", "s3_invalid_key"},
        {"nel\u0085", "s3_invalid_key"},
    };
    for (const auto &[key, expected] : keys)
        EXPECT_EQ(url_text(s3_client::object_url(c, "site", key, {})), expected) << key;
    EXPECT_EQ(url_text(s3_client::object_url(c, "Site", "k", {})), "s3_invalid_key");
    EXPECT_EQ(url_text(s3_client::object_url(c, "a_b", "k", {})), "s3_invalid_key");
    Config broken = c;
    broken.region = "";
    EXPECT_EQ(url_text(s3_client::object_url(broken, "site", "k", {})), "s3_invalid_connection");
}

TEST_F(S3Requests, PublicLinks) {
    Config c = connection("https://s3.example.com");
    c.bucket = "site";
    c.publicUrl = "https://cdn.example.com/assets//";
    EXPECT_EQ(s3_client::public_url(c, "site", "web/a b.html").value(),
              "https://cdn.example.com/assets/web/a%20b.html");
    EXPECT_EQ(s3_client::public_url(c, "other", "web/a b.html").value(),
              "https://s3.example.com/other/web/a%20b.html");
    c.publicUrl = "http://cdn.example.com";
    EXPECT_EQ(s3_client::public_url(c, "site", "k").error(), "s3_invalid_endpoint");
}

TEST_F(S3Requests, StatusJudgement) {
    const std::pair<int, const char *> cases[] = {
        {200, "ok"},
        {204, "ok"},
        {299, "ok"},
        {301, "s3_region"},
        {304, "s3_region"},
        {307, "s3_region"},
        {401, "s3_denied"},
        {403, "s3_denied"},
        {404, "s3_missing"},
        {409, "s3_remote_changed"},
        {412, "s3_remote_changed"},
        {400, "s3_remote_error"},
        {500, "s3_remote_error"},
        {503, "s3_remote_error"},
        {100, "s3_remote_error"},
    };
    for (auto [status, expected] : cases) {
        auto r = s3_client::success(std::uint16_t(status));
        EXPECT_EQ(r ? "ok" : r.error(), expected) << status;
    }
}

TEST_F(S3Requests, KeysSurviveEveryOperationWithAndWithoutToken) {
    for (const auto &credentials : {plain, temporary}) {
        for (std::string key : {"a b+c~\u00e9.html", "x/y//z"}) {
            std::string body = "<p>" + key + "</p>";
            auto put = client.request("PUT", config, credentials, "site", key, {},
                                      {{"content-type", "text/html"}, {"if-none-match", "*"}}, body);
            ASSERT_TRUE(put) << put.error();
            EXPECT_EQ(put->status, 200) << key;
            ASSERT_TRUE(put->etag);

            auto head = client.request("HEAD", config, credentials, "site", key, {}, {}, "");
            ASSERT_TRUE(head);
            EXPECT_EQ(head->status, 200);
            EXPECT_EQ(head->etag, put->etag);
            EXPECT_EQ(head->length, body.size());
            EXPECT_TRUE(head->body.empty());

            auto get = client.request("GET", config, credentials, "site", key, {}, {}, "");
            ASSERT_TRUE(get);
            EXPECT_EQ(get->body, body);

            // A second create-only PUT finds the object there.
            auto again =
                client.request("PUT", config, credentials, "site", key, {}, {{"if-none-match", "*"}}, "x");
            ASSERT_TRUE(again);
            EXPECT_EQ(s3_client::success(again->status).error(), "s3_remote_changed");
        }
        auto root = client.list(config, credentials, "site", "", true, std::nullopt);
        ASSERT_TRUE(root) << root.error();
        ASSERT_EQ(root->objects.size(), 1u);
        EXPECT_EQ(root->objects[0].key, "a b+c~\u00e9.html");
        EXPECT_EQ(root->prefixes, std::vector<std::string>{"x/"});
        auto nested = client.list(config, credentials, "site", "x/y/", true, std::nullopt);
        ASSERT_TRUE(nested) << nested.error();
        EXPECT_EQ(nested->prefixes, std::vector<std::string>{"x/y//"});
        auto flat = client.list(config, credentials, "site", "x/", false, std::nullopt);
        ASSERT_TRUE(flat) << flat.error();
        ASSERT_EQ(flat->objects.size(), 1u);
        EXPECT_EQ(flat->objects[0].key, "x/y//z");
        auto buckets = client.list(config, credentials, std::nullopt, "", false, std::nullopt);
        ASSERT_TRUE(buckets) << buckets.error();
        EXPECT_EQ(buckets->buckets, (std::vector<std::string>{"pages", "site"}));

        auto gone = client.request("DELETE", config, credentials, "site", "x/y//z", {}, {}, "");
        ASSERT_TRUE(gone);
        EXPECT_EQ(gone->status, 204);
        auto missing = client.request("GET", config, credentials, "site", "x/y//z", {}, {}, "");
        ASSERT_TRUE(missing);
        EXPECT_EQ(s3_client::success(missing->status).error(), "s3_missing");
        client.request("DELETE", config, credentials, "site", "a b+c~\u00e9.html", {}, {}, "");
    }
    for (const auto &r : requests()) {
        EXPECT_TRUE(r["verified"].get<bool>()) << r.dump();
        EXPECT_EQ(r["headers"].value("user-agent", ""), "Lanternix Desktop");
        EXPECT_FALSE(r["headers"].contains("expect"));
        EXPECT_FALSE(r["headers"].contains("transfer-encoding"));
    }
}

// The fake checks the query signature on its own, so a link it serves is a link AWS would take.
TEST_F(S3Requests, PresignedLinksAreServed) {
    fake->put_object("site", "web/a b.html", "<p>hi</p>");
    platform::http_client::Options options;
    options.schemes = {"http"};
    for (const auto &credentials : {plain, temporary}) {
        auto link = s3_client::presign(config, credentials, "site", "web/a b.html", false,
                                       s3_client::timestamp_now());
        ASSERT_TRUE(link) << link.error();
        auto reply = platform::http_client::Client(options).send({.url = *link});
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->body, "<p>hi</p>");

        auto folder =
            s3_client::presign(config, credentials, "site", "web/", true, s3_client::timestamp_now());
        ASSERT_TRUE(folder);
        auto listing = platform::http_client::Client(options).send({.url = *folder});
        ASSERT_TRUE(listing);
        EXPECT_EQ(listing->status, 200);
        EXPECT_NE(listing->body.find("<Key>web/a b.html</Key>"), std::string::npos);
    }
    auto forged = s3_client::presign(config, {"AKPLAIN", "not-the-secret", std::nullopt}, "site",
                                     "web/a b.html", false, s3_client::timestamp_now());
    auto refused = platform::http_client::Client(options).send({.url = *forged});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
    auto log = requests();
    for (std::size_t i = 0; i < log.size(); ++i)
        EXPECT_EQ(log[i]["verified"].get<bool>(), i + 1 < log.size()) << log[i].dump();
}

TEST_F(S3Requests, PagesFollowTheContinuationToken) {
    for (int i = 0; i < 3; ++i)
        fake->put_object("pages", "k" + std::to_string(i), "v");
    fake->page_size(2);
    auto first = client.list(config, plain, "pages", "", false, std::nullopt);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->objects.size(), 2u);
    ASSERT_TRUE(first->next);
    auto second = client.list(config, plain, "pages", "", false, first->next);
    ASSERT_TRUE(second) << second.error();
    ASSERT_EQ(second->objects.size(), 1u);
    EXPECT_EQ(second->objects[0].key, "k2");
    EXPECT_FALSE(second->next);
    fake->page_size(0);

    auto log = requests();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front()["query"], "encoding-type=url&list-type=2&max-keys=1000&prefix=");

    fake->clear_log();
    auto with_token = client.list(config, plain, "pages", "a/b", true, std::string("azE="));
    ASSERT_TRUE(with_token) << with_token.error();
    EXPECT_EQ(
        requests().back()["query"],
        "continuation-token=azE%3D&delimiter=%2F&encoding-type=url&list-type=2&max-keys=1000&prefix=a%2Fb");
    auto buckets = client.list(config, plain, std::nullopt, "", false, std::string("t"));
    ASSERT_TRUE(buckets) << buckets.error();
    EXPECT_EQ(requests().back()["query"], "continuation-token=t");

    fake->clear_log();
    EXPECT_EQ(client.list(config, plain, "pages", "", false, std::string(8193, 't')).error(),
              "s3_invalid_request");
    EXPECT_TRUE(requests().empty());
}

TEST_F(S3Requests, RefusalsAndFaults) {
    auto denied = client.request("GET", config, {"AKPLAIN", "wrong", std::nullopt}, "site", "k", {}, {}, "");
    ASSERT_TRUE(denied);
    EXPECT_EQ(s3_client::success(denied->status).error(), "s3_denied");
    EXPECT_FALSE(requests().back()["verified"].get<bool>());

    // A redirect is handed back, never followed.
    fake->fault(
        {{"status", 302}, {"headers", {{"Location", fake->origin() + "/site/elsewhere"}}}, {"times", 1}});
    auto moved = client.list(config, plain, "site", "", false, std::nullopt);
    EXPECT_EQ(moved.error(), "s3_region");
    for (const auto &r : requests())
        EXPECT_NE(r["path"], "/site/elsewhere");

    fake->fault({{"status", 200}, {"announce", 1048576}, {"times", 1}});
    auto head = client.request("HEAD", config, plain, "site", "big", {}, {}, "");
    ASSERT_TRUE(head) << head.error();
    EXPECT_EQ(head->length, 1048576u);
    EXPECT_TRUE(head->body.empty());

    fake->fault({{"status", 200}, {"announce", 67108865}, {"times", 1}});
    EXPECT_EQ(client.request("GET", config, plain, "site", "big", {}, {}, "").error(), "s3_limit");

    fake->fault({{"status", 200}, {"body", "<ListBucketResult"}, {"times", 1}});
    EXPECT_EQ(client.list(config, plain, "site", "", false, std::nullopt).error(), "s3_invalid_response");

    fake->fault({{"status", 500}, {"times", 1}});
    EXPECT_EQ(client.list(config, plain, "site", "", false, std::nullopt).error(), "s3_remote_error");

    fake->fault({{"status", 200}, {"fill", 16777217}, {"times", 1}});
    EXPECT_EQ(client.list(config, plain, "site", "", false, std::nullopt).error(), "s3_limit");
}

TEST_F(S3Requests, ReadsExactlyTheLargestBody) {
    fake->fault({{"status", 200}, {"fill", 67108864}, {"times", 1}});
    auto whole = client.request("GET", config, plain, "site", "big", {}, {}, "");
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(whole->body.size(), 67108864u);
    EXPECT_EQ(whole->length, 67108864u);
}

TEST_F(S3Requests, UnreachableServiceIsANetworkError) {
    // A port that was free a moment ago: nothing listens there.
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(s, reinterpret_cast<sockaddr *>(&addr), &len);
    int port = ntohs(addr.sin_port);
    ::close(s);
    auto client = *s3_client::Client::create();
    auto reply = client.request("GET", connection("http://127.0.0.1:" + std::to_string(port)),
                                {"AK", "SK", {}}, "site", "k", {}, {}, "");
    EXPECT_EQ(reply.error(), "s3_network");
}

} // namespace
