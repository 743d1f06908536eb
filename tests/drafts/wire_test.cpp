// The draft adapter table: the bodies each provider is sent, the paths and queries of its
// requests, how a draft is read out of its replies, and the paging of destination listings.
#include <gtest/gtest.h>

#include "project/project.h"
#include "drafts/records.h"
#include "drafts/wire.h"

namespace wire_test {

using provider_drafts::Content;
using provider_drafts::Metadata;
using provider_drafts::Provider;
using support::Json;

namespace {

// The id must be one that Provider::from knows, since its result is dereferenced unchecked.
Provider provider(std::string_view id) {
    return *Provider::from(id);
}

// The text must be valid JSON: the parse result is dereferenced unchecked, so a typo in a reply
// literal isn't reported as a parse error here.
Json j(std::string_view text) {
    return *support::parse_json(text);
}

// Folds both outcomes into one string, so a single comparison checks either a payload or a
// refusal. The payloads expected here begin with a brace, so none can be mistaken for the "error "
// prefix.
std::string body(Result<Json> result) {
    return result ? support::dump(*result) : "error " + result.error();
}

// Filled by position, in the order name, subject, sender, reply_to, from_email, preview. Each
// field has its own non-empty value, so a body that puts one under the wrong key, or sends one it
// should leave out, fails the comparison.
const Metadata FULL{"Spring sale", "Hello", "Ada", "reply@example.com", "from@example.com", "Peek"};

} // namespace

// Compares whole serialized bodies, not single keys, so an extra or renamed key fails as surely as
// a missing one.
TEST(DraftAdapters, CreateUpdateAndTestBodies) {
    Content content{"<p>Hi</p>", std::nullopt};
    // The second member is the optional stylesheet. Passing the same HTML with and without it
    // shows which adapters send it and which drop it.
    Content styled{"<p>Hi</p>", "p{}"};
    EXPECT_EQ(
        body(provider_drafts::create_payload(provider("inflection"), "account", FULL, content)),
        R"({"fromEmail":{"email":"from@example.com","name":"Ada"},"html":"<p>Hi</p>","name":"Spring sale",)"
        R"("preheader":"Peek","replyTo":"reply@example.com","subject":"Hello"})");
    // The destination "+42" goes out as the JSON number 42: the sign is accepted and dropped. The
    // two dates are sent as explicit nulls, and neither the name nor the sender fields of FULL
    // appear.
    EXPECT_EQ(body(provider_drafts::create_payload(provider("kit"), "+42", FULL, content)),
              R"({"content":"<p>Hi</p>","email_template_id":42,"preview_text":"Peek","public":false,)"
              R"("published_at":null,"send_at":null,"subject":"Hello"})");
    // The name becomes the title and the subject is nested in email_settings. Sender, addresses,
    // preview and destination aren't in the body; the destination is part of the collection path
    // instead.
    EXPECT_EQ(
        body(provider_drafts::create_payload(provider("beehiiv"), "pub_1", FULL, content)),
        R"({"body_content":"<p>Hi</p>","email_settings":{"email_subject_line":"Hello"},"status":"draft",)"
        R"("title":"Spring sale"})");
    EXPECT_EQ(body(provider_drafts::create_payload(provider("beehiiv"), "pub_1", FULL, styled)),
              R"({"body_content":"<p>Hi</p>","email_settings":{"email_subject_line":"Hello"},)"
              R"("header_custom_css":"p{}","status":"draft","title":"Spring sale"})");
    // No HTML or stylesheet goes out at creation, though the content has both: for this provider
    // the HTML is sent by the update payload below. The destination travels in the body as
    // list_id, and from_email and the preview are dropped.
    EXPECT_EQ(
        body(provider_drafts::create_payload(provider("mailchimp"), "list1", FULL, styled)),
        R"({"recipients":{"list_id":"list1"},"settings":{"from_name":"Ada","reply_to":"reply@example.com",)"
        R"("subject_line":"Hello","title":"Spring sale"},"type":"regular"})");
    // An empty preview is left out; Kit needs no name.
    Metadata bare{"", " Hi ", "", "", "", ""};
    // The subject keeps its surrounding spaces. It has to be non-blank, but it isn't trimmed on
    // the way out.
    EXPECT_EQ(
        body(provider_drafts::create_payload(provider("kit"), "7", bare, content)),
        R"({"content":"<p>Hi</p>","email_template_id":7,"public":false,"published_at":null,"send_at":null,)"
        R"("subject":" Hi "})");

    EXPECT_EQ(body(provider_drafts::update_payload(provider("beehiiv"), content)),
              R"({"body_content":"<p>Hi</p>","content_merge_strategy":"replace"})");
    EXPECT_EQ(body(provider_drafts::update_payload(provider("beehiiv"), styled)),
              R"({"body_content":"<p>Hi</p>","content_merge_strategy":"replace","header_custom_css":"p{}"})");
    // The stylesheet is dropped without an error here and for Mailchimp below; in updates only
    // beehiiv's body carries it.
    EXPECT_EQ(body(provider_drafts::update_payload(provider("kit"), styled)), R"({"content":"<p>Hi</p>"})");
    EXPECT_EQ(body(provider_drafts::update_payload(provider("mailchimp"), styled)),
              R"({"html":"<p>Hi</p>"})");
    EXPECT_EQ(body(provider_drafts::update_payload(provider("inflection"), styled)),
              "error operation_disabled");

    // Deliberately out of alphabetical order: the recipients must reach the body in the order
    // given, under a key that differs by provider.
    std::vector<std::string> two{"b@x.io", "a@x.io"};
    EXPECT_EQ(body(provider_drafts::test_payload(provider("beehiiv"), two)),
              R"({"recipient_emails":["b@x.io","a@x.io"]})");
    EXPECT_EQ(body(provider_drafts::test_payload(provider("mailchimp"), two)),
              R"({"send_type":"html","test_emails":["b@x.io","a@x.io"]})");
    for (auto id : {"inflection", "kit"})
        EXPECT_EQ(body(provider_drafts::test_payload(provider(id), two)), "error operation_disabled") << id;
    // Each address is valid on its own, so only the number of them can be the reason for the
    // refusal.
    std::vector<std::string> six(6, "a@x.io");
    // Kit can't send tests at all, yet these lists answer invalid_recipients and not
    // operation_disabled: the recipients are checked before the provider's abilities. The last
    // list shows that one bad address, "a@b", refuses the whole list even next to a good one.
    for (const auto &recipients : {std::vector<std::string>{}, six, {"a@x.io", "a@b"}})
        EXPECT_EQ(body(provider_drafts::test_payload(provider("kit"), recipients)),
                  "error invalid_recipients");
}

// Each case departs from an accepted request in one field or in the destination, so the error it
// names can only come from that change.
TEST(DraftAdapters, CreateRefusals) {
    Content content{"<p>Hi</p>", std::nullopt};
    // Works on a copy of FULL, so a change made for one case never leaks into the next.
    auto with = [](auto change) {
        Metadata m = FULL;
        change(m);
        return m;
    };
    // The error column holds the bare code; the loop adds the "error " prefix that body() writes.
    // Blank text counts as missing for a subject, while a preview of spaces is refused although an
    // empty one is merely left out. Inflection reports a bad name as invalid_sender, where
    // Mailchimp reports invalid_metadata. The longest Kit destination is 2^64, one more than an
    // unsigned 64-bit integer holds, so it must be refused and not wrap to 0.
    struct Case {
        std::string_view provider, destination;
        Metadata metadata;
        std::string_view error;
    } cases[] = {
        {"mailchimp", "l", with([](Metadata &m) { m.subject = "  "; }), "invalid_metadata"},
        {"mailchimp", "l", with([](Metadata &m) { m.subject = std::string(256, 's'); }), "invalid_metadata"},
        {"mailchimp", "l", with([](Metadata &m) { m.subject = "a\u0085b"; }), "invalid_metadata"},
        {"mailchimp", "l", with([](Metadata &m) { m.name = ""; }), "invalid_metadata"},
        {"kit", "1", with([](Metadata &m) { m.preview = "   "; }), "invalid_metadata"},
        {"inflection", "account", with([](Metadata &m) { m.name = "ab"; }), "invalid_sender"},
        {"inflection", "account", with([](Metadata &m) { m.from_email = "x@y"; }), "invalid_sender"},
        {"inflection", "account", with([](Metadata &m) { m.sender = ""; }), "invalid_sender"},
        {"mailchimp", "l", with([](Metadata &m) { m.reply_to = "no-at"; }), "invalid_sender"},
        {"mailchimp", "l", with([](Metadata &m) { m.sender = "a\tb"; }), "invalid_sender"},
        {"kit", "", FULL, "invalid_destination"},
        {"kit", "+", FULL, "invalid_destination"},
        {"kit", "-1", FULL, "invalid_destination"},
        {"kit", "1a", FULL, "invalid_destination"},
        {"kit", "18446744073709551616", FULL, "invalid_destination"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(
            body(provider_drafts::create_payload(provider(c.provider), c.destination, c.metadata, content)),
            "error " + std::string(c.error))
            << c.provider << " " << c.destination;
    // The accepted side of the subject's limit: 255 characters pass where 256 are refused above.
    // Only the first five characters are compared, which is enough to tell a body from an error.
    EXPECT_NE(body(provider_drafts::create_payload(
                       provider("mailchimp"), "l",
                       with([](Metadata &m) { m.subject = std::string(255, 's'); }), content))
                  .substr(0, 5),
              "error");
}

TEST(DraftAdapters, PathsProbesAndLatestQueries) {
    // Returns the path or the error code in one string; the paths start with "/", so the two can't
    // be confused.
    auto path = [](std::string_view id, std::string_view destination, std::string_view remote) {
        auto r = provider(id).wire().detail_path(destination, remote);
        return r ? *r : r.error();
    };
    EXPECT_EQ(path("inflection", "account", "t1"), "/v2/emails/t1");
    EXPECT_EQ(path("inflection", "list", "t1"), "invalid_destination");
    // Kit's path has no place for the destination, so an empty one is accepted here.
    EXPECT_EQ(path("kit", "", "9"), "/v4/broadcasts/9");
    EXPECT_EQ(path("beehiiv", "pub_a", "post_b"), "/v2/publications/pub_a/posts/post_b");
    // "a" is a well-formed identifier but lacks the form of a publication id, hence
    // invalid_destination. The next line fails on the remote id instead: a dot isn't allowed in an
    // identifier.
    EXPECT_EQ(path("beehiiv", "a", "post_b"), "invalid_destination");
    EXPECT_EQ(path("beehiiv", "pub_a", "a.b"), "invalid_identifier");
    // The destination is validated even though Mailchimp's path never contains it, so a bad one is
    // caught before any request is built. The next line does the same with 129 characters, past
    // the longest identifier allowed.
    EXPECT_EQ(path("mailchimp", "", "c1"), "invalid_identifier");
    EXPECT_EQ(path("mailchimp", std::string(129, 'l'), "c1"), "invalid_identifier");
    EXPECT_EQ(path("mailchimp", "l1", "c1"), "/3.0/campaigns/c1");
    EXPECT_EQ(*provider("mailchimp").collection("any"), "/3.0/campaigns");
    EXPECT_EQ(provider("mailchimp").collection("a b").error(), "invalid_identifier");

    // Flattens path, query and reply key into one string. Every pair is followed by "&", the last
    // one too, which is why the expected texts have "& " before the key.
    auto probe = [](std::string_view id, bool flag) {
        auto p = provider_drafts::connection_probe(provider(id), flag);
        std::string out = p.path + "?";
        for (const auto &[k, v] : p.query)
            out += k + "=" + v + "&";
        return out + " " + p.key;
    };
    EXPECT_EQ(probe("inflection", false), "/v2/emails?pageNumber=1&pageSize=1&type=advanced& data");
    // The flag is tried both ways only for Kit, where it decides between probing the templates and
    // probing the broadcasts.
    EXPECT_EQ(probe("kit", true), "/v4/email_templates?per_page=1& email_templates");
    EXPECT_EQ(probe("kit", false), "/v4/broadcasts?per_page=1&slim=true& broadcasts");
    EXPECT_EQ(probe("beehiiv", false), "/v2/publications?limit=1& data");
    EXPECT_EQ(probe("mailchimp", false), "/3.0/lists?count=1&fields=lists.id,total_items& lists");
    // std::get throws if the variant holds another alternative, so this also checks that
    // Mailchimp's destinations are a listing paged by offset. The fields must include total_items,
    // since the paging reads it to tell whether more rows follow.
    EXPECT_EQ(std::get<provider_drafts::wire::Offset>(
                  std::get<provider_drafts::wire::Listed>(provider("mailchimp").wire().destinations).paging)
                  .fields,
              "lists.id,lists.name,total_items");

    // The newest saved campaign of one list: sorted by creation time, descending, and cut to one
    // row. The list is chosen by the list_id query, since the path is the same for every list.
    auto latest = provider_drafts::latest_query(provider("mailchimp"), "l1");
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->path, "/3.0/campaigns");
    EXPECT_EQ(latest->key, "campaigns");
    EXPECT_EQ(latest->query, (provider_drafts::wire::Pairs{{"type", "regular"},
                                                           {"status", "save"},
                                                           {"list_id", "l1"},
                                                           {"sort_field", "create_time"},
                                                           {"sort_dir", "DESC"},
                                                           {"count", "1"}}));
    // Here the publication is chosen by the path, so the query only filters, sorts and limits.
    latest = provider_drafts::latest_query(provider("beehiiv"), "pub_1");
    EXPECT_EQ(latest->path, "/v2/publications/pub_1/posts");
    EXPECT_EQ(latest->query,
              (provider_drafts::wire::Pairs{
                  {"status", "draft"}, {"order_by", "created"}, {"direction", "desc"}, {"limit", "1"}}));
    // A well-formed id of the wrong kind is invalid_destination, while an empty one on the next
    // line is invalid_identifier: the general identifier check comes before the provider's own.
    EXPECT_EQ(provider_drafts::latest_query(provider("beehiiv"), "list1").error(), "invalid_destination");
    EXPECT_EQ(provider_drafts::latest_query(provider("beehiiv"), "").error(), "invalid_identifier");
    EXPECT_EQ(provider_drafts::latest_query(provider("kit"), "1").error(), "operation_disabled");
    // Only Kit with an empty second argument browses; with an id, or for Mailchimp even without
    // one, the operation is a plain read.
    EXPECT_EQ(provider_drafts::read_operation(provider("kit"), ""), "browseSaved");
    EXPECT_EQ(provider_drafts::read_operation(provider("kit"), "4"), "read");
    EXPECT_EQ(provider_drafts::read_operation(provider("mailchimp"), ""), "read");
}

TEST(DraftAdapters, SnapshotsFromReplies) {
    // The content reply defaults to JSON null, for providers whose detail reply already holds
    // whatever content there is.
    auto read = [](std::string_view id, std::string_view destination, std::string_view remote,
                   std::string_view detail, std::string_view content = "null") {
        return provider_drafts::snapshot(provider(id), destination, remote, j(detail), j(content));
    };
    // Mailchimp: the awaiting-content matrix of a regular saved campaign.
    struct Case {
        // A raw JSON fragment with its trailing comma, pasted into the detail reply. An empty
        // fragment leaves the key out altogether, which is a different case from an empty string
        // value.
        std::string_view content_type;
        bool html;
        bool editable, awaiting;
    } cases[] = {
        {"", true, false, false},
        {R"("content_type":"html",)", true, true, false},
        {R"("content_type":"html",)", false, false, true},
        {R"("content_type":"template",)", false, false, true},
        {R"("content_type":"",)", false, false, true},
        {R"("content_type":7,)", false, false, true},
        {"", false, false, true},
        {R"("content_type":"multichannel",)", false, false, false},
    };
    // HTML alone isn't enough to be editable: the type must also be "html". Without HTML, a
    // missing, empty, non-string, "html" or "template" type awaits content, while "multichannel"
    // is neither editable nor awaiting.
    for (const auto &c : cases) {
        auto detail = std::string(R"({"id":"c1","type":"regular","status":"save",)") +
                      std::string(c.content_type) +
                      R"("recipients":{"list_id":"l1"},"settings":{"title":"T","subject_line":"S"}})";
        // The case without HTML sends two spaces, so blank HTML has to count as none.
        auto s =
            read("mailchimp", "l1", "c1", detail, c.html ? R"({"html":"<p>x</p>"})" : R"({"html":"  "})");
        ASSERT_TRUE(s) << detail;
        EXPECT_EQ(s->editable, c.editable) << detail << c.html;
        EXPECT_EQ(s->testable, c.editable) << detail << c.html;
        EXPECT_EQ(s->awaiting_content, c.awaiting) << detail << c.html;
    }
    auto campaign = read("mailchimp", "l1", "c1",
                         R"({"id":"c1","type":"regular","status":"save","content_type":"html",)"
                         R"("recipients":{"list_id":"l1"},"settings":{"title":"T","subject_line":"S"}})",
                         R"({"html":"<p>x</p>"})");
    auto written = Json(*campaign);
    // The fingerprint is a digest, checked in its own test. erase returns how many keys it
    // removed, so expecting 1 also proves that the key was written.
    EXPECT_EQ(written.erase("fingerprint"), 1u);
    // The comparison is of text, so key order counts. awaiting_content is false for this campaign
    // and isn't written.
    EXPECT_EQ(
        support::dump(written),
        R"({"id":"c1","name":"T","subject":"S","status":"save","html":"<p>x</p>","editable":true,"testable":true})");
    // The reply is well formed but belongs to list l1 while l2 was asked for. The next check has
    // the right list and the wrong campaign id, which is treated as a bad reply instead.
    EXPECT_EQ(read("mailchimp", "l2", "c1", R"({"id":"c1","recipients":{"list_id":"l1"}})").error(),
              "wrong_destination");
    EXPECT_EQ(read("mailchimp", "l1", "c2", R"({"id":"c1","recipients":{"list_id":"l1"}})").error(),
              "unexpected_response");

    // Kit: "public" must be the boolean false; the template decides the destination.
    auto kit =
        read("kit", "5", "9",
             R"({"broadcast":{"id":9,"subject":"Sub","status":"draft","public":false,"content":"<p/>",)"
             R"("email_template_id":5}})");
    ASSERT_TRUE(kit);
    EXPECT_TRUE(kit->editable);
    EXPECT_FALSE(kit->testable);
    EXPECT_EQ(kit->destination, "5");
    // The broadcast has no name of its own, so its subject stands in. The numeric id 9 in the
    // reply also had to match the requested "9".
    EXPECT_EQ(kit->name, "Sub");
    EXPECT_FALSE(
        read("kit", "5", "9", R"({"broadcast":{"id":9,"status":"draft","public":null,"content":"<p/>"}})")
            ->editable);
    // A draft that already has a send date isn't editable, even with "public" false.
    EXPECT_FALSE(
        read("kit", "5", "9",
             R"({"broadcast":{"id":9,"status":"draft","public":false,"content":"<p/>","send_at":"x"}})")
            ->editable);
    // The template may also come as a nested object; its id 5 is compared with the destination
    // asked for, 6.
    EXPECT_EQ(read("kit", "6", "9", R"({"broadcast":{"id":9,"email_template":{"id":5}}})").error(),
              "wrong_destination");
    // With no destination asked for and no template in the reply, the destination falls back to
    // "account".
    EXPECT_EQ(read("kit", "", "9", R"({"broadcast":{"id":9}})")->destination, "account");
    // A template id given as text is kept as written, sign included, unlike the create payload,
    // which turns "+42" into 42.
    EXPECT_EQ(read("kit", "", "9", R"({"broadcast":{"id":9,"email_template":{"id":"+12"}}})")->destination,
              "+12");
    // Zero is a malformed id, not a way of saying that there is no template, so it doesn't fall
    // back to "account".
    EXPECT_EQ(read("kit", "", "9", R"({"broadcast":{"id":9,"email_template_id":0}})").error(),
              "unexpected_response");

    // beehiiv: no email HTML, no edits; subject from the settings when "subject_line" is absent.
    auto post = read("beehiiv", "pub_1", "post_1",
                     R"({"data":{"id":"post_1","title":"T","status":"draft","email_settings":)"
                     R"({"email_subject_line":"Hi"}}})");
    EXPECT_FALSE(post->editable);
    EXPECT_EQ(post->subject, "Hi");
    // Missing HTML is written as an explicit null, whereas a missing subject is left out of the
    // object, as the Inflection check below shows.
    EXPECT_EQ(support::dump(Json(*post)).find("\"html\":null") != std::string::npos, true);
    // The id is read from templateId, and it also serves as the name when the reply has none.
    auto inflection = read("inflection", "account", "t1", R"({"data":{"templateId":"t1","content":"x"}})");
    EXPECT_EQ(inflection->name, "t1");
    EXPECT_FALSE(inflection->editable);
    EXPECT_EQ(support::dump(Json(*inflection)).find("subject"), std::string::npos);
}

TEST(DraftAdapters, FingerprintIsCanonical) {
    // Controls escaped in lower case, "/" and non-ASCII raw, DEL raw, keys sorted at every depth.
    auto a = j(R"({"data":{"z":1,"id":"p","a":{"y":"\u0001\b/é\u007f","x":-2,"w":12.5}}})");
    // The same values as the first reply with the keys in another order at both depths, so an
    // equal fingerprint can't depend on the order in which a provider sends them.
    auto b = j(R"({"data":{"a":{"w":12.5,"x":-2,"y":"\u0001\b/é\u007f"},"id":"p","z":1}})");
    auto sa = provider_drafts::snapshot(provider("beehiiv"), "pub_1", "p", a, nullptr);
    auto sb = provider_drafts::snapshot(provider("beehiiv"), "pub_1", "p", b, nullptr);
    ASSERT_TRUE(sa && sb);
    EXPECT_EQ(sa->fingerprint, sb->fingerprint);
    // The canonical form covers an array of two: the object inside the "data" envelope, then the
    // content reply, here null.
    EXPECT_EQ(provider_drafts::canonical(Json::array({a["data"], nullptr})),
              "[{\"a\":{\"w\":12.5,\"x\":-2,\"y\":\"\\u0001\\b/é\x7f\"},\"id\":\"p\",\"z\":1},null]");
    // Pins the fingerprint to the digest of that exact text. A change in escaping, number format
    // or key order would alter the fingerprint of a draft that hasn't changed.
    EXPECT_EQ(sa->fingerprint, project::digest("[{\"a\":{\"w\":12.5,\"x\":-2,\"y\":\"\\u0001\\b/é\x7f\"},"
                                               "\"id\":\"p\",\"z\":1},null]"));
    // Only z differs, 2 instead of 1, and that must be enough to change the fingerprint.
    auto c = j(R"({"data":{"a":{"w":12.5,"x":-2,"y":"\u0001\b/é\u007f"},"id":"p","z":2}})");
    EXPECT_NE(provider_drafts::snapshot(provider("beehiiv"), "pub_1", "p", c, nullptr)->fingerprint,
              sa->fingerprint);
}

TEST(DraftAdapters, DestinationPages) {
    // Renders the rows as "id=name " followed by "more" or "end", or gives the bare error code.
    // The number is the page that was asked for, counted from 1.
    auto page = [](std::string_view id, std::uint32_t number, std::string_view reply) -> std::string {
        auto r = provider_drafts::destination_page(provider(id), number, j(reply));
        if (!r)
            return r.error();
        std::string out;
        for (const auto &row : r->rows)
            out += row.id + "=" + row.name + " ";
        return out + (r->more ? "more" : "end");
    };
    // A JSON array of exactly 100 nameless rows, p0 to p99: one full page, the size at which the
    // end of a listing is hard to tell.
    std::string hundred = "[";
    for (int i = 0; i < 100; ++i)
        hundred += std::string(i ? "," : "") + R"({"id":"p)" + std::to_string(i) + R"("})";
    hundred += "]";
    // A reply must agree with the page asked for and with its own totals: an empty page before the
    // end, a page past the last or a different page number is refused. For Mailchimp, page 2
    // starts at offset 100, so one row reaches 101 of 150 and more follow. A blank or missing name
    // is replaced by the id.
    struct Case {
        std::string_view provider;
        std::uint32_t page;
        std::string reply, expected;
    } cases[] = {
        {"beehiiv", 1, R"({"data":[],"total_pages":0})", "end"},
        {"beehiiv", 1, R"({"data":[{"id":"pub_1","name":" "}],"total_pages":0})", "unexpected_response"},
        {"beehiiv", 1, R"({"data":[{"id":"pub_1","name":"A"}],"page":1,"total_pages":1})", "pub_1=A end"},
        {"beehiiv", 1, R"({"data":[{"id":"pub_1","name":" "}],"total_pages":2})", "pub_1=pub_1 more"},
        {"beehiiv", 1, R"({"data":[],"total_pages":2})", "unexpected_response"},
        {"beehiiv", 2, R"({"data":[{"id":"pub_1"}],"page":1})", "unexpected_response"},
        {"beehiiv", 3, R"({"data":[],"total_pages":2})", "unexpected_response"},
        {"beehiiv", 1, R"({"data":[{"id":"pub_1"}],"total_pages":-1})", "unexpected_response"},
        {"beehiiv", 1, R"({"data":[{"id":"a.b"}]})", "unexpected_response"},
        {"beehiiv", 1, R"({"data":)" + hundred + "}", ""},
        {"mailchimp", 1, R"({"lists":[{"id":1,"name":"N"}],"total_items":1})", "1=N end"},
        {"mailchimp", 2, R"({"lists":[{"id":"b"}],"total_items":150})", "b=b more"},
        {"mailchimp", 2, R"({"lists":[],"total_items":250})", "unexpected_response"},
        {"mailchimp", 1, R"({"lists":{}})", "unexpected_response"},
        {"mailchimp", 1, R"({"lists":[{"id":"b"}],"total_items":"1"})", "unexpected_response"},
        {"mailchimp", 1, R"({"lists":)" + hundred + R"(,"total_items":100})", ""},
        {"kit", 1, R"({"lists":[]})", "operation_disabled"},
    };
    for (const auto &c : cases) {
        auto got = page(c.provider, c.page, c.reply);
        // An empty expectation marks the full pages, where only the ending is checked. The beehiiv
        // reply gives no total, so 100 rows mean that more may follow; Mailchimp's total of 100 is
        // already reached, so its listing ends.
        if (c.expected.empty())
            EXPECT_TRUE(got.ends_with(c.provider == "beehiiv" ? "more" : "end")) << c.reply;
        else
            EXPECT_EQ(got, c.expected) << c.provider << " " << c.page << " " << c.reply;
    }
    // Takes off the closing bracket to append a 101st row: a reply with more rows than the page
    // size is refused, not cut short.
    EXPECT_EQ(page("beehiiv", 1, R"({"data":)" + hundred.substr(0, hundred.size() - 1) + R"(,{"id":"x"}]})"),
              "unexpected_response");
    // Mailchimp is asked by offset, (3 - 1) * 100 = 200, while beehiiv below gets the page number
    // itself.
    EXPECT_EQ(*provider_drafts::destination_query(provider("mailchimp"), 3),
              (provider_drafts::wire::Pairs{
                  {"count", "100"}, {"offset", "200"}, {"fields", "lists.id,lists.name,total_items"}}));
    EXPECT_EQ(*provider_drafts::destination_query(provider("beehiiv"), 3),
              (provider_drafts::wire::Pairs{{"limit", "100"}, {"page", "3"}}));
}

// Kit's templates are paged by cursor and have a reader of their own; the general destination
// listing is disabled for Kit.
TEST(DraftAdapters, KitTemplatePage) {
    auto rows = provider_drafts::kit_template_page(j(
        R"({"email_templates":[{"id":1,"name":"A","category":"News"},{"id":"+2","name":"B","category":null}],)"
        R"("pagination":{"has_next_page":true,"end_cursor":"c1"}})"));
    ASSERT_TRUE(rows);
    // A category is joined to the name with a middle dot, and a null one leaves the name alone.
    // The numeric id becomes text, while "+2" keeps its sign.
    EXPECT_EQ(rows->rows,
              (std::vector<provider_drafts::wire::DestinationRow>{{"1", "A \u00b7 News"}, {"+2", "B"}}));
    EXPECT_EQ(rows->next, "c1");
    // One fault in each reply: an id of 0, a name that isn't text, a next page promised with an
    // empty cursor, and pagination that doesn't say whether a page follows. A single bad row
    // refuses the whole page.
    for (auto bad : {R"({"email_templates":[{"id":0,"name":"A"}],"pagination":{"has_next_page":false}})",
                     R"({"email_templates":[{"id":1,"name":2}],"pagination":{"has_next_page":false}})",
                     R"({"email_templates":[],"pagination":{"has_next_page":true,"end_cursor":""}})",
                     R"({"email_templates":[],"pagination":{}})"})
        EXPECT_EQ(provider_drafts::kit_template_page(j(bad)).error(), "unexpected_response") << bad;
}

} // namespace wire_test
