/*
 * Drives the provider HTTP client against a scripted in-process server and checks how replies turn
 * into a status, a JSON body, a retry delay or an error code. Most tests script a path on the fake
 * server, then call get(), which builds a client and a request for that path and passes it to
 * send_json. The outcome is either a response or one short code such as "unexpected_response". The
 * Retry-After parser is also checked directly, without a server.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "providers/http.h"
#include "support/fake_providers.h"

namespace {

using testing_support::Reply;
using namespace std::chrono_literals;

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros can only be used in functions
// returning void. The last parameter decides whether a 429 comes back as a response or as an
// error.
Result<provider_http::Response> get(FakeProviders &fake, const std::string &path,
                                    bool rate_limit_replies = false) {
    auto client = provider_http::client();
    EXPECT_TRUE(client);
    provider_http::Request request{*client, {}};
    request.http.url = fake.server.origin() + path;
    return provider_http::send_json(std::move(request), rate_limit_replies);
}

TEST(ProviderHttp, ReadsJsonRepliesAndEmptyBodiesAsNull) {
    FakeProviders fake;
    fake.server.script("GET", "/no-content", {Reply{.status = 204, .body = ""}});
    fake.server.script("GET", "/empty", {Reply{.status = 200, .body = ""}});
    fake.server.script("GET", "/json", {Reply{.status = 201, .body = " {\"a\": [1, \"x\"]}\n"}});
    auto no_content = get(fake, "/no-content");
    // ASSERT stops the test here, because the next lines dereference the result and that needs a
    // value.
    ASSERT_TRUE(no_content) << no_content.error();
    EXPECT_EQ(no_content->status, 204);
    EXPECT_TRUE(no_content->body.is_null());
    auto empty = get(fake, "/empty");
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(empty->status, 200);
    EXPECT_TRUE(empty->body.is_null());
    auto json = get(fake, "/json");
    ASSERT_TRUE(json) << json.error();
    EXPECT_EQ(json->body, support::Json::parse(R"({"a": [1, "x"]})"));
    EXPECT_EQ(json->retry_after, std::nullopt);

    // Each of these arrives with status 200, so the body alone causes the failure. A single space
    // is refused although a zero-length body reads as null: only a truly empty body skips parsing.
    for (const char *bad : {"{\"a\": 1} trailing", "<html>down</html>", "{\"a\":", " "}) {
        fake.server.script("GET", "/bad", {Reply{.status = 200, .body = bad}});
        EXPECT_EQ(get(fake, "/bad").error(), "unexpected_response") << bad;
    }
    // Cut short after the head: what arrived is not a reply.
    fake.server.script("GET", "/cut",
                       {Reply{.status = 200, .body = R"({"long": "enough to cut"})", .truncate = true}});
    EXPECT_EQ(get(fake, "/cut").error(), "unexpected_response");
}

TEST(ProviderHttp, AcceptsSixteenMebibytesAndNotOneByteMore) {
    FakeProviders fake;
    constexpr std::size_t LIMIT = 16u << 20;
    // Two quotes plus LIMIT - 2 letters make a JSON string of exactly 16,777,216 bytes. The space
    // added below is legal JSON whitespace, so size is the only reason those replies can fail. The
    // chunked one carries no length up front, so the limit has to hold while the body is arriving.
    std::string body = "\"" + std::string(LIMIT - 2, 'a') + "\"";
    fake.server.script("GET", "/limit", {Reply{.body = body}});
    fake.server.script("GET", "/over", {Reply{.body = body + " "}});
    fake.server.script("GET", "/over-chunked", {Reply{.body = body + " ", .chunked = true}});
    auto at_limit = get(fake, "/limit");
    ASSERT_TRUE(at_limit) << at_limit.error();
    EXPECT_EQ(at_limit->body.get_ref<const std::string &>().size(), LIMIT - 2);
    EXPECT_EQ(get(fake, "/over").error(), "unexpected_response");
    EXPECT_EQ(get(fake, "/over-chunked").error(), "unexpected_response");
}

TEST(ProviderHttp, MapsStatusesToCodesWithoutReadingOrFollowing) {
    FakeProviders fake;
    fake.server.script("GET", "/elsewhere", {Reply{.body = "{}"}});
    fake.server.script(
        "GET", "/moved",
        {Reply{.status = 301, .body = "{}", .headers = {{"Location", fake.server.origin() + "/elsewhere"}}}});
    EXPECT_EQ(get(fake, "/moved").error(), "provider_rejected");
    // The target would have answered with a valid body, so zero hits there shows the redirect was
    // not followed.
    EXPECT_EQ(fake.server.count("GET", "/elsewhere"), 0u);

    // 401 and 403 share a code, as do 409 and 412. 499, 500, 599 and 600 pin the edges of the
    // unavailable range: 500 and 599 are inside, while 600 falls back to "provider_rejected".
    const std::vector<std::pair<int, std::string>> cases = {
        {302, "provider_rejected"},    {400, "provider_rejected"},    {401, "provider_permission"},
        {403, "provider_permission"},  {404, "remote_missing"},       {408, "provider_rejected"},
        {409, "stale_draft"},          {410, "provider_rejected"},    {412, "stale_draft"},
        {422, "provider_rejected"},    {429, "rate_limited"},         {499, "provider_rejected"},
        {500, "provider_unavailable"}, {599, "provider_unavailable"}, {600, "provider_rejected"},
    };
    for (const auto &[status, code] : cases) {
        fake.server.script("GET", "/status", {Reply{.status = status, .body = "{\"not\": \"read\"}"}});
        EXPECT_EQ(get(fake, "/status").error(), code) << status;
    }
    // Rate-limit replies asked for: the status and delay come back, the body is not read.
    fake.server.script("GET", "/limited",
                       {Reply{.status = 429, .body = "not json", .headers = {{"Retry-After", "+30"}}}});
    auto limited = get(fake, "/limited", true);
    ASSERT_TRUE(limited) << limited.error();
    EXPECT_EQ(limited->status, 429);
    EXPECT_EQ(limited->retry_after, 30u);
    EXPECT_TRUE(limited->body.is_null());
    EXPECT_EQ(get(fake, "/limited").error(), "rate_limited");
    // A 2xx keeps its delay.
    fake.server.script("GET", "/ok-later", {Reply{.body = "{}", .headers = {{"Retry-After", "0"}}}});
    // A delay of 0 is raised to 1 second.
    EXPECT_EQ(get(fake, "/ok-later")->retry_after, 1u);
}

TEST(ProviderHttp, RetryAfterIsWholeSecondsBetweenOneAndADay) {
    // Values are clamped to 1 through 86400, so the largest 64-bit number still gives a day, while
    // the 21-digit one does not fit and gives nothing. One leading plus is accepted; spaces,
    // fractions, minus signs and HTTP dates are not.
    const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
        {"0", 1},
        {"+30", 30},
        {"30", 30},
        {"86400", 86400},
        {"86401", 86400},
        {"18446744073709551615", 86400},
        {"1.5", std::nullopt},
        {"-1", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"", std::nullopt},
        {" 30", std::nullopt},
        {"Wed, 21 Oct 2026 07:28:00 GMT", std::nullopt},
        {"123456789012345678901", std::nullopt},
        {"3\x7f", std::nullopt},
        {"++3", std::nullopt},
    };
    for (const auto &[value, seconds] : cases)
        EXPECT_EQ(provider_http::retry_after(value), seconds) << value;
}

TEST(ProviderHttp, SilenceBeforeTheHeadIsATimeoutAndAStalledBodyIsUnreadable) {
    // The 2s given here is far below the 30s delays, so both requests end early. Once the head has
    // arrived, a stall reports the same code as a truncated body.
    FakeProviders fake(2s);
    fake.server.script("GET", "/silent", {Reply{.body = "{}", .delay = 30s}});
    fake.server.script("GET", "/stalled", {Reply{.body = "{}", .body_delay = 30s}});
    EXPECT_EQ(get(fake, "/silent").error(), "provider_timeout");
    EXPECT_EQ(get(fake, "/stalled").error(), "unexpected_response");
}

TEST(ProviderHttp, NoPeerIsUnavailable) {
    // A port nothing listens on: the connection is refused at once.
    int port = 0;
    {
        // The inner scope destroys the server before the request is made; only its port number
        // survives.
        testing_support::FakeHttpServer gone;
        port = gone.port();
    }
    auto client = provider_http::client();
    ASSERT_TRUE(client);
    provider_http::Request request{*client, {}};
    request.http.url = "https://127.0.0.1:" + std::to_string(port) + "/";
    EXPECT_EQ(provider_http::send_json(std::move(request), false).error(), "provider_unavailable");
}

} // namespace
