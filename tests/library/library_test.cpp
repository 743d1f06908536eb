// The beehiiv library: records in a real repository, the request reader, the gates and the
// remote-entry derivations, the `beehiiv_library` reading kinds against a loopback beehiiv, and the
// draft sync links over a folder of receipts.
#include <gtest/gtest.h>

#include <fstream>

#include "cloud/connection_profiles.h"
#include "context/build_info_testing.h"
#include "git/impl.h"
#include "git/writer_state.h"
#include "project/project.h"
#include "drafts/accounts.h"
#include "library/library.h"
#include "library/remote.h"
#include "drafts/records.h"
#include "support/data_home.h"
#include "support/fake_cloud.h"
#include "support/fake_providers.h"
#include "support/fault_scope.h"
#include "support/lock_texts.h"
#include "support/temp_repo.h"

namespace {

namespace fs = std::filesystem;
namespace lib = provider_drafts::library;
using support::Json;
using testing_support::FakeCloud;
using testing_support::RecordedRequest;
using testing_support::Reply;

const std::string PUB = "pub_00000000-0000-4000-8000-000000000001";
const std::string OTHER_PUB = "pub_00000000-0000-4000-8000-000000000002";
// The prefix tells the two kinds of remote object apart. Tests pass TEMPLATE where a draft is
// expected, and the other way round the prefix is what makes the id count as a template's.
const std::string POST = "post_00000000-0000-4000-8000-0000000000a1";
const std::string TEMPLATE = "post_template_00000000-0000-4000-8000-0000000000b1";

// Puts n in hexadecimal into the first and last groups, so different numbers give different ids:
// uuid(10) is 0000000a-0000-4000-8000-00000000000a. The text is 36 characters and its terminator,
// which fits the buffer. The result is already in lower-case canonical form, so it can be compared
// with ids the library returns.
std::string uuid(int n) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%08x-0000-4000-8000-%012x", n, n);
    return buffer;
}

// Builds a valid record with no remote and no open push. The path contains the id, so many records
// can share one project without sharing a source file. The default connection is uuid(900), the
// same id World registers its beehiiv account under, so these records belong to that account
// unless a test passes another.
lib::Record make_record(const std::string &id, lib::Kind kind = lib::Kind::Draft,
                        const std::string &connection = uuid(900)) {
    lib::Record r;
    r.id = id;
    r.connection = connection;
    r.publication = PUB;
    r.kind = kind;
    r.path = "beehiiv/" + std::string(lib::collection_word(kind)) + "/spring-" + id + ".html";
    r.name = "Spring";
    r.subject = "Hi";
    r.details = Json::object();
    return r;
}

// The object with the members of `overrides` set.
Json with(Json object, const Json &overrides) {
    // The object is a copy, so the caller's value stays as it was. Members are replaced whole and
    // not merged in depth: overriding content with a value holding just html drops whatever else
    // content held.
    object.update(overrides);
    return object;
}

// Plain writes: the fixtures write thousands of files, and a synced write each would be slow.
void write_file(const fs::path &file, std::string_view text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

void write_record(const fs::path &root, const lib::Record &record) {
    // Writes the record straight to its place, with no Git edit or commit, so in a repository it
    // stays an uncommitted file until the test commits it. The text is dereferenced unchecked: the
    // record must be one that record_text accepts. A test that needs a broken record edits the
    // JSON text and uses write_file.
    write_file(root / lib::record_path(record.id), *lib::record_text(record) + "\n");
}

// A whole environment for running library actions as window "main": data home, cloud connection,
// provider server, workspace and Git repository. The member order matters, because data is built
// from home and members are destroyed in reverse, so the folder outlives everything that was set
// up on it.
struct World {
    TempDir home;
    ScopedDataHome data{home.path()};
    FakeCloud cloud;
    FakeProviders providers;
    project::Workspace workspace;
    TempRepo repo;
    std::string account;

    explicit World(bool signed_in = true) {
        // The connection state is shared by the process, so what an earlier test left has to go
        // before this world seeds its own tokens or stays signed out.
        cloud::testing::reset_connection();
        if (signed_in)
            cloud.seed(cloud::Tokens{cloud::GrantKind::oauth, "opaque", "r", FakeCloud::NOW + 3600, "ctx-1",
                                     std::nullopt});
        repo.commit("first", {{"README.md", "x\n"}});
        // Makes the repository the project of window "main". Without this, actions naming its root
        // would be answered with wrong_workspace, as they are for "/elsewhere".
        workspace.lock("main")->set(repo.root());
        if (signed_in)
            account = add_account("beehiiv", uuid(900));
    }
    // Lives below the connection profile of "main". The directory is dereferenced unchecked, so
    // this is for worlds that are signed in.
    fs::path drafts() const { return *connection_profiles::directory("main") / "provider-drafts"; }
    // Registers an account in the drafts folder and hands back the id it was given, so a test can
    // use the call directly as a connection. The "us1" value is filled in for mailchimp and left
    // empty for other providers.
    std::string add_account(const std::string &provider, const std::string &id) {
        provider_drafts::Account a{id, *provider_drafts::Provider::from(provider), "Team",
                                   provider == "mailchimp" ? "us1" : "", false};
        auto added = provider_drafts::register_account(drafts(), a, "secret-key");
        EXPECT_TRUE(added) << added.error();
        return id;
    }
    // Takes the same two steps for every action: read the JSON, then run it against the workspace.
    // A reading error gets a "reading: " prefix, so a test that expects an exact error from the
    // command cannot pass because its request was malformed. An empty root means the world's own
    // repository.
    Result<Json> run(const Json &action, std::string root = "") {
        auto read = lib::read_action(action);
        if (!read)
            return fail("reading: " + read.error());
        return lib::beehiiv_library("main", workspace, root.empty() ? repo.root().string() : root, *read);
    }
};

} // namespace

TEST(LibraryRequest, ReadsEachKindByItsMembers) {
    // Folds the outcome into one string: "read" for success, otherwise the error text. The checks
    // below can then tell a refusal with a known text from one where just the refusal matters.
    auto error = [](const Json &value) {
        auto read = lib::read_action(value);
        return read ? std::string("read") : read.error();
    };
    auto unknown = error({{"kind", "Push"}});
    EXPECT_EQ(unknown, "unknown variant `Push`, expected one of `preview`, `link_source`, `list`, `records`, "
                       "`import`, `create_draft`, `source`, `prepare`, `push`, `recover`, `history`, "
                       "`revision`, `restore`, `read_remote`, `reconcile`");
    // The plan is present and valid, so the leading space is the sole reason for refusal: kinds
    // are matched exactly, without trimming.
    EXPECT_NE(error({{"kind", " push"}, {"plan", uuid(1)}}), "read");
    // Members that do not belong to a kind are ignored, here a page on a push, and kind may come
    // after the members that depend on it.
    EXPECT_EQ(error({{"plan", uuid(1)}, {"page", 3}, {"kind", "push"}}), "read");
    EXPECT_EQ(error({{"kind", "push"}}), "missing field `plan`");
    EXPECT_EQ(error({{"kind", "reconcile"}, {"id", uuid(1)}, {"reviewed", "f"}, {"revision", "r"}}),
              "missing field `replace`");
    EXPECT_EQ(error({{"kind", "history"}, {"id", uuid(1)}}), "missing field `offset`");
    // The reader checks the type of page, not its range. Negative, fractional, text and null
    // values are refused here, while 0 reads fine further down and is refused later by
    // validate_entry.
    for (Json page : {Json(-1), Json(1.5), Json("1"), Json(nullptr)})
        EXPECT_NE(error({{"kind", "list"},
                         {"connection", uuid(1)},
                         {"publication", PUB},
                         {"resource", "draft"},
                         {"page", page}}),
                  "read")
            << page;
    // Null is not treated alike everywhere. An import needs its remote and a preview's capture may
    // not be null, but a recover may carry a null remote and an import a null commit, both of
    // which read as absent.
    EXPECT_NE(error({{"kind", "import"},
                     {"connection", uuid(1)},
                     {"publication", PUB},
                     {"resource", "draft"},
                     {"remote", nullptr}}),
              "read");
    EXPECT_NE(error({{"kind", "preview"},
                     {"connection", uuid(1)},
                     {"publication", PUB},
                     {"resource", "draft"},
                     {"remote", POST},
                     {"capture", nullptr}}),
              "read");
    // The content has head_css but no html. The style is optional in a plan, the html is not.
    EXPECT_NE(error({{"kind", "prepare"},
                     {"id", uuid(1)},
                     {"name", "n"},
                     {"subject", "s"},
                     {"content", {{"head_css", "a"}}},
                     {"revision", "r"}}),
              "read");
    EXPECT_NE(error({{"kind", "records"}, {"connection", "nope"}, {"publication", PUB}}), "read");

    auto list = lib::read_action({{"kind", "list"},
                                  {"connection", uuid(1)},
                                  {"publication", PUB},
                                  {"resource", "template"},
                                  {"page", 0}});
    ASSERT_TRUE(list);
    EXPECT_EQ(list->page, 0u);
    EXPECT_EQ(list->resource, lib::Kind::Template);
    // Ids are accepted in other UUID spellings and turned into the canonical one: braces are
    // removed and letters lowered. Everything that builds a path from an id or compares ids relies
    // on this happening at the reader.
    auto recover = lib::read_action(
        {{"kind", "recover"}, {"id", "{AAAAAAAA-0000-4000-8000-00000000000A}"}, {"remote", nullptr}});
    ASSERT_TRUE(recover);
    EXPECT_EQ(recover->id, "aaaaaaaa-0000-4000-8000-00000000000a");
    EXPECT_FALSE(recover->remote);
    auto import = lib::read_action({{"kind", "import"},
                                    {"connection", uuid(1)},
                                    {"publication", PUB},
                                    {"resource", "draft"},
                                    {"remote", POST},
                                    {"commit", nullptr}});
    ASSERT_TRUE(import);
    EXPECT_FALSE(import->commit);
    auto reconcile = lib::read_action(
        {{"kind", "reconcile"}, {"id", uuid(1)}, {"reviewed", "f"}, {"revision", "r"}, {"replace", true}});
    // A reconcile without resolve_conflict reads as not asking for it, so the member has to be
    // sent to take effect.
    ASSERT_TRUE(reconcile);
    EXPECT_FALSE(reconcile->resolve_conflict);
}

TEST(LibraryGates, EntryChecksNamesSlugsAndRemoteValues) {
    // Fills an Action directly and so bypasses the reader, which lets the entry check be tested on
    // values by themselves. The page range it enforces is 1 to 10000, with both ends allowed.
    auto list = [](std::uint32_t page, std::string publication = PUB) {
        lib::Action a;
        a.kind = lib::ActionKind::list;
        a.publication = std::move(publication);
        a.page = page;
        auto checked = lib::validate_entry(a);
        return checked ? std::string("ok") : checked.error();
    };
    EXPECT_EQ(list(0), "invalid_destination");
    EXPECT_EQ(list(10001), "invalid_destination");
    EXPECT_EQ(list(1), "ok");
    EXPECT_EQ(list(10000), "ok");
    EXPECT_EQ(list(1, "pub_nope"), "invalid_identifier");
    // The prefix is compared case-sensitively, yet the UUID behind it may be written without
    // hyphens, as the next check shows.
    EXPECT_EQ(list(1, "PUB_00000000-0000-4000-8000-000000000001"), "invalid_identifier");
    EXPECT_EQ(list(1, "pub_00000000000040008000000000000001"), "ok");
    {
        // Page 0 is invalid by itself, so getting operation_disabled here shows that the feature
        // switch is checked before the values.
        build_info::testing::ScopedDisable off("integrations.providers.beehiiv.library.drafts.browse");
        EXPECT_EQ(list(0), "operation_disabled");
    }
    lib::Action preview;
    preview.kind = lib::ActionKind::preview;
    preview.publication = PUB;
    preview.remote = POST;
    // A preview that captures must also carry the reviewed value; with it missing the answer is
    // invalid_identifier, and setting it makes the same action pass. The template id that follows
    // fails again because this preview is not for a template.
    preview.capture = true;
    EXPECT_EQ(lib::validate_entry(preview).error(), "invalid_identifier");
    preview.reviewed = "f";
    EXPECT_TRUE(lib::validate_entry(preview));
    preview.remote = TEMPLATE;
    EXPECT_EQ(lib::validate_entry(preview).error(), "invalid_identifier");
    lib::Action link;
    link.kind = lib::ActionKind::link_source;
    link.publication = PUB;
    {
        build_info::testing::ScopedDisable off("integrations.providers.sync.push");
        EXPECT_EQ(lib::validate_entry(link).error(), "operation_disabled");
    }
    // The link above depended on the sync push switch. Asking for no commit adds a second
    // condition, the pushWithoutCommit switch, so turning off that one is enough to refuse this
    // link.
    link.commit = false;
    {
        build_info::testing::ScopedDisable off("integrations.providers.beehiiv.library.pushWithoutCommit");
        EXPECT_EQ(lib::validate_entry(link).error(), "operation_disabled");
    }
    {
        // The switch turned off here is not the one asked for: turning off reading for beehiiv
        // turns off the library as a whole.
        build_info::testing::ScopedDisable off("integrations.providers.beehiiv.read");
        EXPECT_EQ(lib::require("enabled").error(), "operation_disabled");
    }

    std::string tab_name = "a\tb";
    // The limit is 300 characters, and text of nothing but spaces is no name. Line breaks and NUL
    // are refused but a tab is not. The NUL case gives its length explicitly, since a plain
    // literal would end at "a" and be accepted. Padding is valid here; prepare is what trims it.
    for (auto [text, ok] : std::vector<std::pair<std::string, bool>>{{std::string(300, 'a'), true},
                                                                     {std::string(301, 'a'), false},
                                                                     {"   ", false},
                                                                     {"a\nb", false},
                                                                     {"a\rb", false},
                                                                     {std::string("a\0b", 3), false},
                                                                     {tab_name, true},
                                                                     {" padded ", true}})
        EXPECT_EQ(bool(lib::valid_name(text)), ok) << text;

    // Characters outside letters and digits become a hyphen each, so the comma and the space give
    // two in a row, and the hyphen from the final mark is trimmed. If nothing is left, the slug is
    // "email". The length stops at 70.
    EXPECT_EQ(lib::slug("Spring Sale, Now!"), "spring-sale--now");
    EXPECT_EQ(lib::slug("!!!"), "email");
    EXPECT_EQ(lib::slug(std::string(100, 'A')), std::string(70, 'a'));
    // The accented letter is two bytes in UTF-8 but yields one hyphen, and the space gives the
    // second. Working byte by byte would give three.
    EXPECT_EQ(lib::slug("Café 2"), "caf--2");

    // A name member wins as soon as it is present, even when empty; title is consulted when name
    // is absent, and "Untitled" when both are. A number is turned into its text instead of being
    // refused.
    EXPECT_EQ(lib::title({{"name", ""}, {"title", "T"}}), "");
    EXPECT_EQ(lib::title({{"name", 42}}), "42");
    EXPECT_EQ(lib::title({{"title", "T"}}), "T");
    EXPECT_EQ(lib::title(Json::object()), "Untitled");
    EXPECT_EQ(lib::subject({{"email_settings", {{"email_subject_line", "S"}}}}), "S");
    // The top-level subject_line is preferred over the one nested in email_settings, which serves
    // as the fallback.
    EXPECT_EQ(lib::subject({{"subject_line", "A"}, {"email_settings", {{"email_subject_line", "S"}}}}), "A");
    EXPECT_EQ(lib::subject(Json::object()), "");

    Json object = {{"id", POST},
                   {"title", "T"},
                   {"stats", {{"opens", 1}}},
                   {"content", {{"free", {{"email", "<p>x</p>"}, {"web", "w"}}}}}};
    // The fingerprint answers whether the remote object changed in a way that matters to a push.
    // Opens and the web rendering may change without affecting it, while the title and the email
    // html do affect it. If statistics counted, a draft would look stale merely because its
    // numbers moved.
    auto base = lib::fingerprint(object);
    EXPECT_EQ(base.size(), 64u);
    Json changed = object;
    changed["stats"]["opens"] = 9;
    changed["content"]["free"]["web"] = "other";
    EXPECT_EQ(lib::fingerprint(changed), base);
    // Rebuilds the object with its top-level members in reverse order. The fingerprint must not
    // depend on the order in which a provider happens to send them.
    Json reordered = Json::object();
    for (auto it = object.rbegin(); it != object.rend(); ++it)
        reordered[it.key()] = it.value();
    EXPECT_EQ(lib::fingerprint(reordered), base);
    changed["title"] = "U";
    EXPECT_NE(lib::fingerprint(changed), base);
    // Starts again from the original, so the email html is the single difference in the next
    // comparison and the changed title cannot account for it.
    changed = object;
    changed["content"]["free"]["email"] = "<p>y</p>";
    EXPECT_NE(lib::fingerprint(changed), base);
    // Details are what a record keeps of the remote object; statistics and content are left out.
    EXPECT_EQ(lib::details(object), (Json{{"id", POST}, {"title", "T"}}));

    EXPECT_EQ(*lib::html(object), "<p>x</p>");
    // Two failures are kept apart: html that is there but blank is invalid_source, while an object
    // without the content member has no_editable_provider_html.
    EXPECT_EQ(lib::html({{"content", {{"free", {{"email", " \n "}}}}}}).error(), "invalid_source");
    EXPECT_EQ(lib::html({{"title", "T"}}).error(), "no_editable_provider_html");
    // The same status is refused when the flag is true and accepted when it is false, so the
    // status rule does not apply to every call.
    EXPECT_EQ(lib::editable(true, {{"status", "confirmed"}}).error(), "ineligible_draft");
    EXPECT_TRUE(lib::editable(false, {{"status", "confirmed"}}));
}

TEST(LibraryRecords, ValidateAndTheRecordFile) {
    // One path rule to check. An empty error means the record must validate; remote is left unset
    // where the case is about the path alone.
    struct Case {
        std::string path;
        lib::Kind kind;
        bool local;
        std::optional<std::string> remote;
        std::string error;
    };
    auto D = lib::Kind::Draft;
    // A record that is not a local source must lie in the folder of its kind, so a draft under
    // templates fails until local is true. A local source may lie anywhere in the project, but the
    // other rules still hold for it: no absolute path, no "..", no empty path. The html extensions
    // are matched without regard to case, and a remote id must fit the kind.
    for (const auto &c : std::vector<Case>{
             {"beehiiv/drafts/a.HTML", D, false, {}, ""},
             {"beehiiv/drafts/a.htm", D, false, POST, ""},
             {"beehiiv/templates/a.html", D, false, {}, "invalid_source"},
             {"beehiiv/templates/a.html", D, true, {}, ""},
             {"emails/deep/a.html", D, true, {}, ""},
             {"beehiiv/drafts/.a.html", D, false, {}, "invalid_source"},
             {"beehiiv/drafts//a.html", D, false, {}, "invalid_source"},
             {"/beehiiv/drafts/a.html", D, true, {}, "invalid_source"},
             {"beehiiv/drafts/../a.html", D, true, {}, "invalid_source"},
             {"beehiiv/drafts/a.txt", D, false, {}, "invalid_source"},
             {"", D, true, {}, "invalid_source"},
             {"beehiiv/drafts/a.html", D, false, TEMPLATE, "invalid_identifier"},
             {"beehiiv/templates/a.html", lib::Kind::Template, false, TEMPLATE, ""},
         }) {
        auto r = make_record(uuid(1), c.kind);
        r.path = c.path;
        r.local_source = c.local;
        r.remote = c.remote;
        auto checked = lib::validate(r);
        EXPECT_EQ(checked ? "" : checked.error(), c.error) << c.path;
    }
    auto r = make_record(uuid(1));
    r.version = 2;
    EXPECT_EQ(lib::validate(r).error(), "invalid_source");

    TempRepo repo;
    auto record = make_record(uuid(7));
    record.remote = POST;
    // Members are given out of order at two depths. The file is written with details sorted at
    // both, which keeps its text stable between writes.
    record.details = {{"zeta", 1}, {"alpha", {{"y", 2}, {"b", "ü"}}}};
    record.versions = {{POST, std::nullopt}, {POST, std::string(40, 'a')}};
    auto edit = lib::record_edit(repo.root(), record);
    ASSERT_TRUE(edit) << edit.error();
    // The edit carries what it expects to find on disk. For a new record that is nothing; once the
    // file exists, the edit made at the end of this test has a value. This is how a write can
    // notice that the file is not in the state it was planned against.
    EXPECT_FALSE(edit->expected);
    EXPECT_TRUE(edit->content.ends_with("}\n") && !edit->content.ends_with("\n\n"));
    // A false synced_file is left out of the file altogether, whereas an unset pending is written
    // as null. Readers must therefore take a missing synced_file as false.
    EXPECT_EQ(edit->content.find("synced_file"), std::string::npos);
    EXPECT_NE(edit->content.find("\"pending\": null"), std::string::npos);
    EXPECT_NE(
        edit->content.find("\"alpha\": {\n      \"b\": \"ü\",\n      \"y\": 2\n    },\n    \"zeta\": 1"),
        std::string::npos)
        << edit->content;
    write_file(repo.root() / edit->path, edit->content);
    auto back = lib::read_record(repo.root(), uuid(7));
    ASSERT_TRUE(back) << back.error();
    // The file holds sorted details, so the original has to be sorted as well before the two
    // records can compare equal.
    record.details = support::sort_keys(record.details);
    EXPECT_EQ(*back, record);
    record.synced_file = true;
    EXPECT_NE(lib::record_edit(repo.root(), record)->content.find("\"synced_file\": true"),
              std::string::npos);
    EXPECT_TRUE(lib::record_edit(repo.root(), record)->expected);
}

TEST(LibraryRecords, ListingSkipsOtherFilesAndFailsOnABadRecord) {
    TempRepo repo;
    auto root = repo.root();
    // A project without the library folder has an empty library; that is not an error.
    EXPECT_TRUE(lib::records(root)->empty());
    auto a = make_record(uuid(1));
    write_record(root, a);
    // None of these count as records: the rendered and snapshot copies, a JSON name that is not a
    // UUID, a bare extension, an extension in upper case, and a folder. They are skipped by name,
    // so the unusable "{}" bodies do no harm.
    write_file(root / lib::rendered_path(a.id), "<p>r</p>");
    write_file(root / lib::snapshot_path(a.id), "<p>s</p>");
    write_file(root / ".lanternix/beehiiv/notes.json", "{}");
    write_file(root / ".lanternix/beehiiv/.json", "{}");
    write_file(root / (".lanternix/beehiiv/" + uuid(2) + ".JSON"), "{}");
    fs::create_directories(root / ".lanternix/beehiiv/sub");
    auto listed = lib::records(root);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0], a);

    auto text = *lib::record_text(make_record(uuid(3)));
    // Overwrites the file of record 3 and lists again, so each call tests one body and leaves
    // nothing of the one before. A file with a record's name is never skipped: if it is bad, the
    // whole listing fails.
    auto bad = [&](std::string body) {
        write_file(root / lib::record_path(uuid(3)), body);
        auto out = lib::records(root);
        return out ? std::string("ok") : out.error();
    };
    EXPECT_EQ(bad(with(Json::parse(text), {{"version", 2}}).dump()), "invalid_source");
    auto without = Json::parse(text);
    without.erase("details");
    // The two errors mark two stages. A missing member or an unknown kind means the text cannot be
    // read as a record and gives storage_unavailable. A body that reads but breaks a rule, such as
    // version 2 or an id that differs from the file name, gives invalid_source.
    EXPECT_EQ(bad(without.dump()), "storage_unavailable");
    EXPECT_EQ(bad(with(Json::parse(text), {{"kind", "post"}}).dump()), "storage_unavailable");
    EXPECT_EQ(bad(with(Json::parse(text), {{"id", uuid(4)}}).dump()), "invalid_source");
    // Optional members may be absent and unknown ones are ignored, so a record with these
    // differences still lists.
    auto lenient = Json::parse(text);
    lenient.erase("pending");
    lenient.erase("remote");
    lenient["extra"] = 1;
    EXPECT_EQ(bad(lenient.dump()), "ok");
    // A record file named in another UUID form is read under its canonical name.
    fs::remove(root / lib::record_path(uuid(3)));
    // The number is chosen for its hexadecimal letters: uuid(3) consists of digits and would be
    // the same in upper case. Unlike the file with the upper-case extension, this one is not
    // passed over; it makes the listing fail.
    auto upper = uuid(0xabc);
    for (auto &c : upper)
        c = char(std::toupper(c));
    write_file(root / (".lanternix/beehiiv/" + upper + ".json"), *lib::record_text(make_record(uuid(0xabc))));
    EXPECT_FALSE(lib::records(root));
}

TEST(LibraryRecords, ListingLimits) {
    // Created without a Git repository, since listing works on the folder alone.
    TempRepo repo(false);
    auto root = repo.root();
    fs::create_directories(root / lib::FOLDER);
    for (int i = 1; i <= 1000; ++i)
        write_record(root, make_record(uuid(i)));
    // Adds 3,096 empty files to the 1,000 records, which makes 4,096 entries: both limits are
    // reached exactly and the listing still works.
    for (int i = 0; i < 3096; ++i)
        std::ofstream(root / lib::FOLDER / ("x" + std::to_string(i)));
    auto listed = lib::records(root);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed->size(), 1000u);
    // Entry number 4,097. It is no record, but files that are skipped still count towards the
    // entry limit.
    std::ofstream(root / lib::FOLDER / "one-more");
    EXPECT_EQ(lib::records(root).error(), "library_full");
    fs::remove(root / lib::FOLDER / "one-more");
    // Separates the second limit from the first. Removing both files leaves 4,095 entries, and the
    // new record makes 4,096, which is allowed; the failure can now come from the 1,001st record
    // alone.
    fs::remove(root / lib::FOLDER / "x0");
    write_record(root, make_record(uuid(1001)));
    EXPECT_EQ(lib::records(root).error(), "library_full");
}

// A write that would add a record past what the listing reads is refused before anything is
// written, so the library stays listable; with room again the same write goes through.
TEST(LibraryRecords, WritesStopAtTheListingLimits) {
    TempRepo repo;
    repo.commit("first", {{"emails/a.html", "<p>a</p>\n"}});
    const auto root = repo.root();
    // Builds a remote object whose html follows its title, so the template and the draft used here
    // have different content.
    auto remote = [](const std::string &id, const std::string &title) {
        return Json{{"id", id},
                    {"title", title},
                    {"subject_line", "Hi"},
                    {"status", "draft"},
                    {"content", {{"free", {{"email", "<p>" + title + "</p>"}}}}}};
    };
    auto made = lib::import_with_history(root, uuid(900), PUB, lib::Kind::Template,
                                         remote(TEMPLATE, "Spring"), fetch_history::Mode::Commit);
    ASSERT_TRUE(made) << made.error();
    // The imported template is itself a record, so the loop adds 999 to reach 1,000. Its id is
    // kept because creating a draft needs an existing template to start from.
    const std::string template_id = made->first.id;
    for (int i = 1; i < 1000; ++i)
        write_record(root, make_record(uuid(i)));
    // Everything is committed before the first comparison, so the status part of the state starts
    // out clean and any leftover of a refused write shows up in it.
    repo.git({"add", "-A"});
    repo.git({"commit", "-qm", "records"});

    const auto object = remote(POST, "Summer");
    struct Case {
        std::string name;
        std::function<Result<std::string>()> write;
    };
    // The writers return different result types. This reduces them to one, so a single table can
    // hold them all: a fixed text for success, the original error otherwise.
    auto done = [](const auto &result) -> Result<std::string> {
        return result ? Result<std::string>("written") : fail(result.error());
    };
    // Covers linking, creating and importing, with and without a commit and with and without a
    // remote object. They add records by separate functions, and the limit has to hold in each.
    const Case cases[] = {
        {"link a file",
         [&] {
             return done(lib::link_source_remote(root, uuid(901), PUB, lib::Kind::Draft, "emails/a.html", "A",
                                                 "Hi", nullptr, lib::PushHistory::commit));
         }},
        {"link a file to a remote draft, files only",
         [&] {
             return done(lib::link_source_remote(root, uuid(901), PUB, lib::Kind::Draft, "emails/a.html", "A",
                                                 "Hi", &object, lib::PushHistory::files));
         }},
        {"create a draft", [&] { return done(lib::create_draft(root, template_id, "Sale", "Hello")); }},
        {"import",
         [&] {
             return done(lib::import_with_history(root, uuid(900), PUB, lib::Kind::Draft, object,
                                                  fetch_history::Mode::Commit));
         }},
        {"import files only",
         [&] {
             return done(lib::import_with_history(root, uuid(900), PUB, lib::Kind::Draft, object,
                                                  fetch_history::Mode::FilesOnly));
         }},
    };
    // Joins three views of the repository: the current commit, the status with untracked files
    // listed one by one, and the count of loose objects. The last catches a blob written to the
    // object store and then abandoned, which neither of the others would show.
    auto state = [&] {
        return repo.head() + repo.git({"status", "--porcelain", "--untracked-files=all"}) +
               repo.git({"count-objects"});
    };
    auto full = [&](const std::string &why) {
        for (const auto &c : cases) {
            SCOPED_TRACE(why + ": " + c.name);
            // Taken anew for each case, so a write that leaves something behind is reported under
            // its own name and does not make the cases after it fail.
            const auto before = state();
            EXPECT_EQ(c.write(), Result<std::string>(fail("library_full")));
            EXPECT_EQ(state(), before);
        }
        auto listed = lib::records(root);
        ASSERT_TRUE(listed) << listed.error();
        EXPECT_EQ(listed->size(), 1000u);
    };
    full("1,000 records");

    // 999 records in 4,096 entries: the record would fit, the entry would not.
    fs::remove(root / lib::record_path(uuid(999)));
    // 999 records and 3,097 other files make 4,096 entries. A link would need entry 4,097, so it
    // is refused although the record count alone would allow it.
    for (int i = 0; i < 3097; ++i)
        std::ofstream(root / lib::FOLDER / ("x" + std::to_string(i)));
    repo.git({"add", "-A"});
    repo.git({"commit", "-qm", "fill"});
    EXPECT_EQ(lib::link_source_remote(root, uuid(901), PUB, lib::Kind::Draft, "emails/a.html", "A", "Hi",
                                      nullptr, lib::PushHistory::commit)
                  .error(),
              "library_full");

    // Frees one entry: the link brings the folder from 4,095 back to 4,096 entries and from 999 to
    // 1,000 records, so both limits are met exactly and the write goes through.
    fs::remove(root / lib::FOLDER / "x0");
    auto linked = lib::link_source_remote(root, uuid(901), PUB, lib::Kind::Draft, "emails/a.html", "A", "Hi",
                                          nullptr, lib::PushHistory::commit);
    ASSERT_TRUE(linked) << linked.error();
    auto listed = lib::records(root);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed->size(), 1000u);
}

TEST(LibraryRepository, OpensOnlyTheProjectsOwnRepositoryAndCommitsWithAFallbackAuthor) {
    {
        TempRepo repo(false);
        TempDir elsewhere;
        git_repository *raw = nullptr;
        // The handle is freed at once because just the repository on disk is needed. Its .git
        // folder is then linked into the project, and both ways of opening refuse it: a repository
        // that really lives elsewhere is not the project's own.
        ASSERT_EQ(git_repository_init(&raw, (elsewhere.path() / "r").c_str(), 0), 0);
        git_repository_free(raw);
        fs::create_directory_symlink(elsewhere.path() / "r" / ".git", repo.root() / ".git");
        EXPECT_EQ(lib::read_repository(repo.root()).error(), "invalid_source");
        EXPECT_EQ(lib::repository(repo.root()).error(), "invalid_source");
    }
    {
        TempRepo repo(false);
        // Opening for reading never creates a repository. Opening for writing does, provided the
        // git.initialize switch is on, so the order here matters: the refusals come first, while
        // there is still no .git folder.
        EXPECT_EQ(lib::read_repository(repo.root()).error(), "git_required");
        {
            build_info::testing::ScopedDisable off("git.initialize");
            EXPECT_EQ(lib::repository(repo.root()).error(), "git_required");
        }
        EXPECT_TRUE(lib::repository(repo.root()));
        EXPECT_TRUE(fs::is_directory(repo.root() / ".git"));
    }
    TempRepo repo;
    repo.commit("first", {{"a.html", "<p>a</p>\n"}});
    auto record = make_record(uuid(3));
    // The edit is built against the current folder and then passed to commit, which both writes
    // the file and records it. The last check reads the record from the working tree, not from the
    // commit.
    auto edits = std::vector<git::Edit>{*lib::record_edit(repo.root(), record)};
    auto id = lib::commit(repo.root(), "Record beehiiv drafts version: Spring", edits);
    ASSERT_TRUE(id) << id.error();
    // The author is printed along with the subject because this repository has no name set by the
    // test. PushWorld sets one, and its commits carry that name instead.
    EXPECT_EQ(repo.git({"log", "-1", "--format=%an|%s"}),
              "Lanternix|Record beehiiv drafts version: Spring\n");
    EXPECT_EQ(*lib::read_record(repo.root(), uuid(3)), record);
}

namespace {

// A complete request to link a file as a draft for the world's account. It leaves commit out, so
// the link takes the default, which makes a commit.
Json link_action(const World &world, const std::string &path) {
    return {{"kind", "link_source"}, {"connection", world.account},
            {"publication", PUB},    {"resource", "draft"},
            {"path", path},          {"name", "Page"},
            {"subject", "Hi"}};
}

} // namespace

// A lock left on the index (a crashed git, an editor's plug-in) refuses a link before anything is
// written: HEAD, every branch, the index and the working tree stay byte for byte, and the same link
// goes through once the lock is removed.
TEST(LibraryLink, AStaleIndexLockRefusesWithNothingChangedUntilRemoved) {
    World world;
    world.repo.commit("source", {{"emails/f1.html", "<p>one</p>\n"}});
    // Resolved before use, since the expected message contains the full path of the lock and must
    // match it letter for letter.
    const auto lock = fs::canonical(world.repo.root()) / ".git" / "index.lock";
    world.repo.write(".git/index.lock", "");
    // Taken after the lock has been written, so the lock is part of what must stay the same: the
    // refused link may not remove it either.
    const auto before = writer_state::files(world.repo);

    auto refused = world.run(link_action(world, "emails/f1.html"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), lock_texts::index_locked(lock.string()));
    EXPECT_EQ(writer_state::files(world.repo), before);

    fs::remove(lock);
    auto linked = world.run(link_action(world, "emails/f1.html"));
    ASSERT_TRUE(linked) << linked.error();
    auto id = (*linked)["id"].get<std::string>();
    EXPECT_EQ(world.repo.git({"log", "-1", "--format=%s"}), "Link local source to beehiiv\n");
    // Compares the record in the commit with the one in the working tree, and the clean status
    // then shows that the index agrees with both.
    EXPECT_EQ(world.repo.git({"show", "HEAD:" + lib::record_path(id)}),
              world.repo.read(lib::record_path(id)));
    EXPECT_EQ(world.repo.git({"status", "--porcelain"}), "");
}

// A link whose index could not be put in place after its branch moved (a disk that fails the write)
// says it was committed; the same link asked again finishes it. Where git moved on meanwhile (the
// user committed from a terminal), every library write names the journal and the way out, and
// taking it lets the library write again.
TEST(LibraryLink, ALinkCommittedWithoutItsIndexIsFinishedOrNamesItsJournal) {
    // Runs a link in which just the index step fails, as if the disk were full. The fault lasts
    // until this function returns, so later runs write normally. HEAD is read after the run, so
    // finding it in the message shows that the branch had already moved to the new commit.
    auto committed_without_index = [](World &world, const std::string &path) {
        FaultScope full([](std::string_view step, std::size_t) -> Status {
            return step == "index" ? fail("No space left on device") : Status{};
        });
        auto linked = world.run(link_action(world, path));
        ASSERT_FALSE(linked);
        EXPECT_EQ(linked.error(), "The change was committed as " + world.repo.head() +
                                      ", but Git's index was not updated (No space left on device). The next "
                                      "import here, or the Git recovery, brings the index up to date.");
    };
    {
        World world;
        world.repo.commit("source", {{"emails/f1.html", "<p>one</p>\n"}});
        committed_without_index(world, "emails/f1.html");
        const auto commit = world.repo.head();
        // The answer is already_imported because the link did take effect the first time. The same
        // call also finishes the interrupted work: HEAD stays where it was, the status becomes
        // clean and the journal is gone.
        EXPECT_EQ(world.run(link_action(world, "emails/f1.html")).error(), "already_imported");
        EXPECT_EQ(world.repo.head(), commit);
        EXPECT_EQ(world.repo.git({"status", "--porcelain"}), "");
        EXPECT_FALSE(fs::exists(world.repo / ".git/lanternix-import.json"));
    }
    World world;
    world.repo.commit("source", {{"emails/f1.html", "<p>one</p>\n"}, {"emails/f2.html", "<p>two</p>\n"}});
    committed_without_index(world, "emails/f1.html");
    const auto interrupted = world.repo.head();
    // Commits from the index that was never updated. That index lacks the new record, so this
    // commit takes it out again while the file remains in the working tree, and HEAD is no longer
    // the commit the journal speaks of.
    world.repo.git({"commit", "-q", "-m", "third"});
    const auto journal = fs::canonical(world.repo.root()) / ".git" / "lanternix-import.json";
    const auto wedged = "Git changed after an interrupted import. Review the working tree before continuing. "
                        "The interrupted import is commit " +
                        interrupted + ". Once the working tree is as it should be, remove \"" +
                        journal.string() + "\" and try again.";
    // The link and the Git recovery must give the same text, with the commit and the journal's
    // path in it. Neither may guess a repair, because the user's own commit came in between.
    EXPECT_EQ(world.run(link_action(world, "emails/f2.html")).error(), wedged);
    EXPECT_EQ(git::git_recover(world.workspace, "main").error(), wedged);

    // The user looks, keeps the record the terminal's commit left out, and removes the journal.
    world.repo.git({"add", ".lanternix"});
    world.repo.git({"commit", "-q", "-m", "keep the link"});
    ASSERT_TRUE(fs::remove(journal));
    // False and no error: with the journal removed there is nothing left to recover, and the link
    // that follows can proceed.
    EXPECT_EQ(git::git_recover(world.workspace, "main"), Result<bool>(false));
    auto linked = world.run(link_action(world, "emails/f2.html"));
    ASSERT_TRUE(linked) << linked.error();
    // The log runs from newest to oldest. The interrupted link stays in the history beneath the
    // user's two commits; nothing was rewritten to make room for the second link.
    EXPECT_EQ(
        world.repo.git({"log", "--format=%s"}),
        "Link local source to beehiiv\nkeep the link\nthird\nLink local source to beehiiv\nsource\nfirst\n");
    EXPECT_EQ(world.repo.git({"status", "--porcelain"}), "");
    // One record for each linked file: the first survived because the user added it back before
    // the journal was removed.
    EXPECT_EQ(world.run({{"kind", "records"}, {"connection", world.account}, {"publication", PUB}})->size(),
              2u);
}

TEST(LibraryRecords, SyncedSourceFallsBackInOrder) {
    TempRepo repo;
    auto head = repo.commit("first", {{"beehiiv/drafts/a.html", "<p>committed</p>"}});
    auto blob = repo.git({"rev-parse", "HEAD:beehiiv/drafts/a.html"});
    // Git ends its output with a newline, which must go before the text can serve as a blob id.
    blob.pop_back();
    auto record = make_record(uuid(1));
    EXPECT_FALSE(lib::synced_source(repo.root(), record));
    write_file(repo.root() / lib::rendered_path(record.id), "<p>rendered</p>");
    EXPECT_EQ(*lib::synced_source(repo.root(), record), "<p>rendered</p>");
    record.synced_blob = blob;
    EXPECT_EQ(*lib::synced_source(repo.root(), record), "<p>committed</p>");
    // An id that names no object in the repository. The lookup does not fail but moves on to the
    // rendered copy, so the order is the blob first, then the rendered file.
    record.synced_blob = std::string(40, 'e');
    EXPECT_EQ(*lib::synced_source(repo.root(), record), "<p>rendered</p>");
    // With synced_file set, the snapshot is the one source considered. The rendered copy still
    // exists here and is not used, so without a snapshot there is no synced source at all.
    record.synced_file = true;
    EXPECT_FALSE(lib::synced_source(repo.root(), record));
    write_file(repo.root() / lib::snapshot_path(record.id), "<p>snapshot</p>");
    EXPECT_EQ(*lib::synced_source(repo.root(), record), "<p>snapshot</p>");
}

TEST(LibrarySyncLinks, LibraryLinksThenReceiptsOldestFirst) {
    TempDir profile;
    TempRepo repo;
    auto root = repo.root();
    const std::string beehiiv = uuid(900), mailchimp = uuid(901), gone = uuid(902);
    // The third id has no entry, which stands for an account that was removed. Both the library
    // record and the receipt that name it must be left out of the links.
    std::map<std::string, Json, std::less<>> accounts = {
        {beehiiv, {{"kind", "draft"}, {"provider", "beehiiv"}}},
        {mailchimp, {{"kind", "draft"}, {"provider", "mailchimp"}}}};
    auto pending = make_record(uuid(1));
    pending.pending = uuid(50);
    pending.remote = POST;
    write_record(root, pending);
    write_record(root, make_record(uuid(2), lib::Kind::Template, gone));

    auto folder = provider_drafts::receipt_dir(profile.path() / "provider-drafts", root.native());
    fs::create_directories(folder);
    // Writes one receipt file named by its id. A receipt at the creating stage gets no remote,
    // since none is known at that point. The age is set through the file's modification time,
    // which is what the order of the links depends on.
    auto receipt = [&](int n, const std::string &connection, const std::string &provider,
                       provider_drafts::Stage stage, int age) {
        provider_drafts::Receipt r;
        r.id = uuid(n);
        r.connection = connection;
        r.provider = *provider_drafts::Provider::from(provider);
        r.destination = "list1";
        r.source = {"emails/a.html", std::string(40, 'c')};
        r.stage = stage;
        r.content_digest = std::string(64, 'd');
        if (stage != provider_drafts::Stage::creating)
            r.remote = "c" + std::to_string(n);
        auto path = folder / r.id;
        write_file(path, Json(r).dump());
        fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(age));
        return path;
    };
    // Two of these can be listed, 10 and 11. Receipt 12 names the removed account, 13 names an
    // account whose provider is not its own, and the junk file does not parse. All three are
    // passed over without an error.
    receipt(10, mailchimp, "mailchimp", provider_drafts::Stage::saved, 1);
    receipt(11, mailchimp, "mailchimp", provider_drafts::Stage::creating, 5);
    receipt(12, gone, "mailchimp", provider_drafts::Stage::saved, 3);
    receipt(13, beehiiv, "mailchimp", provider_drafts::Stage::upload, 2);
    std::ofstream(folder / "junk") << "{";

    auto links = provider_drafts::sync_links(profile.path(), root, accounts);
    ASSERT_TRUE(links) << links.error();
    ASSERT_EQ(links->size(), 3u);
    // The library record comes first, whatever the receipts' ages. Its link is marked pending
    // because the record has an open push.
    EXPECT_EQ((*links)[0], (Json{{"connection", beehiiv},
                                 {"provider", "beehiiv"},
                                 {"adapter", "beehiiv"},
                                 {"path", pending.path},
                                 {"remote", POST},
                                 {"record", uuid(1)},
                                 {"destination", PUB},
                                 {"kind", "draft"},
                                 {"name", "Spring"},
                                 {"subject", "Hi"},
                                 {"pending", true}}));
    // Receipt 11 is five hours old and precedes receipt 10, which is one hour old. It has no
    // remote yet, so it is listed with null and as pending, while the saved one is not pending.
    EXPECT_EQ((*links)[1], (Json{{"connection", mailchimp},
                                 {"provider", "mailchimp"},
                                 {"adapter", "draft"},
                                 {"path", "emails/a.html"},
                                 {"remote", nullptr},
                                 {"destination", "list1"},
                                 {"record", uuid(11)},
                                 {"synced_commit", std::string(40, 'c')},
                                 {"pending", true}}));
    EXPECT_EQ((*links)[2]["record"], uuid(10));
    EXPECT_EQ((*links)[2]["pending"], false);

    // 4,001 entries: at most 4,000 are considered, so exactly one receipt is never listed.
    for (int n = 100; n < 100 + 3996; ++n)
        receipt(n, mailchimp, "mailchimp", provider_drafts::Stage::saved, 0);
    links = provider_drafts::sync_links(profile.path(), root, accounts);
    ASSERT_TRUE(links);
    // The folder held five entries, so 3,996 more make 4,001. The sum counts one library record,
    // the two receipts that qualified before and the new ones, less the one receipt beyond the
    // cap.
    EXPECT_EQ(links->size(), 1u + 2u + 3996u - 1u);

    // A broken library record fails the whole answer, unlike the broken receipt above, which was
    // skipped.
    write_file(root / lib::record_path(uuid(3)), "not json");
    EXPECT_EQ(provider_drafts::sync_links(profile.path(), root, accounts).error(), "storage_unavailable");
    // With the library switched off, the broken record is not read: the answer is empty and not an
    // error. The fresh profile folder has no receipts to add.
    build_info::testing::ScopedDisable off("integrations.providers.beehiiv.library.enabled");
    EXPECT_EQ(provider_drafts::sync_links(TempDir().path(), root, accounts)->size(), 0u);
}

TEST(LibraryCommand, ChecksBeforeAnyProfileOrRequest) {
    World world(false);
    auto records = Json{{"kind", "records"}, {"connection", uuid(900)}, {"publication", PUB}};
    // The world is signed out, so each error shows what is checked earlier: the workspace before
    // the profile, and the page and publication, further down, before the profile as well.
    EXPECT_EQ(world.run(records, "/elsewhere").error(), "wrong_workspace");
    EXPECT_EQ(world.run(records).error(), "lanternix_profile_required");
    auto list =
        Json{{"kind", "list"}, {"connection", uuid(900)}, {"publication", PUB}, {"resource", "draft"}};
    for (int page : {0, 10001})
        EXPECT_EQ(world.run(with(list, {{"page", page}})).error(), "invalid_destination");
    EXPECT_EQ(world.run(with(list, {{"page", 1}, {"publication", "pub_nope"}})).error(),
              "invalid_identifier");
    // None of the refusals may cost a request to the provider.
    EXPECT_TRUE(world.providers.server.requests().empty());
}

TEST(LibraryCommand, ListsRemoteEntriesPageByPage) {
    World world;
    auto &server = world.providers.server;
    auto posts = "/v2/publications/" + PUB + "/posts";
    // The three replies are used up in turn by the three calls below. In the first, one of four
    // entries survives: the others have an id of the wrong kind, a number as id, or no id.
    // Dropping them does not fail the page.
    server.script("GET", posts,
                  {Reply{.body = Json{{"data",
                                       {{{"id", POST}, {"title", "A"}},
                                        {{"id", TEMPLATE}, {"name", "wrong kind"}},
                                        {{"id", 7}},
                                        {{"title", "no id"}}}},
                                      {"total_pages", 3}}
                                     .dump()},
                   Reply{.body = R"({"data":[],"total_pages":2.5})"}, Reply{.status = 429, .body = "{}"}});
    auto list = Json{{"kind", "list"},
                     {"connection", world.account},
                     {"publication", PUB},
                     {"resource", "draft"},
                     {"page", 2}};
    auto first = world.run(list);
    ASSERT_TRUE(first) << first.error();
    // Page 2 of 3, so there is more. An entry is cut down to its id and a name, which here comes
    // from the title.
    EXPECT_EQ(*first, (Json{{"items", {{{"id", POST}, {"name", "A"}}}}, {"more", true}}));
    EXPECT_EQ(server.requests().back().query, "limit=20&page=2&status=draft&order_by=created&direction=desc");
    // The total of 2.5 pages is larger than page 2, yet the answer is false: a total that is no
    // whole number is not used to promise another page.
    EXPECT_EQ(world.run(list)->at("more"), false);
    EXPECT_EQ(world.run(list).error(), "rate_limited");

    auto templates = "/v2/publications/" + PUB + "/post_templates";
    // Here data is an object where a list is needed. That makes the reply as a whole unusable,
    // unlike a single odd entry inside a list.
    server.script("GET", templates, {Reply{.body = R"({"data":{}})"}});
    list["resource"] = "template";
    list["page"] = 10000;
    EXPECT_EQ(world.run(list).error(), "unexpected_response");
    // Templates are asked for without the status and order that drafts are asked for with.
    EXPECT_EQ(server.requests().back().query, "limit=20&page=10000");

    // The account exists but belongs to another provider. It gets the same answer as an id that
    // was never registered.
    auto mailchimp = world.add_account("mailchimp", uuid(901));
    list["connection"] = mailchimp;
    EXPECT_EQ(world.run(list).error(), "account_missing");
    list["connection"] = uuid(999);
    EXPECT_EQ(world.run(list).error(), "account_missing");
}

TEST(LibraryCommand, RecordsAndSourcesOfTheProject) {
    World world;
    auto root = world.repo.root();
    auto mine = make_record(uuid(1));
    auto synced = make_record(uuid(2), lib::Kind::Template);
    auto other_publication = make_record(uuid(3));
    other_publication.publication = OTHER_PUB;
    auto other_account = make_record(uuid(4), lib::Kind::Draft, uuid(905));
    // Four valid records, of which two match both the account and the publication asked for. The
    // other two differ in exactly one of these, so each part of the filter is tested by itself.
    for (const auto &r : {mine, synced, other_publication, other_account})
        write_record(root, r);
    write_file(root / mine.path, "<p>mine</p>");
    write_file(root / synced.path, "<p>now</p>");
    write_file(root / lib::rendered_path(synced.id), "<p>then</p>");
    write_file(root / ".lanternix/beehiiv/stray.txt", "x");

    auto records = world.run({{"kind", "records"}, {"connection", world.account}, {"publication", PUB}});
    ASSERT_TRUE(records) << records.error();
    ASSERT_EQ(records->size(), 2u);
    for (const auto &r : *records) {
        // Picks the expected record by id, so the test does not depend on the order of the
        // listing. Comparing the dumped text also covers the order of the members.
        auto expected = r["id"] == mine.id ? mine : synced;
        EXPECT_EQ(r.dump(), Json(expected).dump());
    }
    {
        // Records of a kind that is switched off are left out and the rest still list, so
        // switching off templates hides them without breaking the drafts.
        build_info::testing::ScopedDisable off("integrations.providers.beehiiv.library.templates.enabled");
        auto drafts_only =
            world.run({{"kind", "records"}, {"connection", world.account}, {"publication", PUB}});
        ASSERT_EQ(drafts_only->size(), 1u);
        EXPECT_EQ((*drafts_only)[0]["id"], mine.id);
    }

    // The content and its revision come from the working file as it is now, and previous is the
    // copy last synced, here the rendered file. The revision is the digest of the content, which a
    // later prepare has to send back. A record that was never synced has an empty previous.
    auto source = world.run({{"kind", "source"}, {"id", synced.id}});
    ASSERT_TRUE(source) << source.error();
    EXPECT_EQ((*source)["content"], "<p>now</p>");
    EXPECT_EQ((*source)["revision"], project::digest("<p>now</p>"));
    EXPECT_EQ((*source)["previous"], "<p>then</p>");
    EXPECT_EQ((*source)["record"].dump(), Json(synced).dump());
    EXPECT_EQ(world.run({{"kind", "source"}, {"id", mine.id}})->at("previous"), "");
    // The record itself exists, but its connection uuid(905) has no account.
    EXPECT_EQ(world.run({{"kind", "source"}, {"id", uuid(4)}}).error(), "account_missing");

    write_file(root / lib::record_path(mine.id),
               with(Json::parse(*lib::record_text(mine)), {{"version", 2}}).dump());
    EXPECT_EQ(world.run({{"kind", "records"}, {"connection", world.account}, {"publication", PUB}}).error(),
              "invalid_source");
    // The records were never committed, so the history is empty. It also answers although another
    // record is broken by now, because it does not read the whole listing.
    EXPECT_EQ(*world.run({{"kind", "history"}, {"id", synced.id}, {"offset", 0}}),
              (Json{{"entries", Json::array()}, {"more", false}}));
    EXPECT_TRUE(world.providers.server.requests().empty());
}

// ---- Pushes

#include <deque>
#include <mutex>

#include "library/push.h"

namespace {

// The ids the fake server gives to whatever is created. They differ from POST and TEMPLATE, so a
// test can tell a new object from an existing one by its id.
const std::string NEW_POST = "post_00000000-0000-4000-8000-0000000000c1";
const std::string NEW_TEMPLATE = "post_template_00000000-0000-4000-8000-0000000000d1";

// beehiiv's posts and post templates of one publication, kept in memory. A scripted fault answers
// one request in place of the normal reply; with `apply` the request still takes effect first (a
// create that happened although the answer was lost).
struct FakeBeehiiv {
    // With apply false the request has no effect and gets this reply. With apply true the effect
    // happens first, and a status of 0 then means the normal reply is sent: such a fault changes
    // nothing but uses up one place in the queue, which lets a test aim the next fault at a later
    // request.
    struct Fault {
        Reply reply;
        bool apply = false;
    };
    // Handlers and the code that queues faults may run on different threads, and both touch the
    // queues below.
    std::mutex mutex;
    std::map<std::string, Json> objects;
    // Queued by method, not by address, so a fault for GET hits the next GET of any post or
    // template. Permission requests are scripted separately and do not use up a fault.
    std::map<std::string, std::deque<Fault>> faults; // "POST", "PATCH", "GET"

    // The object as the provider would return it, with the html where lib::html looks for it, and
    // with statistics and a web version that must not affect the fingerprint.
    static Json object(const std::string &id, const std::string &title, const std::string &html) {
        return {{"id", id},
                {"title", title},
                {"status", "draft"},
                {"stats", {{"opens", 0}}},
                {"content", {{"free", {{"email", html}, {"web", "w"}}}}}};
    }

    void fault(const std::string &method, Reply reply, bool apply = false) {
        std::lock_guard lock(mutex);
        faults[method].push_back({std::move(reply), apply});
    }

    void install(testing_support::FakeHttpServer &server) {
        server.script("GET", "/v2/workspaces/permissions",
                      {Reply{.body = R"({"data":{"posts":["read","write"]}})"}});
        auto base = "/v2/publications/" + PUB;
        // Wraps the normal effect of a route in the fault queue. The lock is held while the effect
        // runs, so effects use objects freely and must not lock the mutex again, which would
        // deadlock.
        auto answer = [this](const std::string &method, auto effect) {
            return [this, method, effect](const RecordedRequest &request) {
                std::lock_guard lock(mutex);
                auto &queue = faults[method];
                if (!queue.empty()) {
                    auto f = queue.front();
                    queue.pop_front();
                    // Returns before the effect, so nothing is created or changed: this is a plain
                    // refusal.
                    if (!f.apply)
                        return f.reply;
                    auto normal = effect(request);
                    return f.reply.status == 0 ? normal : f.reply;
                }
                return effect(request);
            };
        };
        // Drafts send a title and templates a name, so either is accepted. The object is stored
        // under a fixed id, and a second create would overwrite the first without a trace; tests
        // therefore count creates from the server's request log.
        auto create = [this](const std::string &id) {
            return [this, id](const RecordedRequest &request) {
                auto body = Json::parse(request.body);
                objects[id] = object(id, body.value("title", body.value("name", "")), body["body_content"]);
                return Reply{.body = Json{{"data", {{"id", id}}}}.dump()};
            };
        };
        server.on("POST", base + "/posts", answer("POST", create(NEW_POST)));
        server.on("POST", base + "/post_templates", answer("POST", create(NEW_TEMPLATE)));
        for (const auto &[collection, id] :
             std::vector<std::pair<std::string, std::string>>{{"posts", POST},
                                                              {"posts", NEW_POST},
                                                              {"post_templates", TEMPLATE},
                                                              {"post_templates", NEW_TEMPLATE}}) {
            server.on("GET", base + "/" + collection + "/" + id,
                      answer("GET", [this, id](const RecordedRequest &) {
                          if (!objects.contains(id))
                              return Reply{.status = 404, .body = "{}"};
                          return Reply{.body = Json{{"data", objects[id]}}.dump()};
                      }));
            // Changes the html and title in place, so a GET that follows returns what was sent and
            // the library can verify its update. The reply is empty: the caller learns nothing
            // about the result from it.
            server.on("PATCH", base + "/" + collection + "/" + id,
                      answer("PATCH", [this, id](const RecordedRequest &request) {
                          auto body = Json::parse(request.body);
                          objects[id]["content"]["free"]["email"] = body["body_content"];
                          objects[id]["title"] = body["title"];
                          return Reply{.body = "{}"};
                      }));
        }
    }
};

// A world with a fake beehiiv behind the provider server and one record under test. A push runs
// through prepare, which returns a plan, then push with that plan's id, and recover if the push
// was left open.
struct PushWorld : World {
    FakeBeehiiv beehiiv;
    std::string head;
    lib::Record record;

    PushWorld() {
        beehiiv.install(providers.server);
        repo.git({"config", "user.name", "Ada"});
        repo.git({"config", "user.email", "ada@example.com"});
    }
    // The step hook is shared by the process and may refer to locals of the test that set it.
    // Clearing it here covers a test that leaves early through a failed ASSERT.
    ~PushWorld() { lib::testing::on_step(nullptr); }
    fs::path plans() const { return lib::plan_folder(drafts(), repo.root()); }
    // Commits a record and its source.
    void seed(lib::Record r, const std::string &source = "<p>local</p>\n") {
        // The member is set first because the writes below use its path. Source and record go into
        // one commit, so a push starts from a clean tree.
        record = std::move(r);
        repo.write(record.path, source);
        write_record(repo.root(), record);
        head = repo.commit("seed");
    }
    // A draft already at beehiiv, its record in sync.
    void seed_existing() {
        beehiiv.objects[POST] = FakeBeehiiv::object(POST, "Spring", "<p>remote</p>");
        auto r = make_record(uuid(1), lib::Kind::Draft, account);
        r.remote = POST;
        r.fingerprint = lib::fingerprint(beehiiv.objects[POST]);
        r.details = lib::details(beehiiv.objects[POST]);
        seed(r);
    }
    // Read from disk on each call, so prepare sends the revision of the source as it stands,
    // unless a test overrides it to look outdated.
    std::string revision() const { return project::read(repo.root(), record.path)->revision; }
    // Asks for a plan with new metadata and content. The name is padded so that trimming can be
    // checked: the plan holds "Summer". Nothing is sent to change the remote yet.
    Result<Json> prepare(Json overrides = Json::object()) {
        Json action = {{"kind", "prepare"},
                       {"id", record.id},
                       {"name", " Summer "},
                       {"subject", "Hello"},
                       {"content", {{"html", "<p>new</p>"}}},
                       {"revision", revision()}};
        return run(with(action, overrides));
    }
    Result<Json> push(const std::string &plan) { return run({{"kind", "push"}, {"plan", plan}}); }
    Result<Json> recover(Json overrides = Json::object()) {
        return run(with(Json{{"kind", "recover"}, {"id", record.id}}, overrides));
    }
    lib::Plan plan(const std::string &id) const { return *lib::read_plan(plans(), id); }
    // Reads the record from the project. The member named record stays as it was seeded, so
    // comparing the two shows what a push changed.
    lib::Record current() const { return *lib::read_record(repo.root(), record.id); }
    std::string subject_of_head() const { return repo.git({"log", "-1", "--format=%s"}); }
    // Counted from requests the server received, including those answered with a fault. That is
    // the right measure for a rule about never sending twice, since a failed request may still
    // have taken effect.
    std::size_t creates() const {
        return providers.server.count("POST", "/v2/publications/" + PUB + "/posts") +
               providers.server.count("POST", "/v2/publications/" + PUB + "/post_templates");
    }
    std::size_t updates() const {
        return providers.server.count("PATCH", "/v2/publications/" + PUB + "/posts/" + POST) +
               providers.server.count("PATCH", "/v2/publications/" + PUB + "/posts/" + NEW_POST);
    }
    std::size_t writes() const { return creates() + updates(); }
    // The path filter drops calls outside the publications. The bodies are parsed as JSON, so this
    // suits methods that send one, here POST and PATCH.
    std::vector<Json> bodies(const std::string &method) const {
        std::vector<Json> out;
        for (const auto &r : providers.server.requests())
            if (r.method == method && r.path.starts_with("/v2/publications/"))
                out.push_back(Json::parse(r.body));
        return out;
    }
};

} // namespace

TEST(LibraryPlans, FileFormAndLimits) {
    lib::Plan plan;
    plan.id = uuid(5);
    plan.record = make_record(uuid(1));
    plan.source_revision = std::string(64, 'a');
    plan.record_revision = std::string(64, 'b');
    plan.content = {"<p>x</p>", std::nullopt};
    auto text = Json(plan).dump();
    // An unset source_snapshot is left out of the file, while the other unset members are written
    // as null. The key list pins both the members and their order.
    EXPECT_EQ(text.find("source_snapshot"), std::string::npos);
    auto j = Json::parse(text);
    std::vector<std::string> keys;
    for (const auto &item : j.items())
        keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "record", "source_revision", "record_revision", "content",
                                              "previous", "history", "checkpoint", "phase", "remote"}));
    EXPECT_TRUE(j["previous"].is_null() && j["checkpoint"].is_null() && j["remote"].is_null());
    // A plan without a history member reads as one that commits, and writing it again puts the
    // member back. An unknown phase has no such default and makes the plan unreadable.
    j.erase("history");
    auto read = lib::plan_from_text(j.dump());
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->history, lib::PushHistory::commit);
    EXPECT_EQ(Json(*read).dump(), text);
    EXPECT_EQ(lib::plan_from_text(with(j, {{"phase", "sent"}}).dump()).error(), "storage_unavailable");

    TempDir folder;
    EXPECT_EQ(lib::read_plan(folder.path(), uuid(5)).error(), "receipt_missing");
    ASSERT_TRUE(lib::save_plan(folder.path(), plan));
    EXPECT_EQ(Json(*lib::read_plan(folder.path(), uuid(5))).dump(), text);
    // A plan file past the cap is not read at all.
    fs::resize_file(lib::plan_path(folder.path(), uuid(5)), lib::PLAN_LIMIT + 1);
    EXPECT_EQ(lib::read_plan(folder.path(), uuid(5)).error(), "storage_unavailable");
}

TEST(LibraryPlans, RequestBodies) {
    lib::Plan plan;
    plan.record = make_record(uuid(1));
    plan.record.name = "N";
    plan.record.subject = "S";
    plan.content = {"<p>x</p>", std::nullopt};
    // A create names the status and an update the merge strategy; neither carries the other's
    // member. The custom css is sent in both, as an empty text when there is none.
    EXPECT_EQ(lib::payload(plan, true), (Json{{"body_content", "<p>x</p>"},
                                              {"title", "N"},
                                              {"email_settings", {{"email_subject_line", "S"}}},
                                              {"status", "draft"},
                                              {"header_custom_css", ""}}));
    plan.record.template_id = TEMPLATE;
    EXPECT_EQ(lib::payload(plan, true)["post_template_id"], TEMPLATE);
    plan.content.head_css = "p{}";
    // The record still has its template id, but an update does not send it: the template matters
    // when a draft is created.
    EXPECT_EQ(lib::payload(plan, false), (Json{{"body_content", "<p>x</p>"},
                                               {"title", "N"},
                                               {"email_settings", {{"email_subject_line", "S"}}},
                                               {"content_merge_strategy", "replace"},
                                               {"header_custom_css", "p{}"}}));
    plan.record.kind = lib::Kind::Template;
    // A template is sent with a name in place of a title, and its settings come from the stored
    // details. Of those, the null source and the status are dropped, and the email settings go out
    // as stored, without the record's subject.
    plan.record.details = {{"email_settings", {{"from", "a"}}},
                           {"utm_source", nullptr},
                           {"utm_medium", "m"},
                           {"status", "x"},
                           {"description", "d"}};
    EXPECT_EQ(lib::payload(plan, true), (Json{{"body_content", "<p>x</p>"},
                                              {"name", "N"},
                                              {"email_settings", {{"from", "a"}}},
                                              {"description", "d"},
                                              {"utm_medium", "m"},
                                              {"header_custom_css", "p{}"}}));
}

TEST(LibraryPush, NewDraftIsCreatedUpdatedVerifiedAndRecorded) {
    PushWorld world;
    auto r = make_record(uuid(1), lib::Kind::Draft, world.account);
    r.template_id = TEMPLATE;
    world.seed(r);
    // Preparing touches neither the record nor the remote: the new name is in the plan, and the
    // record on disk keeps the old one until the push has gone through.
    auto plan = world.prepare();
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ((*plan)["phase"], "prepared");
    EXPECT_EQ((*plan)["record"]["name"], "Summer");
    EXPECT_EQ(world.current().name, "Spring");
    std::string id = (*plan)["id"];

    auto pushed = world.push(id);
    ASSERT_TRUE(pushed) << pushed.error();
    EXPECT_EQ((*pushed)["state"], "saved");
    EXPECT_EQ((*pushed)["rendered"], "<p>new</p>");
    EXPECT_EQ((*pushed)["commit"], world.repo.head());
    // A new draft takes two writes, a create followed by an update. The create carries the status
    // and the template, and the update replaces the content, so the html ends up as sent and not
    // merged with the template's.
    auto posted = world.bodies("POST");
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0]["status"], "draft");
    EXPECT_EQ(posted[0]["post_template_id"], TEMPLATE);
    auto patched = world.bodies("PATCH");
    ASSERT_EQ(patched.size(), 1u);
    EXPECT_EQ(patched[0]["content_merge_strategy"], "replace");

    auto record = world.current();
    EXPECT_EQ(record.remote, NEW_POST);
    EXPECT_EQ(record.name, "Summer");
    EXPECT_FALSE(record.pending);
    ASSERT_EQ(record.versions.size(), 1u);
    // The version points at the checkpoint, the commit made before anything was sent. That keeps
    // the exact source of a push retrievable even if the file is edited later.
    EXPECT_EQ(record.versions[0].source_commit, world.plan(id).checkpoint);
    EXPECT_EQ(world.repo.git({"log", "-2", "--format=%s|%an"}),
              "Record beehiiv drafts version: Summer|Ada\nBefore beehiiv push: Summer|Ada\n");
    // Asks Git for the blob of the source within the checkpoint and cuts the trailing newline off.
    // It must be the one recorded as synced, which synced_source looks up later.
    auto blob = world.repo.git({"rev-parse", *world.plan(id).checkpoint + ":" + record.path});
    EXPECT_EQ(record.synced_blob, blob.substr(0, 40));
    EXPECT_EQ(project::read(world.repo.root(), lib::rendered_path(record.id))->content, "<p>new</p>");
    EXPECT_EQ(world.plan(id).phase, lib::Phase::saved);

    // A finished plan cannot be pushed again, and the refusal comes before any write to the
    // provider.
    auto writes = world.writes();
    EXPECT_EQ(world.push(id).error(), "resume_existing");
    EXPECT_EQ(world.writes(), writes);
}

TEST(LibraryPush, PrepareChecksComeBeforeAnyRequest) {
    PushWorld world;
    world.seed(make_record(uuid(1), lib::Kind::Draft, world.account));
    EXPECT_EQ(world.prepare({{"name", ""}}).error(), "invalid_metadata");
    EXPECT_EQ(world.prepare({{"subject", "a\nb"}}).error(), "invalid_metadata");
    EXPECT_EQ(world.prepare({{"content", {{"html", " \n "}}}}).error(), "invalid_source");
    EXPECT_EQ(
        world.prepare({{"content", {{"html", std::string(provider_drafts::HTML_LIMIT + 1, 'a')}}}}).error(),
        "invalid_source");
    // A revision that does not match the file means the source changed after the user looked at
    // it, so no plan is made.
    EXPECT_EQ(world.prepare({{"revision", std::string(64, '0')}}).error(), "review_changed");
    // An open push blocks a new plan for the same record; it has to be recovered first.
    auto pending = world.record;
    pending.pending = uuid(77);
    write_record(world.repo.root(), pending);
    EXPECT_EQ(world.prepare().error(), "resume_existing");
    EXPECT_TRUE(world.providers.server.requests().empty());
    EXPECT_EQ(world.push(uuid(78)).error(), "receipt_missing");
    {
        // The record still has its open push, yet the answer is operation_disabled, so this switch
        // is checked before the record's state.
        build_info::testing::ScopedDisable off("integrations.providers.beehiiv.library.pushWithoutCommit");
        EXPECT_EQ(world.prepare({{"commit", false}}).error(), "operation_disabled");
    }
}

TEST(LibraryPush, RefusalsAndUnclearOutcomes) {
    // 429 on a create: refused, the plan rejected, the open push cleared by a commit.
    {
        PushWorld world;
        world.seed(make_record(uuid(1), lib::Kind::Draft, world.account));
        // Without apply the draft is not created, so the outcome is certain. The plan ends as
        // rejected and a commit clears pending, which leaves the record free for a new prepare.
        world.beehiiv.fault("POST", Reply{.status = 429, .body = "{}"});
        std::string id = (*world.prepare())["id"];
        auto pushed = world.push(id);
        ASSERT_TRUE(pushed) << pushed.error();
        EXPECT_EQ((*pushed)["state"], "rate_limited");
        EXPECT_EQ((*pushed)["record"]["pending"], nullptr);
        EXPECT_EQ(world.plan(id).phase, lib::Phase::rejected);
        EXPECT_EQ(world.subject_of_head(), "Record rejected beehiiv push\n");
        EXPECT_FALSE(world.current().pending);
    }
    // 500, or a connection dropped after the body: unknown, sent once, never again.
    for (auto reply :
         {Reply{.status = 500, .body = "{}"}, Reply{.body = R"({"data":{"id":"x"}})", .truncate = true},
          Reply{.body = R"({"data":{"id":")" + TEMPLATE + "\"}}"}}) {
        // In all three cases the draft exists at beehiiv, but the reply does not give a usable id:
        // an error, a body cut short, or the id of a template where a post was created.
        PushWorld world;
        world.seed(make_record(uuid(1), lib::Kind::Draft, world.account));
        world.beehiiv.fault("POST", reply, true);
        std::string id = (*world.prepare())["id"];
        auto pushed = world.push(id);
        ASSERT_TRUE(pushed) << pushed.error();
        EXPECT_EQ((*pushed)["state"], "creation_unknown");
        EXPECT_EQ(world.plan(id).phase, lib::Phase::creating);
        // One write, the create. Without a known id no update follows, and a second create could
        // leave a duplicate draft.
        EXPECT_EQ(world.writes(), 1u);
        EXPECT_EQ(world.push(id).error(), "resume_existing");
        // Recovery asks for the remote id, then for the reviewed fingerprint, then finishes.
        EXPECT_EQ(world.recover().error(), "creation_unknown");
        // Naming the remote id does not finish the push yet. It returns what is there now with its
        // fingerprint, and that fingerprint has to come back as reviewed, so an object the user
        // has not seen is not adopted.
        auto review = world.recover({{"remote", NEW_POST}});
        ASSERT_TRUE(review) << review.error();
        EXPECT_EQ((*review)["state"], "recovery_review");
        EXPECT_EQ((*review)["rendered"], "<p>new</p>");
        auto finished = world.recover({{"remote", NEW_POST}, {"reviewed", (*review)["fingerprint"]}});
        ASSERT_TRUE(finished) << finished.error();
        EXPECT_EQ((*finished)["state"], "saved");
        EXPECT_EQ(world.writes(), 1u);
        EXPECT_EQ(world.current().remote, NEW_POST);
    }
    // 409 on the update of an existing draft: refused; after a create: unknown.
    {
        PushWorld world;
        world.seed_existing();
        world.beehiiv.fault("PATCH", Reply{.status = 409, .body = "{}"});
        std::string id = (*world.prepare())["id"];
        auto pushed = world.push(id);
        ASSERT_TRUE(pushed) << pushed.error();
        EXPECT_EQ((*pushed)["state"], "stale_draft");
        EXPECT_EQ(world.plan(id).phase, lib::Phase::rejected);
        EXPECT_TRUE(world.bodies("POST").empty());
    }
    {
        PushWorld world;
        world.seed(make_record(uuid(1), lib::Kind::Draft, world.account));
        // The same 409 weighs differently here, because the create already took effect. Treating
        // it as a refusal would lose track of the new draft, so the plan stays at updating and
        // keeps its remote id.
        world.beehiiv.fault("PATCH", Reply{.status = 409, .body = "{}"});
        std::string id = (*world.prepare())["id"];
        auto pushed = world.push(id);
        ASSERT_TRUE(pushed) << pushed.error();
        EXPECT_EQ((*pushed)["state"], "update_unknown");
        EXPECT_EQ(world.plan(id).phase, lib::Phase::updating);
        EXPECT_EQ(world.plan(id).remote, NEW_POST);
    }
    // 202 at verification: pending; a later recover finishes the push.
    {
        PushWorld world;
        world.seed_existing();
        std::string id = (*world.prepare())["id"];
        // Queued after prepare, so the requests of prepare do not use them up. The first fault
        // lets the next GET through unchanged, the comparison before the update; the second
        // answers the one after it, the verification.
        world.beehiiv.fault("GET", Reply{.status = 0}, true);
        world.beehiiv.fault("GET", Reply{.status = 202, .body = "{}"});
        auto pushed = world.push(id);
        ASSERT_TRUE(pushed) << pushed.error();
        EXPECT_EQ((*pushed)["state"], "verification_pending");
        EXPECT_EQ(world.plan(id).phase, lib::Phase::verify);
        auto finished = world.recover();
        ASSERT_TRUE(finished) << finished.error();
        EXPECT_EQ((*finished)["state"], "saved");
        // Recovery repeats the verification, not the update, so the count stays at one.
        EXPECT_EQ(world.writes(), 1u);
    }
}

TEST(LibraryPush, PushWithoutCommitWritesTheSyncedSourceFile) {
    PushWorld world;
    world.seed_existing();
    auto head = world.repo.head();
    std::string id = (*world.prepare({{"commit", false}}))["id"];
    EXPECT_EQ(world.plan(id).history, lib::PushHistory::files);
    auto pushed = world.push(id);
    ASSERT_TRUE(pushed) << pushed.error();
    // The push succeeds, but there is no commit and no checkpoint and HEAD stays put. The source
    // as it was goes into a snapshot file instead, and the plan in the answer does not mention
    // that snapshot's text.
    EXPECT_EQ((*pushed)["state"], "saved");
    EXPECT_EQ((*pushed)["commit"], nullptr);
    EXPECT_EQ((*pushed)["plan"]["checkpoint"], nullptr);
    EXPECT_FALSE((*pushed)["plan"].contains("source_snapshot"));
    EXPECT_EQ(world.repo.head(), head);
    EXPECT_EQ(project::read(world.repo.root(), lib::snapshot_path(world.record.id))->content,
              "<p>local</p>\n");
    auto record = world.current();
    // Files and commits exclude each other here: with synced_file set there is no synced blob, and
    // synced_source reads the snapshot.
    EXPECT_TRUE(record.synced_file);
    EXPECT_FALSE(record.synced_blob);
    EXPECT_EQ(*lib::synced_source(world.repo.root(), record), "<p>local</p>\n");
    EXPECT_EQ(world.bodies("PATCH").size(), 1u);
}

TEST(LibraryPush, EveryInterruptionIsResumedOrCancelledNeverResent) {
    // One point at which a push is stopped and what recovery must make of it. An empty head means
    // the subject of HEAD is not checked.
    struct Row {
        std::string step;
        bool existing;
        std::string recover_state; // after a review, when the plan is unclear
        std::string head;          // HEAD's subject after recover
    };
    // What recovery may do depends on how far the push got. Stopped at the checkpoint, nothing was
    // sent and it is cancelled. At the plan step a request may or may not have gone out, so the
    // user must supply or review the remote. Once the remote is known it is finished. At the
    // record step the version is already committed, and after a rejection the checkpoint is
    // cancelled.
    for (const auto &row : std::vector<Row>{
             {"checkpoint", false, "review_again", "Cancel interrupted beehiiv checkpoint"},
             {"plan", false, "creation_unknown", ""},
             {"remote", false, "saved", "Record beehiiv drafts version: Summer"},
             {"plan", true, "recovery_review", ""},
             {"remote", true, "saved", "Record beehiiv drafts version: Summer"},
             {"record", true, "review_again", "Record beehiiv drafts version: Summer"},
             {"rejected", true, "review_again", "Cancel interrupted beehiiv checkpoint"},
         }) {
        SCOPED_TRACE(row.step + (row.existing ? " existing" : " new"));
        PushWorld world;
        if (row.existing)
            world.seed_existing();
        else
            world.seed(make_record(uuid(1), lib::Kind::Draft, world.account));
        // The rejected step is reached when the provider refuses, so this row needs a refusal to
        // get there.
        if (row.step == "rejected")
            world.beehiiv.fault("PATCH", Reply{.status = 404, .body = "{}"});
        std::string id = (*world.prepare())["id"];
        // Makes the push fail on reaching the named step, as if the process had stopped at that
        // point: what was written or sent before it remains, and nothing after it happens.
        lib::testing::on_step([&](std::string_view step) -> Status {
            if (step == row.step)
                return fail("stopped");
            return {};
        });
        EXPECT_EQ(world.push(id).error(), "stopped");
        // Recovery may pass through the same steps, so the hook has to be gone before it runs.
        lib::testing::on_step(nullptr);
        // Taken after the stopped push, so the comparison below shows that neither the repeated
        // push nor the recovery created anything.
        auto creates = world.creates();
        EXPECT_EQ(world.push(id).error(), "resume_existing");
        auto recovered = world.recover();
        if (row.recover_state == "creation_unknown") {
            EXPECT_EQ(recovered.error(), "creation_unknown");
        } else {
            ASSERT_TRUE(recovered) << recovered.error();
            EXPECT_EQ((*recovered)["state"], row.recover_state);
        }
        if (!row.head.empty())
            EXPECT_EQ(world.subject_of_head(), row.head + "\n");
        // Nothing is sent twice: a create happens at most once, and an update at most once (the
        // update that follows a create may still be due).
        EXPECT_EQ(world.creates(), creates);
        EXPECT_LE(world.updates(), 1u);
        // In the two unclear states the push must stay open, so pending is not required to be
        // empty there. In the others recovery has settled the matter.
        if (row.recover_state != "recovery_review" && row.recover_state != "creation_unknown")
            EXPECT_FALSE(world.current().pending);
    }
}

TEST(LibraryPush, RecoverAnswersForRecordsWithoutAnOpenPushAndUnreadablePlans) {
    PushWorld world;
    world.seed(make_record(uuid(1), lib::Kind::Draft, world.account));
    // With no open push there is nothing to recover, and the answer tells the user to start again
    // from a review.
    EXPECT_EQ(*world.recover(), (Json{{"state", "review_again"}}));
    std::string id = (*world.prepare())["id"];
    // Counted after prepare, which makes requests of its own, so the final check covers recovery
    // alone.
    auto asked = world.providers.server.requests().size();
    auto pending = world.current();
    // Sets the record to the state of a push that stopped right after its checkpoint: the record
    // names the plan, and the plan is still at its prepared phase.
    pending.pending = id;
    write_record(world.repo.root(), pending);
    world.repo.commit("checkpoint as an interrupted push leaves it");
    auto text = *project::bounded_read(lib::plan_path(world.plans(), id), 1 << 20);
    write_file(lib::plan_path(world.plans(), id), with(Json::parse(text), {{"phase", "sent"}}).dump());
    // An unreadable plan cannot tell whether anything was sent, so recovery refuses and keeps the
    // push open. With the original text put back, the same call cancels it.
    EXPECT_EQ(world.recover().error(), "storage_unavailable");
    write_file(lib::plan_path(world.plans(), id), text);
    auto cancelled = world.recover();
    ASSERT_TRUE(cancelled) << cancelled.error();
    EXPECT_EQ(*cancelled, (Json{{"state", "review_again"}}));
    EXPECT_EQ(world.subject_of_head(), "Cancel interrupted beehiiv checkpoint\n");
    EXPECT_FALSE(world.current().pending);
    // The plan itself shows that nothing was sent, so cancelling needs no request to the provider.
    EXPECT_EQ(world.providers.server.requests().size(), asked);
}

TEST(LibraryPush, TemplatesAreCreatedAnewAfterTheirFingerprintIsCompared) {
    PushWorld world;
    world.beehiiv.objects[TEMPLATE] = FakeBeehiiv::object(TEMPLATE, "T", "<p>t</p>");
    auto r = make_record(uuid(1), lib::Kind::Template, world.account);
    r.remote = TEMPLATE;
    // The stored fingerprint matches the template on the server, which the push requires before it
    // creates anything.
    r.fingerprint = lib::fingerprint(world.beehiiv.objects[TEMPLATE]);
    r.details = {{"email_settings", {{"from_name", "A"}}}, {"utm_source", nullptr}};
    world.seed(r);
    std::string id = (*world.prepare())["id"];
    auto pushed = world.push(id);
    ASSERT_TRUE(pushed) << pushed.error();
    EXPECT_EQ((*pushed)["state"], "saved");
    auto posted = world.bodies("POST");
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0]["name"], "Summer");
    EXPECT_FALSE(posted[0].contains("utm_source"));
    // An existing template is not updated in place. The push creates a new one, and the record
    // then follows the new id.
    EXPECT_EQ(world.providers.server.count("POST", "/v2/publications/" + PUB + "/post_templates"), 1u);
    EXPECT_EQ(world.current().remote, NEW_TEMPLATE);
    EXPECT_EQ(world.subject_of_head(), "Record beehiiv templates version: Summer\n");

    // The remote template changed since: the next prepare is stale.
    world.beehiiv.objects[NEW_TEMPLATE]["title"] = "Changed";
    // The title now differs from what the last push recorded, so the fingerprints no longer match
    // and prepare refuses before a plan is made.
    EXPECT_EQ(world.prepare().error(), "stale_draft");
}
