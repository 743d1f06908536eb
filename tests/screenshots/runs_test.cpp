/*
 * Pins down the rules of the run commands: the order of the entry checks, the argument limits, how
 * the catalogue is read, what is posted to start a run and which asset links are accepted. The
 * fixture's tests send operations through request(), and several compare the server's request
 * count to show that a refused call sent nothing. Asset replies are also checked directly, and the
 * last two tests exercise the run table and the text readers without the fixture.
 */
#include "screenshots/runs_fixture.h"
#include "context/build_info_testing.h"
#include "support/digest.h"

using namespace screenshot_runs_fixture;

namespace {

// Meant for the literals in these tests: the text has to be valid JSON, as the value is taken
// without a check.
Json parse(std::string_view text) {
    return support::parse_json(text).value();
}

} // namespace

TEST_F(ScreenshotRunsTest, EntryChecksComeInOrder) {
    const Json fingerprints = Json::array({std::string(64, 'a')});
    // The context needs the exact lower-case prefix and the connected account's id. Fingerprints
    // must be 64 lower-case hex digits, and a list of none or of 65 is refused. A UUID in braces
    // passes the format check and fails only because no such run is known, unlike not-a-uuid.
    struct Case {
        const char *operation;
        Json arguments;
        std::string context;
        std::string error;
    } cases[] = {
        {"status", Json::object(), "oauth:ctx-1", "lanternix_invalid_request"},
        {"clients", Json(), "oauth:ctx-1", "lanternix_invalid_request"},
        {"clients", Json::array(), "oauth:ctx-1", "lanternix_invalid_request"},
        {"clients", Json::object(), "ctx-1", "lanternix_connection_changed"},
        {"clients", Json::object(), "OAUTH:ctx-1", "lanternix_connection_changed"},
        {"clients", Json::object(), "oauth:ctx-2", "lanternix_connection_changed"},
        {"assets", Json{{"fingerprints", Json::array()}}, "oauth:ctx-1", "lanternix_invalid_request"},
        {"assets", Json{{"fingerprints", Json::array({std::string(64, 'A')})}}, "oauth:ctx-1",
         "lanternix_invalid_request"},
        {"assets", Json{{"fingerprints", Json(std::vector<std::string>(65, std::string(64, 'a')))}},
         "oauth:ctx-1", "lanternix_invalid_request"},
        {"create", Json{{"asset_references", nullptr}}, "oauth:ctx-1", "lanternix_invalid_request"},
        {"results", Json{{"test_id", "not-a-uuid"}}, "oauth:ctx-1", "lanternix_invalid_request"},
        {"results", Json{{"test_id", RUN}}, "oauth:ctx-1", "lanternix_run_unavailable"},
        {"results", Json{{"test_id", std::string("{") + RUN + "}"}}, "oauth:ctx-1",
         "lanternix_run_unavailable"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(request(c.operation, c.arguments, c.context).error(), c.error)
            << c.operation << " " << c.arguments;
    // Every case above was refused locally, before even the catalogue was fetched.
    EXPECT_EQ(cloud.server.requests().size(), 0u);
    // A root the window does not show wins over a bad argument object.
    EXPECT_EQ(lanternix_api::cloud_api_request(app, "main", workspace, "/elsewhere", "clients", "oauth:ctx-1",
                                               Json())
                  .error(),
              "lanternix_workspace_changed");
    {
        // The same arguments gave lanternix_invalid_request in the table, so the feature switch is
        // looked at before the value of asset_references.
        build_info::testing::ScopedDisable off("integrations.cloud.screenshotAssetReuse");
        EXPECT_EQ(request("create", Json{{"asset_references", nullptr}}).error(), "lanternix_api_disabled");
    }
    // Nothing stored: the account is required.
    (void)cloud.keychain.remove(cloud::keychain_service(), "oauth:shared");
    // Goes with removing the keychain record, so that the next request does not go on using the
    // connection already held in memory.
    cloud::testing::reset_connection();
    EXPECT_EQ(request("clients", Json::object()).error(), "lanternix_auth_required");
}

TEST_F(ScreenshotRunsTest, StatusNamesTheContext) {
    auto root = project.root().string();
    // A trailing slash still names the same root, but the root with an X added does not, so
    // sharing a prefix is not enough.
    EXPECT_EQ(lanternix_api::cloud_api_status("main", workspace, root + "/").value(),
              parse(R"({"connected":true,"context":"oauth:ctx-1"})"));
    EXPECT_EQ(lanternix_api::cloud_api_status("main", workspace, root + "X").error(),
              "lanternix_workspace_changed");
    (void)cloud.keychain.remove(cloud::keychain_service(), "oauth:shared");
    cloud::testing::reset_connection();
    // Having no account is a normal answer here, with a null context, while the clients operation
    // reports it as an error.
    EXPECT_EQ(lanternix_api::cloud_api_status("main", workspace, root).value(),
              parse(R"({"connected":false,"context":null})"));
}

TEST_F(ScreenshotRunsTest, CatalogueAndRunStart) {
    auto clients = request("clients", Json::object()).value();
    // Clients come out sorted by id although the catalogue starts with yahoo. outlook has no name
    // and shows its id instead, and retired is dropped because it has no modes.
    EXPECT_EQ(support::dump(clients),
              R"({"clients":[{"id":"gmail","name":"Gmail","modes":["light","dark"]},)"
              R"({"id":"outlook","name":"outlook","modes":["light","dark","forced_dark"]},)"
              R"({"id":"yahoo","name":"Yahoo","modes":["light","dark","forced_dark"]}],)"
              R"("context":"oauth:ctx-1","credits":{"left":5}})");
    EXPECT_EQ(testing_support::header(cloud.server.requests().back(), "Authorization"), "Bearer opaque-1");

    cloud.server.script(
        "POST", "/screenshots",
        {Reply{200, std::string(R"({"meta":{"uuid":")") + RUN + R"(","credits":{"consumed":3}}})"}});
    // The selection lists outlook first, repeats dark and adds an unknown member, so that the
    // posted body shows how each is handled.
    auto started =
        request("create", Json{{"subject", "Hi"},
                               {"html", "<p>x</p>"},
                               {"clients", parse(R"([{"id":"outlook","modes":["dark","dark","light"]},
                                                               {"id":"gmail","modes":["light"]}])")},
                               {"ignored", 1}})
            .value();
    // Clients are sorted by id and the repeated dark is sent once, but modes keep the order they
    // were given: dark stays before light. The unknown member is not sent.
    EXPECT_EQ(
        cloud.server.requests().back().body,
        R"({"apps":{"gmail":{"modes":["light"]},"outlook":{"modes":["dark","light"]}},"html":"<p>x</p>","subject":"Hi"})");
    EXPECT_EQ(started["status"], "processing");
    EXPECT_EQ(started["credits_consumed"], 3);
    EXPECT_EQ(started["poll_after_seconds"], 10);
    EXPECT_EQ(started["credits"], parse(R"({"consumed":3})"));
    std::vector<std::string> order;
    // The answer lists one pending entry for each client and mode pair, in the order of the posted
    // body: one for gmail and two for outlook.
    for (const auto &entry : started["screenshots"]) {
        order.push_back(entry["client_id"].get<std::string>() + "/" + entry["mode"].get<std::string>());
        EXPECT_EQ(entry["status"], "pending");
        EXPECT_EQ(entry["link_status"], "not_available");
        EXPECT_FALSE(entry.contains("cached"));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"gmail/light", "outlook/dark", "outlook/light"}));
    // Only the successful create has added a run to the shared table.
    EXPECT_EQ(lanternix_api::runs().lock().value()->size(), 1u);

    // Asset references are sent unchanged when given.
    const Json references = Json::array({std::string(64, 'b'), std::string(64, 'b')});
    // The repeated reference must survive: unlike modes, references are not reduced to distinct
    // values.
    ASSERT_TRUE(request("create", Json{{"subject", "Hi"},
                                       {"html", "x"},
                                       {"clients", parse(R"([{"id":"gmail","modes":["dark"]}])")},
                                       {"asset_references", references}}));
    EXPECT_EQ(parse(cloud.server.requests().back().body)["asset_references"], references);

    // A reply without a UUID: the run may exist, none is kept.
    lanternix_api::close_window("main");
    for (auto reply : {R"({"meta":{}})", R"({"meta":{"uuid":"run-1"}})", R"({"data":{}})"}) {
        // The three replies have no uuid, a uuid that is not in UUID form, and no meta at all. The
        // post did go out, so the error is an uncertain start and not an invalid response.
        cloud.server.script("POST", "/screenshots", {Reply{200, reply}});
        EXPECT_EQ(request("create", Json{{"subject", "Hi"},
                                         {"html", "x"},
                                         {"clients", parse(R"([{"id":"gmail","modes":["dark"]}])")}})
                      .error(),
                  "lanternix_start_uncertain")
            << reply;
    }
    // The table was emptied by close_window before the loop, so any run kept from these replies
    // would show here.
    EXPECT_EQ(lanternix_api::runs().lock().value()->size(), 0u);
}

TEST_F(ScreenshotRunsTest, ArgumentAndSelectionRules) {
    // Taken first so that the later comparison shows whether a refused create posted anything.
    // Catalogue reads are not counted.
    const std::size_t posts = cloud.server.count("POST", "/screenshots");
    auto create = [&](Json subject, Json html, Json clients) {
        return request("create", Json{{"subject", std::move(subject)},
                                      {"html", std::move(html)},
                                      {"clients", std::move(clients)}});
    };
    const Json one = parse(R"([{"id":"gmail","modes":["light"]}])");
    Json many = Json::array();
    for (int i = 0; i < 101; ++i)
        many.push_back(parse(R"({"id":"gmail","modes":["light"]})"));
    // The subject is one byte over 1024 and the html one over 5,000,000. The blank subject ends in
    // the UTF-8 bytes of an em space, so blank covers more than ASCII white space. Selections fail
    // when empty, when a client is named twice, or when a mode is not in that client's catalogue
    // entry, such as forced_dark for gmail.
    struct Case {
        Json subject, html, clients;
        std::string error;
    } cases[] = {
        {std::string(1025, 's'), "x", one, "lanternix_invalid_request"},
        {" \t\n\xe2\x80\x83", "x", one, "lanternix_invalid_request"},
        {"Hi", std::string(5'000'001, 'h'), one, "lanternix_invalid_request"},
        {"Hi", "   ", one, "lanternix_invalid_request"},
        {"Hi", "x", many, "lanternix_select_clients"},
        {"Hi", "x", Json::array(), "lanternix_select_clients"},
        {"Hi", "x", parse(R"([{"id":"gmail","modes":[]}])"), "lanternix_select_clients"},
        {"Hi", "x", parse(R"([{"id":"gmail","modes":["forced_dark"]}])"), "lanternix_select_clients"},
        {"Hi", "x", parse(R"([{"id":"gmail","modes":["light"]},{"id":"gmail","modes":["dark"]}])"),
         "lanternix_select_clients"},
        {"Hi", "x", parse(R"([{"id":"retired","modes":["light"]}])"), "lanternix_select_clients"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(create(c.subject, c.html, c.clients).error(), c.error) << c.clients;
    EXPECT_EQ(cloud.server.count("POST", "/screenshots"), posts);

    // Limits themselves are accepted.
    cloud.server.script("POST", "/screenshots",
                        {Reply{200, std::string(R"({"meta":{"uuid":")") + RUN + "\"}}"}});
    // Both texts are exactly at their limits here, which fixes the checks as greater than, not
    // greater or equal.
    EXPECT_TRUE(create(std::string(1024, 's'), std::string(5'000'000, 'h'), one));

    // A catalogue with a breach fails clients and create alike.
    for (auto apps : {R"({"a:b":{"modes":["light"]}})", R"({"":{"modes":["light"]}})",
                      R"({"gmail":{"modes":["sepia"]}})", R"({"gmail":{}})", R"([])"}) {
        // The breaches are an id with a colon, an empty id, an unknown mode, missing modes and a
        // list in place of the object. One bad entry fails the whole catalogue; it is not skipped.
        cloud.server.script("GET", "/apps", {Reply{200, std::string(R"({"data":{"apps":)") + apps + "}}"}});
        EXPECT_EQ(request("clients", Json::object()).error(), "lanternix_invalid_response") << apps;
        // The selection itself is valid, so the error can only come from the catalogue that create
        // checks it against.
        EXPECT_EQ(create("Hi", "x", one).error(), "lanternix_invalid_response") << apps;
    }
}

TEST_F(ScreenshotRunsTest, HostedAssets) {
    const std::string a(64, 'a'), b(64, 'b');
    const std::string blob = cloud.server.origin() + "/rails/active_storage/blobs/x.png";
    // Formats a UTC time counted from the fake's fixed NOW, so the expiry limits do not depend on
    // the real clock. The text takes 20 characters and a terminator, well within the buffer.
    auto later = [](std::int64_t seconds) {
        std::time_t t = static_cast<std::time_t>(FakeCloud::NOW + seconds);
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
        return std::string(text);
    };
    auto reply = [&](std::string fingerprint, std::string url, std::string expires) {
        return Json{{"data", Json{{"assets", Json::array({Json{{"fingerprint", fingerprint},
                                                               {"url", url},
                                                               {"expires_at", expires}}})}}}};
    };
    // 301 seconds of remaining life is enough, while the table below refuses 300. b was asked for
    // but not returned; it is just absent from the result and is no error.
    auto ok = lanternix_api::hosted_assets(reply(a, blob, later(301)), {a, b}).value();
    EXPECT_EQ(ok, (Json{{"assets", Json{{a, blob}}}}));
    // The blob address without its scheme, so the cases can put plain http or a user name in front
    // of an otherwise good URL.
    const std::string host = blob.substr(std::string("https://").size());
    struct Case {
        Json reply;
        const char *why;
    } cases[] = {
        {reply(b, blob, later(301)), "not asked"},
        {reply(a, blob, later(300)), "expires within 300 s"},
        {reply(a, blob, "tomorrow"), "not RFC 3339"},
        {reply(a, "http://" + host, later(3600)), "plain http"},
        {reply(a, "https://user@" + host, later(3600)), "user name"},
        {reply(a, "https://other.example/rails/active_storage/blobs/x.png", later(3600)), "other host"},
        {reply(a, cloud.server.origin() + "/uploads/x.png", later(3600)), "other path"},
    };
    // Each reply departs from the accepted one in a single point, and one bad asset is enough to
    // refuse the reply.
    for (const auto &c : cases)
        EXPECT_EQ(lanternix_api::hosted_assets(c.reply, {a}).error(), "lanternix_invalid_response") << c.why;
    // Naming a fingerprint twice is refused even when both entries are identical.
    Json twice = reply(a, blob, later(3600));
    twice["data"]["assets"].push_back(twice["data"]["assets"][0]);
    EXPECT_EQ(lanternix_api::hosted_assets(twice, {a}).error(), "lanternix_invalid_response");

    // Through the command: the query names every fingerprint in order.
    cloud.server.script("GET", "/screenshot-assets",
                        {Reply{200, support::dump(reply(a, blob, later(3600)))}});
    EXPECT_EQ(request("assets", Json{{"fingerprints", Json::array({b, a})}}).value(),
              (Json{{"assets", Json{{a, blob}}}}));
    // The query keeps the caller's order, b before a, and the brackets are sent as they are,
    // without percent encoding.
    EXPECT_EQ(cloud.server.requests().back().query, "fingerprints[]=" + b + "&fingerprints[]=" + a);
}

// The limit is 64 runs for each window, and the run that gives way is the oldest by its time, not
// the one inserted first.
TEST(ScreenshotRunTable, SixtyFifthRunEvictsTheWindowsOldest) {
    // Needed only to capture a real session for the bindings; nothing is requested from the
    // server.
    FakeCloud cloud;
    cloud.seed(
        cloud::Tokens{cloud::GrantKind::oauth, "t", "r", FakeCloud::NOW + 3600, "ctx-1", std::nullopt});
    auto session = cloud::capture_api_session("main", "ctx-1").value();
    lanternix_api::Runs runs;
    const auto t0 = std::chrono::steady_clock::time_point{};
    auto binding = [&](int second) {
        return lanternix_api::Binding{
            std::nullopt, "/p", "oauth:ctx-1", session, Json::array(), t0 + std::chrono::seconds(second),
            std::nullopt, {}};
    };
    // Older than all runs of main, so it would be the one to go if the limit or the age were taken
    // across windows.
    runs.insert("other", "o", binding(-1));
    for (int i = 0; i < 64; ++i)
        runs.insert("main", "run-" + std::to_string(i), binding(i == 7 ? 0 : i + 1));
    runs.insert("main", "run-64", binding(100));
    // 64 runs of main after one was evicted, plus the one of other.
    EXPECT_EQ(runs.size(), 65u);
    EXPECT_EQ(runs.get("main", "/p", "oauth:ctx-1", "run-7").error(), "lanternix_run_unavailable");
    EXPECT_TRUE(runs.get("main", "/p", "oauth:ctx-1", "run-0"));
    EXPECT_TRUE(runs.get("other", "/p", "oauth:ctx-1", "o"));
    // The window and id are right here, but a different root, or below a different context, hides
    // the run just as if it did not exist.
    EXPECT_EQ(runs.get("main", "/q", "oauth:ctx-1", "run-0").error(), "lanternix_run_unavailable");
    EXPECT_EQ(runs.get("main", "/p", "oauth:ctx-2", "run-0").error(), "lanternix_run_unavailable");
    runs.close_window("main");
    // Closing a window removes only its own runs, so the one of other is left.
    EXPECT_EQ(runs.size(), 1u);
}

TEST(ScreenshotRunText, UuidAndRfc3339) {
    for (auto text :
         {"0b5e3f5e-8c1a-4f4e-9d7b-2a6c3e1f9a10", "0B5E3F5E8C1A4F4E9D7B2A6C3E1F9A10",
          "{0b5e3f5e-8c1a-4f4e-9d7b-2a6c3e1f9a10}", "urn:uuid:0b5e3f5e-8c1a-4f4e-9d7b-2a6c3e1f9a10"})
        EXPECT_TRUE(lanternix_api::uuid_text(text)) << text;
    // Refused are an empty text, one digit too few, braces around the form without hyphens, a
    // letter that is not hex, and an underscore in place of a hyphen. Braces are accepted only
    // with the hyphenated form.
    for (auto text : {"", "0b5e3f5e-8c1a-4f4e-9d7b-2a6c3e1f9a1", "{0b5e3f5e8c1a4f4e9d7b2a6c3e1f9a10}",
                      "0b5e3f5e-8c1a-4f4e-9d7b-2a6c3e1f9a1g", "0b5e3f5e_8c1a-4f4e-9d7b-2a6c3e1f9a10"})
        EXPECT_FALSE(lanternix_api::uuid_text(text)) << text;
    EXPECT_EQ(lanternix_api::rfc3339_seconds("1970-01-01T00:00:00Z"), 0);
    // 08:00 at +02:00 is 06:00 UTC, so the result lies 7200 seconds before the same clock time in
    // UTC. The fraction .123 is dropped.
    EXPECT_EQ(lanternix_api::rfc3339_seconds("2027-01-15T08:00:00.123+02:00"), 1'799'992'800);
    // 2024 is a leap year, so this day exists, and lower-case t and z are accepted. The list below
    // starts with the same day in 2023, which does not exist.
    EXPECT_EQ(lanternix_api::rfc3339_seconds("2024-02-29t23:59:59z"), 1'709'251'199);
    // The other texts lack an offset, lack seconds, name month 13, write the offset without its
    // colon, or have a decimal point with no digits after it.
    for (auto text : {"2023-02-29T00:00:00Z", "2027-01-15T08:00:00", "2027-01-15T08:00Z",
                      "2027-13-01T00:00:00Z", "2027-01-15T08:00:00+0200", "2027-01-15T08:00:00.Z"})
        EXPECT_FALSE(lanternix_api::rfc3339_seconds(text)) << text;
}
