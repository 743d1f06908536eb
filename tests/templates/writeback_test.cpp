/*
 * Checks how template HTML is read from, written to and published at email providers, and how a
 * local receipt ties those steps together. The early tests cover the helpers directly: rewriting
 * merge tags, merging variable declarations, and storing and parsing receipts. The later ones run
 * through a World whose fake routes keep a template in memory, so a write changes what the next
 * read returns. A caller reads a template, passes its fingerprint to a draft write, and passes the
 * fingerprint from that write to a publish. The receipt left by a verified draft is what makes the
 * publish possible, and a confirmed publish removes it.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "cloud/connection_profiles.h"
#include "context/build_info_testing.h"
#include "platform/keychain.h"
#include "project/project.h"
#include "providers/connections.h"
#include "templates/resend.h"
#include "templates/writeback.h"
#include "support/data_home.h"
#include "support/digest.h"
#include "support/fake_cloud.h"
#include "support/fake_providers.h"
#include "support/json.h"
#include "support/temp_project.h"

namespace writeback_test {

namespace {

namespace fs = std::filesystem;
using providers::Receipt;
using support::Json;
using testing_support::FakeCloud;
using testing_support::RecordedRequest;
using testing_support::Reply;

TEST(ResendVariables, RewritesMergeTagsOrRefuses) {
    struct Case {
        std::string text;
        std::optional<std::string> out; // none: refused
    };
    std::string fifty, fifty_one;
    // Puts v0 to v49 in fifty and v50 alone in fifty_one; joining them below gives 51 distinct
    // names, one more than is accepted.
    for (int i = 0; i < 51; ++i) {
        (i < 50 ? fifty : fifty_one) += "{{ v" + std::to_string(i) + " }}";
    }
    fifty_one = fifty + fifty_one;
    std::string fifty_out;
    for (int i = 0; i < 50; ++i)
        fifty_out += "{{{V" + std::to_string(i) + "}}}";
    // Names are upper-cased and dots become underscores, so user.first_name turns into
    // USER_FIRST_NAME, while a valid triple-brace tag passes through with its spaces. Repeating
    // a.b is fine because it is one source. The pairs a.b with a_b, and Name with name, are
    // refused because two different sources would end up sharing one variable.
    const std::vector<Case> cases = {
        {"Hi {{ user.first_name }}!", "Hi {{{USER_FIRST_NAME}}}!"},
        {"{{email}}", "{{{LANTERNIX_EMAIL}}}"},
        {"{{ this }}", "{{{THIS}}}"},
        {"{{ contact.plan }}", "{{{CONTACT_PLAN}}}"},
        {"{{{ FIRST_NAME }}}", "{{{ FIRST_NAME }}}"},
        {"{{ a.b }} and {{ a.b }}", "{{{A_B}}} and {{{A_B}}}"},
        {"no tags", "no tags"},
        {fifty, fifty_out},
        {fifty_one, std::nullopt},
        {"{{ 1st }}", std::nullopt},
        {"{{ a..b }}", std::nullopt},
        {"{{ a-b }}", std::nullopt},
        {"{{   }}", std::nullopt},
        {"{{ upper name }}", std::nullopt},
        {"ends {{", std::nullopt},
        {"{{ a.b }} {{ a_b }}", std::nullopt},
        {"{{ Name }} {{ name }}", std::nullopt},
        {"{% if x %}", std::nullopt},
        {"*|FNAME|*", std::nullopt},
        {"{{{ a b }}}", std::nullopt},
    };
    for (const auto &c : cases) {
        // Fresh for each case, so names gathered from one text cannot collide with the next or
        // count towards its limit.
        providers::resend::Variables names;
        auto out = providers::resend::prepare(c.text, names);
        if (c.out)
            EXPECT_EQ(out.value_or("(refused)"), *c.out) << c.text.substr(0, 60);
        else
            EXPECT_EQ(out.error(), "template_variables_unsupported") << c.text.substr(0, 60);
    }
    // The map runs from the provider's variable name to the source tag. A tag already in triple
    // braces maps to itself.
    providers::resend::Variables names;
    ASSERT_TRUE(providers::resend::prepare("{{ user.first_name }} {{{ FIRST_NAME }}}", names));
    EXPECT_EQ(names, (providers::resend::Variables{{"FIRST_NAME", "FIRST_NAME"},
                                                   {"USER_FIRST_NAME", "user.first_name"}}));
}

TEST(ResendVariables, AddsOnlyUndeclaredNames) {
    using providers::resend::added_variables;
    // PLAN is already declared and FIRST_NAME, which maps to itself, needs no declaration. The
    // call therefore succeeds with an empty optional, meaning there is no list to send.
    providers::resend::Variables names{{"FIRST_NAME", "FIRST_NAME"}, {"PLAN", "plan"}};
    std::vector<Json> declared = {{{"key", "PLAN"}, {"type", "string"}}};
    EXPECT_EQ(*added_variables(names, declared), std::nullopt);

    // When something is missing, the result is the full list and not just the addition: existing
    // entries first in their order, then PLAN as a string. The id and the null fallback are
    // dropped on the way, while the fallback 3 is kept.
    std::vector<Json> existing = {
        {{"key", "COMPANY"}, {"type", "string"}, {"fallback_value", nullptr}, {"id", "x"}},
        {{"key", "AGE"}, {"type", "number"}, {"fallback_value", 3}}};
    auto list = added_variables(names, existing);
    ASSERT_TRUE(list && *list);
    EXPECT_EQ(
        Json(**list).dump(),
        R"([{"key":"COMPANY","type":"string"},{"key":"AGE","type":"number","fallback_value":3},{"key":"PLAN","type":"string"}])");

    // PLAN is the one name to add, so 49 existing entries make 50 and pass, while 50 would make 51
    // and are refused.
    std::vector<Json> forty_nine, fifty;
    for (int i = 0; i < 50; ++i)
        (i < 49 ? forty_nine : fifty).push_back({{"key", "K" + std::to_string(i)}, {"type", "string"}});
    fifty.insert(fifty.begin(), forty_nine.begin(), forty_nine.end());
    EXPECT_EQ((*added_variables(names, forty_nine))->size(), 50u);
    EXPECT_EQ(added_variables(names, fifty).error(), "template_variables_unsupported");
    // One existing entry that cannot be carried over refuses the whole merge: an unsupported type,
    // the key EMAIL, or a key that is not a string.
    for (Json bad : {Json{{"key", "K"}, {"type", "boolean"}}, Json{{"key", "EMAIL"}, {"type", "string"}},
                     Json{{"key", 1}, {"type", "string"}}})
        EXPECT_EQ(added_variables(names, {bad}).error(), "template_variables_unsupported") << bad.dump();
}

TEST(WritebackReceipt, NameReadAndStandalone) {
    TempDir folder;
    auto path = providers::receipt_path(folder.path(), "c1", "r1");
    // The file name is the digest of both IDs joined by a NUL byte. The explicit length of 5 (two,
    // one and two bytes) matters, because building the string from the literal alone would stop at
    // the NUL and hash just "c1".
    EXPECT_EQ(path, folder.path() / "writeback" / support::sha256_hex(std::string("c1\0r1", 5)));
    EXPECT_NE(path, providers::receipt_path(folder.path(), "r1", "c1"));

    Receipt receipt{std::string(64, 'f'), std::string(64, 'd'), true};
    EXPECT_EQ(providers::receipt_text(receipt), R"({"fingerprint":")" + std::string(64, 'f') +
                                                    R"(","html_digest":")" + std::string(64, 'd') +
                                                    R"(","can_publish":true})");
    struct Case {
        std::string text;
        bool read;
    };
    // Key order is free and extra keys are ignored. A missing key, a can_publish that is not a
    // boolean, a duplicate key or text that is not JSON makes the receipt count as absent.
    const std::vector<Case> cases = {
        {providers::receipt_text(receipt), true},
        {R"({"can_publish":false,"extra":1,"html_digest":"d","fingerprint":"f"})", true},
        {R"({"fingerprint":"f","html_digest":"d"})", false},
        {R"({"fingerprint":"f","html_digest":"d","can_publish":"yes"})", false},
        {R"({"fingerprint":"f","fingerprint":"f","html_digest":"d","can_publish":true})", false},
        {"not json", false},
        // Larger than any receipt: not read at all.
        {R"({"fingerprint":"f","html_digest":"d","can_publish":true,"pad":")" + std::string(70'000, ' ') +
             "\"}",
         false},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(project::atomic_write(path, c.text, true));
        EXPECT_EQ(providers::read_receipt(folder.path(), "c1", "r1").has_value(), c.read)
            << c.text.substr(0, 80);
    }
    // A missing file gives the same empty result as an unreadable one, so callers have a single
    // no-receipt case to handle.
    fs::remove(path);
    EXPECT_EQ(providers::read_receipt(folder.path(), "c1", "r1"), std::nullopt);

    // Matching is on text, not on parsed markup. Letter case is ignored, as <X-Foo> and INCLUDE
    // show, but spacing counts: "{% render" is found, while "{%render", "{%- include" and "var(
    // --c)" are not. An unfinished "<x-" already counts, and "<x" without the hyphen does not.
    for (auto [html, standalone] : std::vector<std::pair<std::string, bool>>{
             {"", true},
             {"<div>plain</div>", true},
             {"<X-Foo>", false},
             {"{% render 'a' %}", false},
             {"{% INCLUDE 'a' %}", false},
             {"<p style=\"color:var(--c)\">", false},
             {"<p data-cio-id=\"1\">", false},
             {"{%render 'a' %} {%- include 'b' %} var( --c)", true},
             {"<x-", false},
             {"<x", true},
         })
        EXPECT_EQ(providers::standalone_html(html), standalone) << html;
    // Known providers without write support get a different code from a name that is not known at
    // all.
    EXPECT_EQ(providers::update("helo", "r", "x").error(), "operation_disabled");
    EXPECT_EQ(providers::update("mailchimp", "r", "x").error(), "operation_disabled");
    EXPECT_EQ(providers::update("nope", "r", "x").error(), "unknown_provider");
}

// One template per provider kept in memory, as the provider stores it; each route logs to the
// fake's request log. `alter` makes the store keep something other than what was sent.
struct FakeTemplates {
    // Route handlers hold this while they touch the stored templates or the canned replies. Tests
    // set alter, probe and publish directly, between calls and not while one is running.
    std::mutex mutex;
    Json resend = {{"id", "r1"},           {"name", "Welcome"},
                   {"status", "draft"},    {"has_unpublished_versions", false},
                   {"html", "<p>old</p>"}, {"variables", Json::array()}};
    Json customer_io = {
        {"id", 7}, {"name", "News"}, {"is_linked", true}, {"content", {{"html", "<p>old</p>"}}}};
    bool alter = false;
    // The defaults describe the good path: no unpublished changes after a draft, and a publish
    // that is done at once.
    Reply probe{.body = R"({"has_unpublished_changes":false})"};
    Reply publish{.body = R"({"status":"done"})"};
};

struct World {
    TempDir home;
    ScopedDataHome data{home.path()};
    FakeCloud cloud;
    FakeProviders fake;
    FakeTemplates templates;
    TempProject project;
    project::Workspace workspace;
    const std::string resend_id = "aaaaaaaa-1111-4111-8111-111111111111";
    const std::string cio_id = "bbbbbbbb-2222-4222-8222-222222222222";

    World() {
        cloud.seed(cloud::Tokens{cloud::GrantKind::oauth, "opaque", "r", FakeCloud::NOW + 3600, "ctx-1",
                                 std::nullopt});
        workspace.lock("main")->set(project.root());
        EXPECT_TRUE(providers::persist(
            folder(), {{resend_id, "resend", "R", std::nullopt}, {cio_id, "customer_io", "C", "us"}}));
        for (const auto &id : {resend_id, cio_id})
            cloud.keychain.put(providers::keychain_service(), id, "secret-key", "key");
        // The two stores differ in shape: Resend keeps its HTML at the top level and is updated by
        // PATCH, while Customer.io nests it under content, is updated by PUT and wraps its GET
        // reply in an email object.
        serve("/templates/r1", &FakeTemplates::resend, "/html", "PATCH");
        serve("/v1/design_studio/emails/7", &FakeTemplates::customer_io, "/content/html", "PUT", "/email");
        fake.server.on("GET", "/v1/design_studio/emails/7/unpublished_changes",
                       [this](const RecordedRequest &) {
                           std::lock_guard lock(templates.mutex);
                           return templates.probe;
                       });
        // Both publish routes return the same canned reply and leave the stored template
        // untouched.
        for (auto path : {"/templates/r1/publish", "/v1/design_studio/emails/7/publish"})
            fake.server.on("POST", path, [this](const RecordedRequest &) {
                std::lock_guard lock(templates.mutex);
                return templates.publish;
            });
    }
    // Registers a GET and a write handler over one stored template, so the readback after an
    // update sees what the update stored. The html argument is a JSON pointer into the store, and
    // wrap names an optional outer object with a leading slash.
    void serve(const std::string &path, Json FakeTemplates::*stored, const std::string &html,
               const char *method, const std::string &wrap = "") {
        // Captures by copy because the handlers run long after the arguments of serve are gone.
        fake.server.on("GET", path, [=, this](const RecordedRequest &) {
            std::lock_guard lock(templates.mutex);
            Json body = templates.*stored;
            // Dropping the slash turns "/email" into the key email, giving a reply of the form
            // {"email": {...}}.
            if (!wrap.empty())
                body = Json{{wrap.substr(1), body}};
            return Reply{.body = body.dump()};
        });
        fake.server.on(method, path, [=, this](const RecordedRequest &request) {
            std::lock_guard lock(templates.mutex);
            auto sent = support::parse_json(request.body).value();
            auto pointer = Json::json_pointer(html);
            // Accepts the HTML either as a top-level html field or at the same pointer as in the
            // store, such as content.html.
            std::string text =
                sent.contains("html") ? sent["html"].get<std::string>() : sent[pointer].get<std::string>();
            (templates.*stored)[pointer] = templates.alter ? text + " " : text;
            // An update without variables leaves the declared list as it was.
            if (sent.contains("variables"))
                (templates.*stored)["variables"] = sent["variables"];
            return Reply{.body = "{}"};
        });
    }
    fs::path folder() const { return *connection_profiles::directory("main"); }
    Result<providers::Snapshot> read(const std::string &connection, const std::string &resource) {
        return providers::provider_read("main", workspace, connection, resource);
    }
    Result<providers::Snapshot> write(const std::string &connection, const std::string &resource,
                                      const std::string &reviewed, const std::string &html,
                                      const std::string &action, bool verified = false) {
        return providers::provider_write("main", workspace, connection, resource, reviewed, html, action,
                                         verified);
    }
    std::size_t count(const char *method, const char *path) const { return fake.server.count(method, path); }
};

TEST(ProviderWrite, ResendUpdateThenPublish) {
    World world;
    auto first = world.read(world.resend_id, "r1");
    ASSERT_TRUE(first) << first.error();
    // No receipt exists yet, so publish is not offered.
    EXPECT_EQ(first->actions, std::vector<std::string>{"draft"});

    std::string reviewed = first->fingerprint;
    // Changes the first character to one that is certain to differ, keeping the length, so the
    // value still looks like a fingerprint but cannot match.
    std::string off = reviewed;
    off[0] = off[0] == '0' ? '1' : '0';
    EXPECT_EQ(world.write(world.resend_id, "r1", off, "<p>new</p>", "draft").error(),
              "The remote template changed after review");
    // The fingerprint is compared before the update is sent, so a stale review changes nothing at
    // the provider.
    EXPECT_EQ(world.count("PATCH", "/templates/r1"), 0u);

    auto written = world.write(world.resend_id, "r1", reviewed, "<p>Hi {{ name }}</p>", "draft");
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(written->actions.back(), "publish");
    // The copy has to stay in a local variable because sent is an iterator into it. The stale
    // attempt above sent no PATCH, so the first one found belongs to the accepted write.
    auto patch = world.fake.server.requests();
    auto sent = std::find_if(patch.begin(), patch.end(), [](auto &r) { return r.method == "PATCH"; });
    EXPECT_EQ(support::parse_json(sent->body)->at("variables").dump(), R"([{"key":"NAME","type":"string"}])");
    const std::string html = "<p>Hi {{{NAME}}}</p>";
    auto receipt_file = providers::receipt_path(world.folder(), world.resend_id, "r1");
    // The digest covers the rewritten HTML with {{{NAME}}}, not the text the caller passed, and
    // the fingerprint is the one the write returned.
    EXPECT_EQ(*project::bounded_read(receipt_file, 1 << 16),
              providers::receipt_text({written->fingerprint, project::digest(html), true}));
    // The read offers "publish" while the template is as written.
    EXPECT_EQ(world.read(world.resend_id, "r1")->actions.back(), "publish");

    // One byte off what was written is not the draft that was verified.
    EXPECT_EQ(
        world.write(world.resend_id, "r1", written->fingerprint, "<p>Hi {{ name }}</p> ", "publish").error(),
        "The provider draft is no longer eligible for in-app publication");
    // The caller passes the original {{ name }} text again. It matches the receipt because the
    // tags are rewritten before the digests are compared.
    auto published =
        world.write(world.resend_id, "r1", written->fingerprint, "<p>Hi {{ name }}</p>", "publish");
    ASSERT_TRUE(published) << published.error();
    // One POST in total, so the rejected attempt above sent none. The receipt is gone after
    // success, which is why publishing again asks for a new draft.
    EXPECT_EQ(world.count("POST", "/templates/r1/publish"), 1u);
    EXPECT_FALSE(fs::exists(receipt_file));
    EXPECT_EQ(
        world.write(world.resend_id, "r1", published->fingerprint, "<p>Hi {{ name }}</p>", "publish").error(),
        "Save and verify a Desktop draft first");
}

TEST(ProviderWrite, CustomerIoProbeDecidesPublishability) {
    struct Case {
        Reply probe;
        bool publish;
    };
    // Only a literal false permits publishing. True, a missing field, the number 0 and a failed
    // probe all withhold it, yet the draft itself still succeeds in each case.
    const std::vector<Case> cases = {
        {Reply{.body = R"({"has_unpublished_changes":false})"}, true},
        {Reply{.body = R"({"has_unpublished_changes":true})"}, false},
        {Reply{.body = R"({})"}, false},
        {Reply{.body = R"({"has_unpublished_changes":0})"}, false},
        {Reply{.status = 500, .body = "{}"}, false},
    };
    for (const auto &c : cases) {
        World world;
        world.templates.probe = c.probe;
        auto first = world.read(world.cio_id, "7");
        ASSERT_TRUE(first) << first.error();
        auto written = world.write(world.cio_id, "7", first->fingerprint, "<p>new</p>", "draft");
        ASSERT_TRUE(written) << written.error();
        EXPECT_EQ(written->actions.back() == "publish", c.publish) << c.probe.body;
        EXPECT_EQ(world.count("PUT", "/v1/design_studio/emails/7"), 1u);
        // For these outcomes a receipt is stored exactly when publish is offered; a draft that
        // cannot be published leaves no file here.
        EXPECT_EQ(fs::exists(providers::receipt_path(world.folder(), world.cio_id, "7")), c.publish);
    }
}

TEST(ProviderWrite, FailuresAfterTheChangeKeepTheReceipt) {
    World world;
    auto first = world.read(world.cio_id, "7");
    ASSERT_TRUE(first);
    auto written = world.write(world.cio_id, "7", first->fingerprint, "<p>new</p>", "draft");
    ASSERT_TRUE(written) << written.error();
    auto receipt_file = providers::receipt_path(world.folder(), world.cio_id, "7");
    // Kept as raw bytes, so the later comparisons also notice a receipt that was rewritten and not
    // just one that was deleted.
    auto receipt = *project::bounded_read(receipt_file, 1 << 16);

    // A publish the provider only queued is reported; nothing is re-sent and the receipt stays.
    world.templates.publish = Reply{.body = R"({"status":"queued"})"};
    EXPECT_EQ(world.write(world.cio_id, "7", written->fingerprint, "<p>new</p>", "publish", true).error(),
              "The provider has not confirmed publication. Check the workflow before retrying.");
    EXPECT_EQ(world.count("POST", "/v1/design_studio/emails/7/publish"), 1u);
    EXPECT_EQ(*project::bounded_read(receipt_file, 1 << 16), receipt);

    // A connection lost after the body went out: the request layer's code, one PUT, receipt kept.
    world.fake.server.script("PUT", "/v1/design_studio/emails/7",
                             {Reply{.body = "{\"ok\":true}", .truncate = true}});
    // The draft above already made one PUT, so the check is relative: exactly one more means the
    // dropped update was not repeated. The receipt that remains still describes <p>new</p>, not
    // <p>newer</p>.
    auto before = world.count("PUT", "/v1/design_studio/emails/7");
    auto dropped = world.write(world.cio_id, "7", written->fingerprint, "<p>newer</p>", "draft");
    ASSERT_FALSE(dropped);
    EXPECT_EQ(world.count("PUT", "/v1/design_studio/emails/7"), before + 1);
    EXPECT_EQ(*project::bounded_read(receipt_file, 1 << 16), receipt);
}

TEST(ProviderWrite, AlteredStorageIsReportedNotRetried) {
    World world;
    auto first = world.read(world.resend_id, "r1");
    ASSERT_TRUE(first);
    // Switched on after the read, so the reviewed fingerprint still matches and the write gets as
    // far as the PATCH. The mismatch then shows up in the readback, where "<p>x</p>" comes back
    // with a space added.
    world.templates.alter = true;
    EXPECT_EQ(world.write(world.resend_id, "r1", first->fingerprint, "<p>x</p>", "draft").error(),
              "Update sent but provider readback did not return the reviewed HTML. Check the provider before "
              "retrying.");
    EXPECT_EQ(world.count("PATCH", "/templates/r1"), 1u);
    // HTML that could not be verified gets no receipt; even the folder is not created.
    EXPECT_FALSE(fs::exists(world.folder() / "writeback"));
}

TEST(ProviderWrite, RefusesBeforeAnyRequest) {
    World world;
    // The fingerprint "f" matches no template, yet each call reports another error, so these
    // checks run before any comparison with the provider.
    EXPECT_EQ(world.write(world.resend_id, "r1", "f", "", "draft").error(), "Provide valid output HTML");
    // This is one byte more than 2 MiB (2,097,152).
    EXPECT_EQ(world.write(world.resend_id, "r1", "f", std::string(2'097'153, 'x'), "draft").error(),
              "Provide valid output HTML");
    EXPECT_EQ(world.write(world.resend_id, "a/b", "f", "<p/>", "draft").error(),
              "Invalid provider resource ID");
    EXPECT_EQ(world.write(world.resend_id, std::string(129, 'a'), "f", "<p/>", "draft").error(),
              "Invalid provider resource ID");
    EXPECT_EQ(world.write(world.resend_id, "r1", "f", "{% if x %}", "draft").error(),
              "template_variables_unsupported");
    EXPECT_EQ(world.write("unknown", "r1", "f", "<p/>", "draft").error(), "Choose a provider connection");
    {
        // With writeback off a write is refused, but reading still works and simply offers no
        // actions.
        build_info::testing::ScopedDisable off("integrations.providers.writeback");
        EXPECT_EQ(world.write(world.resend_id, "r1", "f", "<p/>", "draft").error(), "operation_disabled");
        auto read = world.read(world.resend_id, "r1");
        ASSERT_TRUE(read) << read.error();
        EXPECT_TRUE(read->actions.empty());
    }
    // The single request is the GET from the read inside the block above; none of the refused
    // writes reached the provider.
    EXPECT_TRUE(world.fake.server.requests().size() == 1u);
    EXPECT_FALSE(fs::exists(world.folder() / "writeback"));
}

TEST(ProviderRead, BrevoEditorSearchAndReceiptMatch) {
    World world;
    const std::string brevo_id = "cccccccc-3333-4333-8333-333333333333";
    // Saving replaces the whole list, so the existing connections are loaded and the new one is
    // appended to them.
    std::vector<providers::Connection> saved = *providers::load(world.folder());
    saved.push_back({brevo_id, "brevo", "B", std::nullopt});
    ASSERT_TRUE(providers::persist(world.folder(), saved));
    world.cloud.keychain.put(providers::keychain_service(), brevo_id, "secret-key", "key");
    world.fake.server.script("GET", "/v3/smtp/templates/123",
                             {Reply{.body = R"({"id":123,"name":"B","htmlContent":"<p>b</p>"})"}});
    // Serves full pages of 50. Offset 0 yields IDs -1 to -50; offset 50 yields 123 first and then
    // -52 to -100. The negative fillers cannot match, so the template is found only on the second
    // page.
    world.fake.server.on("GET", "/v3/smtp/templates", [](const RecordedRequest &request) {
        Json rows = Json::array();
        int offset = request.query.find("offset=50") != std::string::npos ? 50 : 0;
        for (int i = 0; i < 50; ++i)
            rows.push_back({{"id", offset + i == 50 ? Json(123) : Json(-(offset + i) - 1)}});
        return Reply{.body = Json{{"templates", rows}}.dump()};
    });
    auto read = world.read(brevo_id, "123");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->actions, std::vector<std::string>{"update"});
    std::vector<std::string> queries;
    for (const auto &request : world.fake.server.requests())
        if (request.path == "/v3/smtp/templates")
            queries.push_back(request.query);
    // A full first page without a match leads to the next offset. The match ends the search, since
    // no request for offset 100 follows even though the second page is full too.
    EXPECT_EQ(queries, (std::vector<std::string>{"editorType=richTextEditor&offset=0&limit=50",
                                                 "editorType=richTextEditor&offset=50&limit=50"}));

    // A non-publishable receipt of exactly this HTML: "update" without any listing.
    ASSERT_TRUE(project::atomic_write(providers::receipt_path(world.folder(), brevo_id, "123"),
                                      providers::receipt_text({"f", project::digest("<p>b</p>"), false}),
                                      true));
    read = world.read(brevo_id, "123");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->actions, std::vector<std::string>{"update"});
    // Still the two listings from the first read. The receipt's fingerprint "f" is not the
    // template's, so it is the HTML digest that makes the receipt apply.
    EXPECT_EQ(world.count("GET", "/v3/smtp/templates"), 2u);

    // The connection removed while the provider holds the reply.
    world.fake.server.on("GET", "/v3/smtp/templates/123", [&](const RecordedRequest &) {
        EXPECT_TRUE(providers::persist(world.folder(), {}));
        return Reply{.body = R"({"id":123,"name":"B","htmlContent":"<p>b</p>"})"};
    });
    EXPECT_EQ(world.read(brevo_id, "123").error(), "account_missing");
}

} // namespace

} // namespace writeback_test
