// The image rendering and speed probes against a loopback server reached through the fetch's
// seam: status, redirects and cross-origin headers, the sniffing of the first bytes, how far the
// body is read, and the commands' own checks before any request.
#include <gtest/gtest.h>

#include "images/checks.h"
#include "project/project.h"
#include "support/fake_http_server.h"
#include "support/open_project.h"
#include "support/random.h"
#include "test_net.h"

namespace checks {
// GoogleTest finds this overload by argument-dependent lookup, so it has to sit in the namespace
// of the type. With it, a failed comparison prints the probe as JSON rather than as raw object
// bytes.
void PrintTo(const ImageRenderingProbe &probe, std::ostream *out) {
    *out << support::dump(support::Json(probe));
}
} // namespace checks

using testing_support::FakeHttpServer;
using testing_support::Reply;
using namespace std::chrono_literals;

namespace {

// The 8-byte PNG signature and 40 bytes of filler, 48 in all. No test needs a picture that
// decodes, only a beginning that is recognised.
const std::string PNG_BYTES = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(40, 'p');

struct RenderingProbe : ::testing::Test {
    // Two servers, so that a redirect from one name to the other really crosses hosts and each
    // side's requests can be read apart.
    FakeHttpServer server{FakeHttpServer::Scheme::http};
    FakeHttpServer other{FakeHttpServer::Scheme::http};
    TestNet net;
    // A URL's host is resolved to an address from a range reserved for documentation, and the
    // route then sends that address to a loopback port. Both steps must be in place for a host to
    // answer. "nowhere.fixture-img.net" is left out on purpose: the speed test needs a name that
    // does not resolve.
    void SetUp() override {
        net.name("img.fixture-img.net", {{"192.0.2.7"}});
        net.route("192.0.2.7", server.port());
        net.name("cdn.fixture-img.net", {{"192.0.2.8"}});
        net.route("192.0.2.8", other.port());
    }
    // The second member of the rendering says whether the request is made with CORS, and so
    // whether an Origin header goes out. An empty result means that there was nothing to report at
    // all, which is not the same as a probe whose fields are empty.
    std::optional<checks::ImageRenderingProbe>
    probe(const std::string &url, bool measure, checks::Rendering rendering = {"https://o.example.net", true},
          std::chrono::milliseconds within = 7s) {
        return checks::probe_image_rendering(net, support::url::parse(url).value(), rendering, measure,
                                             within);
    }
    // Keeps two kinds of absence apart: a missing probe becomes the text "(no probe)", while a
    // probe without a verdict stays nullopt. Without that, the "not found" case would also pass if
    // the probe had failed altogether.
    std::optional<std::string> content(Reply reply) {
        server.script("GET", "/c", {std::move(reply)});
        auto answered = probe("http://img.fixture-img.net/c", false);
        return answered ? answered->content : std::optional<std::string>("(no probe)");
    }
};

struct SpeedProbe : RenderingProbe {};

// The type comes first here but last in Reply. Both are strings, so swapped arguments would still
// compile.
Reply typed(std::string type, std::string body, int status = 200) {
    return Reply{status, std::move(body), std::move(type)};
}

TEST_F(RenderingProbe, RenderingOfAPlainImageWithAndWithoutCors) {
    server.script("GET", "/a.png",
                  {Reply{200, PNG_BYTES, "image/png", {{"Cross-Origin-Resource-Policy", "cross-origin"}}}});
    // The order of the two passes matters: the request list below is read by position, with the
    // CORS request at 0 and the plain one at 1.
    for (bool cors : {true, false}) {
        // The fragment belongs to the client, so "#top" must be gone from the final URL.
        auto answered = probe("http://img.fixture-img.net/a.png#top", false, {"https://o.example.net", cors});
        ASSERT_TRUE(answered);
        EXPECT_EQ(answered->code, 200);
        EXPECT_EQ(answered->content, "image");
        EXPECT_EQ(answered->redirects, 0);
        EXPECT_EQ(answered->finalUrl, "http://img.fixture-img.net/a.png");
        EXPECT_EQ(answered->requestOrigin,
                  cors ? std::optional<std::string>("https://o.example.net") : std::nullopt);
        EXPECT_EQ(answered->resourcePolicy, "cross-origin");
        EXPECT_TRUE(answered->redirectPolicies.empty());
        EXPECT_FALSE(answered->speed);
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(testing_support::header(requests[0], "origin"), "https://o.example.net");
    EXPECT_FALSE(testing_support::header(requests[1], "origin"));
}

TEST_F(RenderingProbe, CrossHostRedirectMakesTheOriginNull) {
    server.script(
        "GET", "/a.png",
        {Reply{302,
               "",
               "",
               {{"Location", "http://cdn.fixture-img.net/b.png"}, {"Access-Control-Allow-Origin", "*"}}}});
    other.script("GET", "/b.png",
                 {Reply{200, PNG_BYTES, "image/png", {{"Access-Control-Allow-Origin", "null"}}}});
    auto answered = probe("http://img.fixture-img.net/a.png", false);
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->redirects, 1);
    EXPECT_EQ(answered->finalUrl, "http://cdn.fixture-img.net/b.png");
    EXPECT_EQ(answered->requestOrigin, "null");
    EXPECT_EQ(answered->allowOrigin, "null");
    ASSERT_EQ(answered->redirectPolicies.size(), 1u);
    // The hop's entry keeps the origin as it was sent on that hop and the "*" it was answered
    // with. Mixing it with the last response would pair the wrong origin with the wrong header.
    EXPECT_EQ(answered->redirectPolicies[0].finalUrl, "http://img.fixture-img.net/a.png");
    EXPECT_EQ(answered->redirectPolicies[0].requestOrigin, "https://o.example.net");
    EXPECT_EQ(answered->redirectPolicies[0].allowOrigin, "*");
    // Looks at the header the second server received, since the probe could report "null" and
    // still send something else.
    EXPECT_EQ(testing_support::header(other.requests().at(0), "origin"), "null");
}

TEST_F(RenderingProbe, ContentOfTheFirstBytes) {
    // A first byte that starts no signature and no markup.
    const std::string random = "\x01" + support::random_bytes(511);
    // An expected nullopt means that no verdict was given, as for a 404, whereas "unknown" is a
    // verdict on bytes that were read.
    struct Case {
        const char *what;
        Reply reply;
        std::optional<std::string> expected;
    };
    // The rows show what outranks what. An error status wins over PNG bytes; a known signature or
    // leading markup wins over the declared type, so HTML sent as image/png is "not-image"; the
    // type decides only when the bytes say nothing, as the random rows show. The WebP and AVIF
    // strings contain NUL bytes, so their lengths, 16 and 12, are passed explicitly. The AVIF
    // literal is split after \x1c because the "f" of "ftyp" would otherwise be read as another hex
    // digit.
    for (const auto &c : std::initializer_list<Case>{
             {"png", typed("image/png", PNG_BYTES), "image"},
             {"not found", typed("image/png", PNG_BYTES, 404), std::nullopt},
             {"empty", typed("image/png", ""), "empty"},
             {"doctype after BOM and blank lines",
              typed("image/png", "\xEF\xBB\xBF\r\n \n<!DOCTYPE HTML><p>"), "not-image"},
             {"html tag", typed("image/png", "  <HTML lang=en>"), "not-image"},
             {"xml then svg", typed("text/plain", "<?xml version=\"1.0\"?>\n<svg/>"), "image"},
             {"bare svg", typed("", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"), "image"},
             {"xml, comment, svg", typed("text/plain", "<?xml version=\"1.0\"?><!-- x --><svg/>"), "unknown"},
             {"random as Image/JPEG", typed("Image/JPEG; q=1", random), "image"},
             {"random as text/html", typed("text/html", random), "not-image"},
             {"random as octet-stream", typed("application/octet-stream", random), "unknown"},
             {"random without type", typed("", random), "unknown"},
             {"gif", typed("", "GIF89a......"), "image"},
             {"webp", typed("", std::string("RIFF\0\0\0\0WEBPVP8 ", 16)), "image"},
             {"avif",
              typed("", std::string("\0\0\0\x1c"
                                    "ftypavif",
                                    12)),
              "image"},
             {"json type", typed(" Application/JSON ", "{\"a\":1}"), "not-image"},
         })
        EXPECT_EQ(content(c.reply), c.expected) << c.what;
}

// Leading blanks are skipped when markup is looked for, so a reader of the whole body would find
// the tag and answer "image". The answer "unknown" therefore proves where the reading for the
// verdict stops.
TEST_F(RenderingProbe, RenderingReadsOnlyThePrefix) {
    // An SVG tag just past the first 8,192 bytes: seen only by a reader that went too far.
    std::string body = std::string(checks::IMAGE_PREFIX, ' ') + "<svg/>" + std::string(14'000, ' ');
    EXPECT_EQ(content(typed("application/octet-stream", body)), "unknown");
    server.script("GET", "/c", {typed("application/octet-stream", body)});
    // Measuring reads the whole body, 8,192 + 6 + 14,000 = 22,198 bytes, yet the verdict must
    // still come from the prefix alone.
    auto measured = probe("http://img.fixture-img.net/c", true, {"null", false});
    ASSERT_TRUE(measured && measured->speed);
    EXPECT_EQ(measured->speed->state, "complete");
    EXPECT_EQ(measured->speed->downloadBytes, body.size());
    EXPECT_EQ(measured->content, "unknown");
}

TEST_F(RenderingProbe, TricklingBodyPastTheDeadline) {
    Reply slow = typed("image/png", PNG_BYTES);
    // The head comes at once (within the deadline even on a loaded machine), the body never does.
    slow.body_delay = 30s;
    server.script("GET", "/slow", {slow});
    // The status was known before the deadline, so it is kept; only the verdict on the content is
    // missing.
    auto answered = probe("http://img.fixture-img.net/slow", false, {"https://o.example.net", false}, 1500ms);
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->code, 200);
    EXPECT_EQ(answered->content, std::nullopt);

    // With measuring on, the same stalled body is reported as "timeout" in the speed part.
    auto measured = probe("http://img.fixture-img.net/slow", true, {"null", false}, 1500ms);
    ASSERT_TRUE(measured && measured->speed);
    EXPECT_EQ(measured->speed->state, "timeout");
}

TEST_F(SpeedProbe, States) {
    // The filler alone is 12 MiB, which is more than MEASURE_LIMIT allows to be read. Sent in
    // chunks, the reply states no length, so the excess shows only while reading; the unchunked
    // twin below covers the other way of sending it.
    Reply big = typed("image/png", PNG_BYTES + std::string(12 * 1024 * 1024, 'x'));
    big.chunked = true;
    Reply declared = typed("image/png", PNG_BYTES + std::string(12 * 1024 * 1024, 'x'));
    Reply silent = typed("image/png", PNG_BYTES);
    silent.delay = 3s;
    // Equal bounds ask for an exact byte count. Only "/declared" has a range: the reading may end
    // anywhere from the sniffed prefix up to the limit.
    struct Case {
        const char *path;
        Reply reply;
        std::string state;
        std::optional<std::string> content;
        std::uint64_t at_least, at_most;
    };
    // In "/half" the filler is 500,000 - 48 = 499,952 bytes, which makes the body exactly 500,000.
    // The 404 has a body too, but none of it counts as downloaded.
    for (const auto &c : std::initializer_list<Case>{
             {"/half", typed("image/png", PNG_BYTES + std::string(500'000 - PNG_BYTES.size(), 'x')),
              "complete", "image", 500'000, 500'000},
             {"/chunked", big, "limit", "image", checks::MEASURE_LIMIT, checks::MEASURE_LIMIT},
             {"/declared", declared, "limit", "image", checks::IMAGE_PREFIX, checks::MEASURE_LIMIT},
             {"/missing", typed("text/html", "nope", 404), "unavailable", std::nullopt, 0, 0},
             {"/silent", silent, "timeout", std::nullopt, 0, 0},
         }) {
        server.script("GET", c.path, {c.reply});
        // Only the silent server waits out its deadline (long enough to connect on a loaded
        // machine, short of the server's 3 s); the others have the real one.
        const auto within = std::string(c.path) == "/silent" ? 2s : std::chrono::milliseconds(7s);
        auto measured =
            probe(std::string("http://img.fixture-img.net") + c.path, true, {"null", false}, within);
        ASSERT_TRUE(measured && measured->speed) << c.path;
        EXPECT_EQ(measured->speed->state, c.state) << c.path;
        EXPECT_EQ(measured->content, c.content) << c.path;
        EXPECT_GE(measured->speed->downloadBytes, c.at_least) << c.path;
        EXPECT_LE(measured->speed->downloadBytes, c.at_most) << c.path;
        // The origin "null" is given but CORS is off, so no origin may be reported as sent.
        EXPECT_EQ(measured->requestOrigin, std::nullopt) << c.path;
    }
    // A name that does not resolve fails at once: unavailable, nothing read.
    auto unresolved = probe("http://nowhere.fixture-img.net/x", true, {"null", false});
    ASSERT_TRUE(unresolved && unresolved->speed);
    EXPECT_EQ(unresolved->speed->state, "unavailable");
    EXPECT_EQ(unresolved->code, std::nullopt);
    // The same failure without measuring gives no probe at all, since there is no speed part to
    // carry the state.
    EXPECT_FALSE(probe("http://nowhere.fixture-img.net/x", false));
}

// The origin must equal the page's own serialised origin, character for character: a trailing
// slash or a capital letter is refused, and port 8080 has to be present. "null" is accepted for a
// page that parses, but not for "not a url".
TEST_F(RenderingProbe, OriginBelongsToTheWindowsPage) {
    struct Case {
        const char *page, *origin;
        bool valid;
    };
    for (const auto &c : std::initializer_list<Case>{
             {"lanternix://localhost/index.html", "lanternix://localhost", true},
             {"lanternix://localhost/index.html", "null", true},
             {"lanternix://localhost/index.html", "lanternix://localhost/", false},
             {"lanternix://localhost/index.html", "LANTERNIX://localhost", false},
             {"lanternix://localhost/index.html", "https://o.example.net", false},
             {"https://o.example.net/app/", "https://o.example.net", true},
             {"https://o.example.net/app/", "https://o.example.net/", false},
             {"https://o.example.net/app/", "https://O.example.net", false},
             {"http://o.example.net:8080/", "http://o.example.net:8080", true},
             {"not a url", "null", false},
         })
        EXPECT_EQ(checks::valid_rendering_origin(c.page, c.origin), c.valid) << c.page << " " << c.origin;
}

// Each refused call breaks one condition and keeps the others valid, so the error can be traced to
// that condition.
TEST_F(RenderingProbe, CommandsCheckTheirGatesBeforeAnyRequest) {
    OpenProject open;
    project::Workspace none;
    const std::string root = *open.root();
    const std::string page = "lanternix://localhost/index.html";
    const std::string url = "http://img.fixture-img.net/a.png";
    server.script("GET", "/a.png", {typed("image/png", PNG_BYTES)});
    // The window's URL is passed as a Result so that a failed window lookup can be handed in as
    // well.
    auto rendering = [&](project::Workspace &w, const std::string &r, Result<std::string> window_url,
                         const std::string &origin, const std::string &target) {
        return checks::probe_check_image_rendering("main", w, window_url, r, target, origin, true, net);
    };
    EXPECT_EQ(rendering(none, root, page, "null", url).error(), "Open a project first");
    EXPECT_EQ(rendering(open.workspace, "/elsewhere", page, "null", url).error(),
              "The active project changed");
    EXPECT_EQ(rendering(open.workspace, root, fail("window not found"), "null", url).error(),
              "Image probe origin is unavailable");
    EXPECT_EQ(rendering(open.workspace, root, page, "https://o.example.net", url).error(),
              "Image probe origin does not match this window");
    // A URL that may not be probed is no error: the command succeeds with an empty probe. The
    // three are a relative path, a link with a tracking parameter and a loopback address.
    for (const char *refused :
         {"/a.png", "http://img.fixture-img.net/a.png?utm_source=x", "http://127.0.0.1/a.png"}) {
        EXPECT_EQ(rendering(open.workspace, root, page, "null", refused).value(),
                  checks::ImageRenderingProbe{})
            << refused;
        EXPECT_EQ(checks::probe_check_image_speed("main", open.workspace, root, refused, net).value(),
                  checks::ImageRenderingProbe{})
            << refused;
    }
    // Has to stand before the accepted calls below, which do reach the server.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(checks::probe_check_image_speed("main", none, root, url, net).error(), "Open a project first");

    auto answered = rendering(open.workspace, root, page, "lanternix://localhost", url).value();
    EXPECT_EQ(answered.requestOrigin, "lanternix://localhost");
    auto measured = checks::probe_check_image_speed("main", open.workspace, root, url, net).value();
    ASSERT_TRUE(measured.speed);
    EXPECT_EQ(measured.speed->state, "complete");
    EXPECT_EQ(measured.requestOrigin, std::nullopt);
    // The speed command was the last to send a request, so the last entry is its own. It takes no
    // origin and must send none.
    EXPECT_FALSE(testing_support::header(server.requests().back(), "origin"));
}

// Unset fields are written as null, but "speed" is left out entirely until there is a measurement.
// The comparison is on text, so the order of the keys is checked too.
TEST_F(RenderingProbe, EmptyProbeAndSpeedAsJson) {
    EXPECT_EQ(support::dump(support::Json(checks::ImageRenderingProbe{})),
              R"({"code":null,"content":null,"redirects":0,"finalUrl":null,"requestOrigin":null,)"
              R"("resourcePolicy":null,"allowOrigin":null,"allowCredentials":null,"redirectPolicies":[]})");
    checks::ImageRenderingProbe measured;
    measured.speed = checks::ImageSpeedProbe{"complete", 12, 500};
    EXPECT_TRUE(
        support::dump(support::Json(measured))
            .ends_with(
                R"("redirectPolicies":[],"speed":{"state":"complete","downloadMs":12,"downloadBytes":500}})"));
}

} // namespace
