/*
 * Drives the HTTP client against a scripted local server and checks the fixed error code or parsed
 * JSON that comes back. The fixture owns the server and a five second time limit; a test scripts a
 * reply for a method and path, sends through call() and compares the outcome. Failures that leave
 * the outcome open read as unavailable for a GET but as an uncertain start for a POST, since the
 * service may already have acted on it. The server's request log then shows what was really sent.
 */
#include "screenshots/lanternix_api.h"

#include <gtest/gtest.h>

#include "support/fake_http_server.h"

namespace {

using support::Json;
using testing_support::FakeHttpServer;
using testing_support::Reply;

// The limit is shared by the whole process. Ending a scope clears it and does not bring back an
// outer scope's value, so an inner scope should last until its test ends.
struct ScopedTimeLimit {
    explicit ScopedTimeLimit(std::chrono::milliseconds limit) {
        lanternix_api::testing::set_time_limit(limit);
    }
    ~ScopedTimeLimit() { lanternix_api::testing::set_time_limit(std::nullopt); }
};

class LanternixApi : public ::testing::Test {
protected:
    // The defaults make an ordinary authorized request, so a test names only what it varies.
    // Without a body argument none is passed on, even for a POST.
    Result<Json> call(std::string method, std::string path = "/apps", std::string token = "token-1",
                      std::optional<Json> body = std::nullopt) {
        return lanternix_api::request_at(server.origin(), method, path, token, body);
    }
    FakeHttpServer server;
    ScopedTimeLimit limit{std::chrono::milliseconds(5000)};
};

// Statuses with a definite meaning give one code for both methods. The others, redirects and empty
// successes included, split by method: 409 is unavailable for GET and an uncertain start for POST.
TEST_F(LanternixApi, StatusesGiveFixedCodes) {
    struct Case {
        int status;
        const char *get;
        const char *post;
    } cases[] = {
        {400, "lanternix_invalid_request", "lanternix_invalid_request"},
        {422, "lanternix_invalid_request", "lanternix_invalid_request"},
        {401, "lanternix_auth_rejected", "lanternix_auth_rejected"},
        {403, "lanternix_auth_rejected", "lanternix_auth_rejected"},
        {402, "lanternix_insufficient_credits", "lanternix_insufficient_credits"},
        {404, "lanternix_run_unavailable", "lanternix_run_unavailable"},
        {302, "lanternix_unavailable", "lanternix_start_uncertain"},
        {409, "lanternix_unavailable", "lanternix_start_uncertain"},
        {500, "lanternix_unavailable", "lanternix_start_uncertain"},
        {503, "lanternix_unavailable", "lanternix_start_uncertain"},
        {201, "lanternix_unavailable", "lanternix_start_uncertain"}, // empty body
        {204, "lanternix_unavailable", "lanternix_start_uncertain"},
    };
    for (const auto &c : cases) {
        // 201 and 204 go out with no body, so a success status alone is not enough. The other
        // replies carry a message, and comparing the whole error string shows that none of it
        // leaks into the code.
        Reply reply{c.status, c.status == 201 || c.status == 204 ? "" : R"({"message":"secret detail"})"};
        // The redirect points back at this server, so following it would show up in the count
        // checked after the loop.
        if (c.status == 302)
            reply.headers = {{"Location", server.origin() + "/elsewhere"}};
        server.script("GET", "/apps", {reply});
        server.script("POST", "/apps", {reply});
        EXPECT_EQ(call("GET").error(), c.get) << c.status;
        EXPECT_EQ(call("POST", "/apps", "token-1", Json::object()).error(), c.post) << c.status;
    }
    EXPECT_EQ(server.count("GET", "/elsewhere"), 0u);
}

// The wait follows the colon, held between 1 and 3600 seconds: 0 becomes 1 and 7200 becomes 3600.
// A header that is missing or not a plain whole number gives 30, so 45.0 is not read as 45.
TEST_F(LanternixApi, RetryAfter) {
    struct Case {
        std::optional<std::string> header;
        const char *code;
    } cases[] = {
        {"0", "lanternix_rate_limit:1"},
        {"7200", "lanternix_rate_limit:3600"},
        {"+45", "lanternix_rate_limit:45"},
        {"45", "lanternix_rate_limit:45"},

        {"45.0", "lanternix_rate_limit:30"},
        {"-5", "lanternix_rate_limit:30"},
        {"Wed, 21 Oct 2026 07:28:00 GMT", "lanternix_rate_limit:30"},
        {std::nullopt, "lanternix_rate_limit:30"},
        {"18446744073709551616", "lanternix_rate_limit:30"},
    };
    for (const auto &c : cases) {
        Reply reply{429, "{}"};
        if (c.header)
            reply.headers = {{"Retry-After", *c.header}};
        server.script("GET", "/apps", {reply});
        server.script("POST", "/apps", {reply});
        EXPECT_EQ(call("GET").error(), c.code) << c.header.value_or("none");
        EXPECT_EQ(call("POST").error(), c.code) << c.header.value_or("none");
    }
    // This is the largest unsigned 64-bit value, so it still parses and is capped at 3600. One
    // more, as in the table above, overflows and falls back to 30.
    EXPECT_EQ(lanternix_api::retry_after_seconds("18446744073709551615"), 3600u);
    // White space before a header value never reaches us over the wire (it is not part of the
    // value), so the rule that nothing is trimmed is checked on the reader itself.
    EXPECT_EQ(lanternix_api::retry_after_seconds(" 45"), 30u);
    EXPECT_EQ(lanternix_api::retry_after_seconds("45 "), 30u);
    EXPECT_EQ(lanternix_api::retry_after_seconds("+"), 30u);
}

TEST_F(LanternixApi, RepliesAndTheSizeCap) {
    // Two quotes and LONGEST_REPLY - 2 letters make valid JSON of exactly the longest size. The
    // added space in /over is still valid JSON, so only the size can be the reason for refusing
    // it.
    std::string largest = "\"" + std::string(lanternix_api::LONGEST_REPLY - 2, 'a') + "\"";
    server.script("GET", "/largest", {Reply{200, largest}});
    server.script("GET", "/over", {Reply{200, largest + " "}});
    server.script("GET", "/number", {Reply{200, "7"}});
    server.script("GET", "/array", {Reply{200, "[1,\"x\"]"}});
    server.script("GET", "/text", {Reply{200, "not json"}});
    server.script("POST", "/text", {Reply{200, "not json"}});
    EXPECT_EQ(call("GET", "/largest").value().get<std::string>().size(), lanternix_api::LONGEST_REPLY - 2);
    EXPECT_EQ(call("GET", "/over").error(), "lanternix_unavailable");
    EXPECT_EQ(support::dump(call("GET", "/number").value()), "7");
    EXPECT_EQ(support::dump(call("GET", "/array").value()), "[1,\"x\"]");
    EXPECT_EQ(call("GET", "/text").error(), "lanternix_unavailable");
    // Even with status 200, an unreadable answer to a POST does not tell whether the run started.
    EXPECT_EQ(call("POST", "/text").error(), "lanternix_start_uncertain");
}

TEST_F(LanternixApi, RequestHeadersAndRefusedToken) {
    server.script("GET", "/screenshots/t1", {Reply{200, "{}"}});
    server.script("POST", "/screenshots", {Reply{200, "{}"}});
    ASSERT_TRUE(call("GET", "/screenshots/t1"));
    ASSERT_TRUE(call("POST", "/screenshots", "token-1", Json{{"a", 1}}));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(testing_support::header(requests[0], "Authorization"), "Bearer token-1");
    EXPECT_EQ(testing_support::header(requests[0], "Content-Type"), "application/json");
    EXPECT_EQ(requests[0].body, "");
    EXPECT_EQ(requests[1].body, R"({"a":1})");

    // Line breaks could add a header of their own, and a NUL could cut the value short. The
    // explicit length 3 keeps the NUL inside the string, where the plain constructor would stop at
    // it.
    for (const std::string &token :
         {std::string("a\r\nX-Injected: 1"), std::string("a\0b", 3), std::string("a\nb")}) {
        EXPECT_EQ(call("GET", "/screenshots/t1", token).error(), "lanternix_unavailable");
        EXPECT_EQ(call("POST", "/screenshots", token).error(), "lanternix_start_uncertain");
    }
    // Still the two requests from above: the bad tokens were refused before anything was sent.
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(LanternixApi, StalledOrCutRepliesGiveTheTransportCode) {
    // Shorter than the 1000 ms delay of the stalled replies, so the client gives up first and the
    // test stays quick.
    ScopedTimeLimit quick(std::chrono::milliseconds(200));
    server.script("GET", "/apps",
                  {Reply{200, "{}", "application/json", {}, std::chrono::milliseconds(1000)}});
    server.script("POST", "/apps",
                  {Reply{200, "{}", "application/json", {}, std::chrono::milliseconds(1000)}});
    // White space before a JSON value is legal, so the padding is not what makes this reply fail;
    // the cut is.
    server.script("GET", "/cut",
                  {Reply{200, std::string(4096, ' ') + "{}", "application/json", {}, {}, true}});
    EXPECT_EQ(call("GET").error(), "lanternix_unavailable");
    EXPECT_EQ(call("POST").error(), "lanternix_start_uncertain");
    EXPECT_EQ(call("GET", "/cut").error(), "lanternix_unavailable");
    // A POST whose connection fails gets the uncertain code too.
    EXPECT_EQ(lanternix_api::request_at("https://127.0.0.1:9", "POST", "/apps", "t", std::nullopt).error(),
              "lanternix_start_uncertain");
}

} // namespace
