// Browsing remote drafts and test sends against the loopback fake of the providers: the page
// queries, the page readers' refusals, and a test send that goes out once or not at all.
#include "draft_world.h"

#include "drafts/browse.h"
#include "drafts/test_send.h"

using namespace draft_world;

namespace {

// The tests below dereference the result at once, so they must pass ids that Provider::from
// accepts.
Result<provider_drafts::Provider> provider(std::string_view id) {
    return provider_drafts::Provider::from(id);
}

// The data argument is pasted in as it stands, so it must be complete JSON, brackets included.
std::string inflection_reply(int page, int size, int total, std::string data) {
    return R"({"pagination":{"pageNumber":)" + std::to_string(page) + R"(,"pageSize":)" +
           std::to_string(size) + R"(,"totalPages":)" + std::to_string(total) + R"(},"data":)" + data + "}";
}

} // namespace

TEST(DraftBrowse, InflectionPagesQueriesAndRefusals) {
    World world;
    auto &server = world.providers.server;
    server.script("GET", "/v2/emails", {Reply{.body = R"({"data":[]})"}});
    auto account = world.connect("inflection");
    auto browse = [&](Json page, std::string search) {
        return world.run({{"kind", "browse"}, {"connection", account}, {"page", page}, {"search", search}});
    };
    // Counted after connecting, so requests made by the connection itself do not matter. The
    // refusals below must leave the count as it is, which shows that they happen before anything
    // goes out.
    auto before = server.requests().size();
    // Just outside the limits: page 0, page 2^31 (one above the largest signed 32-bit number), a
    // search of 501 characters, and searches with a tab or with the control character U+0085.
    for (auto [page, search] : std::initializer_list<std::pair<Json, std::string>>{
             {0, ""}, {2'147'483'648u, ""}, {1, std::string(501, 'a')}, {1, "a\tb"}, {1, "a\u0085b"}})
        EXPECT_EQ(browse(page, search).error(), "invalid_identifier") << page << search;
    EXPECT_EQ(server.requests().size(), before);

    // Three rows that should become two items. The second "t1" is dropped in favour of the first,
    // the numeric id 42 turns into text, and a subject that is not a string becomes empty.
    server.script("GET", "/v2/emails",
                  {Reply{.body = inflection_reply(
                             2, 20, 3,
                             R"([{"templateType":"advanced","templateId":"t1","name":"One","subject":"S"},)"
                             R"({"templateType":"advanced","templateId":"t1","name":"Again"},)"
                             R"({"templateType":"advanced","templateId":42,"name":"Two","subject":7}])")}});
    auto answer = browse(2, std::string(500, 'e') + "\u00e9");
    EXPECT_EQ(answer.error(), "invalid_identifier"); // 501 characters
    answer = browse(2, "  ");
    ASSERT_TRUE(answer) << answer.error();
    // A search of blanks counts as no search, so the query has no search parameter.
    EXPECT_EQ(server.requests().back().query, "type=advanced&pageNumber=2&pageSize=20");
    // "more" is true because page 2 of 3 was read.
    EXPECT_EQ(*answer, Json::parse(R"({"items":[{"id":"t1","name":"One","subject":"S"},)"
                                   R"({"id":"42","name":"Two","subject":""}],"more":true})"));
    answer = browse(2, std::string(498, 'e') + "\u00e9 "); // 500 characters
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_NE(server.requests().back().query.find("&search=eeee"), std::string::npos);

    // From here the page reader is called directly with a reply and the page number that was asked
    // for, without the server.
    auto page = provider_drafts::inflection_page;
    EXPECT_EQ((*page(Json::parse(inflection_reply(3, 20, 3, "[]")), 3))["more"], false);
    // A reply must repeat the requested page and the size of 20, give the total, and hold advanced
    // templates with both id and name. One broken row refuses the whole page rather than being
    // left out.
    for (auto reply :
         {inflection_reply(2, 25, 3, "[]"), inflection_reply(1, 20, 3, "[]"),
          inflection_reply(2, 20, 3, R"([{"templateType":"simple","templateId":"a","name":"n"}])"),
          inflection_reply(2, 20, 3, R"([{"templateType":"advanced","name":"n"}])"),
          inflection_reply(2, 20, 3, R"([{"templateType":"advanced","templateId":"a"}])"),
          std::string(R"({"pagination":{"pageNumber":2,"pageSize":20},"data":[]})")})
        EXPECT_EQ(page(Json::parse(reply), 2).error(), "unexpected_response") << reply;
    // An id that is present but breaks the identifier rule gets a different error from an id that
    // is missing.
    EXPECT_EQ(page(Json::parse(inflection_reply(
                       2, 20, 3, R"([{"templateType":"advanced","templateId":"a.b","name":"n"}])")),
                   2)
                  .error(),
              "invalid_identifier");

    server.script("GET", "/v2/emails", {Reply{.status = 429}});
    EXPECT_EQ(browse(1, "").error(), "rate_limited");
    // The query builder refuses a provider other than Inflection by itself, without relying on its
    // caller.
    EXPECT_EQ(provider_drafts::inflection_query(*provider("kit"), 1, "").error(), "operation_disabled");
}

TEST(DraftBrowse, SavedDraftQueriesAndPages) {
    namespace saved = provider_drafts::saved_library;
    auto kit = *provider("kit");
    auto mailchimp = *provider("mailchimp");

    // Cursors.
    for (auto cursor : {"+20", "-20", "100001", "", "1e3"})
        EXPECT_EQ(saved::query(mailchimp, "list1", cursor).error(), "invalid_identifier") << cursor;
    // The destination is checked as well as the cursor: a dot is not allowed in a list id.
    EXPECT_EQ(saved::query(mailchimp, "list.1", std::nullopt).error(), "invalid_identifier");
    // The largest offset that passes; 100001 was refused above.
    auto query = saved::query(mailchimp, "list1", "100000");
    ASSERT_TRUE(query);
    EXPECT_EQ(query->path, "/3.0/campaigns");
    // Position 2 relies on the order in which the query is built: list_id, count, then offset.
    EXPECT_EQ(query->query[2], (std::pair<std::string, std::string>{"offset", "100000"}));
    // A Kit cursor is text chosen by the provider, so it need not be a number, but blanks, control
    // characters and an empty value are refused.
    for (auto cursor : {"a b", "", "\x7f"})
        EXPECT_EQ(saved::query(kit, "", cursor).error(), "invalid_identifier") << cursor;
    EXPECT_EQ(saved::query(kit, "", std::string(2049, 'a')).error(), "invalid_identifier");
    EXPECT_EQ(saved::query(kit, "", "abc")->query.back(),
              (std::pair<std::string, std::string>{"after", "abc"}));
    EXPECT_EQ(saved::query(*provider("beehiiv"), "pub_1", std::nullopt).error(), "operation_disabled");

    // Mailchimp pages: the next offset, names falling back to the subject, another list refused.
    auto campaigns = [](int n, std::string extra = "") {
        // Builds n campaigns c0, c1 and so on, all in list1. The extra text goes in behind the
        // array, so it must begin with a comma.
        std::string out = R"({"campaigns":[)";
        for (int i = 0; i < n; ++i)
            out += std::string(i ? "," : "") + R"({"id":"c)" + std::to_string(i) +
                   R"(","status":"save","recipients":{"list_id":"list1"},"settings":{"subject_line":"S"}})";
        return Json::parse(out + "]" + extra + "}");
    };
    // Without a total, a full page of 20 means that more may follow: offset 40 + 20 rows gives
    // "60". The 19 rows in the next check are a short page and end the list.
    EXPECT_EQ((*saved::page(mailchimp, "list1", "40", campaigns(20)))["next"], "60");
    EXPECT_EQ((*saved::page(mailchimp, "list1", "40", campaigns(19)))["next"], nullptr);
    // A total settles the matter for a full page: 0 + 20 reaches 20, so nothing follows, while a
    // total of 21 gives the next offset "20".
    EXPECT_EQ((*saved::page(mailchimp, "list1", std::nullopt, campaigns(20, R"(,"total_items":20)")))["next"],
              nullptr);
    EXPECT_EQ((*saved::page(mailchimp, "list1", std::nullopt, campaigns(20, R"(,"total_items":21)")))["next"],
              "20");
    // An empty page exactly at the total is a normal end, not an error.
    EXPECT_EQ((*saved::page(mailchimp, "list1", "20", campaigns(0, R"(,"total_items":20)")))["next"],
              nullptr);
    // Replies that contradict themselves: 20 rows with a total of 19, no rows at offset 20 though
    // 30 exist, a negative total, and 21 rows where 20 were asked for.
    for (auto [reply, cursor] :
         std::initializer_list<std::pair<Json, const char *>>{{campaigns(20, R"(,"total_items":19)"), "0"},
                                                              {campaigns(0, R"(,"total_items":30)"), "20"},
                                                              {campaigns(1, R"(,"total_items":-1)"), "0"},
                                                              {campaigns(21), "0"}})
        EXPECT_EQ(saved::page(mailchimp, "list1", cursor, reply).error(), "unexpected_response") << reply;
    // The blank title gives way to the subject line. The second row repeats id "c1" and is
    // dropped, so its missing list and settings do no harm.
    auto rows = *saved::page(
        mailchimp, "list1", std::nullopt,
        Json::parse(R"({"campaigns":[{"id":"c1","status":"save","recipients":{"list_id":"list1"},)"
                    R"("settings":{"title":" ","subject_line":"Hello"}},{"id":"c1"}]})"));
    EXPECT_EQ(rows["items"], Json::parse(R"([{"id":"c1","name":"Hello","subject":"Hello","status":"save",)"
                                         R"("destination":"list1"}])"));
    // The campaigns belong to list1, so asking for list2 must fail rather than show drafts of
    // another list.
    EXPECT_EQ(saved::page(mailchimp, "list2", std::nullopt, campaigns(2)).error(), "wrong_destination");

    // Kit pages: ids under the Kit rule, the end cursor must move on.
    auto broadcasts = [](std::string list, std::string pagination) {
        return Json::parse(R"({"broadcasts":)" + list + R"(,"pagination":)" + pagination + "}");
    };
    auto one = R"([{"id":7,"subject":"Hi","status":"draft"}])";
    // The page was asked for with cursor "abc" and names "def" as the next. The numeric id becomes
    // text, and the destination is empty because Kit is queried without one.
    auto page = saved::page(kit, "", "abc", broadcasts(one, R"({"has_next_page":true,"end_cursor":"def"})"));
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(*page, Json::parse(R"({"items":[{"id":"7","name":"Hi","subject":"Hi","status":"draft",)"
                                 R"("destination":""}],"next":"def"})"));
    // The first two replies would keep a reader going without progress: the same cursor again, or
    // an empty page that promises more. The others have a flag that is not a boolean, the id 0,
    // and an id that is not a number.
    for (auto reply : {broadcasts(one, R"({"has_next_page":true,"end_cursor":"abc"})"),
                       broadcasts("[]", R"({"has_next_page":true,"end_cursor":"xyz"})"),
                       broadcasts(one, R"({"has_next_page":"no"})"),
                       broadcasts(R"([{"id":"0"}])", R"({"has_next_page":false})"),
                       broadcasts(R"([{"id":"a1"}])", R"({"has_next_page":false})")})
        EXPECT_EQ(saved::page(kit, "", "abc", reply).error(), "unexpected_response") << reply;
}

TEST(DraftBrowse, BrowseSavedThroughTheCommand) {
    World world;
    auto &server = world.providers.server;
    server.script("GET", "/3.0/lists", {Reply{.body = R"({"lists":[]})"}});
    auto account = world.connect("mailchimp", "us1");
    auto request = Json{{"kind", "browse_saved"}, {"connection", account}, {"destination", "list1"}};
    // A malformed cursor must be refused by the command itself, before any request; the unchanged
    // count below shows it.
    request["cursor"] = "+20";
    auto before = server.requests().size();
    EXPECT_EQ(world.run(request).error(), "invalid_identifier");
    EXPECT_EQ(server.requests().size(), before);
    // Without a cursor the listing starts at the beginning, seen as offset=0 in the query below.
    request.erase("cursor");
    // The row has neither status nor subject and is still accepted. With one row and a total of 1
    // there is no next page.
    server.script("GET", "/3.0/campaigns",
                  {Reply{.body = R"({"campaigns":[{"id":"c1","recipients":{"list_id":"list1"},)"
                                 R"("settings":{"title":"T"}}],"total_items":1})"}});
    auto answer = world.run(request);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["next"], nullptr);
    EXPECT_EQ((*answer)["items"][0]["name"], "T");
    // The fields parameter limits the reply to what the page reader uses, with its commas escaped
    // as %2C. A field read in future has to be added to the request too.
    EXPECT_EQ(server.requests().back().query,
              "list_id=list1&count=20&offset=0&sort_field=create_time&sort_dir=DESC&fields=campaigns.id%2C"
              "campaigns.settings.title%2Ccampaigns.settings.subject_line%2Ccampaigns.status%2C"
              "campaigns.recipients.list_id%2Ctotal_items");
    server.script("GET", "/3.0/campaigns", {Reply{.status = 429}});
    EXPECT_EQ(world.run(request).error(), "rate_limited");
}

TEST(DraftTestSend, RecipientsReviewAndDelivery) {
    World world;
    auto &server = world.providers.server;
    server.script("GET", "/3.0/lists", {Reply{.body = R"({"lists":[]})"}});
    server.script("GET", "/v4/email_templates", {Reply{.body = R"({"email_templates":[]})"}});
    auto account = world.connect("mailchimp", "us1");
    auto kit = world.connect("kit");
    server.script("GET", "/3.0/campaigns/c1",
                  {Reply{.body = R"({"id":"c1","type":"regular","status":"save","content_type":"html",)"
                                 R"("recipients":{"list_id":"list1"}})"}});
    server.script("GET", "/3.0/campaigns/c1/content", {Reply{.body = R"({"html":"<p>a</p>"})"}});
    // A test send must quote the fingerprint of the draft as it was reviewed, so the draft is read
    // first.
    auto read =
        world.run({{"kind", "read"}, {"connection", account}, {"destination", "list1"}, {"remote", "c1"}});
    ASSERT_TRUE(read) << read.error();
    std::string reviewed = (*read)["snapshot"]["fingerprint"];

    // Empty arguments stand for the Mailchimp account and the fingerprint just read, so a truly
    // empty fingerprint cannot be sent through this helper.
    auto test = [&](Json recipients, std::string connection = "", std::string fingerprint = "") {
        return world.run({{"kind", "test"},
                          {"connection", connection.empty() ? account : connection},
                          {"destination", "list1"},
                          {"remote", "c1"},
                          {"reviewed", fingerprint.empty() ? reviewed : fingerprint},
                          {"recipients", recipients}});
    };
    auto local = std::string(64, 'l');
    auto domain = std::string(185, 'd') + ".io"; // 64 + 1 + 188 = 253
    auto before = server.requests().size();
    // The last address is 64 + 2 + 188 + 1 = 255 bytes long, one more than the longest accepted
    // below. The list also covers no recipients at all and six, which is too many.
    for (const auto &recipients :
         {Json::array(), Json{"a@b.io", "b@b.io", "c@b.io", "d@b.io", "e@b.io", "f@b.io"}, Json{"a@b"},
          Json{"@b.io"}, Json{"a@b@c.io"}, Json{"a@b.io."}, Json{"a@.b.io"}, Json{"a b@c.io"},
          Json{"a,b@c.io"}, Json{local + "@x" + domain + "x"}})
        EXPECT_EQ(test(recipients).error(), "invalid_recipients") << recipients;
    // The recipient is valid here, so the refusal comes from the provider: Kit has no test send.
    EXPECT_EQ(test(Json{"a@b.io"}, kit).error(), "operation_disabled");
    EXPECT_EQ(server.requests().size(), before);

    // 254 bytes and dotted local parts with "+" pass; the body keeps the order.
    server.script("POST", "/3.0/campaigns/c1/actions/test", {Reply{.status = 204}});
    // The first address is 64 bytes, "@x" and 188 bytes, which makes 254.
    auto ok = test(Json{local + "@x" + domain, "first.last+tag@mail.example.co.uk"});
    ASSERT_TRUE(ok) << ok.error();
    // Success carries no data, so the answer is null.
    EXPECT_EQ(*ok, nullptr);
    auto sent = server.requests().back();
    EXPECT_EQ(sent.path, "/3.0/campaigns/c1/actions/test");
    EXPECT_EQ(Json::parse(sent.body),
              (Json{{"send_type", "html"},
                    {"test_emails", {local + "@x" + domain, "first.last+tag@mail.example.co.uk"}}}));

    // A draft changed since its review sends nothing.
    EXPECT_EQ(test(Json{"a@b.io"}, "", "0000").error(), "stale_draft");
    // The one request counted is the successful send above; the stale fingerprint added none.
    EXPECT_EQ(server.count("POST", "/3.0/campaigns/c1/actions/test"), 1u);

    // Failures: one request each, never repeated.
    for (auto [status, code] :
         {std::pair{500, "test_send_unknown"}, {429, "rate_limited"}, {404, "remote_missing"}}) {
        // A 429 or a 404 says that the send was refused. After a 500 the mail may or may not have
        // gone out, so the error says unknown.
        server.script("POST", "/3.0/campaigns/c1/actions/test", {Reply{.status = status}});
        auto count = server.count("POST", "/3.0/campaigns/c1/actions/test");
        EXPECT_EQ(test(Json{"a@b.io"}).error(), code) << status;
        // Exactly one more request per failure: repeating a send with an unknown outcome could
        // deliver the mail twice.
        EXPECT_EQ(server.count("POST", "/3.0/campaigns/c1/actions/test"), count + 1);
    }
    // The reply breaks off, so the outcome is as uncertain as after a 500.
    server.script("POST", "/3.0/campaigns/c1/actions/test", {Reply{.body = "{}", .truncate = true}});
    EXPECT_EQ(test(Json{"a@b.io"}).error(), "test_send_unknown");

    // A push holding the account and destination keeps the test out.
    {
        // Takes the same busy key as the test send, made from account and destination. It is held
        // by a local variable, so the block sets how long it lasts.
        auto held = provider_drafts::Operation::start(provider_drafts::busy_key(account, "list1"));
        ASSERT_TRUE(held);
        EXPECT_EQ(test(Json{"a@b.io"}).error(), "provider_busy");
    }
}

TEST(DraftBrowse, DestinationLoopsEndOnARepeatedCursorOrTheHundredthPage) {
    World world;
    auto &server = world.providers.server;
    server.script("GET", "/v4/email_templates", {Reply{.body = R"({"email_templates":[]})"}});
    server.script("GET", "/3.0/lists", {Reply{.body = R"({"lists":[]})"}});
    auto kit = world.connect("kit");
    auto mailchimp = world.connect("mailchimp", "us1");

    // Kit: a, b, then a again.
    server.on("GET", "/v4/email_templates", [](const RecordedRequest &r) {
        // The first request has no cursor and gets "a", the second asks after "a" and gets "b",
        // the third asks after "b" and gets "a" again.
        auto next = r.query.find("after=a") != std::string::npos ? "b" : "a";
        return Reply{.body = std::string(R"({"email_templates":[{"id":1,"name":"T","category":"C"}],)") +
                             R"("pagination":{"has_next_page":true,"end_cursor":")" + next + R"("}})"};
    });
    auto before = server.count("GET", "/v4/email_templates");
    EXPECT_EQ(world.run({{"kind", "destinations"}, {"connection", kit}}).error(), "unexpected_response");
    // Three requests, then an error: the repeated cursor ends the loop, and the rows already
    // gathered are not returned as a partial list.
    EXPECT_EQ(server.count("GET", "/v4/email_templates"), before + 3);

    // Mailchimp: every page full of new lists, so a 101st would follow.
    server.on("GET", "/3.0/lists", [](const RecordedRequest &r) {
        auto at = r.query.find("offset=");
        // Reads the number up to the next "&". The handler relies on each request carrying an
        // offset, the first one included.
        auto offset = std::stoul(r.query.substr(at + 7));
        std::string body = R"({"lists":[)";
        // Ids are built from the offset, so the pages do not overlap and the loop cannot stop
        // because of repeated lists.
        for (int i = 0; i < 100; ++i)
            body +=
                std::string(i ? "," : "") + R"({"id":"l)" + std::to_string(offset + i) + R"(","name":"n"})";
        return Reply{.body = body + "]}"};
    });
    before = server.count("GET", "/3.0/lists");
    EXPECT_EQ(world.run({{"kind", "destinations"}, {"connection", mailchimp}}).error(),
              "unexpected_response");
    // One hundred pages of 100 lists are read, 10,000 in all. Since the last page is still full,
    // the result is an error and not a shortened list.
    EXPECT_EQ(server.count("GET", "/3.0/lists"), before + 100);
}
