// The connections and index files of a profile, the feature gate and sessions.
#include <fstream>

#include "context/build_info_testing.h"
#include "context/configuration.h"
#include "platform/keychain.h"
#include "project/project.h"
#include "providers/secret_journal.h"
#include "s3_storage_fixture.h"
#include "support/random.h"

namespace {

using build_info::testing::ScopedDisable;
using s3_storage::Copy;
using s3_storage::Index;
using s3_storage::Kind;
using s3_storage::Link;
using s3_test::Storage;
using support::Json;
namespace fs = std::filesystem;

// `bucket` and `publicUrl` are left unset, which is why the stored text compared below shows them
// as an empty string and null.
s3_client::Config stored_config(std::string id, std::string provider = "compatible") {
    s3_client::Config c;
    c.id = std::move(id);
    c.name = "Stored";
    c.provider = std::move(provider);
    c.endpoint = "https://s3.example.com";
    c.region = "us-east-1";
    c.pathStyle = true;
    c.urlKind = "uri";
    return c;
}

// Binary mode keeps the bytes exact for comparison. A file that cannot be opened reads as an empty
// string.
std::string slurp(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
// The stream is a temporary, so it is flushed and closed when the statement ends and a read on the
// next line sees all the bytes.
void spit(const fs::path &path, const std::string &bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// What a connect killed between its keychain write and its record leaves in the data folder of the
// current environment: its secret, and the journal's note of it.
void left_by_a_killed_connect(Storage &s, const std::string &account) {
    // No connection is recorded for the account, so the journal's note is the only trace linking
    // this data folder to the secret.
    s.cloud.keychain.put(s3_storage::keychain_service(), account, "{}");
    ASSERT_TRUE(providers::secret_journal::Note::take(s3_storage::keychain_service(), account));
}

// A start removes a secret only where its own data folder's journal notes it and no saved connection
// names it, in whichever profile: a start with another data folder, secrets made before the journal
// and saved connections' secrets are never touched. While a profile's folder or file cannot be read,
// nothing is removed.
TEST(S3Storage, TheStartRemovesOnlySecretsItsOwnJournalNotes) {
    Storage s;
    const auto service = s3_storage::keychain_service();
    // A profile's folder is `<data>/profiles/<id>`, so two steps up is the data folder that a
    // start is given.
    const auto data = s.folder.parent_path().parent_path();
    auto config = s3_client::Config::from_json(Storage::config("http://127.0.0.1:9")).value();
    config.id = support::uuid_v4();
    fs::create_directories(s.folder);
    ASSERT_TRUE(s3_storage::persist_connections(s.folder, s.scope, {config}));
    // Two made-up profile ids. `other` never gets a folder, while `unreadable` gets one whose
    // connections file does not parse.
    const std::string other(64, 'b'), unreadable(64, 'c');
    fs::create_directories(data / "profiles" / unreadable);
    std::ofstream(data / "profiles" / unreadable / "s3-connections.json") << "{not json";
    connection_profiles::Scope in_unreadable{unreadable, std::nullopt};
    // Each account stands for one case: `saved` has a record but no note, `before` has neither,
    // `killed` has a note in the signed-in profile, `elsewhere` has a note in a profile without a
    // folder, and `kept_unread` will have a note in the profile that cannot be read.
    const std::string saved = s.scope.key(config.id), before = s.scope.key(support::uuid_v4()),
                      killed = s.scope.key(support::uuid_v4()),
                      elsewhere = "profile:" + other + ":" + support::uuid_v4(),
                      kept_unread = in_unreadable.key(support::uuid_v4());
    s.cloud.keychain.put(service, saved, "{}");
    s.cloud.keychain.put(service, before, "{}");
    for (const auto &account : {killed, elsewhere})
        left_by_a_killed_connect(s, account);
    auto stays = [&](const std::vector<std::pair<std::string, bool>> &expected) {
        for (const auto &[account, there] : expected)
            EXPECT_EQ(s.cloud.keychain.item(service, account).has_value(), there) << account;
    };

    {
        // Another data folder under the same keyring, started twice.
        TempDir another;
        // The second start runs over whatever the first one left in that folder. Its journal holds
        // none of these notes, so all four secrets must survive both.
        for (int start = 0; start < 2; ++start)
            s3_storage::remove_orphan_secrets(another.path() / std::string(context::IDENTIFIER));
        stays({{saved, true}, {before, true}, {killed, true}, {elsewhere, true}});
    }

    // A profile whose file cannot be read holds every note up.
    left_by_a_killed_connect(s, kept_unread);
    // `killed` and `elsewhere` do not belong to the broken profile, yet they stay too: one
    // unreadable file is enough to stop every removal, not just those of its own profile.
    s3_storage::remove_orphan_secrets(data);
    stays({{saved, true}, {before, true}, {killed, true}, {elsewhere, true}, {kept_unread, true}});
    // Only the file goes, the folder stays. A missing file counts as no connections, so the same
    // call can now finish.
    fs::remove(data / "profiles" / unreadable / "s3-connections.json");
    s3_storage::remove_orphan_secrets(data);
    // The three noted secrets are gone. `before` still stays although no connection names it,
    // because without a note nothing shows that this data folder made it.
    stays({{saved, true}, {before, true}, {killed, false}, {elsewhere, false}, {kept_unread, false}});
    // The journal may be left as an empty folder or not exist at all; what matters is that no note
    // remains once its secret is removed.
    EXPECT_FALSE(fs::exists(data / "secret-journal") && !fs::is_empty(data / "secret-journal"));
}

// A profile's folder that cannot be read holds the files' readers up, never reads as an empty one:
// a connect or a link would write over what it holds.
TEST(S3Storage, AFolderThatCannotBeReadIsAnErrorNeverAnEmptyFile) {
    Storage s;
    const auto data = s.folder.parent_path().parent_path();
    // Only the parent is created, since the link below needs the folder's own name to be free.
    fs::create_directories(s.folder.parent_path());
    // A relative target is resolved from the link's own directory, so the bare file name leads
    // back to the link. Following it fails with an error other than "not found", which is what
    // sets this case apart from a folder that does not exist yet.
    fs::create_symlink(s.folder.filename(), s.folder); // a link to itself: ELOOP
    EXPECT_FALSE(s3_storage::connections(s.folder, s.scope));
    EXPECT_FALSE(s3_storage::read_index(s.folder, s.scope, s.project.files.root()));
    const std::string killed = s.scope.key(support::uuid_v4());
    left_by_a_killed_connect(s, killed);
    // The note and the secret are both in place, so the unreadable folder is the only thing that
    // keeps this removal from happening.
    s3_storage::remove_orphan_secrets(data);
    EXPECT_TRUE(s.cloud.keychain.item(s3_storage::keychain_service(), killed));
}

// The profile's folder is not created by the fixture, so both reads start from nothing. The index
// still comes back filled in with the owner and root it was asked for, ready to be extended and
// saved.
TEST(S3Storage, MissingFilesReadEmptyAndReadingCreatesNothing) {
    Storage s;
    EXPECT_TRUE(s3_storage::connections(s.folder, s.scope).value().empty());
    auto index = s3_storage::read_index(s.folder, s.scope, s.project.files.root()).value();
    EXPECT_EQ(index.version, 1);
    EXPECT_EQ(index.owner, *s.scope.id);
    EXPECT_EQ(index.root, s.root());
    EXPECT_TRUE(index.links.empty());
    // Must stay after both reads, as it proves that neither of them created the folder.
    EXPECT_FALSE(fs::exists(s.folder));

    // A default scope carries no profile id. Reading and writing refuse it alike, so nothing is
    // stored without an owner.
    connection_profiles::Scope none;
    EXPECT_EQ(s3_storage::connections(s.folder, none).error(), "lanternix_profile_required");
    EXPECT_EQ(s3_storage::read_index(s.folder, none, "/p").error(), "lanternix_profile_required");
    EXPECT_EQ(s3_storage::persist_connections(s.folder, none, {}).error(), "lanternix_profile_required");
}

TEST(S3Storage, FilesAreCompactInTableOrderAndRoundTrip) {
    Storage s;
    ASSERT_TRUE(s3_storage::persist_connections(s.folder, s.scope, {stored_config("c1")}));
    // Compared as text, not as parsed JSON, so a change in member order, in spacing or in writing
    // null for an absent `publicUrl` fails here.
    EXPECT_EQ(
        slurp(s.folder / "s3-connections.json"),
        R"({"version":1,"owner":")" + *s.scope.id +
            R"(","connections":[{"id":"c1","name":"Stored","provider":"compatible","endpoint":"https://s3.example.com","region":"us-east-1","pathStyle":true,"bucket":"","publicUrl":null,"urlKind":"uri"}]})");
    EXPECT_EQ(s3_storage::connections(s.folder, s.scope).value()[0].id, "c1");

    const fs::path root = s.project.files.root();
    Index index{
        1,
        *s.scope.id,
        s.root(),
        {Link{"site", Kind::folder, "c1", "b", "web/", {Copy{"site/a", "web/a", "\"e\"", 3, false}}}}};
    ASSERT_TRUE(s3_storage::persist_index(s.folder, root, index));
    fs::path file = s3_storage::index_file(s.folder, root);
    EXPECT_EQ(file.parent_path(), s.folder / "s3-projects");
    // The name has a fixed length whatever the root: 64 characters and 5 more for the extension.
    EXPECT_EQ(file.filename().string().size(), 64u + 5);
    // Parsing keeps the members in the order of the file, so dumping the parsed link again shows
    // the order in which it was stored.
    Json written = Json::parse(slurp(file));
    EXPECT_EQ(
        support::dump(written["links"][0]),
        R"({"path":"site","kind":"folder","connection":"c1","bucket":"b","key":"web/","objects":[{"path":"site/a","key":"web/a","etag":"\"e\"","size":3,"directory":false}]})");
    EXPECT_EQ(s3_storage::read_index(s.folder, s.scope, root).value().links, index.links);

    // Replies sort members by name; stored files keep table order.
    EXPECT_EQ(support::dump(s3_storage::to_value(index.links).value()[0]).substr(0, 40),
              R"({"bucket":"b","connection":"c1","key":"w)");

    // Two roots that differ only in invalid UTF-8 share one file.
    EXPECT_EQ(s3_storage::index_file(s.folder, "/p/\xff"), s3_storage::index_file(s.folder, "/p/\xfe"));
}

// Each row replaces the same index file and reads it back. One bad link or member refuses the
// whole file with no partial result, and the read must not repair or rewrite it.
TEST(S3Storage, AFileFailingAnyCheckIsRefusedWhole) {
    Storage s;
    const fs::path root = s.project.files.root();
    const std::string owner = *s.scope.id;
    const std::string link =
        R"({"path":"a","kind":"file","connection":"c","bucket":"b","key":"k","objects":[]})";
    // `version` goes in without quotes so that it reads as a number; the other texts are inserted
    // as they are and must already be valid inside JSON.
    auto index_text = [&](std::string version, std::string who, std::string root_text, std::string links) {
        return R"({"version":)" + version + R"(,"owner":")" + who + R"(","root":")" + root_text +
               R"(","links":[)" + links + "]}";
    };
    std::string many = link;
    for (int i = 1; i < 2001; ++i)
        many += "," + link;
    // Cuts the last link and the comma before it. A link is 79 characters, so 2001 of them with
    // 2000 commas make 160,079, and taking off 80 leaves 159,999: 2000 links with 1999 commas.
    std::string two_thousand = many.substr(0, many.size() - link.size() - 1);
    // The accepted rows matter as much as the refused ones. Two thousand identical links pass, so
    // reading does not object to repeated paths, and an unknown member is ignored. A missing
    // member, a member given twice or an unknown kind is refused.
    for (
        auto [bytes, ok] : std::vector<std::pair<std::string, bool>>{
            {index_text("1", owner, s.root(), link), true},
            {index_text("0", owner, s.root(), link), false},
            {index_text("2", owner, s.root(), link), false},
            {index_text("256", owner, s.root(), link), false},
            {index_text("1", std::string(64, 'a'), s.root(), link), false},
            {index_text("1", owner, "/elsewhere", link), false},
            {index_text("1", owner, s.root(), two_thousand), true},
            {index_text("1", owner, s.root(), many), false},
            {index_text("1", owner, s.root(),
                        R"({"path":"a","kind":"file","connection":"c","bucket":"b","key":"k"})"),
             false},
            {index_text("1", owner, s.root(),
                        R"({"path":"a","kind":"dir","connection":"c","bucket":"b","key":"k","objects":[]})"),
             false},
            {index_text(
                 "1", owner, s.root(),
                 R"({"path":"a","kind":"file","connection":"c","bucket":"b","key":"k","objects":[{"path":"a","key":"k","etag":"e","size":1}]})"),
             false},
            {index_text(
                 "1", owner, s.root(),
                 R"({"path":"a","path":"a","kind":"file","connection":"c","bucket":"b","key":"k","objects":[]})"),
             false},
            {R"({"extra":true,)" + index_text("1", owner, s.root(), link).substr(1), true},
            {"not json", false},
        }) {
        spit(s3_storage::index_file(s.folder, root), bytes);
        // The messages below show only the first 120 characters, since the longest rows run to
        // about 160,000.
        auto read = s3_storage::read_index(s.folder, s.scope, root);
        if (ok)
            EXPECT_TRUE(read) << bytes.substr(0, 120) << ": " << read.error();
        else
            EXPECT_EQ(read.error(), "s3_storage") << bytes.substr(0, 120);
        EXPECT_EQ(slurp(s3_storage::index_file(s.folder, root)), bytes); // left untouched
    }

    // Connections: 50 accepted, 51 refused; exactly the read limit read, one byte more refused.
    std::vector<s3_client::Config> fifty;
    for (int i = 0; i < 50; ++i)
        fifty.push_back(stored_config("c" + std::to_string(i)));
    ASSERT_TRUE(s3_storage::persist_connections(s.folder, s.scope, fifty));
    EXPECT_EQ(s3_storage::connections(s.folder, s.scope).value().size(), 50u);
    fifty.push_back(stored_config("c50"));
    // Saving does not apply the limit: 51 connections are written without an error and only the
    // next read refuses them. Code that adds a connection has to check the count before it saves,
    // or the profile's whole list becomes unreadable.
    ASSERT_TRUE(s3_storage::persist_connections(s.folder, s.scope, fifty));
    EXPECT_EQ(s3_storage::connections(s.folder, s.scope).error(), "s3_storage");

    std::string small = R"({"version":1,"owner":")" + owner + R"(","connections":[]})";
    // Spaces after a JSON value are allowed, so the padding changes nothing but the size. The text
    // is filled up to exactly 1,048,576 bytes here and to one more below.
    spit(s.folder / "s3-connections.json", small + std::string(1'048'576 - small.size(), ' '));
    EXPECT_TRUE(s3_storage::connections(s.folder, s.scope));
    spit(s.folder / "s3-connections.json", small + std::string(1'048'577 - small.size(), ' '));
    // The size has an error of its own, distinct from the one for bad content.
    EXPECT_EQ(s3_storage::connections(s.folder, s.scope).error(), "File exceeds the size limit");
}

// `require` takes an optional action and an optional provider, and leaves out the checks for
// whichever is absent. An action without a key of its own passes on the base key alone, while an
// unknown provider is refused, with upper and lower case told apart.
TEST(S3Storage, TheGateAsksBaseActionAndAdapterKeys) {
    EXPECT_TRUE(s3_storage::require(std::nullopt, std::nullopt));
    EXPECT_TRUE(s3_storage::require("push", "aws"));
    EXPECT_TRUE(s3_storage::require("anything", "compatible"));
    for (auto provider : {"AWS", "", "other"})
        EXPECT_EQ(s3_storage::require(std::nullopt, provider).error(), "s3_disabled") << provider;
    // A null `gate` means that no action is asked about, which leaves only the base key to refuse
    // the call.
    struct Case {
        const char *key, *gate;
    };
    for (auto [key, gate] : std::vector<Case>{{"integrations.s3.enabled", nullptr},
                                              {"workspace.editing", "push"},
                                              {"workspace.editing", "fetch"},
                                              {"integrations.s3.deleteRemote", "deleteRemote"},
                                              {"integrations.s3.connections.enabled", "disconnect"},
                                              {"integrations.s3.connections.add", "connect"}}) {
        // Ends with each turn of the loop, so a case sees only its own key switched off.
        ScopedDisable off(key);
        // The null has to be caught here, because a string_view must not be built from a null
        // pointer.
        auto g = gate ? std::optional<std::string_view>(gate) : std::nullopt;
        EXPECT_EQ(s3_storage::require(g, std::nullopt).error(), "s3_disabled") << key;
    }
    ScopedDisable aws("integrations.s3.adapters.aws");
    EXPECT_EQ(s3_storage::require(std::nullopt, "aws").error(), "s3_disabled");
    // With no provider named, the adapter switched off above is not consulted.
    EXPECT_TRUE(s3_storage::require("push", std::nullopt));
}

// The steps build on each other: each puts right what the last one failed on or breaks one more
// thing, and the error that comes back shows which check runs first. Keep their order when adding
// a case.
TEST(S3Storage, SessionsCheckConnectionCredentialsAndProject) {
    Storage s;
    ASSERT_TRUE(
        s3_storage::persist_connections(s.folder, s.scope, {stored_config("c1"), stored_config("c2")}));
    auto service = s3_storage::keychain_service();
    EXPECT_EQ(service, "app.lanternix.desktop.s3");
    // Turns the outcome into one string, "ok" or the error, so that each step is a single
    // comparison.
    auto open = [&](std::optional<std::string> root = std::nullopt, std::string id = "c1") {
        auto session = s3_storage::session("main", s.project.workspace, s.scope, root, id);
        return session ? std::string("ok") : session.error();
    };
    EXPECT_EQ(open(), "s3_credentials_missing");
    // A secret that does not parse counts as missing, whereas one that parses but has an empty key
    // is reported as invalid.
    s.cloud.keychain.put(service, s.scope.key("c1"), "not json");
    EXPECT_EQ(open(), "s3_credentials_missing");
    s.cloud.keychain.put(service, s.scope.key("c1"), R"({"accessKey":"AK","secretKey":""})");
    EXPECT_EQ(open(), "s3_invalid_credentials");
    s.cloud.keychain.put(service, s.scope.key("c1"), R"({"accessKey":"AK","secretKey":"sk"})");
    EXPECT_EQ(open(), "ok");
    // There is neither a record nor a secret for c9. The error names the connection, so the record
    // is looked up before the secret.
    EXPECT_EQ(open(std::nullopt, "c9"), "s3_connection_missing");
    EXPECT_EQ(open("/elsewhere"), "s3_project_changed");
    // With no project open in the window, a session that names a root is refused just as when the
    // root differs.
    s.project.workspace.lock("main")->set(std::nullopt);
    EXPECT_EQ(open(s.root()), "s3_project_changed");
    // Put back because the session opened next names this root.
    s.project.workspace.lock("main")->set(s.project.files.root());

    auto session = s3_storage::session("main", s.project.workspace, s.scope, s.root(), "c1").value();
    EXPECT_TRUE(session.check());
    // Saving replaces the whole list, so this drops c1 while a session for it is still held.
    // `check` has to notice, which means a session's validity is not settled once and for all when
    // it is opened.
    ASSERT_TRUE(s3_storage::persist_connections(s.folder, s.scope, {stored_config("c2")}));
    EXPECT_EQ(session.check().error(), "s3_connection_missing");
    {
        ScopedDisable off("integrations.s3.adapters.compatible");
        // No secret was ever stored for c2, yet the answer is the gate's, so a disabled adapter is
        // refused before credentials come into it.
        EXPECT_EQ(open(std::nullopt, "c2"), "s3_disabled");
    }
    s.cloud.seed(cloud::Tokens{cloud::GrantKind::oauth, "other-token", "r",
                               testing_support::FakeCloud::NOW + 3600, "ctx-2", std::nullopt});
    cloud::testing::reset_connection(); // forget the account loaded before
    // `s.scope` still belongs to the first account. The mismatch is reported ahead of c2's missing
    // credentials, so work begun under one account does not carry on under another.
    EXPECT_EQ(open(std::nullopt, "c2"), "lanternix_profile_changed");
}

} // namespace
