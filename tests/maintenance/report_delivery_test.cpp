// The delivery path against a loopback HTTPS ingest: one queue of 4, one thread, the user's choice
// asked again before each envelope leaves.
#include "context/build_info_testing.h"
#include "maintenance/reporting_client.h"
#include "platform/shell_headless.h"
#include "reporting_fixture.h"

namespace {

using namespace reporting_fixture;
using build_info::testing::ScopedDisable;
using testing_support::FakeHttpServer;
using testing_support::RecordedRequest;
using testing_support::Reply;

// An upper bound for a flush, not a delay: a flush returns as soon as the queue has been worked
// off.
constexpr auto LONG = std::chrono::seconds(60);
constexpr const char *TOKEN = "tok_5f1c9e2ab7";

// Wires a reporting state to a loopback ingest whose replies a test can hold back with the gate.
// Holding a reply keeps the single delivery thread busy, which makes the contents of the queue
// predictable. The server is declared before the DSN because the DSN is built from its address.
class ReportDelivery : public ReportingHome {
protected:
    // Neither a reporter process nor a terminate handler in the test process itself.
    ScopedDisable crashes{"integrations.sentry.nativeCrashes"};
    ScopedDisable panics{"integrations.sentry.corePanics"};
    FakeHttpServer server;
    reporting::testing::ScopedDsn dsn{address_of(server)};
    reporting::Reporting state{IDENTIFIER};
    shell::HeadlessApp app;
    Gate gate;

    void SetUp() override {
        server.on("POST", ingest_path(), [](const RecordedRequest &) { return Reply{200, "{}"}; });
    }
    // The ingest holds every request until the gate opens.
    void hold_requests() {
        // The request is recorded as having arrived through gate.hold, so gate.wait_for(n) tells a
        // test that the n-th request has reached the ingest.
        server.on("POST", ingest_path(), [this](const RecordedRequest &) {
            gate.hold();
            return Reply{200, "{}"};
        });
    }
    // A test that stops early at a failed ASSERT would otherwise leave a handler blocked in the
    // gate while the server is being destroyed.
    void TearDown() override { gate.open(); }

    std::size_t posted() const { return server.count("POST", ingest_path()); }
    // The marker travels as the exception type, since scrubbing keeps a plain word there but
    // replaces the exception's value with a fixed text. Markers must stay free of spaces, dots and
    // colons, or they would arrive as "Error".
    void capture(const std::string &marker) {
        auto client = reporting::current_client();
        ASSERT_TRUE(client);
        client->capture_event(Json{{"level", "error"}, {"exception", {{"values", {{{"type", marker}}}}}}});
    }
    std::vector<std::string> markers() const {
        std::vector<std::string> out;
        for (const auto &request : server.requests()) {
            auto items = items_of(request.body);
            auto event = support::parse_json(items.at(1).payload);
            // An event that cannot be parsed is listed as "?", so a comparison of the lists fails
            // visibly instead of missing an entry.
            out.push_back(event ? (*event)["exception"]["values"][0]["type"].get<std::string>() : "?");
        }
        return out;
    }
};

TEST_F(ReportDelivery, EventsLeaveScrubbedWithTheServiceHeaders) {
    // The guard is held to the end of the test, so reporting stays set up while events are sent.
    auto guard = state.initialize();
    ASSERT_TRUE(guard);
    // The same token sits in every field that could carry private data, so one search of the
    // request body covers them all.
    Json event = {{"user", {{"id", TOKEN}}},
                  {"server_name", TOKEN},
                  {"request", {{"headers", {{"Authorization", TOKEN}}}}},
                  {"breadcrumbs", {{{"message", TOKEN}}}},
                  {"extra", {{"k", TOKEN}}},
                  {"tags", {{"k", TOKEN}}},
                  {"message", TOKEN},
                  {"exception", {{"values", {{{"type", "TypeError"}, {"value", TOKEN}}}}}}};
    // The event goes out twice, once by the frontend's route and once directly through the client,
    // to compare what each adds.
    ASSERT_TRUE(reporting::report_frontend_error(state, event));
    reporting::current_client()->capture_event(event);
    ASSERT_TRUE(reporting::current_client()->flush(LONG));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto &request : requests) {
        EXPECT_EQ(request.body.find(TOKEN), std::string::npos) << request.body;
        EXPECT_EQ(testing_support::header(request, "Content-Type"), "application/x-sentry-envelope");
        EXPECT_FALSE(testing_support::header(request, "User-Agent"));
        // A missing header becomes an empty text, which fails the checks below instead of ending
        // the test with an exception. The timestamp varies, so only the parts before and after it
        // are compared.
        const auto auth = testing_support::header(request, "X-Sentry-Auth").value_or("");
        EXPECT_TRUE(auth.starts_with(std::string("Sentry sentry_key=") + KEY +
                                     ", sentry_version=7, sentry_timestamp="))
            << auth;
        EXPECT_TRUE(auth.ends_with(", sentry_client=lanternix-desktop")) << auth;
    }
    // One thread posts in queue order, so the frontend's report is request 0 and the client's is
    // request 1.
    auto frontend = support::parse_json(items_of(requests[0].body).at(1).payload).value();
    EXPECT_EQ(frontend["platform"], "javascript");
    EXPECT_FALSE(frontend.contains("debug_meta"));
    EXPECT_EQ(frontend["release"], "lanternix-desktop@1.0.22");
    EXPECT_EQ(frontend["environment"], "production");
    // The event's own tag "k" is gone; the only tag left is the one added on the way out.
    EXPECT_EQ(support::dump(frontend["tags"]), R"({"application":"lanternix-desktop"})");
    EXPECT_EQ(frontend["exception"]["values"][0]["value"], "Unhandled application error");
    EXPECT_EQ(frontend["sdk"]["name"], "lanternix-desktop");
    auto native = support::parse_json(items_of(requests[1].body).at(1).payload).value();
    EXPECT_EQ(native["platform"], "native");
    EXPECT_FALSE(native["debug_meta"]["images"].empty());
    EXPECT_TRUE(native["contexts"].contains("os"));
}

TEST_F(ReportDelivery, TurningReportingOffDropsWhatWaitsAndOnAgainSendsOnlyNewReports) {
    hold_requests();
    auto guard = state.initialize();
    capture("Busy");
    // Waits until "Busy" has left the queue and is held at the ingest; before that it could still
    // take one of the four places.
    ASSERT_TRUE(gate.wait_for(1));
    for (const char *marker : {"Queued1", "Queued2", "Queued3"})
        capture(marker);
    ASSERT_TRUE(reporting::set_reporting_enabled(app, state, false));
    ASSERT_TRUE(reporting::set_reporting_enabled(app, state, true));
    // Three dropped reports still hold their places, so this one takes the fourth: 3 + 1 = 4. One
    // more marker before it would leave no room for "Fresh".
    capture("Fresh");
    gate.open();
    // The queue is full until the thread gets to it, and a flush on a full queue fails at once.
    ASSERT_TRUE(gate.wait_for(2));
    ASSERT_TRUE(reporting::current_client()->flush(LONG));
    // The queued three stay dropped although reporting was on again by the time the thread reached
    // them.
    EXPECT_EQ(markers(), (std::vector<std::string>{"Busy", "Fresh"}));

    ASSERT_TRUE(reporting::set_reporting_enabled(app, state, false));
    capture("WhileOff");
    // The client still exists while reporting is off and its flush succeeds, so the unchanged
    // count below is not merely a delivery that has yet to happen.
    ASSERT_TRUE(reporting::current_client()->flush(LONG));
    EXPECT_EQ(posted(), 2u);
}

TEST_F(ReportDelivery, ABurstDuringASlowReplyKeepsFourAndAFullQueueFailsAFlushAtOnce) {
    hold_requests();
    auto guard = state.initialize();
    capture("Busy");
    ASSERT_TRUE(gate.wait_for(1));
    // With "Busy" at the ingest the four places are free: Burst0 to Burst3 fill them and Burst4 to
    // Burst9 are dropped without blocking the caller.
    for (int i = 0; i < 10; ++i)
        capture("Burst" + std::to_string(i));
    EXPECT_FALSE(reporting::current_client()->flush(LONG)); // would wait a minute if it waited at all
    gate.open();
    // Five requests are "Busy" and the four queued ones. Once the fifth has arrived the queue is
    // empty and the next flush finds a place.
    ASSERT_TRUE(gate.wait_for(5));
    ASSERT_TRUE(reporting::current_client()->flush(LONG));
    EXPECT_EQ(markers(), (std::vector<std::string>{"Busy", "Burst0", "Burst1", "Burst2", "Burst3"}));
}

TEST_F(ReportDelivery, EnvelopesUpTo24MiBAreSentAndFailuresAreNeverRetried) {
    // The third reply is there for a retry to use: a repeated envelope would show up as a third
    // request.
    server.script("POST", ingest_path(), {Reply{429, "{}"}, Reply{500, "{}"}, Reply{200, "{}"}});
    auto transport = reporting::DeliveryFactory{preference_path()}.create(address_of(server));
    // An envelope of exactly `size` bytes: its item's payload fills what the headers leave.
    auto envelope_of = [](std::size_t size) {
        reporting::Envelope envelope{Json{{"event_id", "0"}}, {}};
        std::size_t payload = size;
        // The header contains the payload's length, so its own size depends on the number of
        // digits. For size 100 the first round counts 53 header bytes and leaves 47; with two
        // digits the header is 52, which gives 48, and the third round confirms it: 52 + 48 = 100.
        for (int round = 0; round < 3; ++round) {
            envelope.items = {{Json{{"type", "attachment"}}, std::string(payload, 'm')}};
            const std::size_t header =
                support::dump(envelope.header).size() + 1 +
                support::dump(Json{{"type", "attachment"}, {"length", payload}}).size() + 2;
            payload = size - header;
        }
        envelope.items = {{Json{{"type", "attachment"}}, std::string(payload, 'm')}};
        return envelope;
    };
    const std::size_t limit = reporting::LimitedBuffer::LIMIT;
    {
        // The limit itself is still allowed; a single byte more is refused with an error.
        reporting::LimitedBuffer exact, over;
        ASSERT_TRUE(reporting::write_envelope(envelope_of(limit), exact));
        EXPECT_EQ(exact.bytes().size(), limit);
        EXPECT_EQ(reporting::write_envelope(envelope_of(limit + 1), over).error(), "report too large");
    }
    // The oversized envelope goes first to show that refusing it neither uses up a scripted reply
    // nor stops the ones behind it.
    transport->send_envelope(envelope_of(limit + 1));
    transport->send_envelope(envelope_of(limit));
    transport->send_envelope(envelope_of(100));
    ASSERT_TRUE(transport->flush(LONG));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u); // the first refused, the 429 and the 500 each sent once
    // The sizes identify the requests: the one at the limit met the 429, and the small one was
    // still sent afterwards and met the 500.
    EXPECT_EQ(requests[0].body.size(), limit);
    EXPECT_EQ(requests[1].body.size(), 100u);
}

} // namespace
