// The Helo workspace: formats, the action reader, records and links, and import, refresh, preview
// and upload against a fake Helo on 127.0.0.1 with real git repositories.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/connection_profiles.h"
#include "context/build_info_testing.h"
#include "git/fetch_history.h"
#include "project/project.h"
#include "providers/connections.h"
#include "templates/helo.h"
#include "support/data_home.h"
#include "support/digest.h"
#include "support/fake_cloud.h"
#include "support/fake_providers.h"
#include "support/fault_scope.h"
#include "support/json.h"
#include "support/temp_repo.h"

namespace {

namespace fs = std::filesystem;
namespace helo = providers::helo;
using support::Json;
using testing_support::FakeCloud;
using testing_support::RecordedRequest;
using testing_support::Reply;

// The error, or `otherwise` when there is none.
template <class T> std::string error_of(const Result<T> &r, std::string otherwise) {
    // error() is read only on the failing branch, so either kind of result may be passed. Handing
    // in a visible word such as "(listed)" makes an unexpected success show up in the failure
    // message.
    return r ? otherwise : r.error();
}

// The ids are written in the lowercase hyphenated form the readers normalise to, so tests can
// compare them with parsed values and build paths from them directly.
const std::string CONNECTION = "0f0f0f0f-1111-4111-8111-111111111111";
const std::string T1 = "aaaaaaaa-1111-4111-8111-111111111111";
const std::string T2 = "bbbbbbbb-2222-4222-8222-222222222222";
// The id the fake gives to a template created by POST.
const std::string NEW_ID = "cccccccc-3333-4333-8333-333333333333";

// All three bodies are filled, so tests reach other cases by resetting or blanking some of them.
// The default name exercises the file name rule: it becomes "spring_sale_2025".
helo::Template sample(std::string id = T1, std::string name = "Spring Sale! 2025") {
    helo::Template t;
    t.id = std::move(id);
    t.name = std::move(name);
    t.subject = "Hello";
    t.version = 3;
    t.mjml = "<mjml><mj-body></mj-body></mjml>";
    t.html = "<html>rendered</html>";
    t.text = "Plain words";
    return t;
}

TEST(HeloFormats, TemplateReadWriteAndFingerprint) {
    // The space among the digits makes this id unreadable, so the whole template is refused.
    auto read = helo::template_from_json(
        Json::parse(R"({"id":"AAAAAAAA11114111811111111111111 1","name":"n","subject":"s","version":1})"));
    EXPECT_FALSE(read);
    // Hex digits without hyphens and in upper case are accepted and normalised to T1. A negative
    // version is kept, and the unknown key "extra" is ignored.
    read = helo::template_from_json(Json::parse(
        R"({"id":"AAAAAAAA111141118111111111111111","name":"n","subject":"s","version":-9,"extra":[1]})"));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->id, T1);
    // Missing bodies are written as null and missing channels as an empty array, in a fixed key
    // order. The fingerprint below hashes this exact text, so a change of order or of defaults
    // would change every fingerprint.
    EXPECT_EQ(
        helo::to_json(*read).dump(),
        R"({"id":")" + T1 +
            R"(","name":"n","subject":"s","version":-9,"html":null,"mjml":null,"text":null,"channelIds":[]})");
    // In turn: no id, an id that is no UUID, a fractional version, a version of 2^63 (one above
    // the largest signed 64-bit value), a body that is not a string, and a channel id that is no
    // UUID.
    for (
        auto bad :
        {R"({"name":"n","subject":"s","version":1})", R"({"id":"x","name":"n","subject":"s","version":1})",
         R"({"id":"aaaaaaaa-1111-4111-8111-111111111111","name":"n","subject":"s","version":1.5})",
         R"({"id":"aaaaaaaa-1111-4111-8111-111111111111","name":"n","subject":"s","version":9223372036854775808})",
         R"({"id":"aaaaaaaa-1111-4111-8111-111111111111","name":"n","subject":"s","version":1,"html":3})",
         R"({"id":"aaaaaaaa-1111-4111-8111-111111111111","name":"n","subject":"s","version":1,"channelIds":["x"]})"})
        EXPECT_FALSE(helo::template_from_json(Json::parse(bad))) << bad;

    helo::Template a;
    a.id = T1;
    a.name = "A";
    a.subject = "B";
    a.version = 1;
    EXPECT_EQ(
        a.fingerprint(),
        support::sha256_hex(
            R"({"id":")" + T1 +
            R"(","name":"A","subject":"B","version":1,"html":null,"mjml":null,"text":null,"channelIds":[]})"));
    // Channels count towards the fingerprint, so a change in them alone makes an earlier review
    // stale.
    auto other = a;
    other.channelIds.push_back(T2);
    EXPECT_NE(other.fingerprint(), a.fingerprint());
    other = a;
    other.name = "Été";
    EXPECT_EQ(
        other.fingerprint(),
        support::sha256_hex(
            R"({"id":")" + T1 +
            R"(","name":"Été","subject":"B","version":1,"html":null,"mjml":null,"text":null,"channelIds":[]})"));
}

TEST(HeloFormats, FilesNamesAndFormats) {
    auto t = sample();
    using Files = std::vector<std::pair<std::string, std::string>>;
    // MJML takes the place of HTML when both exist, so the rendered HTML gets no file of its own.
    // The plain text is added next to it.
    EXPECT_EQ(t.files("s"), (Files{{"s.mjml", *t.mjml}, {"s.txt", *t.text}}));
    // An empty body counts as absent: with blank MJML the HTML becomes the source file.
    t.mjml = "";
    EXPECT_EQ(t.files("s"), (Files{{"s.html", *t.html}, {"s.txt", *t.text}}));
    t.html.reset();
    t.text = "";
    EXPECT_TRUE(t.files("s").empty());

    // ASCII letters are lowered, each run of other bytes becomes one underscore, and underscores
    // at the ends are dropped; if nothing is left the part is "template". The cut to 64 comes
    // before the last trim: 63 x's and " yz" give 63 x's, "_yz", are cut to 64 with the underscore
    // last, and end as 63 x's.
    for (auto [name, part] : std::vector<std::pair<std::string, std::string>>{
             {"Summer Sale 2024!", "summer_sale_2024"},
             {"Été", "t"},
             {"---", "template"},
             {"日本語", "template"},
             {"", "template"},
             {"a  --b__c", "a_b_c"},
             {std::string(70, 'x'), std::string(64, 'x')},
             {std::string(63, 'x') + " yz", std::string(63, 'x')}})
        EXPECT_EQ(helo::name_part(name), part) << name;

    struct Case {
        std::string path;
        std::string error; // "" accepted
    };
    // The last extension decides, in any letter case. A bare "html" has no extension, and
    // "a.html.bak" ends in one that is not accepted.
    for (const auto &c : std::vector<Case>{{"a.html", ""},
                                           {"a.HTML", ""},
                                           {"a.Htm", ""},
                                           {"a.mjml", ""},
                                           {"a.txt", ""},
                                           {"a.md", "invalid_source"},
                                           {"html", "invalid_source"},
                                           {"a.html.bak", "invalid_source"}}) {
        auto ok = helo::require_format(c.path);
        EXPECT_EQ(ok ? std::string() : ok.error(), c.error) << c.path;
    }
    {
        // With the feature switched off, a text source gets a different error from an unknown
        // format, so a caller can tell the two apart. The switch is restored at the end of the
        // block.
        build_info::testing::ScopedDisable off("workspace.plainTextFallback");
        EXPECT_EQ(helo::require_format("a.txt").error(), "operation_disabled");
    }
    // The bodies were cleared above, so the lookups by extension start from a fresh template.
    t = sample();
    EXPECT_EQ(helo::source_content(t, "x.MJML"), t.mjml);
    EXPECT_EQ(helo::source_content(t, "x.htm"), t.html);
    EXPECT_EQ(helo::source_content(t, "x.txt"), t.text);
    // An unknown extension yields no content rather than falling back to one of the bodies.
    EXPECT_EQ(helo::source_content(t, "x.md"), std::nullopt);
}

TEST(HeloActions, ReaderAndGate) {
    struct Case {
        Json value;
        std::string error; // "" read
    };
    // T1 in upper case without hyphens, to show that the reader normalises ids.
    const std::string upper = "AAAAAAAA111141118111111111111111";
    // The order matters: cases[6] is used again below and must stay the upload with a null
    // resource. An expected error need only occur somewhere in the message.
    const std::vector<Case> cases = {
        {{{"kind", "records"}, {"extra", 1}}, ""},
        {{{"kind", "read"}, {"resource", upper}}, ""},
        {{{"kind", "read"}, {"resource", "nope"}}, "UUID"},
        {{{"kind", "refresh"}, {"resource", T1}, {"reviewed", "f"}, {"revisions", Json::array()}},
         "missing field `keep_local`"},
        {{{"kind", "refresh"},
          {"resource", T1},
          {"reviewed", "f"},
          {"revisions", Json::array()},
          {"keep_local", false}},
         ""},
        {{{"kind", "import"}, {"resource", T1}, {"reviewed", "f"}, {"commit", "yes"}}, "invalid type"},
        {{{"kind", "upload"},
          {"path", "a.html"},
          {"resource", nullptr},
          {"name", "n"},
          {"subject", "s"},
          {"revision", "r"}},
         ""},
        {{{"kind", "delete"}},
         "unknown variant `delete`, expected one of `records`, `read`, `preview`, `import`, "
         "`refresh`, `review`, `upload`"},
        {{{"resource", T1}}, "missing field `kind`"},
        {Json::array({"records"}), "invalid type"},
    };
    // When a value that should be refused is read after all, error_of gives "", which contains
    // none of the expected texts, so the check fails as it should.
    for (const auto &c : cases) {
        auto action = helo::read_action(c.value);
        if (c.error.empty())
            EXPECT_TRUE(action) << c.value.dump() << ": " << action.error();
        else
            EXPECT_NE(error_of(action, "").find(c.error), std::string::npos)
                << c.value.dump() << ": " << error_of(action, "(read)");
    }
    auto read = helo::read_action({{"kind", "read"}, {"resource", upper}});
    EXPECT_EQ(std::get<helo::Read>(*read).resource, T1);
    // A null resource reads as no resource, which is how an upload asks for a new template.
    auto upload = helo::read_action(cases[6].value);
    EXPECT_FALSE(std::get<helo::Upload>(*upload).resource);

    // The preview mode is compared with its letter case, so "Render" is refused at the gate.
    EXPECT_EQ(helo::require_with(helo::Preview{T1, "Render", "f"}).error(), "operation_disabled");
    EXPECT_TRUE(helo::require_with(helo::Preview{T1, "render", "f"}));
    EXPECT_TRUE(helo::require_with(helo::Records{}));
    {
        // Reviews and uploads without a resource need the create feature. A review that names a
        // template does not, and passes while create is off.
        build_info::testing::ScopedDisable off("integrations.providers.helo.create");
        EXPECT_EQ(helo::require_with(helo::Review{std::nullopt, "n", "s", "a.html"}).error(),
                  "operation_disabled");
        EXPECT_TRUE(helo::require_with(helo::Review{T1, "n", "s", "a.html"}));
        EXPECT_EQ(
            helo::require_with(helo::Upload{"a.html", std::nullopt, "n", "s", "r", std::nullopt}).error(),
            "operation_disabled");
    }
    {
        // The counterpart: with a resource given, the review depends on the update feature.
        build_info::testing::ScopedDisable off("integrations.providers.helo.update");
        EXPECT_EQ(helo::require_with(helo::Review{T1, "n", "s", "a.html"}).error(), "operation_disabled");
    }
}

// Spells out the layout import is expected to use, connection folder, name part, underscore and
// id, instead of asking the code under test for it.
std::string stem_of(const std::string &id, const std::string &part) {
    return "helo/templates/" + CONNECTION + "/" + part + "_" + id;
}

// The paths come from the template's own files(), so the record lists the files its baseline would
// produce. Tests then break one thing at a time.
helo::Record stem_record(const helo::Template &t, const std::string &stem) {
    helo::Record r{CONNECTION, t.id, {}, t, stem, std::nullopt};
    for (auto &[path, content] : t.files(stem))
        r.paths.push_back(path);
    return r;
}

// Without a name the record is filed under its own id, as the listing requires. Passing another
// name files it under the wrong id.
void put_record(const TempDir &project, const helo::Record &record, std::string name = "") {
    if (name.empty())
        name = record.remote + ".json";
    project.write(".lanternix/helo/" + CONNECTION + "/" + name, helo::record_text(record));
}

TEST(HeloRecords, ListingChecksAndLinks) {
    TempProject p;
    EXPECT_EQ(helo::records(p.root(), CONNECTION)->size(), 0u);
    // Files that do not end in ".json", or whose name is no UUID, are skipped without an error.
    p.write(".lanternix/helo/" + CONNECTION + "/notes.txt", "x");
    p.write(".lanternix/helo/" + CONNECTION + "/not-a-uuid.json", "{}");
    EXPECT_EQ(helo::records(p.root(), CONNECTION)->size(), 0u);

    auto zeta = sample(T1, "Zeta");
    auto alpha = sample(T2, "Alpha");
    // Without MJML this template's source is its HTML, which the links below rely on.
    alpha.mjml.reset();
    put_record(p, stem_record(zeta, stem_of(T1, "zeta")));
    put_record(p, stem_record(alpha, stem_of(T2, "alpha")));
    auto listed = helo::records(p.root(), CONNECTION);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 2u);
    // The listing is ordered by template name, not by id: Alpha has the larger id but comes before
    // Zeta.
    EXPECT_EQ((*listed)[0].baseline.name, "Alpha");
    EXPECT_EQ((*listed)[1].paths,
              (std::vector<std::string>{stem_of(T1, "zeta") + ".mjml", stem_of(T1, "zeta") + ".txt"}));
    auto text = p.read(".lanternix/helo/" + CONNECTION + "/" + T1 + ".json");
    // Records are stored indented by two spaces and end in a line feed.
    EXPECT_EQ(text.substr(0, 20), "{\n  \"connection\": \"0");
    EXPECT_EQ(text.back(), '\n');

    // Stems that break the name rules, a record filed under another id, a duplicate key.
    auto bad_stem = [&](const std::string &stem) {
        // Each stem gets a project of its own, so an earlier bad record cannot cause the error
        // being checked.
        TempProject q;
        put_record(q, stem_record(zeta, stem));
        return error_of(helo::records(q.root(), CONNECTION), "(listed)");
    };
    const std::string prefix = "helo/templates/" + CONNECTION + "/";
    // In turn: a dot, a space, an id that is not at the end, a last segment that is too long, and
    // a folder that is not the connection's. The long one is 75 a's and the 36 characters of the
    // id, 111 in all.
    for (auto stem : {prefix + "a.b_" + T1, prefix + "a b_" + T1, prefix + T1 + "_x",
                      prefix + std::string(111 - T1.size(), 'a') + T1, "helo/templates/other/" + T1})
        EXPECT_EQ(bad_stem(stem), "invalid_source") << stem;
    // One character less, 74 and 36 making 110, is the longest segment accepted.
    EXPECT_EQ(bad_stem(prefix + std::string(110 - T1.size(), 'a') + T1), "(listed)");
    {
        // The record inside names T1 but the file is called after T2, and the mismatch fails the
        // listing instead of being skipped.
        TempProject q;
        put_record(q, stem_record(zeta, stem_of(T1, "zeta")), T2 + ".json");
        EXPECT_EQ(helo::records(q.root(), CONNECTION).error(), "invalid_source");
        // A repeated key is refused even though both values are the same.
        TempProject d;
        d.write(".lanternix/helo/" + CONNECTION + "/" + T1 + ".json",
                R"({"connection":")" + CONNECTION + R"(","connection":")" + CONNECTION + "\"}");
        EXPECT_EQ(helo::records(d.root(), CONNECTION).error(), "invalid_source");
        // An id in braces still passes as a UUID in the listing, but the record is then looked for
        // under the plain id, where there is no file. The listing therefore fails rather than
        // ignoring the name.
        TempProject b;
        b.write(".lanternix/helo/" + CONNECTION + "/{" + T1 + "}.json", "{}");
        EXPECT_EQ(helo::records(b.root(), CONNECTION).error(), "File does not exist");
    }

    // Links: one per record path, and a pending upload whose source is not a record path.
    auto pending = [&](const std::string &name, const std::string &source, const std::string &state) {
        p.write(".lanternix/helo/uploads/" + name + ".json",
                Json{{"connection", CONNECTION}, {"remote", nullptr}, {"source", source}, {"state", state}}
                        .dump() +
                    "\n");
    };
    // Only u1 should yield a link: u2 points to a path a record already covers, u3 is no longer
    // pending, and u4 cannot be parsed and is passed over.
    pending("u1", "emails/new.html", "pending");
    pending("u2", stem_of(T1, "zeta") + ".mjml", "pending");
    pending("u3", "emails/done.html", "verified");
    p.write(".lanternix/helo/uploads/u4.json", "not json");
    auto links = helo::sync_links(p.root(), CONNECTION);
    ASSERT_TRUE(links) << links.error();
    // Two files of Alpha, two of Zeta and the one pending upload make five.
    ASSERT_EQ(links->size(), 5u);
    // Links follow the order of the records, so Alpha's HTML comes first and the pending upload
    // last.
    EXPECT_EQ((*links)[0]["path"], stem_of(T2, "alpha") + ".html");
    EXPECT_EQ((*links)[0]["fingerprint"], alpha.fingerprint());
    // A pending link has no fingerprint, and its remote is null because no template id was known
    // when the upload was prepared.
    EXPECT_EQ((*links)[4].dump(),
              R"({"adapter":"helo","connection":")" + CONNECTION +
                  R"(","path":"emails/new.html","pending":true,"provider":"helo","remote":null})");
}

// Helo as the workspace sees it: templates kept in memory, with scripted faults.
struct FakeHelo {
    FakeProviders fake;
    // Guards the store and the fields the request handlers read. Tests set the fault fields
    // without taking it, so they must do so only while no request is running.
    std::mutex mutex;
    std::map<std::string, Json> store;
    bool strip_final_line_feed = false;
    std::optional<std::string> answer_id; // GET answers a template of this id instead
    // While this is set the store stays as it was, so the template's version and fingerprint do
    // not move.
    std::optional<Reply> write_reply;     // PATCH and POST answer this instead of storing
    std::shared_future<void> hold;        // GET waits for it when valid

    // Adding a template under an id already stored replaces it, which is how tests make the remote
    // side change between a review and an action.
    void add(const helo::Template &t) {
        {
            std::lock_guard lock(mutex);
            store[t.id] = helo::to_json(t);
        }
        route(t.id);
    }
    // Only ids registered here can be fetched or patched. GET expects the id to be in the store
    // and throws otherwise, so a new template must be written before it is read.
    void route(const std::string &id) {
        fake.server.on("GET", "/templates/" + id, [this, id](const RecordedRequest &) {
            // The future is copied under the lock but waited for outside it. Waiting with the
            // mutex held would block every other handler until the test lets go.
            std::shared_future<void> wait;
            {
                std::lock_guard lock(mutex);
                wait = hold;
            }
            if (wait.valid())
                wait.wait();
            std::lock_guard lock(mutex);
            // This is a copy, so the substituted id appears in the reply without altering the
            // store.
            Json body = store.at(id);
            if (answer_id)
                body["id"] = *answer_id;
            return Reply{.body = body.dump()};
        });
        fake.server.on("PATCH", "/templates/" + id,
                       [this, id](const RecordedRequest &r) { return write(id, r); });
    }
    Reply write(const std::string &id, const RecordedRequest &request) {
        std::lock_guard lock(mutex);
        // The scripted reply is given before the body is even parsed, so nothing sent is kept.
        if (write_reply)
            return *write_reply;
        auto sent = Json::parse(request.body);
        // Indexing creates a null entry for an unknown id. It is then seeded with version 0, so
        // the first write of a created template answers version 1.
        Json &stored = store[id];
        if (stored.is_null())
            stored = {{"id", id}, {"version", 0}, {"channelIds", Json::array()}};
        // Only the keys that were sent change; the others keep their stored value, as a partial
        // update should.
        for (auto key : {"name", "subject", "html", "mjml", "text"})
            if (sent.contains(key)) {
                std::string value = sent[key];
                // Removes one line feed at most, the smallest difference that reading the template
                // back has to notice.
                if (strip_final_line_feed && value.ends_with('\n'))
                    value.pop_back();
                stored[key] = value;
            }
        // Each stored write raises the version, for example from 3 to 4. The fingerprint changes
        // with it, so tests must compute it anew after a write.
        stored["version"] = stored["version"].get<std::int64_t>() + 1;
        return Reply{.body = stored.dump()};
    }
    // NEW_ID is routed as well as POST, so the created template can be read back. Each POST writes
    // to that same id, so a test can create only one template.
    void allow_create() {
        route(NEW_ID);
        fake.server.on("POST", "/templates", [this](const RecordedRequest &r) { return write(NEW_ID, r); });
    }
};

// Members are built in this order and destroyed in reverse: the home folder must exist before the
// data home points to it, and must outlive it.
struct World {
    TempDir home;
    ScopedDataHome data{home.path()};
    FakeCloud cloud;
    FakeHelo helo;
    TempRepo repo;
    project::Workspace workspace;

    World() {
        // The grant expires an hour after the fake cloud's own clock, so it is valid for the whole
        // test.
        cloud.seed(cloud::Tokens{cloud::GrantKind::oauth, "opaque", "r", FakeCloud::NOW + 3600, "ctx-1",
                                 std::nullopt});
        // The root is set for the window label "main", the same one that run passes and whose
        // connection profiles are filled next.
        workspace.lock("main")->set(repo.root());
        EXPECT_TRUE(providers::persist(*connection_profiles::directory("main"),
                                       {{CONNECTION, "helo", "H", std::nullopt}}));
        // The key is stored under the connection id that the profile above lists; an action needs
        // both to reach the fake.
        cloud.keychain.put(providers::keychain_service(), CONNECTION, "secret-key", "key");
        // A first commit gives the branch a HEAD, so tests can count commits from a known start.
        repo.commit("start", {{"README.md", "hi\n"}});
    }
    // Goes through the same entry point for every action, so the feature gate, the busy key and
    // the connection lookup are part of what is tested.
    Result<Json> run(const helo::Action &action) {
        return helo::run("main", workspace, repo.root().string(), CONNECTION, action);
    }
    // Git's final line feed is kept, so expected subjects end in "\n".
    std::string subject() const { return repo.git({"log", "-1", "--format=%s"}); }
    // stoi stops at the line feed that follows the number.
    int commits() const { return std::stoi(repo.git({"rev-list", "--count", "HEAD"})); }
};

TEST(HeloImport, ImportRefreshAndBusy) {
    World w;
    auto t = sample();
    w.helo.add(t);
    auto fp = t.fingerprint();

    // A fingerprint that does not match the fetched template stops the import before anything is
    // written.
    EXPECT_EQ(w.run(helo::Import{T1, true, "stale"}).error(), "remote_changed");
    auto imported = w.run(helo::Import{T1, true, fp});
    ASSERT_TRUE(imported) << imported.error();
    auto stem = stem_of(T1, "spring_sale_2025");
    EXPECT_EQ(w.repo.read(stem + ".mjml"), *t.mjml);
    EXPECT_EQ(w.repo.read(stem + ".txt"), *t.text);
    EXPECT_EQ(w.subject(), "Import Helo template\n");
    EXPECT_EQ((*imported)["commit"], w.repo.head());
    EXPECT_EQ((*imported)["record"]["source_stem"], stem);
    // An empty status shows that the commit, the index and the working files agree, since an
    // import has to update all three.
    EXPECT_EQ(w.repo.git({"status", "--porcelain"}), "");
    // The commit holds the record and the two source files and nothing else. The rendered HTML is
    // missing because the template has MJML.
    EXPECT_EQ(w.repo.git({"show", "--name-only", "--format=", "HEAD"}),
              ".lanternix/helo/" + CONNECTION + "/" + T1 + ".json\n" + stem + ".mjml\n" + stem + ".txt\n");

    int before = w.commits();
    EXPECT_EQ(w.run(helo::Import{T1, true, fp}).error(), "already_imported");
    // A refused second import must not leave an empty commit behind.
    EXPECT_EQ(w.commits(), before);
    auto listed = w.run(helo::Records{});
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed->size(), 1u);

    // The read shows the local files; the remote changes; a refresh with stale revisions is refused.
    auto read = w.run(helo::Read{T1});
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ((*read)["local"][0]["content"], *t.mjml);
    // Revisions are given in the order of the record's paths, here MJML and then text.
    std::vector<std::string> revisions{(*read)["local"][0]["revision"], (*read)["local"][1]["revision"]};
    // The edit after the read makes the first revision stale while the second still matches.
    w.repo.write(stem + ".mjml", "<mjml>local edit</mjml>");
    auto changed = t;
    changed.mjml = "<mjml>remote edit</mjml>";
    changed.version = 4;
    w.helo.add(changed);
    EXPECT_EQ(w.run(helo::Refresh{T1, changed.fingerprint(), revisions, true, true}).error(), "review_again");
    // A list that is shorter than the record's paths is refused too; it is not taken as a check of
    // just the first file.
    EXPECT_EQ(w.run(helo::Refresh{T1, changed.fingerprint(), {revisions[0]}, true, true}).error(),
              "review_again");
    // A revision is the digest of the file's content, so it can be computed here without another
    // read.
    revisions[0] = project::digest("<mjml>local edit</mjml>");
    auto kept = w.run(helo::Refresh{T1, changed.fingerprint(), revisions, true, true});
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(w.subject(), "Refresh Helo template\n");
    EXPECT_EQ(w.repo.read(stem + ".mjml"), "<mjml>local edit</mjml>");
    // Keeping the local files still moves the baseline to the remote version. Later comparisons
    // are then made against what Helo holds now.
    EXPECT_EQ((*kept)["record"]["baseline"]["mjml"], "<mjml>remote edit</mjml>");
    // One backup for each of the record's two files, made even though the local text was kept. The
    // check does not depend on the order in which they are listed.
    auto backups = w.repo.names(".lanternix/helo/backups");
    ASSERT_EQ(backups.size(), 2u);
    EXPECT_TRUE(backups[0].ends_with("-spring_sale_2025_" + T1 + ".mjml") ||
                backups[1].ends_with("-spring_sale_2025_" + T1 + ".mjml"));

    // With keeping and committing both off, the local file is overwritten and the refresh stays
    // uncommitted, so the answer's commit is null.
    auto replaced = w.run(helo::Refresh{T1, changed.fingerprint(), revisions, false, false});
    ASSERT_TRUE(replaced) << replaced.error();
    EXPECT_EQ((*replaced)["commit"], nullptr);
    EXPECT_EQ(w.repo.read(stem + ".mjml"), "<mjml>remote edit</mjml>");

    // A template that switched to HTML yields other files than the record lists.
    auto html_only = changed;
    html_only.mjml.reset();
    w.helo.add(html_only);
    // The replacement changed the local files, so the revisions are read again; with stale ones
    // the refresh would stop at "review_again" instead.
    auto now = w.run(helo::Read{T1});
    ASSERT_TRUE(now) << now.error();
    EXPECT_EQ(w.run(helo::Refresh{T1,
                                  html_only.fingerprint(),
                                  {(*now)["local"][0]["revision"], (*now)["local"][1]["revision"]},
                                  false,
                                  true})
                  .error(),
              "format_changed");

    // Another id in the reply; a template never imported; the busy key.
    auto second = sample(T2, "Other");
    // This template exists at Helo but has no record here, and a refresh needs a record to start
    // from.
    w.helo.add(second);
    EXPECT_EQ(w.run(helo::Refresh{T2, second.fingerprint(), {}, false, true}).error(), "invalid_source");
    // HTML over a template Helo keeps as MJML is refused before the pending commit.
    w.repo.write("emails/x.html", "<p>x</p>");
    int commits = w.commits();
    EXPECT_EQ(w.run(helo::Upload{"emails/x.html", T2, "Other", "Hello", project::digest("<p>x</p>"),
                                 second.fingerprint()})
                  .error(),
              "mjml_source_required");
    EXPECT_EQ(w.commits(), commits);
    EXPECT_FALSE(fs::exists(w.repo.root() / ".lanternix/helo/uploads"));
    // T2 is requested and the reply carries T1: the id of the answer is checked, so one template
    // cannot be stored under another's name.
    w.helo.answer_id = T1;
    EXPECT_EQ(w.run(helo::Import{T2, true, second.fingerprint()}).error(), "unexpected_template");
    w.helo.answer_id.reset();
    {
        // The key joins the project root and the connection and stays taken for as long as this
        // object lives. Even the local listing is refused in the meantime, and works again after
        // the block.
        auto held = helo::Operation::start(w.repo.root().string() + ":" + CONNECTION);
        ASSERT_TRUE(held);
        EXPECT_EQ(w.run(helo::Records{}).error(), "operation_busy");
    }
    EXPECT_TRUE(w.run(helo::Records{}));
}

// An import whose index could not be put in place after its branch moved (a disk that fails the
// write) says it was committed; the same import asked again finishes it before it finds the record,
// and answers that the template is imported.
TEST(HeloImport, AnImportCommittedWithoutItsIndexIsFinishedWhenAskedAgain) {
    World w;
    auto t = sample();
    w.helo.add(t);
    {
        // Fails only the step called "index", so the commit and the branch move succeed and the
        // repository is left between the two.
        FaultScope full([](std::string_view step, std::size_t) -> Status {
            return step == "index" ? fail("No space left on device") : Status{};
        });
        auto imported = w.run(helo::Import{T1, true, t.fingerprint()});
        ASSERT_FALSE(imported);
        EXPECT_EQ(imported.error(),
                  "The change was committed as " + w.repo.head() +
                      ", but Git's index was not updated (No space left on device). The next "
                      "import here, or the Git recovery, brings the index up to date.");
    }
    // HEAD already has the new files but the index does not, so git reports differences.
    EXPECT_NE(w.repo.git({"status", "--porcelain"}), "");
    // The answer is the ordinary refusal, yet the interrupted work is completed first: the checks
    // after it find a clean status, no second commit and the marker file gone.
    EXPECT_EQ(w.run(helo::Import{T1, true, t.fingerprint()}).error(), "already_imported");
    EXPECT_EQ(w.subject(), "Import Helo template\n");
    EXPECT_EQ(w.repo.git({"status", "--porcelain"}), "");
    EXPECT_FALSE(fs::exists(w.repo / ".git/lanternix-import.json"));
}

TEST(HeloImport, SecondImportOfTheSameConnectionIsBusy) {
    World w;
    auto t = sample();
    w.helo.add(t);
    std::promise<void> release;
    // Must be in place before the first import starts, or its GET could finish before the second
    // import is tried.
    w.helo.hold = release.get_future().share();
    // The async policy makes the import start on its own thread at once. A deferred one would run
    // only at get(), and the loop below would never end.
    auto first = std::async(std::launch::async, [&] {
        return w.run(helo::Import{T1, true, t.fingerprint()});
    });
    // Wait (without a deadline of ours) until the first import is at Helo, holding its key.
    while (w.helo.fake.server.count("GET", "/templates/" + T1) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(w.run(helo::Import{T1, true, t.fingerprint()}).error(), "operation_busy");
    // Has to come before get(), which otherwise would wait for an import that is itself waiting
    // for this promise.
    release.set_value();
    auto done = first.get();
    EXPECT_TRUE(done) << done.error();
}

TEST(HeloImport, CommitStepRefusals) {
    TempRepo plain(false);
    // A folder without a repository cannot take a commit, so the selection is refused.
    EXPECT_EQ(fetch_history::select(plain.root(), true).error(), "git_required");
    TempRepo linked(false);
    TempRepo elsewhere;
    // A ".git" that is a symbolic link to another repository is refused, both for selecting and
    // for committing, so the commit cannot land in that other repository.
    linked.symlink(".git", elsewhere.root() / ".git");
    std::vector<git::Edit> edits{{"a.html", "<p>", std::nullopt}};
    EXPECT_EQ(helo::commit(linked.root(), "m", edits).error(), "invalid_source");
    EXPECT_EQ(fetch_history::select(linked.root(), true).error(), "invalid_source");
    {
        // Committing in a plain folder would create the repository first; with that feature off
        // the call is refused instead.
        build_info::testing::ScopedDisable off("git.initialize");
        EXPECT_EQ(helo::commit(plain.root(), "m", edits).error(), "git_required");
    }
    // With the feature on again, the same call makes the repository and its first commit and
    // answers that commit's id.
    auto made = helo::commit(plain.root(), "m", edits);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(plain.head(), *made);
    // The fixture has no author identity configured, so the commit carries the application's own.
    EXPECT_EQ(plain.git({"log", "-1", "--format=%an <%ae>"}), "Lanternix <git@lanternix.app>\n");
}

// A source reviewed and uploaded; the answer of the upload.
Result<Json> upload(World &w, const std::string &path, std::optional<std::string> resource,
                    std::optional<std::string> reviewed, std::string name = "Launch") {
    // The revision is taken from the file as it is now, so it always matches and the tests can
    // vary the reviewed fingerprint alone. Stale revisions are tested by calling run directly.
    auto revision = project::digest(w.repo.read(path));
    return w.run(
        helo::Upload{path, std::move(resource), std::move(name), "Subject", revision, std::move(reviewed)});
}

std::vector<std::string> upload_states(World &w) {
    std::vector<std::string> out;
    for (const auto &name : w.repo.names(".lanternix/helo/uploads"))
        out.push_back(w.repo.read(".lanternix/helo/uploads/" + name));
    return out;
}

TEST(HeloUpload, NewTemplateIsPreparedSentAndVerified) {
    World w;
    w.helo.allow_create();
    // The upper case extension has to survive unchanged in the record and the paths checked below.
    w.repo.commit("source", {{"emails/b.HTML", "<p>Launch</p>\n"}});

    // Without a resource there is nothing remote to compare with, so "reviewed" is null. The
    // revision is the digest that the upload must present again.
    auto reviewed = w.run(helo::Review{std::nullopt, "Launch", "Subject", "emails/b.HTML"});
    ASSERT_TRUE(reviewed) << reviewed.error();
    EXPECT_EQ(
        reviewed->dump(),
        R"({"content":"<p>Launch</p>\n","payload":{"html":"<p>Launch</p>\n","name":"Launch","subject":"Subject"},"reviewed":null,"revision":")" +
            project::digest("<p>Launch</p>\n") + "\"}");
    EXPECT_EQ(w.run(helo::Review{std::nullopt, std::string(65, 'n'), "Subject", "emails/b.HTML"}).error(),
              "invalid_template");
    // A fingerprint without a resource contradicts itself: a template yet to be created cannot
    // have been reviewed.
    EXPECT_EQ(upload(w, "emails/b.HTML", std::nullopt, "f").error(), "remote_changed");

    int before = w.commits();
    auto done = upload(w, "emails/b.HTML", std::nullopt, std::nullopt);
    ASSERT_TRUE(done) << done.error();
    // One commit before sending, with the source and the pending state, and one after the template
    // was read back and found equal.
    EXPECT_EQ(w.commits(), before + 2);
    EXPECT_EQ(w.subject(), "Verify Helo template upload\n");
    // The source commit is the pending one, now one step behind HEAD. Taking 40 characters drops
    // git's line feed.
    EXPECT_EQ((*done)["source_commit"], w.repo.git({"rev-parse", "HEAD~1"}).substr(0, 40));
    EXPECT_EQ(w.repo.git({"log", "-1", "--format=%s", "HEAD~1"}), "Prepare Helo template upload\n");
    auto states = upload_states(w);
    // Verifying rewrites the pending file instead of adding a second one.
    ASSERT_EQ(states.size(), 1u);
    auto state = Json::parse(states[0]);
    EXPECT_EQ(state["state"], "verified");
    EXPECT_EQ(state["remote"], NEW_ID);
    EXPECT_EQ(state["source_commit"], (*done)["source_commit"]);
    auto record = helo::read_record(w.repo.root(), CONNECTION, NEW_ID);
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->source_path, "emails/b.HTML");
    // The record points to the uploaded file itself, so no copy is made under helo/templates.
    EXPECT_EQ(record->paths, std::vector<std::string>{"emails/b.HTML"});
    // A creation is sent exactly once, since a repeated POST could make a second template.
    EXPECT_EQ(w.helo.fake.server.count("POST", "/templates"), 1u);
    // The pending commit held exactly the pending form.
    auto pending = w.repo.git({"show", "HEAD~1:" + state["source"].get<std::string>()});
    EXPECT_EQ(pending, "<p>Launch</p>\n");
}

TEST(HeloUpload, UnknownOutcomesKeepThePendingCommit) {
    World w;
    auto t = sample();
    // Leaving only the HTML gives the record a single file and allows HTML to be uploaded over the
    // template, which MJML would prevent.
    t.mjml.reset();
    t.text.reset();
    w.helo.add(t);
    auto fp = t.fingerprint();
    auto imported = w.run(helo::Import{T1, true, fp});
    ASSERT_TRUE(imported) << imported.error();
    auto path = stem_of(T1, "spring_sale_2025") + ".html";

    struct Case {
        std::string what;
        std::function<void(FakeHelo &)> fault;
        std::size_t patches;
    };
    // The first two replies leave the store untouched, while the third case stores the template
    // without its last line feed. In each the caller cannot confirm that its text arrived, so the
    // outcome is unknown, and the PATCH is counted once, never repeated.
    const std::vector<Case> cases = {
        {"429", [](FakeHelo &h) { h.write_reply = Reply{.status = 429, .body = "{}"}; }, 1},
        {"drop after the body",
         [](FakeHelo &h) { h.write_reply = Reply{.body = std::string(4096, ' ') + "{}", .truncate = true}; },
         1},
        {"stripped line feed", [](FakeHelo &h) { h.strip_final_line_feed = true; }, 1},
    };
    std::size_t patches = 0;
    for (const auto &c : cases) {
        w.repo.write(path, "<p>new " + c.what + "</p>\n");
        int before = w.commits();
        c.fault(w.helo);
        // Read from the store in each round, because the fingerprint must be that of the template
        // as it stands at Helo.
        auto current = helo::template_from_json(w.helo.store[T1]).value();
        auto out = upload(w, path, T1, current.fingerprint(), "Spring Sale! 2025");
        EXPECT_EQ(error_of(out, "(uploaded)"), "upload_unknown") << c.what;
        // Only the preparing commit is added; it stays as the trace of an upload whose result is
        // not known.
        EXPECT_EQ(w.commits(), before + 1) << c.what;
        EXPECT_EQ(w.subject(), "Prepare Helo template upload\n") << c.what;
        patches += c.patches;
        EXPECT_EQ(w.helo.fake.server.count("PATCH", "/templates/" + T1), patches) << c.what;
        w.helo.write_reply.reset();
        w.helo.strip_final_line_feed = false;
    }
    std::size_t pending = 0;
    // Each attempt has a state file of its own, so an earlier pending one is not overwritten.
    for (const auto &state : upload_states(w))
        pending += Json::parse(state)["state"] == "pending";
    EXPECT_EQ(pending, 3u);

    // A pending link is not offered for a source that is a record path already.
    auto links = helo::sync_links(w.repo.root(), CONNECTION);
    ASSERT_TRUE(links) << links.error();
    // The three pending uploads share the record's single path, so only the record's own link
    // remains.
    EXPECT_EQ(links->size(), 1u);

    // A stale revision and a stale fingerprint write nothing.
    int before = w.commits();
    // The last case did store its text and raised the version from 3 to 4, so the imported
    // fingerprint no longer holds.
    auto current = helo::template_from_json(w.helo.store[T1]).value();
    EXPECT_EQ(w.run(helo::Upload{path, T1, "n", "s", "stale", current.fingerprint()}).error(),
              "review_again");
    // Uploading over an existing template without a reviewed fingerprint is refused in the same
    // way as with an outdated one.
    EXPECT_EQ(upload(w, path, T1, std::nullopt).error(), "remote_changed");
    EXPECT_EQ(w.commits(), before);

    // An update through the record's own path verifies and moves the baseline.
    auto done = upload(w, path, T1, current.fingerprint(), "Spring Sale! 2025");
    ASSERT_TRUE(done) << done.error();
    auto record = helo::read_record(w.repo.root(), CONNECTION, T1).value();
    EXPECT_EQ(record.baseline.html, w.repo.read(path));
    EXPECT_EQ(record.source_stem, stem_of(T1, "spring_sale_2025"));
}

TEST(HeloUpload, PayloadRulesAndHandEditedPendingFile) {
    auto mjml = sample();
    struct Case {
        std::string path;
        std::string content;
        std::string name;
        std::optional<helo::Template> baseline;
        std::string error; // "" built
    };
    // A name may have 64 characters but must not be blank. Plain text of 100,001 characters is too
    // long, while HTML of that size passes. A baseline with MJML accepts only an MJML source.
    const std::vector<Case> cases = {
        {"a.html", "<p>", std::string(64, 'n'), std::nullopt, ""},
        {"a.html", "<p>", "   ", std::nullopt, "invalid_template"},
        {"a.html", "<p>", std::string(65, 'n'), std::nullopt, "invalid_template"},
        {"a.md", "<p>", "n", std::nullopt, "invalid_source"},
        {"a.txt", std::string(100'001, 'x'), "n", std::nullopt, "invalid_template"},
        {"a.html", std::string(100'001, 'x'), "n", std::nullopt, ""},
        {"a.html", "  \n", "n", std::nullopt, "invalid_template"},
        {"a.html", "<p>", "n", mjml, "mjml_source_required"},
        {"a.mjml", "<mjml>", "n", mjml, ""},
    };
    // 64 letters that take 128 bytes in UTF-8: the name limit counts characters, not bytes.
    std::string e_acute_64;
    for (int i = 0; i < 64; ++i)
        e_acute_64 += "é";
    EXPECT_TRUE(helo::upload_payload("a.html", "<p>", e_acute_64, "s", std::nullopt));
    for (const auto &c : cases) {
        auto out = helo::upload_payload(c.path, c.content, c.name, "s", c.baseline);
        EXPECT_EQ(out ? std::string() : out.error(), c.error) << c.path << " " << c.name.size();
    }
    // An empty MJML body in the baseline counts as none, so HTML is accepted. The payload then
    // carries the baseline's version, 3, which the payload of a new template lacks.
    auto empty_mjml = mjml;
    empty_mjml.mjml = "";
    auto payload = helo::upload_payload("a.Htm", "<p>", "n", "s", empty_mjml);
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->dump(), R"({"html":"<p>","name":"n","subject":"s","version":3})");

    // The pending file edited by hand before the verifying step: that commit is refused and the
    // file stays as edited.
    TempRepo repo;
    repo.commit("start", {{"emails/a.html", "<p>a</p>"}});
    // Calls the two halves of an upload directly, without Helo in between, so the pending file can
    // be changed at the one moment that matters.
    auto prepared = helo::prepare_upload(repo.root(), CONNECTION, "emails/a.html", "n", "s",
                                         project::digest("<p>a</p>"), std::nullopt);
    ASSERT_TRUE(prepared) << prepared.error();
    auto pending = repo.read(prepared->state_path);
    EXPECT_EQ(
        pending,
        R"({"connection":")" + CONNECTION +
            R"(","payload":{"html":"<p>a</p>","name":"n","subject":"s"},"remote":null,"source":"emails/a.html","state":"pending"})"
            "\n");
    EXPECT_EQ(prepared->digest, project::digest(pending));
    // One space at the end leaves the JSON's meaning alone but changes its digest. The finishing
    // step goes by the digest that was prepared, so the edit is not overwritten.
    repo.write(prepared->state_path, pending + " ");
    // A reply that matches the payload in name, subject and HTML, so the refusal below is due to
    // the edited file alone.
    auto fetched = sample(NEW_ID, "n");
    fetched.subject = "s";
    fetched.html = "<p>a</p>";
    fetched.mjml.reset();
    auto head = repo.head();
    EXPECT_FALSE(
        helo::finish_upload(repo.root(), CONNECTION, "emails/a.html", std::nullopt, *prepared, fetched));
    EXPECT_EQ(repo.head(), head);
    EXPECT_EQ(repo.read(prepared->state_path), pending + " ");
    // Now the fetched HTML differs from the payload by one line feed, which is enough to leave the
    // outcome unknown.
    fetched.html = "<p>a</p>\n";
    EXPECT_EQ(helo::finish_upload(repo.root(), CONNECTION, "emails/a.html", std::nullopt, *prepared, fetched)
                  .error(),
              "upload_unknown");
}

TEST(HeloPreview, ValueRules) {
    auto t = sample();
    EXPECT_EQ(helo::preview_value(t, "x").error(), "remote_changed");
    // Rendered HTML is preferred when there is any, and the MJML is then left out of the answer.
    auto both = helo::preview_value(t, t.fingerprint());
    ASSERT_TRUE(both);
    EXPECT_EQ((*both)["html"], *t.html);
    EXPECT_EQ((*both)["mjml"], nullptr);
    EXPECT_EQ((*both)["rendered"], true);
    // HTML of blanks only counts as missing, so the preview falls back to the MJML and says that
    // it is not rendered. The fingerprint is taken again after each change, or the answer would be
    // "remote_changed".
    t.html = "  ";
    auto mjml = helo::preview_value(t, t.fingerprint());
    ASSERT_TRUE(mjml);
    EXPECT_EQ((*mjml)["mjml"], *t.mjml);
    EXPECT_EQ((*mjml)["rendered"], false);
    t.mjml.reset();
    EXPECT_EQ(helo::preview_value(t, t.fingerprint()).error(), "no_editable_provider_html");
    // One byte over 2 MiB (2 * 1,048,576 = 2,097,152).
    t.html = std::string(2'097'153, 'x');
    EXPECT_EQ(helo::preview_value(t, t.fingerprint()).error(), "template_output_too_large");
    t.html = "<p>";
    t.mjml = "";
    EXPECT_EQ((*helo::preview_value(t, t.fingerprint()))["rendered"], true);
}

TEST(HeloPreview, ThroughTheCommand) {
    World w;
    auto t = sample();
    w.helo.add(t);
    // The exact mode name is checked on the way through the command too.
    EXPECT_EQ(w.run(helo::Preview{T1, "Render", t.fingerprint()}).error(), "operation_disabled");
    auto shown = w.run(helo::Preview{T1, "render", t.fingerprint()});
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_EQ((*shown)["html"], *t.html);
    // The fake has no route for T2, and its answer to an unknown path is reported as a missing
    // template.
    EXPECT_EQ(w.run(helo::Read{T2}).error(), "remote_missing");
}

} // namespace
