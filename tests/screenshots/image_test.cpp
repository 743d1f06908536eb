/*
 * Tests the download of a screenshot from its viewer or storage URL against a fake server on the
 * loopback address. The fixture sends connections for the two production hosts to that server, and
 * each test scripts the replies by method and path before it calls cloud::image. The result is
 * either the media type and bytes or a fixed error text, and the server's request log shows which
 * URLs were really fetched.
 */
#include "screenshots/image.h"

#include <gtest/gtest.h>

#include "cloud/testing.h"
#include "support/fake_http_server.h"

namespace {

using testing_support::FakeHttpServer;
using testing_support::Reply;

constexpr const char *VIEWER = "https://mcp.lanternix.com/screenshots/view?run=1&client=a";
constexpr const char *STORAGE = "https://storage.lanternix.app/s/a.png";

Reply image(std::string body = "pixels", std::string type = "image/png", int status = 200) {
    return Reply{status, std::move(body), std::move(type)};
}
Reply redirect(std::string location, int status = 302) {
    Reply reply{status, "", ""};
    reply.headers = {{"Location", std::move(location)}};
    return reply;
}

// The production URLs, port 443 included, reach the loopback fake through fixed connection targets.
class CloudImage : public ::testing::Test {
protected:
    CloudImage() {
        // The server member is already constructed when this body runs, so its port is known. Each
        // entry below reads host, port, target host, target port.
        auto port = std::to_string(server.port());
        cloud::testing::set_connect_to(
            {"storage.lanternix.app:443:127.0.0.1:" + port, "mcp.lanternix.com:443:127.0.0.1:" + port});
    }
    // The targets are set through a free function and outlive the fixture, so they are emptied
    // here; otherwise later tests would still connect to this server's old port.
    ~CloudImage() override { cloud::testing::set_connect_to({}); }
    std::size_t requests() const { return server.requests().size(); }
    FakeHttpServer server;
};

TEST_F(CloudImage, ViewerRedirectsOnceToStorage) {
    server.script("GET", "/screenshots/view", {redirect("https://storage.lanternix.app/s/a.png?sig=x")});
    server.script("GET", "/s/a.png", {image("png bytes")});
    auto got = cloud::image(VIEWER);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->media_type, "image/png");
    EXPECT_EQ(got->bytes, "png bytes");
    ASSERT_EQ(requests(), 2u);
    // The query of the Location has to reach storage unchanged, as a signed link does not work
    // without its signature.
    EXPECT_EQ(server.requests()[1].query, "sig=x");
    // Neither the viewer nor storage may be sent credentials, so both requests are checked.
    for (const auto &request : server.requests()) {
        EXPECT_FALSE(testing_support::header(request, "Authorization"));
        EXPECT_FALSE(testing_support::header(request, "Cookie"));
    }

    // A relative Location resolves against the storage URL; 206 is a success and 304 a redirect.
    server.script("GET", "/s/b.png", {redirect("/s/c.png?v=2", 304)});
    server.script("GET", "/s/c.png", {image("c", "image/webp", 206)});
    // A storage URL given directly may also redirect once, and its capitals and :443 are accepted.
    got = cloud::image("HTTPS://Storage.Lanternix.APP:443/s/b.png");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->media_type, "image/webp");
    EXPECT_EQ(server.count("GET", "/s/c.png"), 1u);
}

TEST_F(CloudImage, RedirectsLeadOnlyOnceAndOnlyToStorage) {
    server.script("GET", "/s/a.png", {redirect("https://storage.lanternix.app/s/next.png")});
    server.script("GET", "/s/next.png", {redirect("https://storage.lanternix.app/s/third.png")});
    EXPECT_EQ(cloud::image(VIEWER).error(), "The screenshot is unavailable or has expired"); // 404 viewer
    server.script("GET", "/screenshots/view", {redirect(STORAGE)});
    // The viewer's redirect to a.png uses up the one hop allowed, so the redirect that a.png
    // answers with is an error.
    EXPECT_EQ(cloud::image(VIEWER).error(), "The screenshot could not be opened");
    EXPECT_EQ(server.count("GET", "/s/third.png"), 0u);

    // An unclosed bracket makes the location unparsable, while raw bytes outside ASCII, here the
    // two of é, count as no location at all.
    struct Case {
        const char *location;
        const char *error;
    } cases[] = {
        {"http://storage.lanternix.app/s/x.png", "Unrecognized screenshot storage"},
        {"https://storage.lanternix.app:8443/s/x.png", "Unrecognized screenshot storage"},
        {"https://other.lanternix.app/s/x.png", "Unrecognized screenshot storage"},
        {"https://u@storage.lanternix.app/s/x.png", "Unrecognized screenshot storage"},
        {"/s/x.png", "Unrecognized screenshot storage"}, // relative to the viewer's host
        {"https://[bad/s/x.png", "Invalid screenshot location"},
        {"", "Missing screenshot location"},
        {"https://storage.lanternix.app/s/\xc3\xa9.png", "Missing screenshot location"},
    };
    for (const auto &c : cases) {
        // The row without a location sends a reply that has no Location header, rather than an
        // empty one.
        server.script("GET", "/screenshots/view",
                      {c.location[0] ? redirect(c.location) : Reply{302, "", ""}});
        EXPECT_EQ(cloud::image(VIEWER).error(), c.error) << c.location;
    }
    // The target is checked before it is requested, so not one of the refused locations was
    // fetched.
    EXPECT_EQ(server.count("GET", "/s/x.png"), 0u);
}

TEST_F(CloudImage, OnlyOurUrlsAreFetched) {
    // The viewer path must match exactly: a trailing slash or a capital V is enough to refuse it.
    for (const char *url :
         {"https://u@storage.lanternix.app/s/a.png", "https://mcp.lanternix.com/screenshots/view/",
          "https://mcp.lanternix.com/screenshots/View", "http://storage.lanternix.app/s/a.png",
          "https://storage.lanternix.app:8443/s/a.png", "https://share.lanternix.app/s/a.png",
          "https://storage.lanternix.app.example/s/a.png"})
        EXPECT_EQ(cloud::image(url).error(), "Unrecognized screenshot URL") << url;
    EXPECT_EQ(cloud::image("not a url").error(), "Invalid screenshot URL");
    EXPECT_EQ(requests(), 0u);

    // image_url is narrower than image: it takes storage URLs with any path, but not the viewer's.
    EXPECT_TRUE(lanternix_api::image_url("https://STORAGE.lanternix.app:443/any/path?q"));
    EXPECT_FALSE(lanternix_api::image_url("https://u:p@storage.lanternix.app/a"));
    EXPECT_FALSE(lanternix_api::image_url("https://mcp.lanternix.com/screenshots/view"));
    EXPECT_FALSE(lanternix_api::image_url("storage.lanternix.app/a"));
}

TEST_F(CloudImage, ContentTypesAndSizes) {
    // Parameters after the semicolon are cut off, and what is left must match exactly, so capitals
    // or a trailing space are refused.
    struct Case {
        const char *type;
        const char *media; // nullptr: refused
    } cases[] = {
        {"image/png", "image/png"},
        {"image/png; charset=x", "image/png"},
        {"image/jpeg", "image/jpeg"},
        {"image/webp", "image/webp"},
        {"image/PNG", nullptr},
        {"image/jpg", nullptr},
        {"image/gif", nullptr},
        {"image/png ", nullptr},
        {"", nullptr},
    };
    for (const auto &c : cases) {
        server.script("GET", "/s/a.png", {image(c.type[0] ? "x" : "", c.type)});
        auto got = cloud::image(STORAGE);
        if (c.media)
            EXPECT_EQ(got.value().media_type, c.media) << c.type;
        else
            EXPECT_EQ(got.error(), "Screenshot is not a supported image") << c.type;
    }

    // The body is not inspected at this stage: an empty one passes, as "x" did above, as long as
    // the type is right.
    server.script("GET", "/s/a.png", {image("")});
    EXPECT_EQ(cloud::image(STORAGE).value().bytes, "");
    Reply full = image(std::string(cloud::SCREENSHOT_LIMIT, 'p'));
    // A chunked reply announces no length, so the limit has to be enforced while the data arrives.
    // A body of exactly the limit still passes.
    full.chunked = true;
    server.script("GET", "/s/a.png", {full});
    EXPECT_EQ(cloud::image(STORAGE).value().bytes.size(), cloud::SCREENSHOT_LIMIT);
    full.body += 'p';
    server.script("GET", "/s/a.png", {full});
    EXPECT_EQ(cloud::image(STORAGE).error(), "Screenshot exceeds the size limit");
    // The same oversized body sent without chunking must give the same error.
    full.chunked = false;
    server.script("GET", "/s/a.png", {full});
    EXPECT_EQ(cloud::image(STORAGE).error(), "Screenshot exceeds the size limit");

    Reply cut = image(std::string(100000, 'p'));
    // A reply that breaks off early must be an error, or a partial image would be taken for a
    // whole one.
    cut.truncate = true;
    server.script("GET", "/s/a.png", {cut});
    EXPECT_EQ(cloud::image(STORAGE).error(), "Could not read screenshot data");
}

} // namespace
