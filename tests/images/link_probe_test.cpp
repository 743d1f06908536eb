// The link and remote-image probe on a loopback server reached through the fetch's seam, with
// HEAD and GET counted, and the command's own checks before it.
#include <gtest/gtest.h>

#include "images/checks.h"
#include "project/project.h"
#include "support/fake_http_server.h"
#include "support/temp_project.h"
#include "test_net.h"

namespace checks {
// Lets GoogleTest show both sides of a failed comparison as JSON; it must stay in this namespace
// to be found.
void PrintTo(const UrlProbe &probe, std::ostream *out) {
    *out << support::dump(support::Json(probe));
}
} // namespace checks

using testing_support::FakeHttpServer;
using testing_support::Reply;

namespace {

// The name and the address stay the same for the whole fixture, and only the port behind the
// address decides which server answers. The image size test uses this to change servers between
// its cases.
struct LinkProbe : ::testing::Test {
    FakeHttpServer server{FakeHttpServer::Scheme::http};
    TestNet net;
    void SetUp() override {
        net.name("links.fixture-img.net", {{"192.0.2.3"}});
        net.route("192.0.2.3", server.port());
    }
    // The probe takes a point in time, not a duration, so the deadline is worked out at the call
    // and covers redirects and a second request as well.
    checks::UrlProbe probe(checks::Operation operation, const std::string &path = "/x",
                           std::chrono::milliseconds within = std::chrono::seconds(7)) {
        auto url = support::url::parse("http://links.fixture-img.net" + path).value();
        return checks::probe(net, url, operation, checks::Clock::now() + within);
    }
    std::size_t heads() const { return server.count("HEAD", "/x"); }
    std::size_t gets() const { return server.count("GET", "/x"); }
};

Reply with_type(int status, std::string type, std::string body = "") {
    return Reply{status, std::move(body), std::move(type)};
}

// Fills the fields by position. For redirects the default is 0, so only a test that follows some
// has to name a number.
checks::UrlProbe answer(std::string status, std::optional<long> code, std::optional<std::uint64_t> bytes,
                        std::uint8_t redirects = 0) {
    return {std::move(status), code, bytes, redirects};
}

// A 404 says that the page is missing, but 405, 501 and 500 say only that this request was not
// served, so they stay "unknown". The size stays empty for links even where the reply has a body.
TEST_F(LinkProbe, LinksAreOnlyAskedWithHead) {
    struct Case {
        int status;
        checks::UrlProbe expected;
    };
    for (const auto &c :
         {Case{200, answer("ok", 200, std::nullopt)}, Case{204, answer("ok", 204, std::nullopt)},
          Case{405, answer("unknown", 405, std::nullopt)}, Case{501, answer("unknown", 501, std::nullopt)},
          Case{404, answer("missing", 404, std::nullopt)}, Case{500, answer("unknown", 500, std::nullopt)}}) {
        server.script("HEAD", "/x", {with_type(c.status, "text/html", "<p>")});
        EXPECT_EQ(probe(checks::Operation::link), c.expected) << c.status;
    }
    // Counted over all the cases: not even a refused HEAD may lead to a GET for a link.
    EXPECT_EQ(gets(), 0u);
}

// The verdict and the code come from the last reply, and both hops are counted. A 410 means
// "missing", just as a 404 does.
TEST_F(LinkProbe, LinkAfterTwoRedirects) {
    server.script("HEAD", "/x", {Reply{301, "", "", {{"Location", "/y"}}}});
    server.script("HEAD", "/y", {Reply{302, "", "", {{"Location", "/z"}}}});
    server.script("HEAD", "/z", {with_type(410, "text/html", "gone")});
    EXPECT_EQ(probe(checks::Operation::link), answer("missing", 410, std::nullopt, 2));
}

TEST_F(LinkProbe, ImageSizeFromHeadOrGet) {
    // The optional GET reply has two uses: it is what the server would answer, and its presence
    // says whether a GET is expected at all.
    struct Case {
        const char *what;
        Reply head;
        std::optional<Reply> get;
        checks::UrlProbe expected;
    };
    // A chunked reply has no Content-Length, so HEAD leaves the size open and the probe has to go
    // on to GET.
    Reply no_length = with_type(200, "image/png", "png");
    no_length.chunked = true;
    Reply big = with_type(200, "image/png", std::string(5'000'000, 'p'));
    big.chunked = true;
    // GET follows when HEAD succeeds without giving an image's size, or when HEAD itself is turned
    // down with 405 or 501; its reply then decides. A 404 or 403 to HEAD is final. The capped case
    // reads 2,097,152 of 5,000,000 bytes and is still "ok", so the reported size can be lower than
    // the real one. The upper-case type shows that letter case does not matter.
    for (const auto &c : std::initializer_list<Case>{
             {"length in HEAD", with_type(200, "image/png", std::string(1234, 'p')), std::nullopt,
              answer("ok", 200, 1234)},
             {"capped GET", no_length, big, answer("ok", 200, 2'097'152)},
             {"small GET", no_length, with_type(200, "IMAGE/GIF", std::string(10, 'g')),
              answer("ok", 200, 10)},
             {"not an image", with_type(200, "text/html", "<p>"), with_type(200, "text/html", "<p>"),
              answer("unknown", 200, std::nullopt)},
             {"missing", with_type(404, "text/html", "no"), std::nullopt,
              answer("missing", 404, std::nullopt)},
             {"HEAD not allowed", with_type(501, "text/plain", "no"), with_type(404, "text/plain", "no"),
              answer("missing", 404, std::nullopt)},
             {"HEAD 405, GET 500", with_type(405, "text/plain", "no"), with_type(500, "text/plain", "no"),
              answer("unknown", 500, std::nullopt)},
             {"forbidden", with_type(403, "text/plain", "no"), std::nullopt,
              answer("unknown", 403, std::nullopt)},
         }) {
        // A new server for each case starts its counts at zero and has no replies left from the
        // case before. The route must be set again each time, as the port changes.
        FakeHttpServer fresh{FakeHttpServer::Scheme::http};
        net.route("192.0.2.3", fresh.port());
        fresh.script("HEAD", "/x", {c.head});
        if (c.get)
            fresh.script("GET", "/x", {*c.get});
        auto url = support::url::parse("http://links.fixture-img.net/x").value();
        EXPECT_EQ(
            checks::probe(net, url, checks::Operation::image, checks::Clock::now() + std::chrono::seconds(7)),
            c.expected)
            << c.what;
        EXPECT_EQ(fresh.count("HEAD", "/x"), 1u) << c.what;
        // Zero matters as much as one here: where HEAD was enough, the image must not be fetched.
        EXPECT_EQ(fresh.count("GET", "/x"), c.get ? 1u : 0u) << c.what;
    }
}

TEST_F(LinkProbe, SilentServerIsUnknown) {
    // The server waits 1,500 ms and the probe only 300, so the deadline ends it before a status
    // arrives. The result equals an untouched UrlProbe.
    server.script("HEAD", "/x", {Reply{200, "x", "image/png", {}, std::chrono::milliseconds(1500)}});
    EXPECT_EQ(probe(checks::Operation::link, "/x", std::chrono::milliseconds(300)), checks::UrlProbe{});
    EXPECT_EQ(support::dump(support::Json(checks::UrlProbe{})),
              R"({"status":"unknown","code":null,"bytes":null,"redirects":0})");
}

TEST_F(LinkProbe, CommandChecksTheProjectThenTheUrl) {
    // The second project exists on disk but is never made active, so its root is refused for being
    // the wrong one and not for being absent.
    TempProject project, other;
    project::Workspace workspace;
    const auto root = project.root().string();
    server.script("HEAD", "/x", {with_type(200, "image/png", "png")});

    EXPECT_EQ(checks::probe_check_url("main", workspace, root, checks::Operation::link,
                                      "http://links.fixture-img.net/x", net)
                  .error(),
              "Open a project first");
    workspace.lock("main")->set(project.root());
    EXPECT_EQ(checks::probe_check_url("main", workspace, other.root().string(), checks::Operation::link,
                                      "http://links.fixture-img.net/x", net)
                  .error(),
              "The active project changed");

    // A refused URL is answered with an untouched probe and not with an error. The cases are a
    // tracking parameter, a private address, a port of its own, text that is no URL, and nothing.
    for (const char *refused : {"http://links.fixture-img.net/x?utm_source=mail", "http://10.0.0.1/x",
                                "http://links.fixture-img.net:8080/x", "not a url", ""}) {
        EXPECT_EQ(
            checks::probe_check_url("main", workspace, root, checks::Operation::image, refused, net).value(),
            checks::UrlProbe{})
            << refused;
    }
    // Must come before the accepted call below, which does send a request.
    EXPECT_TRUE(server.requests().empty());

    EXPECT_EQ(checks::probe_check_url("main", workspace, root, checks::Operation::link,
                                      "http://links.fixture-img.net/x", net)
                  .value(),
              answer("ok", 200, std::nullopt));
}

} // namespace
