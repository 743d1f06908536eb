/*
 * Exercises the preview path from stored provider template to returned HTML, with scripted replies
 * instead of network calls. A test first computes a fingerprint from a reply through readback,
 * then hands it to run, which reads the template through the transport and compares. For
 * customer_io a render request follows and then a second read, so a change during rendering is
 * caught too. For resend a single read is enough and the stored HTML is returned. The remaining
 * tests cover what the fingerprint takes in and which provider and operation pairs are allowed.
 */
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "context/build_info_testing.h"
#include "templates/preview.h"
#include "support/json.h"

namespace {

using providers::preview::Readback;
using support::Json;

// Replies scripted per step, in order.
struct ScriptedTransport : providers::preview::Transport {
    // Replies are consumed from the front, and front() on an empty deque is undefined, so a test
    // must script at least as many reads and renders as run will request.
    std::deque<Json> reads;
    std::deque<Json> renders;
    // Must be set before run, because read passes it to readback along with the raw reply.
    std::string provider;
    std::vector<std::string> log;
    Result<Readback> read(std::string_view resource) override {
        log.push_back("read " + std::string(resource));
        auto reply = reads.front();
        reads.pop_front();
        return providers::preview::readback(provider, reply);
    }
    Result<Json> render(const providers::wire::Request &request) override {
        log.push_back(request.method + " " + request.path);
        auto reply = renders.front();
        renders.pop_front();
        return reply;
    }
};

// The id is the number 42 here, while run and the render reply use the string "42"; the two forms
// have to match.
Json cio_template(const std::string &html, const Json &subject = "Hello") {
    return {{"email", {{"id", 42}, {"name", "News"}, {"content", {{"html", html}, {"subject", subject}}}}}};
}

TEST(ProviderPreview, RendersOnlyTheReviewedTemplate) {
    ScriptedTransport t;
    t.provider = "customer_io";
    auto first = providers::preview::readback("customer_io", cio_template("<p>a</p>"));
    ASSERT_TRUE(first) << first.error();
    t.reads = {cio_template("<p>a</p>"), cio_template("<p>a</p>")};
    t.renders = {Json{{"node_id", "42"}, {"html", "<p>rendered</p>"}}};
    // Passing the fingerprint of the reviewed content ties the run to that content, so both
    // scripted reads must still hash to it.
    auto preview = providers::preview::run(t, "customer_io", "42", first->fingerprint);
    ASSERT_TRUE(preview) << preview.error();
    // Comparing dumped text pins the key order as well as the values.
    EXPECT_EQ(Json(*preview).dump(),
              R"({"html":"<p>rendered</p>","name":"News","subject":"Hello","fingerprint":")" +
                  first->fingerprint + R"(","rendered":true,"empty_context":false})");
    EXPECT_EQ(t.log,
              (std::vector<std::string>{"read 42", "GET /v1/design_studio/emails/42/render", "read 42"}));

    struct Case {
        std::vector<Json> reads;
        Json render;
        const char *error;
    };
    // In order: the HTML changes between the two reads; the render is blank, where a no-break
    // space counts as blank; the render names node 43 instead of 42; the template had already
    // changed at the first read. The last two script a single read, so run must stop before asking
    // for a second.
    const std::vector<Case> cases = {
        {{cio_template("<p>a</p>"), cio_template("<p>b</p>")},
         {{"node_id", "42"}, {"html", "<p>r</p>"}},
         "stale_provider_template"},
        {{cio_template("<p>a</p>"), cio_template("<p>a</p>")},
         {{"node_id", "42"}, {"html", " \n\u00a0"}},
         "no_editable_provider_html"},
        {{cio_template("<p>a</p>")}, {{"node_id", "43"}, {"html", "<p>r</p>"}}, "unexpected_response"},
        {{cio_template("<p>changed</p>")}, nullptr, "stale_provider_template"},
    };
    for (const auto &c : cases) {
        ScriptedTransport s;
        s.provider = "customer_io";
        s.reads.assign(c.reads.begin(), c.reads.end());
        s.renders = {c.render};
        EXPECT_EQ(providers::preview::run(s, "customer_io", "42", first->fingerprint).error(), c.error);
    }
}

TEST(ProviderPreview, StoredHtmlIsBoundedAndSubjectOptional) {
    auto resend = [](const std::string &html, const Json &subject) {
        Json t = {{"id", "r1"}, {"name", "W"}, {"html", html}};
        if (!subject.is_null())
            t["subject"] = subject;
        return t;
    };
    // 2,097,152 is 2 * 1024 * 1024 bytes and is the largest size accepted; one byte more fails. A
    // null error marks the case that succeeds.
    for (auto [size, error] : {std::pair<std::size_t, const char *>{2'097'152, nullptr},
                               {2'097'153, "template_output_too_large"}}) {
        ScriptedTransport t;
        t.provider = "resend";
        std::string html(size, 'x');
        t.reads = {resend(html, "   ")};
        // Taken before run, which pops the reply from the queue.
        auto fp = providers::preview::readback("resend", t.reads.front())->fingerprint;
        auto preview = providers::preview::run(t, "resend", "r1", fp);
        if (error) {
            EXPECT_EQ(preview.error(), error);
            continue;
        }
        ASSERT_TRUE(preview) << preview.error();
        EXPECT_EQ(preview->html.size(), size);
        EXPECT_FALSE(preview->rendered);
        // A subject of three spaces counts as absent, so the key is left out rather than sent
        // blank.
        EXPECT_FALSE(Json(*preview).contains("subject"));
        EXPECT_EQ(t.log.size(), 1u);
    }
    // Three million spaces are over the size limit as well, yet the blank error is the one
    // reported. The next check shows that accepted HTML comes back with its surrounding Unicode
    // whitespace untouched.
    EXPECT_EQ(providers::preview::bounded_html(std::string(3'000'000, ' ')).error(),
              "no_editable_provider_html");
    EXPECT_EQ(providers::preview::bounded_html("\u3000\u2028 x ").value(), "\u3000\u2028 x ");
}

// The fingerprint leaves out screenshot_url, so a new link alone does not make a reviewed template
// stale, while a change to the HTML does.
TEST(ProviderPreview, ScreenshotLinkChangesStillMatch) {
    Json a = {
        {"data", {{"id", "T"}, {"attributes", {{"name", "K"}, {"html", "<p/>"}, {"screenshot_url", "u1"}}}}}};
    Json b = a;
    b["data"]["attributes"]["screenshot_url"] = "u2";
    EXPECT_EQ(providers::preview::readback("klaviyo", a)->fingerprint,
              providers::preview::readback("klaviyo", b)->fingerprint);
    Json c = a;
    c["data"]["attributes"]["html"] = "<p>x</p>";
    EXPECT_NE(providers::preview::readback("klaviyo", a)->fingerprint,
              providers::preview::readback("klaviyo", c)->fingerprint);
}

TEST(ProviderPreview, Gates) {
    struct Case {
        const char *provider, *operation, *error;
    };
    // Operation names are case-sensitive, so "Render" is refused, and an unrecognised provider
    // gets its own error instead of operation_disabled.
    for (const auto &c : std::vector<Case>{{"klaviyo", "render", "operation_disabled"},
                                           {"helo", "render", "operation_disabled"},
                                           {"customer_io", "Render", "operation_disabled"},
                                           {"mailchimp", "render", "operation_disabled"},
                                           {"nope", "render", "unknown_provider"}})
        EXPECT_EQ(providers::preview::require(c.provider, c.operation).error(), c.error) << c.provider;
    EXPECT_TRUE(providers::preview::require("customer_io", "screenshotQa"));
    // The switch is per provider and holds until the object leaves scope at the end of the test.
    build_info::testing::ScopedDisable off("integrations.providers.previews.brevo.enabled");
    EXPECT_EQ(providers::preview::require("brevo", "render").error(), "operation_disabled");
}

} // namespace
