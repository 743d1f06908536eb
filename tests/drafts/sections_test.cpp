// Mailchimp sections against a stateful fake of the template and campaign API: the limits of a
// template's sections, pushes tied to the reviewed fingerprints and read back, and the plain-text
// backup that survives a restore that failed.
#include "draft_world.h"

using namespace draft_world;

namespace {

// One HTML user template (id 5) and one draft campaign built from it (c1 in list1).
struct FakeSections {
    // Held by each handler that uses the fields below, so a reply is built from one consistent
    // state. It is not recursive, so no handler may call another that locks it.
    std::mutex mutex;
    // Starts out as a template the code accepts. Tests change or erase single keys to make it
    // unacceptable, or to make it look edited since it was read.
    Json template_reply =
        Json::parse(R"({"id":5,"type":"user","content_type":"html","drag_and_drop":false,)"
                    R"("active":true,"date_edited":"2026-01-01","name":"Base","folder_id":"f1"})");
    // Pushes go to body; header is the neighbour that must come through a push unchanged.
    Json sections = Json{{"body", "<p>b</p>"}, {"header", "<h1>h</h1>"}};
    // It is not cleared after use, so a later PATCH leaves the same sections again unless the test
    // sets new ones.
    std::optional<Json> sections_after_patch; // what the next PATCH leaves
    std::string html = "<p>campaign</p>";
    // Held as JSON so that it can be null, which stands for a campaign without plain text; the
    // replies then leave the key out.
    Json plain_text = "Plain";
    bool section_write_changes_plain = false;
    // Any other status makes the plain-text PUT fail and leaves plain_text as it was. Section
    // writes are not affected.
    int restore_status = 200;

    // The handlers keep a pointer to this object and read its fields when a request comes in, so a
    // test can change the fake after this call and the next reply shows it.
    void install(World &world) {
        auto &server = world.providers.server;
        server.on("GET", "/3.0/templates/5", [this](const RecordedRequest &) {
            std::lock_guard lock(mutex);
            return Reply{.body = template_reply.dump()};
        });
        server.on("GET", "/3.0/templates/5/default-content", [this](const RecordedRequest &) {
            std::lock_guard lock(mutex);
            return Reply{.body = Json{{"sections", sections}}.dump()};
        });
        server.on("PATCH", "/3.0/templates/5", [this](const RecordedRequest &) {
            std::lock_guard lock(mutex);
            // The pushed html is ignored, so the test decides what was stored. The reply is an
            // empty object, so the outcome can only be learned by reading the template again.
            if (sections_after_patch)
                sections = *sections_after_patch;
            return Reply{.body = "{}"};
        });
        // Fixed data, so no lock: an unsent campaign in list1 whose template_id matches template
        // 5.
        server.on("GET", "/3.0/campaigns/c1", [](const RecordedRequest &) {
            return Reply{
                .body = R"({"id":"c1","type":"regular","status":"save","content_type":"template",)"
                        R"("settings":{"template_id":5,"title":"Spring"},"recipients":{"list_id":"list1"}})"};
        });
        server.on("GET", "/3.0/campaigns/c1/content", [this](const RecordedRequest &) {
            std::lock_guard lock(mutex);
            Json out{{"html", html}};
            if (!plain_text.is_null())
                out["plain_text"] = plain_text;
            return Reply{.body = out.dump()};
        });
        server.on("PUT", "/3.0/campaigns/c1/content", [this](const RecordedRequest &request) {
            std::lock_guard lock(mutex);
            auto body = *support::parse_json(request.body);
            // One address takes two kinds of write, told apart by their body: plain_text is a
            // restore, anything else is a section write.
            if (body.contains("plain_text")) {
                if (restore_status != 200)
                    return Reply{.status = restore_status};
                plain_text = body["plain_text"];
            } else {
                // Takes the first section only and wraps it, so pushing "one" gives "<p>one</p>"
                // as the campaign's html.
                html = "<p>" + body["template"]["sections"].begin().value().get<std::string>() + "</p>";
                // Mimics a provider that regenerates the plain text when the html changes. A
                // campaign without plain text gets none.
                if (section_write_changes_plain && !plain_text.is_null())
                    plain_text = "Generated";
            }
            Json out{{"html", html}};
            if (!plain_text.is_null())
                out["plain_text"] = plain_text;
            return Reply{.body = out.dump()};
        });
    }
};

struct SectionsWorld : World {
    FakeSections fake;
    std::string account;
    SectionsWorld() {
        // Has to be in place before connect, which asks for the lists when a Mailchimp account is
        // added.
        providers.server.script("GET", "/3.0/lists", {Reply{.body = R"({"lists":[]})"}});
        account = connect("mailchimp", "us1");
        fake.install(*this);
    }
    Result<Json> sections(Json request) {
        return run({{"kind", "mailchimp_sections"}, {"connection", account}, {"request", request}});
    }
    // A failed read is recorded as a test failure and gives null, so the test goes on to its own
    // checks instead of stopping here.
    Json read_template() {
        auto out = sections({{"operation", "template"}, {"template", 5}});
        EXPECT_TRUE(out) << out.error();
        return out ? *out : Json();
    }
    Json read_draft() {
        auto out = sections({{"operation", "draft"}, {"template", 5}, {"campaign", "c1"}});
        EXPECT_TRUE(out) << out.error();
        return out ? *out : Json();
    }
    // Reads the template and the draft anew just before pushing, so both fingerprints are current.
    // An error from this helper is therefore about something other than an outdated review.
    Result<Json> push_draft(const std::string &content) {
        auto base = read_template();
        auto draft = read_draft();
        return sections({{"operation", "push_draft"},
                         {"template", 5},
                         {"campaign", "c1"},
                         {"reviewed", draft["fingerprint"]},
                         {"reviewed_template", base["fingerprint"]},
                         {"section", "body"},
                         {"content", content}});
    }
    // One file for each account and campaign. Its mere presence blocks further pushes to that
    // draft.
    fs::path backup() const { return drafts() / "mailchimp-sections" / account / "c1"; }
};

} // namespace

TEST(MailchimpSections, TemplateLimitsAndEligibility) {
    SectionsWorld world;
    auto many = [](std::size_t n) {
        Json out = Json::object();
        for (std::size_t i = 0; i < n; ++i)
            out["s" + std::to_string(i)] = "x";
        return out;
    };
    // Each limit is tried at its last accepted value and one past it: 200 sections, names of 1 to
    // 255 characters, and content of 2,097,152 bytes, which is 2 MiB. A section that is not a
    // string, or sections that are not an object, are refused with the same code.
    struct Case {
        Json sections;
        bool accepted;
    } cases[] = {
        {many(200), true},
        {many(201), false},
        {Json{{std::string(255, 'n'), "x"}}, true},
        {Json{{std::string(256, 'n'), "x"}}, false},
        {Json{{"", "x"}}, false},
        {Json{{"a", std::string(2'097'152, 'x')}}, true},
        {Json{{"a", std::string(2'097'153, 'x')}}, false},
        {Json{{"a", 1}}, false},
        {Json::array(), false},
    };
    for (const auto &c : cases) {
        world.fake.sections = c.sections;
        auto answer = world.sections({{"operation", "template"}, {"template", 5}});
        if (c.accepted)
            EXPECT_TRUE(answer) << c.sections.size() << " " << answer.error();
        else
            EXPECT_EQ(answer.error(), "unsupported_section") << c.sections.size();
    }
    // Given with b first; the answer and the hashed text both have a first, so the provider's
    // order cannot change the fingerprint.
    world.fake.sections = Json{{"b", "2"}, {"a", "1"}};
    auto read = world.read_template();
    EXPECT_EQ(read["name"], "Base");
    EXPECT_EQ(read["edited_at"], "2026-01-01");
    EXPECT_EQ(support::dump(read["sections"]), R"({"a":"1","b":"2"})");
    // The fingerprint covers the id, name, folder, edit date and all sections, in this order, as
    // compact JSON. A change to any of these makes an earlier review stale.
    EXPECT_EQ(read["fingerprint"], project::digest(R"([5,"Base","f1","2026-01-01",{"a":"1","b":"2"}])"));

    auto original = world.fake.template_reply;
    // Each round starts from the good reply and spoils one key. Null means the key is erased, so a
    // missing drag_and_drop is refused just as true is. The id of 6 stands for a reply about a
    // template other than the one asked for.
    for (auto [key, value] : std::initializer_list<std::pair<const char *, Json>>{{"drag_and_drop", true},
                                                                                  {"active", false},
                                                                                  {"type", "base"},
                                                                                  {"drag_and_drop", nullptr},
                                                                                  {"id", 6}}) {
        world.fake.template_reply = original;
        if (value.is_null())
            world.fake.template_reply.erase(key);
        else
            world.fake.template_reply[key] = value;
        EXPECT_EQ(world.sections({{"operation", "template"}, {"template", 5}}).error(),
                  "unsupported_template")
            << key;
    }
}

TEST(MailchimpSections, TemplatePushIsReviewedWrittenOnceAndReadBack) {
    SectionsWorld world;
    auto &server = world.providers.server;
    auto base = world.read_template();
    // The html defaults to something non-empty, because an empty one is refused as source_mismatch
    // even when the rest is right.
    auto push = [&](Json reviewed, std::string section, std::string content, std::string html = "<html/>") {
        return world.sections({{"operation", "push_template"},
                               {"template", 5},
                               {"reviewed", reviewed},
                               {"section", section},
                               {"content", content},
                               {"html", html}});
    };
    EXPECT_EQ(push(base["fingerprint"], "body", "x", "").error(), "source_mismatch");
    EXPECT_EQ(push("old", "body", "x").error(), "stale_template");
    EXPECT_EQ(push(base["fingerprint"], "footer", "x").error(), "unsupported_section");
    EXPECT_EQ(push(base["fingerprint"], "body", std::string(2'097'153, 'x')).error(), "unsupported_section");
    // All four refusals above came before any write: empty html, an old fingerprint, a section the
    // template lacks, and content one byte over the limit.
    EXPECT_EQ(server.count("PATCH", "/3.0/templates/5"), 0u);

    // Stored with line breaks around it: still the pushed section.
    world.fake.sections_after_patch = Json{{"body", "\n<p>new</p>\n"}, {"header", "<h1>h</h1>"}};
    auto answer = push(base["fingerprint"], "body", "<p>new</p>");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["sections"]["body"], "\n<p>new</p>\n");
    // A successful push ends with the PATCH and two reads, of the template and of its sections, so
    // the PATCH is third from the end. It carries the whole html and the name as read; the section
    // content is only used to check the result.
    auto sent = *support::parse_json(server.requests()[server.requests().size() - 3].body);
    EXPECT_EQ(sent, (Json{{"name", "Base"}, {"html", "<html/>"}}));

    // Another section moved: not verified. A failed PATCH is not sent again.
    base = world.read_template();
    world.fake.sections_after_patch = Json{{"body", "<p>2</p>"}, {"header", "<h1>other</h1>"}};
    // Body holds just what was pushed, yet the push fails because header differs from what was
    // reviewed. Checking the pushed section alone would miss this.
    EXPECT_EQ(push(base["fingerprint"], "body", "<p>2</p>").error(), "section_write_unverified");
    base = world.read_template();
    auto patches = server.count("PATCH", "/3.0/templates/5");
    // Scripted replies stand in for the handler, so the fake's sections do not change and the same
    // base fingerprint serves all three pushes. After a 500 or a reply cut short the write may or
    // may not have happened, hence unverified; a 429 is a plain refusal and is reported as one.
    server.script("PATCH", "/3.0/templates/5", {Reply{.status = 500}});
    EXPECT_EQ(push(base["fingerprint"], "body", "<p>3</p>").error(), "section_write_unverified");
    server.script("PATCH", "/3.0/templates/5", {Reply{.body = "{}", .truncate = true}});
    EXPECT_EQ(push(base["fingerprint"], "body", "<p>3</p>").error(), "section_write_unverified");
    server.script("PATCH", "/3.0/templates/5", {Reply{.status = 429}});
    EXPECT_EQ(push(base["fingerprint"], "body", "<p>3</p>").error(), "rate_limited");
    // Three pushes, three PATCHes: not even the rate-limited one was repeated.
    EXPECT_EQ(server.count("PATCH", "/3.0/templates/5"), patches + 3);

    // A moved template gets a new fingerprint.
    world.fake.template_reply["folder_id"] = "f2";
    // Only the folder changed, and that is enough, since folder_id is part of the hashed text.
    EXPECT_EQ(push(base["fingerprint"], "body", "<p>4</p>").error(), "stale_template");
}

TEST(MailchimpSections, DraftPushRestoresThePlainTextAndKeepsTheBackupOnFailure) {
    SectionsWorld world;
    auto &server = world.providers.server;
    // The campaign id also names the backup file, and one with a dot in it is refused.
    EXPECT_EQ(world.sections({{"operation", "draft"}, {"template", 5}, {"campaign", "a.b"}}).error(),
              "invalid_identifier");

    // Plain text unchanged by the write: one PUT, the backup gone.
    auto answer = world.push_draft("one");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["html"], "<p>one</p>");
    EXPECT_EQ(server.count("PUT", "/3.0/campaigns/c1/content"), 1u);
    EXPECT_FALSE(fs::exists(world.backup()));
    // Two reads follow the PUT, which puts it third from the end. Only the pushed section is sent.
    auto put = *support::parse_json(server.requests()[server.requests().size() - 3].body);
    EXPECT_EQ(put, Json::parse(R"({"template":{"id":5,"sections":{"body":"one"}}})"));

    // Plain text changed: a second PUT restores it, the third read is the answer.
    world.fake.section_write_changes_plain = true;
    answer = world.push_draft("two");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["plain_text"], "Plain");
    EXPECT_EQ((*answer)["html"], "<p>two</p>");
    // One PUT from the first push and two from this one: the section write, then the restore.
    EXPECT_EQ(server.count("PUT", "/3.0/campaigns/c1/content"), 3u);
    EXPECT_EQ(*support::parse_json(server.requests()[server.requests().size() - 3].body),
              (Json{{"plain_text", "Plain"}}));
    EXPECT_FALSE(fs::exists(world.backup()));

    // A restore that fails keeps the backup; the draft shows it; the next push is refused.
    world.fake.restore_status = 500;
    // The section write itself went through, so the campaign now has the new html with the
    // generated plain text. The backup is the only place left that holds "Plain".
    EXPECT_EQ(world.push_draft("three").error(), "section_write_unverified");
    // The file holds a JSON value, hence the quotes around the text.
    EXPECT_EQ(*project::bounded_read(world.backup(), 1 << 20), R"("Plain")");
    auto draft = world.read_draft();
    EXPECT_EQ(draft["plain_text"], "Generated");
    EXPECT_EQ(draft["plain_text_backup"], "Plain");
    auto puts = server.count("PUT", "/3.0/campaigns/c1/content");
    // Both fingerprints are fresh, so the backup file is what stops this push. Going on would save
    // "Generated" over the text still waiting to be restored.
    EXPECT_EQ(world.push_draft("four").error(), "section_recovery_required");
    EXPECT_EQ(server.count("PUT", "/3.0/campaigns/c1/content"), puts);

    // Stale review, and a draft without plain text keeps no backup.
    auto base = world.read_template();
    // The backup is still there, yet the answer is stale_draft, so the review is checked before
    // the pending recovery.
    EXPECT_EQ(world
                  .sections({{"operation", "push_draft"},
                             {"template", 5},
                             {"campaign", "c1"},
                             {"reviewed", "old"},
                             {"reviewed_template", base["fingerprint"]},
                             {"section", "body"},
                             {"content", "x"}})
                  .error(),
              "stale_draft");
    // Without this the push below would be refused again. The fake still regenerates plain text
    // and still fails restores, but with null there is nothing to regenerate, so the push succeeds
    // only if no restore is tried.
    fs::remove(world.backup());
    world.fake.plain_text = nullptr;
    answer = world.push_draft("five");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["plain_text"], nullptr);
    EXPECT_FALSE(fs::exists(world.backup()));

    // A drop after the section write's body: unknown, sent once.
    auto puts_before = server.count("PUT", "/3.0/campaigns/c1/content");
    // The body arrives but the reply ends early, so success cannot be taken from it. One more PUT
    // in the count shows that the write was not repeated.
    server.script("PUT", "/3.0/campaigns/c1/content",
                  {Reply{.body = R"({"html":"<p>six</p>"})", .truncate = true}});
    EXPECT_EQ(world.push_draft("six").error(), "section_write_unverified");
    EXPECT_EQ(server.count("PUT", "/3.0/campaigns/c1/content"), puts_before + 1);
}

TEST(MailchimpSections, ListAndAccountChecks) {
    SectionsWorld world;
    auto &server = world.providers.server;
    // The query asks for user templates in html, but the reply also holds a base one and a
    // multichannel one. Both are dropped from the items, while the total is passed on as the
    // provider gave it: 3 for a single item.
    server.script(
        "GET", "/3.0/templates",
        {Reply{.body =
                   R"({"templates":[{"id":1,"name":"A","type":"user","content_type":"html"},)"
                   R"({"id":2,"name":"B","type":"base","content_type":"html"},)"
                   R"({"id":3,"name":"C","type":"user","content_type":"multichannel"}],"total_items":3})"}});
    auto list = world.sections({{"operation", "list"}, {"offset", 200}});
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(*list, Json::parse(R"({"items":[{"id":1,"name":"A"}],"total":3})"));
    // Compared as one string, so the order of the parameters and the encoded commas count as well.
    // The requested offset is passed on unchanged, with a page size of 100.
    EXPECT_EQ(server.requests().back().query, "type=user&content_type=html&count=100&offset=200&fields=total_"
                                              "items%2Ctemplates.id%2Ctemplates.name%2C"
                                              "templates.type%2Ctemplates.content_type");

    server.script("GET", "/v2/publications", {Reply{.body = R"({"data":[]})"}});
    auto beehiiv = world.connect("beehiiv");
    // The connection exists but belongs to another provider, so it is refused for section requests
    // just as a wrong one would be.
    EXPECT_EQ(world
                  .run({{"kind", "mailchimp_sections"},
                        {"connection", beehiiv},
                        {"request", {{"operation", "template"}, {"template", 5}}}})
                  .error(),
              "invalid_connection");
}
