/*
 * Checks the rules for sending a test email of a provider template, against in-process fakes. The
 * first test calls the request planner directly. The others build a World, which prepares a
 * signed-in session, a project, two saved connections and scripted template reads, and then send
 * through it. A send has to name a known connection and carry a fingerprint equal to that of the
 * template the fake serves before a POST goes out. Tests script the POST route before sending and
 * then compare the error code and the number of POSTs.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/connection_profiles.h"
#include "context/build_info_testing.h"
#include "project/project.h"
#include "providers/connections.h"
#include "templates/test_send.h"
#include "templates/writeback.h"
#include "support/data_home.h"
#include "support/fake_cloud.h"
#include "support/fake_providers.h"
#include "support/json.h"
#include "support/temp_project.h"

namespace test_send_test {

namespace {

namespace fs = std::filesystem;
using support::Json;
using testing_support::FakeCloud;
using testing_support::RecordedRequest;
using testing_support::Reply;

const std::vector<std::string> ONE = {"a@example.com"};

TEST(TestSendPlan, RecipientsFirstThenTheProvider) {
    using providers::test_send::plan;
    // Both lists repeat one address, so five passing and six failing shows that the limit counts
    // entries without collapsing duplicates.
    std::vector<std::string> six(6, "a@example.com"), five(5, "a@example.com");
    EXPECT_EQ(plan("customer_io", "42", {}).error(), "invalid_recipients");
    EXPECT_EQ(plan("customer_io", "42", six).error(), "invalid_recipients");
    EXPECT_TRUE(plan("customer_io", "42", five));
    // Provider and third address are both bad here (the domain has no dot), and the recipients
    // error wins, which pins the order of the checks.
    EXPECT_EQ(plan("nope", "42", {"a@b.co", "c@d.co", "e@nodot"}).error(), "invalid_recipients");
    for (auto provider : {"resend", "klaviyo", "helo", "mailchimp"})
        EXPECT_EQ(plan(provider, "42", ONE).error(), "operation_disabled") << provider;
    EXPECT_EQ(plan("nope", "42", ONE).error(), "unknown_provider");
    // The ID becomes a segment of the request path, so a slash in it is refused.
    EXPECT_EQ(plan("brevo", "a/b", ONE).error(), "Invalid provider resource ID");
    auto cio = plan("customer_io", "42", {"b@example.com", "a@example.com"});
    ASSERT_TRUE(cio);
    EXPECT_EQ(cio->path, "/v1/design_studio/emails/42/test_send");
    // Keys come out sorted, while recipients keep the caller's order, b before a.
    EXPECT_EQ(cio->body.dump(), R"({"prepend_test":true,"to":["b@example.com","a@example.com"]})");
    EXPECT_EQ(plan("brevo", "7", ONE)->body.dump(), R"({"emailTo":["a@example.com"]})");
    // The switch stays off until the end of this test. It is enforced by require, not by plan, so
    // code that sends has to call require as well.
    build_info::testing::ScopedDisable off("integrations.providers.testSends.brevo");
    EXPECT_EQ(providers::test_send::require("brevo").error(), "operation_disabled");
    EXPECT_TRUE(plan("brevo", "7", ONE));
}

// One Customer.io template "42" and one Brevo template "7"; test sends answered as scripted.
struct World {
    // Must stay ahead of data, which is built from this directory's path and has to be destroyed
    // before it.
    TempDir home;
    ScopedDataHome data{home.path()};
    FakeCloud cloud;
    FakeProviders fake;
    TempProject project;
    project::Workspace workspace;
    const std::string cio = "bbbbbbbb-2222-4222-8222-222222222222";
    const std::string brevo = "cccccccc-3333-4333-8333-333333333333";
    const Json cio_template = {
        {"email", {{"id", 42}, {"name", "News"}, {"content", {{"html", "<p>a</p>"}}}}}};

    World() {
        cloud.seed(cloud::Tokens{cloud::GrantKind::oauth, "opaque", "r", FakeCloud::NOW + 3600, "ctx-1",
                                 std::nullopt});
        workspace.lock("main")->set(project.root());
        EXPECT_TRUE(
            providers::persist(*connection_profiles::directory("main"),
                               {{cio, "customer_io", "C", "us"}, {brevo, "brevo", "B", std::nullopt}}));
        for (const auto &id : {cio, brevo})
            cloud.keychain.put(providers::keychain_service(), id, "secret-key", "key");
        fake.server.script("GET", "/v1/design_studio/emails/42", {Reply{.body = cio_template.dump()}});
        fake.server.script("GET", "/v3/smtp/templates/7",
                           {Reply{.body = R"({"id":7,"name":"B","htmlContent":"<p>b</p>"})"}});
    }
    // Uses the same JSON that the scripted GET returns, so the result matches what a send reads
    // back.
    std::string reviewed() const { return providers::snapshot("customer_io", cio_template)->fingerprint; }
    Status send(const std::string &connection, const std::string &resource, const std::string &reviewed,
                const std::vector<std::string> &to = ONE) {
        return providers::test_send::provider_template_test("main", workspace, connection, resource, reviewed,
                                                            to);
    }
};

TEST(TestSend, SendsOnceAndJudgesTheReply) {
    struct Case {
        Reply reply;
        std::optional<std::string> error;
    };
    // Success needs accepted as a boolean and node_id as the string "42"; the number 42 or the
    // string "true" leaves the outcome unknown. 409, 503 and a cut-off body are unknown too, since
    // the mail may have gone out, while 429 and 404 have their own codes.
    const std::vector<Case> cases = {
        {Reply{.body = R"({"accepted":true,"node_id":"42"})"}, std::nullopt},
        {Reply{.body = R"({"accepted":true,"node_id":42})"}, "test_send_unknown"},
        {Reply{.body = R"({"accepted":"true","node_id":"42"})"}, "test_send_unknown"},
        {Reply{.status = 429, .body = "{}"}, "rate_limited"},
        {Reply{.status = 404, .body = "{}"}, "remote_missing"},
        {Reply{.status = 409, .body = "{}"}, "test_send_unknown"},
        {Reply{.status = 503, .body = "{}"}, "test_send_unknown"},
        {Reply{.body = R"({"accepted":true,"node_id":"42"})", .truncate = true}, "test_send_unknown"},
    };
    for (const auto &c : cases) {
        // A new World per case starts the request count at zero, so a count of 1 after a 503 or a
        // truncated reply proves there was no retry.
        World world;
        world.fake.server.script("POST", "/v1/design_studio/emails/42/test_send", {c.reply});
        auto sent = world.send(world.cio, "42", world.reviewed());
        EXPECT_EQ(sent ? std::nullopt : std::optional(sent.error()), c.error)
            << c.reply.body << c.reply.status;
        EXPECT_EQ(world.fake.server.count("POST", "/v1/design_studio/emails/42/test_send"), 1u);
    }
    World world;
    // A fingerprint that differs from the template's stops the send before the POST.
    EXPECT_EQ(world.send(world.cio, "42", std::string(64, '0')).error(), "stale_provider_template");
    EXPECT_EQ(world.fake.server.count("POST", "/v1/design_studio/emails/42/test_send"), 0u);
    auto brevo = providers::snapshot("brevo", Json{{"id", 7}, {"name", "B"}, {"htmlContent", "<p>b</p>"}});
    // For Brevo an empty 204 counts as success; no body is needed to confirm it.
    world.fake.server.script("POST", "/v3/smtp/templates/7/sendTest", {Reply{.status = 204, .body = ""}});
    EXPECT_TRUE(world.send(world.brevo, "7", brevo->fingerprint));
    EXPECT_EQ(world.send("unknown", "42", "f").error(), "account_missing");
    EXPECT_EQ(world.send(world.cio, "42", "f", {}).error(), "invalid_recipients");
}

TEST(TestSend, OneSendPerTemplateAtATime) {
    World world;
    std::mutex mutex;
    std::condition_variable changed;
    bool arrived = false, release = false;
    // Keeps the first send in flight until the test sets release, so the overlap does not depend
    // on timing. Waiting gives up the mutex, which lets the test thread take it.
    world.fake.server.on("POST", "/v1/design_studio/emails/42/test_send", [&](const RecordedRequest &) {
        std::unique_lock lock(mutex);
        arrived = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
        return Reply{.body = R"({"accepted":true,"node_id":"42"})"};
    });
    world.fake.server.script("POST", "/v3/smtp/templates/7/sendTest", {Reply{.body = "{}"}});
    // The async policy is required: a deferred task would not start until get(), and the wait for
    // arrived would hang.
    auto first =
        std::async(std::launch::async, [&] { return world.send(world.cio, "42", world.reviewed()); });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return arrived; });
    }
    // The same template is refused at once instead of queueing, while the Brevo send below
    // completes with the first still held.
    EXPECT_EQ(world.send(world.cio, "42", world.reviewed()).error(), "provider_busy");
    auto brevo = providers::snapshot("brevo", Json{{"id", 7}, {"name", "B"}, {"htmlContent", "<p>b</p>"}});
    EXPECT_TRUE(world.send(world.brevo, "7", brevo->fingerprint));
    {
        // Setting the flag under the mutex keeps the handler from missing the wake-up between
        // testing its predicate and going to sleep.
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    EXPECT_TRUE(first.get());
}

} // namespace

} // namespace test_send_test
