// Draft accounts and pushes against a stateful loopback fake of the providers: the probe before an
// account is kept, the key only in the keyring, the receipt on disk before every remote write, the
// read-back after it, and outcomes that cannot be known reported without sending anything again.
#include "draft_world.h"

using namespace draft_world;

// Refused input comes first, while the request log is still empty; then one account is followed
// from probe to disconnect.
TEST(DraftAccounts, ConnectProbesStoresTheKeyOnlyInTheKeyringAndDisconnects) {
    World world;
    world.providers.server.script("GET", "/3.0/lists", {Reply{.body = R"({"lists":[]})"}});
    // The values lack digits, have four digits, have another prefix, or are empty. The forms
    // "us12" and "us1" are accepted elsewhere in these tests.
    for (auto region : {"us", "us1234", "eu1", ""})
        EXPECT_EQ(world
                      .run({{"kind", "connect"},
                            {"provider", "mailchimp"},
                            {"name", "n"},
                            {"region", region},
                            {"key", "k"}})
                      .error(),
                  "invalid_region")
            << region;
    // The region is valid here, so the 101-character name is what gets refused, and with its own
    // code.
    EXPECT_EQ(world
                  .run({{"kind", "connect"},
                        {"provider", "mailchimp"},
                        {"name", std::string(101, 'n')},
                        {"region", "us1"},
                        {"key", "k"}})
                  .error(),
              "invalid_connection");
    // None of the refused connects reached the provider, so input is checked before the key is
    // sent anywhere.
    EXPECT_TRUE(world.providers.server.requests().empty());

    auto id = world.connect("mailchimp", "us12");
    auto probe = world.providers.server.requests().back();
    EXPECT_EQ(probe.path, "/3.0/lists");
    EXPECT_EQ(probe.query, "count=1&fields=lists.id%2Ctotal_items");
    EXPECT_EQ(testing_support::header(probe, "Authorization"), "Bearer secret-key-1");
    auto file = *project::bounded_read(world.drafts() / "accounts.json", 1 << 20);
    // Comparing the whole text, not single fields, also proves that the key was not written next
    // to the account. It fixes the field order too, so adding or moving a field breaks this line.
    EXPECT_EQ(file, R"([{"id":")" + id +
                        R"(","provider":"mailchimp","name":"Team","region":"us12","oauth":false}])");
    EXPECT_EQ(world.cloud.keychain.item(provider_drafts::keychain_service(), id)->secret, "secret-key-1");
    EXPECT_EQ(*world.run({{"kind", "accounts"}}), Json::parse(file));
    // One event for one kept account: the five refused connects before it announced nothing.
    EXPECT_EQ(world.app.events_named("lanternix:connections-changed").size(), 1u);

    // Disconnecting the last account leaves an empty array in the file rather than removing the
    // file.
    EXPECT_EQ(*world.run({{"kind", "disconnect"}, {"connection", id}}), nullptr);
    EXPECT_EQ(*project::bounded_read(world.drafts() / "accounts.json", 1 << 20), "[]");
    EXPECT_FALSE(world.cloud.keychain.item(provider_drafts::keychain_service(), id));
    EXPECT_EQ(world.run({{"kind", "disconnect"}, {"connection", id}}).error(), "account_missing");
    // One event from the connect and one from the disconnect; the repeated disconnect that failed
    // added none.
    EXPECT_EQ(world.app.events_named("lanternix:connections-changed").size(), 2u);
}

// Each provider is probed with its own cheap read, and the later parts check that a connect
// failing at any step leaves no account behind it.
TEST(DraftAccounts, ProbesPerProviderTheFiftyFirstAndAFailedWrite) {
    World world;
    auto &server = world.providers.server;
    server.script("GET", "/v2/publications", {Reply{.body = R"({"data":[]})"}});
    server.script("GET", "/v2/emails", {Reply{.body = R"({"data":[]})"}});
    server.script("GET", "/v4/email_templates", {Reply{.body = R"({"email_templates":[]})"}});
    world.connect("beehiiv");
    EXPECT_EQ(server.requests().back().query, "limit=1");
    world.connect("inflection");
    EXPECT_EQ(server.requests().back().query, "pageNumber=1&pageSize=1&type=advanced");
    world.connect("kit");
    EXPECT_EQ(server.requests().back().path, "/v4/email_templates");
    // Kit receives the key in its own header, where Mailchimp gets a bearer token.
    EXPECT_EQ(testing_support::header(server.requests().back(), "X-Kit-Api-Key"), "secret-key-1");

    // The status is fine but data is an object instead of an array, so the probe must check the
    // shape of the answer as well.
    server.script("GET", "/v2/publications", {Reply{.body = R"({"data":{}})"}});
    EXPECT_EQ(
        world.run({{"kind", "connect"}, {"provider", "beehiiv"}, {"name", "n"}, {"region", ""}, {"key", "k"}})
            .error(),
        "unexpected_response");
    server.script("GET", "/v2/publications", {Reply{.status = 429}});
    EXPECT_EQ(
        world.run({{"kind", "connect"}, {"provider", "beehiiv"}, {"name", "n"}, {"region", ""}, {"key", "k"}})
            .error(),
        "rate_limited");

    // Fifty accounts: the fifty-first is probed, then refused.
    server.script("GET", "/v2/publications", {Reply{.body = R"({"data":[]})"}});
    Json list = Json::array();
    for (int i = 0; i < 50; ++i)
        list.push_back(Json{{"id", support::uuid_v4()}, {"provider", "kit"}, {"name", "k"}, {"region", ""}});
    // Writing the file directly replaces the three accounts connected above, so the list holds
    // exactly fifty rows, not fifty-three.
    ASSERT_TRUE(project::atomic_write(world.drafts() / "accounts.json", list.dump(), true));
    auto before = server.count("GET", "/v2/publications");
    EXPECT_EQ(
        world.run({{"kind", "connect"}, {"provider", "beehiiv"}, {"name", "n"}, {"region", ""}, {"key", "k"}})
            .error(),
        "too_many_accounts");
    EXPECT_EQ(server.count("GET", "/v2/publications"), before + 1);

    // The file cannot be written: the key item just written goes again.
    fs::remove(world.drafts() / "accounts.json");
    // A directory with a child in it stands where the file belongs, so no file can be put in its
    // place.
    fs::create_directories(world.drafts() / "accounts.json" / "x");
    EXPECT_EQ(
        world
            .run({{"kind", "connect"}, {"provider", "beehiiv"}, {"name", "n"}, {"region", ""}, {"key", "k2"}})
            .error(),
        "storage_unavailable");
    // The failed connect used a key of its own, "k2". Items of the earlier connects may still be
    // in the keychain, so the check looks for that secret instead of expecting an empty keychain.
    for (const auto &item : world.cloud.keychain.items())
        EXPECT_NE(item.secret, "k2");
}

// Follows one push from create to read-back, then checks what listing, creating again and resuming
// make of its receipt.
TEST(DraftPush, MailchimpCreateWritesEachStageBeforeItsRemoteWrite) {
    World world;
    FakeMailchimp mailchimp;
    mailchimp.install(world);
    auto account = world.connect("mailchimp", "us1");
    auto answer = world.run(world.create(account, "list1"));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["state"], "verified") << *answer;
    EXPECT_EQ((*answer)["receipt"]["stage"], "saved");
    // The first save has no remote id because the campaign does not exist yet. Once the POST has
    // answered, each later save carries c1, so an interrupted push can still find its campaign.
    // The list is exact: an extra, missing or reordered save fails here.
    EXPECT_EQ(world.stages,
              (std::vector<std::string>{"creating", "upload:c1", "upload:c1", "verify:c1", "saved:c1"}));
    // The text was captured inside the POST handler, so it proves that the receipt was already on
    // disk, without an id, while the create was under way. The search spans two fields and needs
    // them to stay adjacent in the saved text.
    EXPECT_NE(mailchimp.receipt_at_post.find(R"("remote":null,"stage":"creating")"), std::string::npos)
        << mailchimp.receipt_at_post;
    // The upload stage was saved twice, yet the content was sent once.
    EXPECT_EQ(world.providers.server.count("PUT", "/3.0/campaigns/c1/content"), 1u);
    auto listed = world.run({{"kind", "receipts"}, {"connection", account}, {"destination", "list1"}});
    ASSERT_EQ(listed->size(), 1u);
    // Listing returns the receipt just as it is stored; comparing text also covers the field
    // order.
    EXPECT_EQ(support::dump((*listed)[0]), world.receipt_text());
    // Another destination of the same account gives an empty array, not an error.
    EXPECT_EQ(*world.run({{"kind", "receipts"}, {"connection", account}, {"destination", "list2"}}),
              Json::array());
    // A create reusing the id is refused; the push is resumed instead.
    EXPECT_EQ(world.run(world.create(account, "list1")).error(), "resume_existing");
    // A resume must bring the same content as the push it continues. The HTML of the create is
    // accepted and verified again, while "<p>b</p>" is refused because it is not what was
    // reviewed.
    EXPECT_EQ((*world.run({{"kind", "resume"}, {"id", PUSH}, {"content", {{"html", "<p>a</p>"}}}}))["state"],
              "verified");
    EXPECT_EQ(world.run({{"kind", "resume"}, {"id", PUSH}, {"content", {{"html", "<p>b</p>"}}}}).error(),
              "review_changed");
}

// A create whose answer is lost may still have made a post, so its receipt has to block every
// later attempt with that id.
TEST(DraftPush, UnknownCreateOutcomesAreKeptAndNeverSentAgain) {
    World world;
    auto &server = world.providers.server;
    server.script("GET", "/v2/publications", {Reply{.body = R"({"data":[]})"}});
    server.script("GET", "/v2/workspaces/permissions",
                  {Reply{.body = R"({"data":{"posts":["read","write"]}})"}});
    auto account = world.connect("beehiiv");

    // The provider accepts the post, but the body is cut off, so the id post_1 never arrives in
    // full.
    server.script("POST", "/v2/publications/pub_1/posts",
                  {Reply{.body = R"({"data":{"id":"post_1"}})", .truncate = true}});
    auto answer = world.run(world.create(account, "pub_1"));
    // An unknown outcome is a successful answer carrying a state, not an error. The resume below
    // reports the same code as an error, since it has no remote id to go on with.
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["state"], "creation_unknown");
    EXPECT_EQ((*answer)["snapshot"], nullptr);
    EXPECT_EQ(server.count("POST", "/v2/publications/pub_1/posts"), 1u);
    // The stage stays at creating, which is what tells a later resume that the outcome was never
    // learned.
    EXPECT_NE(world.receipt_text().find(R"("stage":"creating")"), std::string::npos);
    EXPECT_EQ(world.run({{"kind", "resume"}, {"id", PUSH}, {"content", {{"html", "<p>a</p>"}}}}).error(),
              "creation_unknown");
    EXPECT_EQ(world.run(world.create(account, "pub_1")).error(), "resume_existing");
    // Neither the resume nor the second create added a request to the one that was cut off.
    EXPECT_EQ(server.count("POST", "/v2/publications/pub_1/posts"), 1u);
    // An id that was never pushed has no receipt, so it gets a different code from a push whose
    // outcome is unknown.
    EXPECT_EQ(world
                  .run({{"kind", "resume"},
                        {"id", "7c9e6679-7425-40de-944b-e07fc1f90ae7"},
                        {"content", {{"html", "x"}}}})
                  .error(),
              "receipt_missing");

    // A refusal means nothing was made: the receipt goes and the same push may be sent again.
    fs::remove(world.receipt_path());
    server.script("POST", "/v2/publications/pub_1/posts", {Reply{.status = 429}});
    EXPECT_EQ(world.run(world.create(account, "pub_1")).error(), "rate_limited");
    // Unlike the cut-off reply, a 429 settles the outcome, so no receipt is left to block the next
    // attempt.
    EXPECT_FALSE(fs::exists(world.receipt_path()));
    // Checks before the busy key, in order.
    EXPECT_EQ(world.run(world.create(account, "list1")).error(), "invalid_destination");
    // Both the path and the subject are spoiled, and the answer names the source, so the source is
    // checked before the metadata.
    auto missing = world.create(account, "pub_1");
    missing["source"]["path"] = "emails/none.html";
    missing["metadata"]["subject"] = "";
    EXPECT_EQ(world.run(missing).error(), "invalid_source");
}

// Three read-backs follow: differing HTML that is accepted, differing HTML that is refused, and
// one that is not ready yet.
TEST(DraftPush, ReadBackRulesPerProviderAndWaits) {
    World world;
    auto &server = world.providers.server;
    server.script("GET", "/v2/publications", {Reply{.body = R"({"data":[]})"}});
    server.script("GET", "/v2/workspaces/permissions", {Reply{.body = R"({"data":{"posts":["write"]}})"}});
    server.script("GET", "/v4/email_templates", {Reply{.body = R"({"email_templates":[]})"}});
    auto beehiiv = world.connect("beehiiv");
    auto kit = world.connect("kit");

    // beehiiv takes any HTML read back.
    server.script("POST", "/v2/publications/pub_1/posts", {Reply{.body = R"({"data":{"id":"post_1"}})"}});
    // The push sent "<p>a</p>" and the provider returns "<p>other</p>", yet the result is
    // verified.
    server.script(
        "GET", "/v2/publications/pub_1/posts/post_1",
        {Reply{
            .body =
                R"({"data":{"id":"post_1","status":"draft","content":{"free":{"email":"<p>other</p>"}}}})"}});
    auto answer = world.run(world.create(beehiiv, "pub_1"));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["state"], "verified");
    EXPECT_EQ(world.stages.back(), "saved:post_1");
    // The last request is the read-back, which has to ask for the email content explicitly with
    // the encoded expand[] parameter.
    EXPECT_EQ(server.requests().back().query, "expand%5B%5D=free_email_content");

    // Kit compares exactly.
    fs::remove(world.receipt_path());
    // The id is a JSON number here, while the read-back path and the receipt need it as text, so
    // 77 becomes "/v4/broadcasts/77".
    server.script("POST", "/v4/broadcasts", {Reply{.body = R"({"broadcast":{"id":77}})"}});
    server.script(
        "GET", "/v4/broadcasts/77",
        {Reply{
            .body =
                R"({"broadcast":{"id":77,"status":"draft","public":false,"content":"<p>other</p>","email_template_id":5}})"}});
    // The destination "5" is the email template, matching email_template_id 5 in the read-back, so
    // only the content differs.
    answer = world.run(world.create(kit, "5"));
    ASSERT_TRUE(answer) << answer.error();
    // A mismatch is reported as a state along with the snapshot, so the caller can see what the
    // provider holds.
    EXPECT_EQ((*answer)["state"], "verification_failed");
    EXPECT_EQ((*answer)["snapshot"]["html"], "<p>other</p>");

    // A read-back that asks to wait 30 s: a resume 10 s later asks nothing.
    fs::remove(world.receipt_path());
    // The 202 reply means the broadcast cannot be read yet. Its relative wait is stored as a point
    // in time: 30 seconds become NOW + 30 in the receipt.
    server.script("GET", "/v4/broadcasts/77", {Reply{.status = 202, .headers = {{"Retry-After", "30"}}}});
    answer = world.run(world.create(kit, "5"));
    EXPECT_EQ((*answer)["state"], "verification_pending");
    EXPECT_EQ((*answer)["receipt"]["retry_at"], FakeCloud::NOW + 30);
    auto reads = server.count("GET", "/v4/broadcasts/77");
    // Moving the clock replaces a real wait. At NOW + 10 there are still 20 seconds to go before
    // retry_at, so the resume answers from the receipt and the number of reads stays the same.
    provider_drafts::testing::set_clock([] { return FakeCloud::NOW + 10; });
    answer = world.run({{"kind", "resume"}, {"id", PUSH}, {"content", {{"html", "<p>a</p>"}}}});
    EXPECT_EQ((*answer)["state"], "verification_pending");
    EXPECT_EQ(server.count("GET", "/v4/broadcasts/77"), reads);
}

// The window changes project while the provider is handling the create, so the reply comes back to
// a workspace that no longer matches the push.
TEST(DraftPush, AProjectSwitchDuringTheCreateKeepsTheNewId) {
    World world;
    auto &server = world.providers.server;
    server.script("GET", "/v2/publications", {Reply{.body = R"({"data":[]})"}});
    server.script("GET", "/v2/workspaces/permissions", {Reply{.body = R"({"data":{"posts":["write"]}})"}});
    auto account = world.connect("beehiiv");
    TempDir other;
    // The switch happens inside the handler, after the request was sent and before its reply, so
    // checks made before sending cannot notice it.
    server.on("POST", "/v2/publications/pub_1/posts", [&](const RecordedRequest &) {
        world.workspace.lock("main")->set(other.path());
        return Reply{.body = R"({"data":{"id":"post_9"}})"};
    });
    // The run still names the first repository, so the mismatch with the window is what ends it.
    EXPECT_EQ(world.run(world.create(account, "pub_1")).error(), "wrong_workspace");
    // The new id reaches the receipt in the first project's folder even though the call fails.
    // Without it the post would exist at the provider with nothing local pointing to it.
    EXPECT_NE(world.receipt_text().find(R"("remote":"post_9","stage":"verify")"), std::string::npos)
        << world.receipt_text();
    EXPECT_EQ(server.count("POST", "/v2/publications/pub_1/posts"), 1u);
}

// Sorts failed creates into those that may have made a broadcast, which keep the receipt, and
// those that surely did not, which drop it.
TEST(DraftPush, CreateFaultsAnswerCreationUnknownOrDeleteTheReceipt) {
    World world;
    auto &server = world.providers.server;
    server.script("GET", "/v4/email_templates", {Reply{.body = R"({"email_templates":[]})"}});
    auto kit = world.connect("kit");
    // A 500, a 409, a reply without an id and an unreadable body all leave the outcome open. A 422
    // or 403 is a clear refusal.
    struct Case {
        Reply reply;
        std::string expected; // a state, or "error <code>"
    } cases[] = {
        {Reply{.status = 500}, "creation_unknown"},
        {Reply{.body = R"({"broadcast":{}})"}, "creation_unknown"},
        {Reply{.body = "not json"}, "creation_unknown"},
        {Reply{.status = 409}, "creation_unknown"},
        {Reply{.status = 422}, "error provider_rejected"},
        {Reply{.status = 403}, "error provider_permission"},
    };
    for (const auto &c : cases) {
        // Every case uses the same push id, so a receipt kept by the previous case would turn this
        // create into resume_existing.
        fs::remove(world.receipt_path());
        server.script("POST", "/v4/broadcasts", {c.reply});
        auto before = server.count("POST", "/v4/broadcasts");
        auto answer = world.run(world.create(kit, "5"));
        // States and errors are folded into one string so that one table column covers both.
        auto got = answer ? (*answer)["state"].get<std::string>() : "error " + answer.error();
        EXPECT_EQ(got, c.expected) << c.reply.status << " " << c.reply.body;
        // Exactly one more POST per case: no kind of failure is retried.
        EXPECT_EQ(server.count("POST", "/v4/broadcasts"), before + 1);
        // The receipt must exist exactly when the answer is a state, and be gone when it is an
        // error.
        EXPECT_EQ(fs::exists(world.receipt_path()), !c.expected.starts_with("error")) << c.reply.status;
    }
}

// Covers the actions that only read: listing destinations, finding the latest draft and reading
// one by its id.
TEST(DraftBrowse, DestinationsReadAndLatest) {
    World world;
    auto &server = world.providers.server;
    server.script("GET", "/v2/emails", {Reply{.body = R"({"data":[]})"}});
    server.script("GET", "/v2/publications", {Reply{.body = R"({"data":[]})"}});
    server.script("GET", "/3.0/lists", {Reply{.body = R"({"lists":[]})"}});
    auto inflection = world.connect("inflection");
    auto beehiiv = world.connect("beehiiv");
    auto mailchimp = world.connect("mailchimp", "us1");

    auto requests = server.requests().size();
    // Inflection offers one fixed destination named after the account, so the list is built
    // locally and the request count does not move.
    EXPECT_EQ(*world.run({{"kind", "destinations"}, {"connection", inflection}}),
              Json::parse(R"([{"id":"account","name":"Team"}])"));
    EXPECT_EQ(server.requests().size(), requests);

    // Two pages; names sort by lower case, then id.
    std::string first = R"({"data":[)";
    // Fills page one with 100 rows named z0 to z99, which sort after both names on page two.
    for (int i = 0; i < 100; ++i)
        first += std::string(i ? "," : "") + R"({"id":"pub_)" + std::to_string(i) + R"(","name":"z)" +
                 std::to_string(i) + R"("})";
    first += R"(],"page":1,"total_pages":2})";
    // The handler refers to the local string holding page one, so that string must live as long as
    // requests can arrive.
    server.on("GET", "/v2/publications", [&](const RecordedRequest &r) {
        if (r.query.find("page=2") != std::string::npos)
            return Reply{
                .body =
                    R"({"data":[{"id":"pub_b","name":"beta"},{"id":"pub_a","name":"Alpha"}],"page":2,"total_pages":2})"};
        return Reply{.body = first};
    });
    auto rows = world.run({{"kind", "destinations"}, {"connection", beehiiv}});
    ASSERT_TRUE(rows) << rows.error();
    // 100 rows from the first page and 2 from the second.
    ASSERT_EQ(rows->size(), 102u);
    // pub_a comes last in the provider's replies but first here, so sorting happens after the
    // pages are joined.
    EXPECT_EQ((*rows)[0], (Json{{"id", "pub_a"}, {"name", "Alpha"}}));
    EXPECT_EQ((*rows)[1], (Json{{"id", "pub_b"}, {"name", "beta"}}));

    // latest: gates, then the newest draft, which must be editable HTML of at most 2 MiB.
    EXPECT_EQ(
        world.run({{"kind", "latest"}, {"provider", "kit"}, {"connection", beehiiv}, {"destination", "x"}})
            .error(),
        "operation_disabled");
    // Here latest is allowed for the provider, but the account belongs to another one.
    EXPECT_EQ(world
                  .run({{"kind", "latest"},
                        {"provider", "beehiiv"},
                        {"connection", mailchimp},
                        {"destination", "pub_1"}})
                  .error(),
              "invalid_connection");
    // Provider and account agree now, so the refusal comes from "list1", which does not fit where
    // "pub_1" does.
    EXPECT_EQ(world
                  .run({{"kind", "latest"},
                        {"provider", "beehiiv"},
                        {"connection", beehiiv},
                        {"destination", "list1"}})
                  .error(),
              "invalid_destination");
    server.script("GET", "/3.0/campaigns", {Reply{.body = R"({"campaigns":[{"id":"c7"}]})"}});
    server.script("GET", "/3.0/campaigns/c7",
                  {Reply{.body = R"({"id":"c7","type":"regular","status":"save","content_type":"html",)"
                                 R"("recipients":{"list_id":"l1"}})"}});
    // 2 MiB is 2,097,152 bytes, so this content is one byte too long.
    server.script("GET", "/3.0/campaigns/c7/content",
                  {Reply{.body = Json{{"html", std::string(2'097'153, 'x')}}.dump()}});
    auto latest =
        Json{{"kind", "latest"}, {"provider", "mailchimp"}, {"connection", mailchimp}, {"destination", "l1"}};
    EXPECT_EQ(world.run(latest).error(), "no_editable_provider_html");
    // The run ends with three requests: the search, the campaign and its content. The search is
    // therefore third from the end. It asks for a single row sorted by creation time, newest
    // first.
    EXPECT_EQ(server.requests()[server.requests().size() - 3].query,
              "type=regular&status=save&list_id=l1&sort_field=create_time&sort_dir=DESC&count=1");
    // Only the content changes, which shows that size alone caused the refusal above.
    server.script("GET", "/3.0/campaigns/c7/content", {Reply{.body = R"({"html":"<p>x</p>"})"}});
    auto answer = world.run(latest);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["state"], "verified");
    EXPECT_EQ((*answer)["snapshot"]["id"], "c7");
    // No draft at all has its own code, distinct from a draft that exists but cannot be edited.
    server.script("GET", "/3.0/campaigns", {Reply{.body = R"({"campaigns":[]})"}});
    EXPECT_EQ(world.run(latest).error(), "no_provider_draft");

    // read: the remote id first, then a wait answered as such.
    EXPECT_EQ(
        world.run({{"kind", "read"}, {"connection", mailchimp}, {"destination", "l1"}, {"remote", "a.b"}})
            .error(),
        "invalid_identifier");
    // The reply has no Retry-After header, so the answer carries a wait of 3 seconds. It is
    // relative, unlike the retry_at a push stores, because a plain read keeps no receipt.
    server.script("GET", "/3.0/campaigns/c7", {Reply{.status = 202}});
    EXPECT_EQ(
        *world.run({{"kind", "read"}, {"connection", mailchimp}, {"destination", "l1"}, {"remote", "c7"}}),
        (Json{{"state", "verification_pending"}, {"retry_after", 3}}));
}

TEST(DraftPush, StallsAndDropsAfterAKeptAliveReadAreNeverSentAgain) {
    // A short limit stands in for a peer that never answers; the fake's stall ends with the test.
    World world(std::chrono::seconds(2));
    auto &server = world.providers.server;
    server.script("GET", "/v2/publications", {Reply{.body = R"({"data":[]})"}});
    server.script("GET", "/v2/workspaces/permissions", {Reply{.body = R"({"data":{"posts":["write"]}})"}});
    auto account = world.connect("beehiiv");
    // The cases fail at three points: before any header, after the headers and in the middle of
    // the body. The provider may have made the post in each of them.
    struct Case {
        const char *what;
        Reply reply;
    } cases[] = {
        {"no answer", Reply{.body = R"({"data":{"id":"post_1"}})", .delay = std::chrono::seconds(30)}},
        {"headers, then a stalled body",
         Reply{.body = R"({"data":{"id":"post_1"}})", .body_delay = std::chrono::seconds(30)}},
        {"half the body, then the connection drops",
         Reply{.body = R"({"data":{"id":"post_1"}})", .truncate = true}},
    };
    for (const auto &c : cases) {
        fs::remove(world.receipt_path());
        server.script("POST", "/v2/publications/pub_1/posts", {c.reply});
        auto before = server.count("POST", "/v2/publications/pub_1/posts");
        auto answer = world.run(world.create(account, "pub_1"));
        ASSERT_TRUE(answer) << c.what << ": " << answer.error();
        EXPECT_EQ((*answer)["state"], "creation_unknown") << c.what;
        EXPECT_EQ(server.count("POST", "/v2/publications/pub_1/posts"), before + 1) << c.what;
        EXPECT_NE(world.receipt_text().find(R"("stage":"creating")"), std::string::npos) << c.what;
        // The write went out on a connection of its own, not on the one the permission read left
        // open, so nothing could re-send it after a drop.
        auto log = server.requests();
        // Searching from the end finds this case's POST, then the nearest GET before it, which is
        // the permission read. Different client ports mean different connections.
        auto post = std::find_if(log.rbegin(), log.rend(), [](const auto &r) { return r.method == "POST"; });
        auto read = std::find_if(post, log.rend(), [](const auto &r) { return r.method == "GET"; });
        ASSERT_NE(read, log.rend());
        EXPECT_NE(post->remote_port, read->remote_port) << c.what;
    }
    // A resume of any of them sends nothing.
    auto posts = server.count("POST", "/v2/publications/pub_1/posts");
    EXPECT_EQ(world.run({{"kind", "resume"}, {"id", PUSH}, {"content", {{"html", "<p>a</p>"}}}}).error(),
              "creation_unknown");
    EXPECT_EQ(server.count("POST", "/v2/publications/pub_1/posts"), posts);
}

// Runs a create while a test send to the same destination is still waiting for its reply.
TEST(DraftTestSend, ABeehiivTestAndACreateOnOneDestinationExcludeEachOther) {
    World world;
    auto &server = world.providers.server;
    server.script("GET", "/v2/publications", {Reply{.body = R"({"data":[]})"}});
    server.script("GET", "/v2/workspaces/permissions", {Reply{.body = R"({"data":{"posts":["write"]}})"}});
    auto account = world.connect("beehiiv");
    server.script(
        "GET", "/v2/publications/pub_1/posts/post_1",
        {Reply{.body =
                   R"({"data":{"id":"post_1","status":"draft","content":{"free":{"email":"<p>a</p>"}}}})"}});
    auto read = world.run(
        {{"kind", "read"}, {"connection", account}, {"destination", "pub_1"}, {"remote", "post_1"}});
    ASSERT_TRUE(read) << read.error();
    // The fingerprint comes from the read just above, tying the test send to the content that was
    // seen.
    auto test = Json{{"kind", "test"},
                     {"connection", account},
                     {"destination", "pub_1"},
                     {"remote", "post_1"},
                     {"reviewed", (*read)["snapshot"]["fingerprint"]},
                     {"recipients", {"a@b.io"}}};
    // While the test request is at the provider, a create of the same destination is refused.
    Result<Json> create = fail("not run");
    // The create runs inside the handler, before the test send gets its reply. It has to be
    // refused at once: if it waited for the destination to become free, the handler could not
    // answer and both would hang.
    server.on("POST", "/v2/publications/pub_1/posts/post_1/test_sends", [&](const RecordedRequest &) {
        create = world.run(world.create(account, "pub_1"));
        return Reply{.status = 204};
    });
    auto answer = world.run(test);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, nullptr);
    EXPECT_EQ(create.error(), "provider_busy");
    EXPECT_EQ(Json::parse(server.requests().back().body), Json::parse(R"({"recipient_emails":["a@b.io"]})"));
    // The refused create never reached the provider's posts endpoint.
    EXPECT_EQ(server.count("POST", "/v2/publications/pub_1/posts"), 0u);
}
