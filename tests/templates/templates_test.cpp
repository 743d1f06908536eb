/*
 * Covers creating a provider template from a committed file, and the local record that keeps a
 * create from being sent twice. The first tests work on records alone: listing, parsing and
 * turning them into links. Payload checks then cover the limits and the placeholder conversion
 * applied before anything is sent. The last tests drive provider_template through World, where a
 * fake server answers the POST and the later GET from shared state. There a record is written at
 * "creating" before the POST, and the outcome decides whether it is saved, kept as unknown or
 * removed.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "cloud/connection_profiles.h"
#include "project/project.h"
#include "providers/connections.h"
#include "templates/templates.h"
#include "templates/writeback.h"
#include "support/data_home.h"
#include "support/fake_cloud.h"
#include "support/fake_providers.h"
#include "support/json.h"
#include "support/temp_repo.h"
#include "project/temporaries.h"

namespace templates_test {

namespace {

namespace fs = std::filesystem;
namespace tpl = providers::templates;
using support::Json;
using testing_support::FakeCloud;
using testing_support::RecordedRequest;
using testing_support::Reply;

// Pads the number to twelve digits, so 7 gives 00000000-0000-4000-8000-000000000007. That is 36
// characters, and the buffer has one more for the terminator.
std::string uuid(int i) {
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", i);
    return text;
}

// Records differ only by id and source path unless a test changes them; the commit is 40
// characters and the digests 64.
tpl::Record record(int i, const std::string &stage = "creating") {
    return tpl::Record{.id = uuid(i),
                       .connection = "c",
                       .provider = "resend",
                       .source = {"emails/e" + std::to_string(i) + ".html", std::string(40, 'a')},
                       .name = "n",
                       .subject = "s",
                       .digest = std::string(64, 'd'),
                       .html_digest = std::string(64, 'h'),
                       .stage = stage};
}

TEST(CreationRecord, ListingCountsOnlyRecords) {
    TempDir folder;
    // A folder that does not exist yet lists as empty, not as an error.
    EXPECT_TRUE(tpl::records(folder / "missing")->empty());
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(tpl::save_record(folder / uuid(i), record(i)));
    // Leftovers of interrupted atomic writes are not records and must not hide any.
    for (int i = 0; i < 3000; ++i)
        std::ofstream(folder / (std::string(project::TEMPORARY_PREFIX) + std::to_string(i))) << "x";
    auto listed = tpl::records(folder.path());
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed->size(), 5u);

    // One unreadable record fails the whole listing instead of being skipped, so a caller never
    // mistakes a partial list for a complete one.
    std::ofstream(folder / uuid(99)) << "{not json";
    EXPECT_EQ(tpl::records(folder.path()).error(), "storage_unavailable");
    std::ofstream(folder / uuid(99)) << std::string(70'000, ' ');
    EXPECT_EQ(tpl::records(folder.path()).error(), "storage_unavailable");
    // The broken file has to go, or the count below would fail with storage_unavailable.
    fs::remove(folder / uuid(99));

    // Plain writes: 2000 synced atomic writes would only make the test slow.
    for (int i = 5; i < 2000; ++i)
        std::ofstream(folder / uuid(i)) << Json(record(i)).dump();
    // Five saved records plus 1,995 plain ones make exactly 2,000, which still lists although
    // 3,000 temporaries share the folder. Saving one more succeeds, and it is the listing that
    // then reports library_full.
    EXPECT_EQ(tpl::records(folder.path())->size(), 2000u);
    ASSERT_TRUE(tpl::save_record(folder / uuid(2000), record(2000)));
    EXPECT_EQ(tpl::records(folder.path()).error(), "library_full");
}

// An unknown key at the top level is tolerated, but a missing stage, an extra key inside source or
// text after the JSON makes parsing fail.
TEST(CreationRecord, ReadsStrictlyAndRoundTrips) {
    auto text = Json(record(1)).dump();
    EXPECT_EQ(tpl::parse_record(text), record(1));
    auto extra = Json(record(1));
    extra["more"] = 1;
    EXPECT_TRUE(tpl::parse_record(extra.dump()));
    auto no_stage = Json(record(1));
    no_stage.erase("stage");
    EXPECT_FALSE(tpl::parse_record(no_stage.dump()));
    auto third = Json(record(1));
    third["source"]["x"] = "y";
    EXPECT_FALSE(tpl::parse_record(third.dump()));
    EXPECT_FALSE(tpl::parse_record(text + "x"));
}

TEST(CreationRecord, LinksOfLiveRecords) {
    TempDir data;
    TempDir project;
    // links is given the same two paths below, so the records must be saved in the folder derived
    // from them.
    auto folder = tpl::directory(data.path(), project.path());
    auto klaviyo = record(2, "saved");
    klaviyo.provider = "klaviyo";
    klaviyo.remote = "T2";
    for (const auto &r : {record(1, "abandoned"), record(3, "verify"), klaviyo})
        ASSERT_TRUE(tpl::save_record(folder / r.id, r));
    auto links = tpl::links(data.path(), project.path());
    ASSERT_TRUE(links) << links.error();
    // Three records are saved and two links come back, because the abandoned one no longer ties
    // its source to a template.
    ASSERT_EQ(links->size(), 2u);
    for (const auto &link : *links) {
        // Matching on the record id keeps the test independent of listing order. The saved klaviyo
        // record is settled and carries its remote id, while the one at "verify" is still pending.
        if (link["record"] == uuid(2)) {
            EXPECT_EQ(link["pending"], false);
            EXPECT_EQ(link["editor_type"], "CODE");
            EXPECT_EQ(link["remote"], "T2");
        } else {
            EXPECT_EQ(link["record"], uuid(3));
            EXPECT_EQ(link["pending"], true);
            EXPECT_EQ(link["editor_type"], nullptr);
            EXPECT_EQ(link["synced_commit"], std::string(40, 'a'));
        }
    }
}

TEST(TemplateCreation, PayloadChecks) {
    tpl::Metadata brevo{"Name", "Subject", 5};
    struct Case {
        const char *provider;
        tpl::Metadata metadata;
        std::string html;
        const char *error;
    };
    // For brevo, 14 characters of HTML pass and 10 do not, and short HTML, a zero sender and a
    // blank subject share one error. For resend, a name may have 255 characters but not 256, a tab
    // in the subject is refused, and triple braces already present in the source are rejected. An
    // empty subject is fine for resend and customer_io.
    const std::vector<Case> cases = {
        {"brevo", brevo, "<p>0123456</p>", nullptr},
        {"brevo", brevo, "0123456789", "invalid_sender"},
        {"brevo", {"Name", "Subject", 0}, "<p>0123456</p>", "invalid_sender"},
        {"brevo", {"Name", " ", 5}, "<p>0123456</p>", "invalid_sender"},
        {"resend", {std::string(255, 'n'), "s", std::nullopt}, "<p/>", nullptr},
        {"resend", {std::string(256, 'n'), "s", std::nullopt}, "<p/>", "invalid_metadata"},
        {"resend", {"n", "a\tb", std::nullopt}, "<p/>", "invalid_metadata"},
        {"resend", {"n", "", std::nullopt}, "{{ email }}", nullptr},
        {"resend", {"n", "", std::nullopt}, "{{{ EMAIL }}}", "template_variables_unsupported"},
        {"customer_io", {"n", "", std::nullopt}, std::string(2'097'152, 'x'), nullptr},
        {"customer_io", {"n", "", std::nullopt}, std::string(2'097'153, 'x'), "template_output_too_large"},
        {"customer_io", {"n", "", std::nullopt}, " \n ", "invalid_source"},
        {"helo", {"n", "", std::nullopt}, "<p/>", "operation_disabled"},
    };
    // A null error means the payload must build. The failure message cuts the HTML to 20
    // characters because two cases hold about two megabytes.
    for (const auto &c : cases) {
        auto body = tpl::payload(c.provider, c.metadata, c.html);
        if (c.error)
            EXPECT_EQ(body.error(), c.error) << c.provider << " " << c.html.substr(0, 20);
        else
            EXPECT_TRUE(body) << c.provider << " " << body.error();
    }
    // The name user.first_name becomes USER_FIRST_NAME in triple braces. It occurs in both subject
    // and HTML but is declared once in variables.
    auto resend = tpl::payload("resend", {"n", "Hi {{ user.first_name }}", std::nullopt},
                               "<p>Hi {{ user.first_name }}</p>");
    ASSERT_TRUE(resend);
    EXPECT_EQ((*resend)["html"], "<p>Hi {{{USER_FIRST_NAME}}}</p>");
    EXPECT_EQ((*resend)["subject"], "Hi {{{USER_FIRST_NAME}}}");
    EXPECT_EQ((*resend)["variables"].dump(), R"([{"key":"USER_FIRST_NAME","type":"string"}])");

    // Sender 2 is dropped as inactive and sender 3 because its id is a string. Sender 1 has no
    // name, so it gets an empty one.
    auto senders = tpl::sender_choices(Json::parse(
        R"({"senders":[{"id":1,"email":"a@b.co","active":true},{"id":2,"email":"c@d.co","active":false},{"id":"3","email":"e@f.co","active":true}]})"));
    ASSERT_TRUE(senders);
    EXPECT_EQ(Json(*senders).dump(), R"([{"id":1,"name":"","email":"a@b.co"}])");
    // A missing or null list means no senders, while a value of the wrong type is an error.
    EXPECT_TRUE(tpl::sender_choices(Json::object())->empty());
    EXPECT_TRUE(tpl::sender_choices(Json{{"senders", nullptr}})->empty());
    EXPECT_EQ(tpl::sender_choices(Json{{"senders", Json::object()}}).error(), "unexpected_response");
}

// A signed-in profile with a Resend connection and key over a repository holding emails/a.html.
struct World {
    // Members initialise in declaration order, so home must precede data, which takes its path,
    // and repo must precede root.
    TempDir home;
    ScopedDataHome data{home.path()};
    FakeCloud cloud;
    FakeProviders fake;
    TempRepo repo;
    project::Workspace workspace;
    const std::string connection = "aaaaaaaa-1111-4111-8111-111111111111";
    std::string commit;
    std::string root = repo.root().string();
    // Both server handlers hold this while they touch stored, record_seen and create.
    std::mutex mutex;
    Json stored;               // the created template
    bool record_seen = false;  // the record was at "creating" when the POST arrived
    std::vector<Reply> create; // scripted answers to the POST; empty: create

    World() {
        cloud.seed(cloud::Tokens{cloud::GrantKind::oauth, "opaque", "r", FakeCloud::NOW + 3600, "ctx-1",
                                 std::nullopt});
        workspace.lock("main")->set(repo.root());
        EXPECT_TRUE(providers::persist(folder(), {{connection, "resend", "R", std::nullopt}}));
        cloud.keychain.put(providers::keychain_service(), connection, "secret-key", "key");
        commit = repo.commit("Start", {{"emails/a.html", "<p>Hi</p>"}});
        fake.server.on("POST", "/templates", [this](const RecordedRequest &request) {
            std::lock_guard lock(mutex);
            // Runs while the POST is being answered, so it sees what was on disk before the
            // provider replied. Once true, record_seen stays true for later requests.
            for (const auto &entry : fs::directory_iterator(creations())) {
                auto saved = tpl::read_record(entry.path());
                record_seen = record_seen || (saved && *saved && (*saved)->stage == "creating");
            }
            // A scripted reply returns before stored is set, so the GET keeps answering 404 as if
            // nothing had been created.
            if (!create.empty()) {
                auto reply = create.front();
                create.erase(create.begin());
                return reply;
            }
            auto body = support::parse_json(request.body).value();
            // The id is t1 for every create, so a later one replaces the earlier template.
            stored = {{"id", "t1"}, {"name", body["name"]}, {"status", "draft"}, {"html", body["html"]}};
            return Reply{.body = R"({"id":"t1"})"};
        });
        fake.server.on("GET", "/templates/t1", [this](const RecordedRequest &) {
            std::lock_guard lock(mutex);
            return stored.is_null() ? Reply{.status = 404, .body = "{}"} : Reply{.body = stored.dump()};
        });
    }
    fs::path folder() const { return *connection_profiles::directory("main"); }
    fs::path creations() const { return tpl::directory(folder(), repo.root()); }
    // Only the record id varies. Two proposals share connection, path and commit, which is what
    // makes the second collide with the first.
    tpl::Proposal proposal(int id) const {
        return {
            uuid(id), connection, {"emails/a.html", commit}, {"Welcome", "Hi", std::nullopt}, "<p>Hi</p>"};
    }
    Result<Json> run(const tpl::Action &action) {
        return tpl::provider_template("main", workspace, root, action);
    }
    std::size_t posts() const { return fake.server.count("POST", "/templates"); }
};

TEST(TemplateCreation, RecordFirstThenOneCreateThenVerify) {
    World world;
    auto created = world.run(tpl::Create{world.proposal(1)});
    ASSERT_TRUE(created) << created.error();
    EXPECT_TRUE(world.record_seen);
    EXPECT_EQ((*created)["state"], "verified");
    EXPECT_EQ((*created)["receipt"]["stage"], "saved");
    auto receipt = providers::read_receipt(world.folder(), world.connection, "t1");
    ASSERT_TRUE(receipt);
    EXPECT_TRUE(receipt->can_publish);
    // The receipt must carry the fingerprint of the snapshot returned to the caller, so that both
    // describe the same remote content.
    EXPECT_EQ(receipt->fingerprint, (*created)["snapshot"]["fingerprint"]);
    // The same source again is linked already, through its creation record.
    EXPECT_EQ(world.run(tpl::Create{world.proposal(2)}).error(), "source_already_linked");
    // The count is still one, so the second proposal was refused before any request went out.
    EXPECT_EQ(world.posts(), 1u);
}

TEST(TemplateCreation, UncertainCreatesAreNeverSentTwice) {
    struct Case {
        Reply reply;
        const char *outcome; // state, or the error when the record is removed
        bool kept;
    };
    // A cut-off body or a 503 leaves open whether the provider created the template, so the record
    // stays as creation_unknown. A 400 or 429 is a clear refusal, so the record is removed and the
    // error is returned.
    const std::vector<Case> cases = {
        {Reply{.body = R"({"id":"t1"})", .truncate = true}, "creation_unknown", true},
        {Reply{.status = 503, .body = "{}"}, "creation_unknown", true},
        {Reply{.status = 400, .body = "{}"}, "provider_rejected", false},
        {Reply{.status = 429, .body = "{}"}, "rate_limited", false},
    };
    for (const auto &c : cases) {
        World world;
        // Only the first POST gets the scripted reply; a later one falls through to the normal
        // create, which is why the second proposal below can be verified.
        world.create = {c.reply};
        auto created = world.run(tpl::Create{world.proposal(1)});
        auto path = world.creations() / uuid(1);
        EXPECT_EQ(fs::exists(path), c.kept) << c.reply.status;
        if (!c.kept) {
            EXPECT_EQ(created.error(), c.outcome);
            continue;
        }
        ASSERT_TRUE(created) << created.error();
        EXPECT_EQ((*created)["state"], c.outcome);
        // The record on disk and the receipt handed back must hold the same JSON. The read is
        // capped at 65,536 bytes.
        EXPECT_EQ(Json::parse(*project::bounded_read(path, 1 << 16)), (*created)["receipt"]);
        // The same create again verifies the record instead of sending.
        EXPECT_EQ((*world.run(tpl::Create{world.proposal(1)}))["state"], "creation_unknown");
        EXPECT_EQ(world.posts(), 1u);
        // Only a confirmed retry frees the source for a new proposal.
        EXPECT_EQ(world.run(tpl::AllowRetry{world.connection, uuid(1), false}).error(), "review_again");
        auto abandoned = world.run(tpl::AllowRetry{world.connection, uuid(1), true});
        ASSERT_TRUE(abandoned) << abandoned.error();
        EXPECT_EQ((*abandoned)["stage"], "abandoned");
        // Needs a new record id, as the first one now belongs to the abandoned attempt. This is
        // the second and last POST.
        auto again = world.run(tpl::Create{world.proposal(2)});
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ((*again)["state"], "verified");
        EXPECT_EQ(world.posts(), 2u);
    }
}

TEST(TemplateCreation, SourceChecks) {
    World world;
    // Applies one change to a fresh proposal and wraps it in a review, so cases do not affect each
    // other.
    auto with = [&](auto change) {
        auto p = world.proposal(1);
        change(p);
        return tpl::Action(tpl::Review{p});
    };
    std::string upper = world.commit;
    for (auto &ch : upper)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // The uppercase commit keeps its full length and gets review_again, whereas the commit cut to
    // 39 characters below is malformed and gets invalid_source.
    EXPECT_EQ(world.run(with([&](auto &p) { p.source.commit = upper; })).error(), "review_again");
    // A path with a folder that starts with a dot is refused.
    EXPECT_EQ(world.run(with([](auto &p) { p.source.path = "emails/.draft/a.html"; })).error(),
              "invalid_source");
    EXPECT_EQ(world.run(with([](auto &p) { p.source.commit.pop_back(); })).error(), "invalid_source");
    EXPECT_EQ(world.run(tpl::Verify{world.connection, uuid(7)}).error(), "receipt_missing");
    // The review returns the HTML in the provider's form, with placeholders already converted, and
    // leaves out the subject.
    auto review = world.run(with([](auto &p) { p.html = "<p>Hi {{ user.first_name }}</p>"; }));
    ASSERT_TRUE(review) << review.error();
    EXPECT_EQ((*review)["html"], "<p>Hi {{{USER_FIRST_NAME}}}</p>");
    EXPECT_FALSE(review->contains("subject"));
    // The proposal still names the earlier commit, so once the file on disk differs the same
    // review must be asked for again.
    world.repo.write("emails/a.html", "<p>edited</p>");
    EXPECT_EQ(world.run(with([](auto &) {})).error(), "review_again");
    // Neither the reviews nor the failed verify may leave a record, so even the folder is not
    // created.
    EXPECT_FALSE(fs::exists(world.creations()));
}

} // namespace

} // namespace templates_test
