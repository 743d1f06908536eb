/*
 * Checks how each provider adapter turns requests into exact paths, parameters and JSON bodies,
 * and how it judges the replies. Listing is a loop: query builds the parameters from a cursor,
 * page turns the reply into resources, and next draws from the same reply the cursor for the
 * following query, or nothing at the end. For a single template, snapshot reads it with its
 * fingerprints and allowed actions, and the update, create, render and test hooks build the calls
 * that act on it. Replies are written as JSON text, so a wrong type can be tested as easily as a
 * wrong value.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drafts/drafts.h"
#include "templates/preview.h"
#include "providers/wire.h"
#include "support/digest.h"
#include "support/fake_providers.h"

namespace {

using support::Json;
using namespace providers::wire;
using Cursor = std::optional<std::string>;

Json j(std::string_view text) {
    return Json::parse(text);
}

TEST(ProviderWire, ListQueriesByPagingKind) {
    using K = Paging::Kind;
    // A next-link list sends no parameters for its first page, not even a limit; later pages send
    // only the cursor.
    EXPECT_EQ(TemplateAdapter::query(K::NextLink, {}), Query{});
    EXPECT_EQ(TemplateAdapter::query(K::NextLink, "c"), (Query{{"page[cursor]", "c"}}));
    // Page numbers start at 1 and offsets at 0. The cursor is passed on as text, in the same form
    // that next returns it.
    EXPECT_EQ(TemplateAdapter::query(K::PageNumber, {}), (Query{{"page", "1"}, {"limit", "50"}}));
    EXPECT_EQ(TemplateAdapter::query(K::PageNumber, "3"), (Query{{"page", "3"}, {"limit", "50"}}));
    EXPECT_EQ(TemplateAdapter::query(K::OffsetTotalCount, {}), (Query{{"offset", "0"}, {"limit", "50"}}));
    EXPECT_EQ(TemplateAdapter::query(K::OffsetCount, "100"), (Query{{"offset", "100"}, {"limit", "50"}}));
    EXPECT_EQ(TemplateAdapter::query(K::After, {}), (Query{{"limit", "50"}}));
    EXPECT_EQ(TemplateAdapter::query(K::After, "t_9"), (Query{{"limit", "50"}, {"after", "t_9"}}));
}

TEST(ProviderWire, NextPageByPagingKind) {
    FakeProviders hosts; // the Klaviyo host a next link must name: klaviyo.fixture-img.net
    // cursor is the one the reply was requested with, and next is the one expected out of it. An
    // empty cursor means the first page, and an empty next means the list has ended.
    struct Case {
        const TemplateAdapter *record;
        const char *reply;
        Cursor cursor;
        Cursor next;
    };
    const std::string link =
        "https://klaviyo.fixture-img.net/api/templates?page%5Bsize%5D=10&page%5Bcursor%5D=";
    // Pages hold 50 rows. For Customer.io, page 3 covers 150 rows, so a total of 151 leads to page
    // 4, while a total of 50 ends on page 1. Brevo counts in offsets: 100 + 50 = 150 is below 151,
    // so "150" follows. The two huge cursors would pass the 64-bit maximum (368934881474191033 *
    // 50 and 18446744073709551600 + 50), and the list ends instead of wrapping round to an early
    // page. Totals that are negative or written as floats also end it.
    const std::vector<Case> cases = {
        {&CUSTOMER_IO, R"({"pagination": {"total": 50}, "emails": []})", {}, {}},
        {&CUSTOMER_IO, R"({"pagination": {"total": 51}, "emails": []})", {}, "2"},
        {&CUSTOMER_IO, R"({"pagination": {"total": 151}, "emails": []})", "+3", "4"},
        {&CUSTOMER_IO, R"({"pagination": {"total": 51}})", "one", {}},
        {&CUSTOMER_IO, R"({"pagination": {"total": -1}})", {}, {}},
        {&CUSTOMER_IO, R"({"pagination": {"total": 1e9}})", {}, {}},
        {&CUSTOMER_IO, R"({"pagination": {"total": 18446744073709551615}})", "368934881474191033", {}},
        {&HELO, R"({"results": [], "totalCount": 120})", {}, {}},
        {&BREVO, R"({"templates": [], "count": 51})", {}, "50"},
        {&BREVO, R"({"templates": [], "count": 50})", {}, {}},
        {&BREVO, R"({"templates": [], "count": 151})", "100", "150"},
        {&BREVO, R"({"count": 51})", "18446744073709551600", {}},
        {&RESEND, R"({"has_more": true, "data": [{"id": "a"}, {"id": "b"}]})", {}, "b"},
        {&RESEND, R"({"has_more": true, "data": [{"id": 7}]})", {}, "7"},
        {&RESEND, R"({"has_more": true, "data": []})", {}, {}},
        {&RESEND, R"({"has_more": false, "data": [{"id": "b"}]})", {}, {}},
        {&RESEND, R"({"has_more": "yes", "data": [{"id": "b"}]})", {}, {}},
        {&RESEND, R"({"has_more": true, "data": [{"id": "b"}]})", "b", {}}, // the same cursor again
    };
    // Resend continues from the id of its last row, and only when has_more is the boolean true. No
    // rows, or a cursor equal to the one just used, ends the list, since following it would fetch
    // the same page for ever.
    for (const auto &c : cases)
        EXPECT_EQ(c.record->next(j(c.reply), c.cursor), c.next) << c.reply;

    // Helo pages by the rows it got.
    Json fifty = Json::array();
    for (int i = 0; i < 50; ++i)
        fifty.push_back({{"id", std::to_string(i)}});
    // 0 + 50 rows = 50, which is below 120. The empty reply in the table above gives no cursor
    // despite its total of 120, because the offset would never advance.
    EXPECT_EQ(HELO.next({{"results", fifty}, {"totalCount", 120}}, {}), "50");
    Json twenty(Json::array());
    for (int i = 0; i < 20; ++i)
        twenty.push_back({{"id", "x"}});
    // 100 + 20 = 120 reaches the total exactly and stops; with a total of 121 one row is left, so
    // the next offset is 120, not 150.
    EXPECT_EQ(HELO.next({{"results", twenty}, {"totalCount", 120}}, "100"), std::nullopt);
    EXPECT_EQ(HELO.next({{"results", twenty}, {"totalCount", 121}}, "100"), "120");

    // Klaviyo follows only its own list on its own host over https, and decodes the cursor.
    auto klaviyo = [](const std::string &next, Cursor cursor = {}) {
        return KLAVIYO.next(Json{{"links", {{"next", next}}}}, cursor);
    };
    // Percent escapes are undone once, so %2B%3D becomes += and query can encode the cursor
    // afresh.
    EXPECT_EQ(klaviyo(link + "abc%2B%3D"), "abc+=");
    EXPECT_EQ(klaviyo(link + "abc", "abc"), std::nullopt);
    EXPECT_EQ(klaviyo("http://klaviyo.fixture-img.net/api/templates?page%5Bcursor%5D=x"), std::nullopt);
    EXPECT_EQ(klaviyo("https://elsewhere.fixture-img.net/api/templates?page%5Bcursor%5D=x"), std::nullopt);
    // The path must match the list's own path in full; a longer one that merely begins with it is
    // refused.
    EXPECT_EQ(klaviyo("https://klaviyo.fixture-img.net/api/templates/x?page%5Bcursor%5D=x"), std::nullopt);
    EXPECT_EQ(klaviyo("https://klaviyo.fixture-img.net/api/templates?page%5Bsize%5D=10"), std::nullopt);
    EXPECT_EQ(klaviyo("not a url"), std::nullopt);
    EXPECT_EQ(KLAVIYO.next(j(R"({"links": {"next": null}})"), {}), std::nullopt);
}

TEST(ProviderWire, RowsAndResources) {
    // Rows without a usable id are skipped and do not fail the page: a negative or fractional id,
    // a missing id and a bare 4 all drop out, which leaves two of six. A whole number becomes
    // text, and a row with no name shows its id instead.
    auto page = CUSTOMER_IO.page(j(R"({"emails": [
        {"id": 12, "name": "Welcome"}, {"id": -3}, {"id": 1.5}, {"name": "no id"}, {"id": "x9"}, 4]})"),
                                 {});
    ASSERT_TRUE(page) << page.error();
    ASSERT_EQ(page->resources.size(), 2u);
    EXPECT_EQ(Json(page->resources[0]),
              j(R"({"id": "12", "name": "Welcome", "kind": "Design Studio", "status": null})"));
    EXPECT_EQ(Json(page->resources[1]),
              j(R"({"id": "x9", "name": "x9", "kind": "Design Studio", "status": null})"));

    // Attributes that are not an object count as empty, so T2 keeps its row, with its id as the
    // name and a blank kind.
    auto klaviyo =
        *KLAVIYO.page(j(R"({"data": [{"id": "T1", "attributes": {"name": "N", "editor_type": "CODE",
        "status": "draft"}}, {"id": "T2", "attributes": 5}]})"),
                      {});
    EXPECT_EQ(Json(klaviyo.resources), j(R"([{"id": "T1", "name": "N", "kind": "CODE", "status": "draft"},
        {"id": "T2", "name": "T2", "kind": "", "status": null}])"));
    // A status text in the row wins over isActive, which is turned into "active" or "inactive"
    // only when there is no such text.
    auto brevo = *BREVO.page(j(R"({"templates": [{"id": 3, "name": "B", "isActive": false},
        {"id": 4, "isActive": true}, {"id": 5, "status": "custom", "isActive": true}], "count": 3})"),
                             {});
    EXPECT_EQ(Json(brevo.resources),
              j(R"([{"id": "3", "name": "B", "kind": "Transactional", "status": "inactive"},
        {"id": "4", "name": "4", "kind": "Transactional", "status": "active"},
        {"id": "5", "name": "5", "kind": "Transactional", "status": "custom"}])"));

    // Brevo may leave the list out or send null when the count is 0, and that is an empty page
    // rather than an error.
    for (const char *empty : {"{}", R"({"count": 0})", R"({"templates": null, "count": 0})"})
        EXPECT_TRUE(BREVO.page(j(empty), {})->resources.empty()) << empty;
    // A missing list with a count of 3 would hide rows, so it is an error. The count must be an
    // integer, which is why 0.0 fails as well.
    for (const char *bad :
         {R"({"count": 3})", R"({"templates": {}, "count": 0})", R"({"count": 0.0})", "[]", "null"})
        EXPECT_EQ(BREVO.page(j(bad), {}).error(), "unexpected_response") << bad;
    // Resend gets no such allowance: without an array in data the reply is refused.
    for (const char *bad : {R"({"data": {}})", "{}", "[]", R"({"results": []})"})
        EXPECT_EQ(RESEND.page(j(bad), {}).error(), "Provider returned an unexpected template list") << bad;
}

TEST(ProviderWire, SnapshotsOfEachBackend) {
    auto klaviyo = KLAVIYO.snapshot(j(R"({"data": {"id": "T1", "type": "template", "attributes":
        {"name": "N", "editor_type": "CODE", "html": "<p>x</p>", "screenshot_url": "https://s/1"}}})"));
    ASSERT_TRUE(klaviyo) << klaviyo.error();
    EXPECT_EQ(klaviyo->html, "<p>x</p>");
    EXPECT_EQ(klaviyo->actions, std::vector<std::string>{"update"});
    ASSERT_TRUE(klaviyo->preview_fingerprint);
    // The same template with its members reordered and a new screenshot address. The full
    // fingerprint covers that address and changes; the preview fingerprint leaves it out and stays
    // equal, so a new screenshot alone does not count as a changed preview.
    auto refreshed = *KLAVIYO.snapshot(j(R"({"data": {"attributes": {"screenshot_url": "https://s/2",
        "html": "<p>x</p>", "editor_type": "CODE", "name": "N"}, "type": "template", "id": "T1"}})"));
    EXPECT_NE(refreshed.fingerprint, klaviyo->fingerprint);
    EXPECT_EQ(refreshed.preview_fingerprint, klaviyo->preview_fingerprint);
    // Only the CODE template above offers "update"; one made with the DRAG editor offers no action
    // even though it has HTML.
    EXPECT_TRUE(
        KLAVIYO.snapshot(j(R"({"data": {"id": "T", "attributes": {"editor_type": "DRAG", "html": "h"}}})"))
            ->actions.empty());

    // unpublished is spliced in as raw JSON, so "null" means a null value and not a string.
    auto resend = [](const char *status, const char *unpublished) {
        return RESEND
            .snapshot(j(std::string(R"({"id": "r", "html": "h", "status": ")") + status +
                        R"(", "has_unpublished_versions": )" + unpublished + "}"))
            ->actions;
    };
    // A published template with unpublished versions offers nothing, and null is treated with the
    // same caution because the answer is unknown. A template that is still a draft can be written
    // either way.
    EXPECT_TRUE(resend("published", "true").empty());
    EXPECT_EQ(resend("draft", "true"), std::vector<std::string>{"draft"});
    EXPECT_EQ(resend("published", "false"), std::vector<std::string>{"draft"});
    EXPECT_TRUE(resend("published", "null").empty());
    auto variables =
        *RESEND.snapshot(j(R"({"id": "r", "variables": [{"key": "a"}], "has_unpublished_versions": true})"));
    EXPECT_EQ(Json(variables.variables), j(R"([{"key": "a"}])"));
    EXPECT_EQ(variables.unpublished, true);

    // An active Brevo template offers no action.
    auto brevo = *BREVO.snapshot(j(R"({"id": 9, "htmlContent": "<b>", "isActive": true})"));
    EXPECT_TRUE(brevo.actions.empty());
    EXPECT_FALSE(brevo.preview_fingerprint);
    EXPECT_EQ(CUSTOMER_IO.snapshot(j(R"({"email": {"id": 4, "content": {"html": "h"}}})"))->actions,
              std::vector<std::string>{"draft"});

    // No HTML: still a snapshot, with a fingerprint of the whole template object.
    auto bare = *HELO.snapshot(
        j(R"({"id": "h1", "name": "H", "is_linked": true, "available_languages": ["en", "es"]})"));
    EXPECT_EQ(Json(bare),
              j(R"({"resource": {"id": "h1", "name": "H", "kind": "Template", "status": null},
        "html": null, "fingerprint": ")" +
                support::sha256_hex(
                    R"({"available_languages":["en","es"],"id":"h1","is_linked":true,"name":"H"})") +
                R"(", "actions": [], "variables": [], "linked": true, "multiple_languages": true,
        "unpublished": null})"));

    // A template without an id is refused outright, unlike a list row, which is just skipped.
    for (const char *bad : {R"({"data": {"attributes": {}}})", R"({"data": []})", "{}", "null"})
        EXPECT_EQ(KLAVIYO.snapshot(j(bad)).error(), "Provider returned an unexpected resource") << bad;
}

TEST(ProviderWire, FingerprintsIgnoreMemberOrderAtEveryDepth) {
    // The two replies differ only in member order, at the top, inside content and inside an object
    // held by an array.
    auto a = *CUSTOMER_IO.snapshot(
        j(R"({"email": {"id": 1, "content": {"html": "é", "subject": "s", "x": [{"b": 1, "a": 2}]}}})"));
    auto b = *CUSTOMER_IO.snapshot(
        j(R"({"email": {"content": {"x": [{"a": 2, "b": 1}], "subject": "s", "html": "é"}, "id": 1}})"));
    EXPECT_EQ(a.fingerprint, b.fingerprint);
    // Hashing the expected text pins the canonical form: sorted keys, no spaces, and é as plain
    // UTF-8 rather than an escape. Changing any of these would change the fingerprint of unchanged
    // templates.
    EXPECT_EQ(a.fingerprint,
              support::sha256_hex(R"({"content":{"html":"é","subject":"s","x":[{"a":2,"b":1}]},"id":1})"));
    // Absent attributes are hashed as an explicit null.
    EXPECT_EQ(providers::preview::fingerprint(j(R"({"id": "1"})")),
              support::sha256_hex(R"({"attributes":null,"id":"1"})"));
    EXPECT_EQ(
        providers::preview::fingerprint(j(R"({"id": "1", "attributes": {"screenshot_url": "u", "z": 1}})")),
        support::sha256_hex(R"({"attributes":{"z":1},"id":"1"})"));
}

TEST(ProviderWire, HookBodiesByteForByte) {
    // Bodies are compared as dumped text, so key order and the absence of optional members are
    // checked too.
    auto text = [](const Json &body) { return support::dump(body); };
    EXPECT_EQ(text(CUSTOMER_IO.update("7", "<p>")->body), R"({"content":{"html":"<p>"}})");
    EXPECT_EQ(CUSTOMER_IO.update("7", "<p>")->method, "PUT");
    EXPECT_EQ(text(BREVO.update("7", "<p>")->body), R"({"htmlContent":"<p>"})");
    EXPECT_EQ(RESEND.update("7", "<p>")->action, "draft");
    EXPECT_EQ(text(RESEND.update("7", "<p>")->body), R"({"html":"<p>"})");
    EXPECT_EQ(text(KLAVIYO.update("T1", "<p>")->body),
              R"({"data":{"attributes":{"html":"<p>"},"id":"T1","type":"template"}})");
    EXPECT_EQ(KLAVIYO.update("T1", "<p>")->method, "PATCH");
    // Helo is read-only here: update returns an error and the optional hooks are unset, so a
    // caller must test a hook before calling it.
    EXPECT_EQ(HELO.update("h", "<p>").error(), "operation_disabled");
    EXPECT_FALSE(HELO.create_body || HELO.render_request || HELO.test_request);

    providers::templates::Metadata meta{"Name", "Subject", std::nullopt};
    providers::templates::Metadata with_sender{"Name", "Subject", 42};
    // Customer.io gets an empty text member when there is no plain text, while Resend below leaves
    // the member out.
    EXPECT_EQ(text(CUSTOMER_IO.create_body(meta, "<p>", std::nullopt, {})),
              R"({"content":{"html":"<p>","subject":"Subject","text":""},"is_template":true,"name":"Name"})");
    EXPECT_EQ(
        text(CUSTOMER_IO.create_body(meta, "<p>", "plain", {})),
        R"({"content":{"html":"<p>","subject":"Subject","text":"plain"},"is_template":true,"name":"Name"})");
    // Brevo's body has no place for the plain text, so "plain" is dropped. The template starts
    // inactive, and sender appears only when the metadata has a sender id.
    EXPECT_EQ(text(BREVO.create_body(meta, "<p>", "plain", {})),
              R"({"htmlContent":"<p>","isActive":false,"subject":"Subject","templateName":"Name"})");
    EXPECT_EQ(
        text(BREVO.create_body(with_sender, "<p>", std::nullopt, {})),
        R"({"htmlContent":"<p>","isActive":false,"sender":{"id":42},"subject":"Subject","templateName":"Name"})");
    EXPECT_EQ(text(RESEND.create_body(meta, "<p>", std::nullopt, {})),
              R"({"html":"<p>","name":"Name","subject":"Subject","variables":[]})");
    // Variables are sorted by byte value, which puts capitals first: Beta, ZETA, alpha.
    EXPECT_EQ(
        text(RESEND.create_body(meta, "<p>", "plain", {"ZETA", "alpha", "Beta"})),
        R"({"html":"<p>","name":"Name","subject":"Subject","text":"plain","variables":[{"key":"Beta","type":"string"},{"key":"ZETA","type":"string"},{"key":"alpha","type":"string"}]})");
    // Klaviyo's create body carries neither the subject nor the plain text, and no id, since the
    // template does not exist yet.
    EXPECT_EQ(
        text(KLAVIYO.create_body(meta, "<p>", "plain", {})),
        R"({"data":{"attributes":{"editor_type":"CODE","html":"<p>","name":"Name"},"type":"template"}})");

    // Klaviyo renders through a separate endpoint, so the template is named by the id in the body
    // and not by the path passed in. Customer.io instead extends that path and sends no body.
    auto render = KLAVIYO.render_request("/api/templates/T1", "T1");
    EXPECT_EQ(render.path, "/api/template-render");
    EXPECT_EQ(render.method, "POST");
    EXPECT_EQ(text(*render.body), R"({"data":{"attributes":{"context":{}},"id":"T1","type":"template"}})");
    auto cio_render = CUSTOMER_IO.render_request("/v1/design_studio/emails/4", "4");
    EXPECT_EQ(cio_render.path, "/v1/design_studio/emails/4/render");
    EXPECT_EQ(cio_render.method, "GET");
    EXPECT_FALSE(cio_render.body);
    // Recipients keep the order they were given in; they are not sorted as the variables are.
    auto cio_test = CUSTOMER_IO.test_request("/v1/design_studio/emails/4", {"b@x.io", "a@x.io"});
    EXPECT_EQ(cio_test.path, "/v1/design_studio/emails/4/test_send");
    EXPECT_EQ(text(*cio_test.body), R"({"prepend_test":true,"to":["b@x.io","a@x.io"]})");
    auto brevo_test = BREVO.test_request("/v3/smtp/templates/9", {"a@x.io"});
    EXPECT_EQ(brevo_test.path, "/v3/smtp/templates/9/sendTest");
    EXPECT_EQ(brevo_test.method, "POST");
    EXPECT_EQ(text(*brevo_test.body), R"({"emailTo":["a@x.io"]})");
    EXPECT_FALSE(RESEND.test_request || KLAVIYO.test_request || RESEND.render_request ||
                 BREVO.render_request);
}

TEST(ProviderWire, RepliesJudgedByTheHooks) {
    // The reply must name the requested template, as a string: the number 4 does not match "4".
    // This keeps HTML rendered for another template from being shown as this one's.
    EXPECT_EQ(CUSTOMER_IO.rendered_html(j(R"({"node_id": "4", "html": "<p>"})"), "4"), "<p>");
    EXPECT_EQ(CUSTOMER_IO.rendered_html(j(R"({"node_id": 4, "html": "<p>"})"), "4"), std::nullopt);
    EXPECT_EQ(CUSTOMER_IO.rendered_html(j(R"({"node_id": "5", "html": "<p>"})"), "4"), std::nullopt);
    EXPECT_EQ(KLAVIYO.rendered_html(j(R"({"data": {"id": "T1", "attributes": {"html": "<i>"}}})"), "T1"),
              "<i>");
    EXPECT_EQ(KLAVIYO.rendered_html(j(R"({"data": {"id": "T2", "attributes": {"html": "<i>"}}})"), "T1"),
              std::nullopt);
    // Resend has no render request, so even a reply with HTML in it yields nothing.
    EXPECT_EQ(RESEND.rendered_html(j(R"({"html": "<p>"})"), "r"), std::nullopt);
    EXPECT_TRUE(CUSTOMER_IO.test_accepted(j(R"({"accepted": true, "node_id": "4"})"), "4"));
    // Only the boolean true counts as accepted, and the node must match as well.
    EXPECT_FALSE(CUSTOMER_IO.test_accepted(j(R"({"accepted": "true", "node_id": "4"})"), "4"));
    EXPECT_FALSE(CUSTOMER_IO.test_accepted(j(R"({"accepted": true, "node_id": "5"})"), "4"));
    // Brevo's reply has no body to judge, so null is enough.
    EXPECT_TRUE(BREVO.test_accepted(j("null"), "9"));
}

TEST(ProviderWire, DraftTextReadsIdsAndCounts) {
    // Strings pass through, and unsigned integers keep every digit up to the 64-bit maximum. 1.0
    // is refused although it is whole, because it was written as a float.
    const std::vector<std::pair<const char *, std::optional<std::string>>> cases = {
        {R"("abc")", "abc"},
        {"0", "0"},
        {"18446744073709551615", "18446744073709551615"},
        {"-1", std::nullopt},
        {"1.0", std::nullopt},
        {"1.5", std::nullopt},
        {"true", std::nullopt},
        {"null", std::nullopt},
        {"[1]", std::nullopt},
        {"{}", std::nullopt},
    };
    for (const auto &[value, text] : cases)
        EXPECT_EQ(provider_drafts::text(j(value)), text) << value;
    // A number built in code from a signed integer must read the same as one parsed from text.
    EXPECT_EQ(provider_drafts::text(Json(std::int64_t(7))), "7");
}

} // namespace
