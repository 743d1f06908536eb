/*
 * Checks the life of a provider connection, whose record is kept in providers.json of the
 * account's profile folder and whose key is kept in the keyring under the connection's id. A
 * connect asks the provider first, then stores the key and last the record, with a journal note
 * for the time between, so that a later start can remove a key whose record was never written.
 * Listing reads the record and key, asks the provider and drops the reply if the connection or the
 * window's project changed meanwhile. The tests steer failures through hooks in the fakes and in
 * the file writer.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "cloud/connection_profiles.h"
#include "context/build_info_testing.h"
#include "context/configuration.h"
#include "platform/shell_headless.h"
#include "project/files_testing.h"
#include "project/project.h"
#include "providers/connections.h"
#include "providers/listing.h"
#include "providers/requests.h"
#include "providers/secret_journal.h"
#include "support/child_process.h"
#include "support/data_home.h"
#include "support/fake_cloud.h"
#include "support/fake_providers.h"
#include "support/random.h"
#include "support/temp_project.h"

namespace {

namespace fs = std::filesystem;
using support::Json;
using testing_support::FakeCloud;
using testing_support::RecordedRequest;
using testing_support::Reply;

constexpr const char *EVENT = "lanternix:connections-changed";

// A signed-in account (so a connection profile exists), every provider host answered by one fake,
// the keyring in memory and the data folder in a temporary folder.
struct World {
    TempDir home;
    // Declared after home, whose path it is given, and so destroyed before home is.
    ScopedDataHome data;
    FakeCloud cloud;
    FakeProviders providers;
    shell::HeadlessApp app;
    project::Workspace workspace;

    // The data folder is a folder of its own, or `data_home` when given.
    explicit World(const std::optional<fs::path> &data_home = std::nullopt)
        : data(data_home.value_or(home.path())) {
        sign_in("ctx-1");
    }
    // The context text decides which profile folder is in use: a second call with another one
    // stands for a change of account, even in the middle of a request.
    void sign_in(const std::string &context) {
        cloud::testing::reset_connection();
        cloud.seed(cloud::Tokens{cloud::GrantKind::oauth, "opaque-" + context, "r", FakeCloud::NOW + 3600,
                                 context, std::nullopt});
    }
    fs::path folder() const { return *connection_profiles::directory("main"); }
    std::string file() const {
        auto text = project::bounded_read(folder() / "providers.json", 1 << 20);
        return text ? *text : "";
    }
    // Reads the keyring directly, past the code under test; no value means that no item is stored
    // under this id.
    std::optional<std::string> key(const std::string &id) const {
        auto item = cloud.keychain.item(providers::keychain_service(), id);
        return item ? std::optional(item->secret) : std::nullopt;
    }
    Result<providers::Connection> connect(const char *provider, const char *name, const char *key,
                                          std::optional<std::string> region = std::nullopt) {
        return providers::provider_connect(app, "main", provider, name, std::move(region), key);
    }
    std::size_t events() const { return app.events_named(EVENT).size(); }
};

Reply empty_resend_page() {
    return Reply{.body = R"({"data": [], "has_more": false})"};
}

TEST(ProviderConnect, ProvesTheKeyThenStoresKeyAndRecord) {
    World world;
    world.providers.server.script("GET", "/templates", {empty_resend_page()});
    // Spaces around the name and key are cut before use: the probe already carries k1, not the
    // text with its spaces.
    auto connection = world.connect("resend", "  Marketing ", " k1 ");
    ASSERT_TRUE(connection) << connection.error();
    EXPECT_EQ(connection->name, "Marketing");
    EXPECT_EQ(connection->region, std::nullopt);
    EXPECT_TRUE(support::is_uuid(connection->id));
    EXPECT_EQ(world.key(connection->id), "k1");
    EXPECT_EQ(world.file(),
              R"([{"id":")" + connection->id + R"(","provider":"resend","name":"Marketing","region":null}])");
    EXPECT_EQ(world.events(), 1u);
    auto probe = world.providers.server.requests().back();
    EXPECT_EQ(testing_support::header(probe, "Authorization"), "Bearer k1");
    EXPECT_EQ(probe.query, "limit=50");

    // The same again is a second connection; the region is kept as sent.
    auto second = world.connect("resend", "Marketing", "k1", "anything");
    ASSERT_TRUE(second) << second.error();
    EXPECT_NE(second->id, connection->id);
    EXPECT_EQ(*providers::provider_connections("main"),
              (std::vector<providers::Connection>{*connection, *second}));
    // No key in any file of the data folder.
    for (const auto &entry : fs::recursive_directory_iterator(world.home.path())) {
        if (entry.is_regular_file()) {
            EXPECT_EQ(project::bounded_read(entry.path(), 1 << 20)->find("k1"), std::string::npos)
                << entry.path();
        }
    }
}

TEST(ProviderConnect, RefusesBadInputBeforeAnyRequest) {
    World world;
    struct Case {
        const char *provider, *name;
        std::string key;
        const char *error;
    };
    // One character past the longest key let through, as the key of 512 further down gets past
    // this check.
    const std::string long_key(513, 'k');
    // The control characters are refused even at the ends of a key, where plain spaces are cut, so
    // they are not trimmed away unnoticed. The bytes c2 85 are the UTF-8 form of U+0085, a control
    // character outside ASCII. The id mailchimp is known and fails with another text than the
    // misspelt Klaviyo.
    const std::vector<Case> cases = {
        {"Klaviyo", "n", "k", "unknown_provider"},
        {"mailchimp", "n", "k", "Unknown provider"},
        {"resend", "n", "abc\n", "Provide a connection name and valid API key"},
        {"resend", "n", "\tabc", "Provide a connection name and valid API key"},
        {"resend", "n", "a\xc2\x85z", "Provide a connection name and valid API key"},
        {"resend", "n", long_key, "Provide a connection name and valid API key"},
        {"resend", "n", "   ", "Provide a connection name and valid API key"},
        {"resend", "   ", "k", "Provide a connection name and valid API key"},
        {"resend", "", "k", "Provide a connection name and valid API key"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(world.connect(c.provider, c.name, c.key.c_str()).error(), c.error)
            << c.provider << " " << c.key;
    std::string long_name = " " + std::string(100, 'n');
    EXPECT_EQ(world.connect("resend", long_name.c_str(), "k").error(),
              "Provide a connection name and valid API key");
    {
        build_info::testing::ScopedDisable off("integrations.providers.connections.settings");
        EXPECT_EQ(world.connect("resend", "n", "k").error(), "operation_disabled");
    }
    EXPECT_TRUE(world.providers.server.requests().empty());

    // Valid input without a signed-in account: no probe.
    cloud::testing::reset_connection();
    world.cloud.keychain.remove(cloud::keychain_service(), "oauth:shared");
    EXPECT_EQ(world.connect("resend", "n", std::string(512, 'k').c_str()).error(),
              "lanternix_profile_required");
    EXPECT_TRUE(world.providers.server.requests().empty());
    EXPECT_EQ(*providers::provider_connections("main"), std::vector<providers::Connection>{});
}

TEST(ProviderConnect, StoresNothingWhenTheProbeOrTheStoreFails) {
    World world;
    // A 401 from the probe becomes provider_permission, and the connect ends before it touches
    // keyring or file.
    world.providers.server.script("GET", "/templates", {Reply{.status = 401, .body = "{}"}});
    EXPECT_EQ(world.connect("helo", "n", "bad").error(), "provider_permission");
    EXPECT_EQ(world.providers.server.count("GET", "/templates"), 1u);
    EXPECT_FALSE(fs::exists(world.folder() / "providers.json"));
    EXPECT_TRUE(world.cloud.keychain.accounts(providers::keychain_service())->empty());
    EXPECT_EQ(world.events(), 0u);

    // The account changes while the provider is asked.
    world.providers.server.on("GET", "/templates", [&](const RecordedRequest &) {
        // Runs while the connect waits for its probe. The profile it began with is then no longer
        // the current one, and storing the key would file it under the wrong account.
        world.sign_in("ctx-2");
        return Reply{.body = R"({"results": [], "totalCount": 0})"};
    });
    EXPECT_EQ(world.connect("helo", "n", "k").error(), "lanternix_profile_changed");
    EXPECT_TRUE(world.cloud.keychain.accounts(providers::keychain_service())->empty());
    // Back to the first account, since world.folder() follows the one signed in.
    world.sign_in("ctx-1");

    // The file cannot be written: the key item goes again.
    world.providers.server.script("GET", "/templates",
                                  {Reply{.body = R"({"results": [], "totalCount": 0})"}});
    // The key is stored before the record, so a failed write has to take the key back. The hook is
    // cleared afterwards, or it would fail later writes too.
    project::testing::set_write_fault([](const fs::path &) -> Status { return fail("disk full"); });
    EXPECT_EQ(world.connect("helo", "n", "k").error(), "disk full");
    project::testing::set_write_fault(nullptr);
    EXPECT_TRUE(world.cloud.keychain.accounts(providers::keychain_service())->empty());

    // The keychain refuses: the file is untouched.
    world.cloud.keychain.fail(testing_support::FakeKeychain::Op::add);
    EXPECT_EQ(world.connect("helo", "n", "k").error(), "Could not save the API key in Keychain");
    EXPECT_FALSE(fs::exists(world.folder() / "providers.json"));
    // None of the four failures above was announced.
    EXPECT_EQ(world.events(), 0u);
}

TEST(ProviderConnect, TheFiftyFirstConnectionIsRefusedAfterItsProbe) {
    World world;
    std::vector<providers::Connection> fifty;
    for (int i = 0; i < 50; ++i)
        fifty.push_back({support::uuid_v4(), "brevo", "b" + std::to_string(i), std::nullopt});
    // The fifty records are written directly, without fifty probes; the limit is checked only
    // after the probe of the next connect, whose count is 1 below.
    ASSERT_TRUE(providers::persist(world.folder(), fifty));
    world.providers.server.script("GET", "/v3/smtp/templates", {Reply{.body = "{}"}});
    EXPECT_EQ(world.connect("brevo", "n", "k").error(), "Too many provider connections");
    EXPECT_EQ(world.providers.server.count("GET", "/v3/smtp/templates"), 1u);
    EXPECT_EQ(providers::load(world.folder())->size(), 50u);
}

// The notes of the journal of the application data folder `data`, as (service, account) texts.
std::vector<std::string> journal(const fs::path &data) {
    std::vector<std::string> notes;
    std::error_code error;
    // A journal folder that does not exist sets error and ends the loop, so the answer is then an
    // empty list and not an exception.
    for (fs::directory_iterator it(data / "secret-journal", error), end; !error && it != end;
         it.increment(error))
        if (auto text = project::bounded_read(it->path(), 4096))
            notes.push_back(*text);
    return notes;
}

// A connect whose record cannot be saved and whose key the keychain will not delete: it leaves its
// key behind, and the journal's note of it. Answers that key's account.
std::string connect_leaving_its_key(World &world) {
    const auto service = providers::keychain_service();
    // The failed connect answers no id, so the new key is found as the item that was not there
    // before.
    std::set<std::string> before;
    for (const auto &item : world.cloud.keychain.items())
        before.insert(item.account);
    world.providers.server.script("GET", "/templates", {empty_resend_page()});
    project::testing::set_write_fault([](const fs::path &) -> Status { return fail("disk full"); });
    world.cloud.keychain.fail(testing_support::FakeKeychain::Op::remove);
    // The write's own error is answered, not that of the failed deletion that followed it.
    EXPECT_EQ(world.connect("resend", "Lost", "k-lost").error(), "disk full");
    project::testing::set_write_fault(nullptr);
    for (const auto &item : world.cloud.keychain.items())
        if (item.service == service && !before.contains(item.account))
            return item.account;
    ADD_FAILURE() << "the connect left no key";
    return {};
}

// A profile's folder lies two levels down, under profiles and then its own name, so two steps up
// lead back to the data folder.
fs::path data_folder(const World &world) {
    return world.folder().parent_path().parent_path();
}

// The keyring is the user's, the records are a data folder's. A start removes a key only where its
// own data folder's journal notes it and no saved connection names it: a key that a connect could
// not take back goes at the next start of its data folder, while starts with another data folder
// (twice, with a record and a note of their own), keys made before the journal and saved
// connections' keys stay.
TEST(ProviderConnections, TheStartRemovesOnlyKeysItsOwnJournalNotes) {
    World world;
    const auto service = providers::keychain_service();
    world.providers.server.script("GET", "/templates", {empty_resend_page()});
    auto saved = world.connect("resend", "Saved", "k1");
    ASSERT_TRUE(saved) << saved.error();
    const auto data = data_folder(world);
    EXPECT_EQ(journal(data).size(), 0u) << "a saved connection leaves no note";
    // Put in the keyring directly, this key has neither record nor note, so a start cannot tell
    // whose it is and has to leave it.
    world.cloud.keychain.put(service, "made-before-the-journal", "k0");
    const auto lost = connect_leaving_its_key(world);
    ASSERT_EQ(journal(data).size(), 1u);

    {
        // Another data folder under the same keyring, with its own saved connection and a note of
        // a key its own interrupted connect left.
        TempDir other;
        const auto elsewhere = other.path() / std::string(context::IDENTIFIER);
        ASSERT_TRUE(
            providers::persist(elsewhere, {providers::Connection{"own-id", "resend", "Own", std::nullopt}}));
        world.cloud.keychain.put(service, "own-id", "k2");
        world.cloud.keychain.put(service, "lost-there", "k3");
        {
            // Turns the data home to the other folder for this block, so the note lands in that
            // journal. The Note object is dropped at once, yet the note has to stay on disk, as
            // the start below acts on it.
            ScopedDataHome there(other.path());
            ASSERT_TRUE(providers::secret_journal::Note::take(service, "lost-there"));
        }
        // The first start deletes lost-there and its note; the second finds an empty journal and
        // must delete nothing more.
        for (int start = 0; start < 2; ++start)
            providers::remove_orphan_keys(elsewhere);
        EXPECT_EQ(world.key(saved->id), "k1");
        EXPECT_EQ(world.key("made-before-the-journal"), "k0");
        EXPECT_EQ(world.key(lost), "k-lost");
        EXPECT_EQ(world.key("own-id"), "k2");
        EXPECT_FALSE(world.key("lost-there"));
        EXPECT_EQ(journal(elsewhere).size(), 0u);
        EXPECT_EQ(journal(data).size(), 1u);
    }

    providers::remove_orphan_keys(data);
    EXPECT_EQ(world.key(saved->id), "k1");
    EXPECT_EQ(world.key("made-before-the-journal"), "k0");
    EXPECT_FALSE(world.key(lost));
    EXPECT_EQ(journal(data).size(), 0u);
}

// While a record or a folder of the data folder cannot be read, a start removes nothing and keeps
// its notes; once they can be read again, the next start removes the key.
TEST(ProviderConnections, TheStartRemovesNothingWhileARecordCannotBeRead) {
    World world;
    const auto data = data_folder(world);
    // A second profile, not the signed-in account's. Its record matters all the same, since a
    // connection saved there could name the noted key.
    const auto other = data / "profiles" / std::string(64, 'b');
    struct Case {
        const char *name;
        // Each mend undoes its spoil, so that the second start of a case and the next case find a
        // readable data folder.
        std::function<void()> spoil, mend;
    };
    std::vector<Case> cases = {
        {"a profile's record that is not a list",
         [&] { std::ofstream(other / "providers.json") << "[not json"; },
         [&] { fs::remove(other / "providers.json"); }},
        {"a profile's folder that is a link to itself",
         [&] {
             // The link's target is its own name, so opening it fails with a loop error, which is
             // not the same as a folder that does not exist.
             fs::remove_all(other);
             fs::create_symlink(other.filename(), other);
         },
         [&] {
             fs::remove(other);
             fs::create_directories(other);
         }},
        {"the profiles' folder that is a link to itself",
         [&] {
             // The real folder is moved aside and not deleted, so the profiles in it are there
             // again after the mend.
             fs::rename(data / "profiles", data / "profiles-aside");
             fs::create_symlink("profiles", data / "profiles");
         },
         [&] {
             fs::remove(data / "profiles");
             fs::rename(data / "profiles-aside", data / "profiles");
         }},
    };
    // A folder that cannot be searched stops only a test that is not root.
    if (::geteuid() != 0)
        cases.push_back({"a profile's folder that cannot be searched",
                         [&] { fs::permissions(other, fs::perms::none); },
                         [&] { fs::permissions(other, fs::perms::owner_all); }});
    // One world serves all cases: each ends with its key and note gone, so the count of one note
    // in the next case is that of its own lost key.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(other);
        const auto lost = connect_leaving_its_key(world);
        c.spoil();
        providers::remove_orphan_keys(data);
        EXPECT_EQ(world.key(lost), "k-lost");
        EXPECT_EQ(journal(data).size(), 1u);
        c.mend();
        // The note survived the start that could not decide, which is what lets this one delete
        // the key.
        providers::remove_orphan_keys(data);
        EXPECT_FALSE(world.key(lost));
        EXPECT_EQ(journal(data).size(), 0u);
    }
    // The commands read such a folder as the error it is, never as a profile without connections.
    fs::create_symlink(data / "loop", data / "loop");
    // A folder without the file is an empty list to load, so a loop must not be taken for one.
    EXPECT_EQ(providers::load(data / "loop").error(), "Could not open provider connections");
}

// Names the environment variable that hands the child its home folder; without it the disabled
// test skips, even when disabled tests are run.
constexpr const char *KILLED_HOME = "LX_TEST_KILLED_CONNECT_HOME";

// The keyring of the killed connect, and where it is written down as the connect is killed.
testing_support::FakeKeychain *killed_keyring = nullptr;
// The write hook captures nothing, so it reaches the keyring and this path through globals.
std::string killed_keyring_file;

// The killed connect's side, started by the test below as a process of its own: a connect killed
// while its record is being written, after its key was stored. A keyring outlives the process that
// wrote to it; this one, in memory, is written down for the test before the process dies.
TEST(ProviderConnections, DISABLED_ConnectKilledBeforeItsRecord) {
    const char *home = std::getenv(KILLED_HOME);
    if (!home)
        GTEST_SKIP()
            << "started by ProviderConnections.AConnectKilledBeforeItsRecordLeavesAKeyTheNextStartRemoves";
    // The same home as the test that started it, so both processes share records and journal; the
    // keyring in memory is not shared.
    World world{fs::path(home)};
    killed_keyring = &world.cloud.keychain;
    killed_keyring_file = (fs::path(home) / "keyring.json").string();
    world.providers.server.script("GET", "/templates", {empty_resend_page()});
    // As long as no provider key is stored, the hook lets a write pass; the first write it sees
    // after the key was stored is where the process dies.
    project::testing::set_write_fault([](const fs::path &) -> Status {
        Json items = Json::array();
        for (const auto &item : killed_keyring->items())
            if (item.service == providers::keychain_service())
                items.push_back(Json::array({item.account, item.secret}));
        if (items.empty())
            return {};
        // Written out first, because SIGKILL cannot be caught and no destructor or clean-up of the
        // connect runs after it: key and note stay as they are.
        std::ofstream(killed_keyring_file) << items.dump() << std::flush;
        ::raise(SIGKILL);
        return {};
    });
    (void)world.connect("resend", "Killed", "k-killed");
    ADD_FAILURE() << "the connect was not killed";
}

// A connect killed between its keychain write and its record leaves a key no record names, and its
// note; the next start removes that key and no other.
TEST(ProviderConnections, AConnectKilledBeforeItsRecordLeavesAKeyTheNextStartRemoves) {
    TempDir home;
    World world(home.path());
    world.providers.server.script("GET", "/templates", {empty_resend_page()});
    auto saved = world.connect("resend", "Saved", "k1");
    ASSERT_TRUE(saved) << saved.error();

    // The link names the running test binary, so the child is this same program with a filter for
    // the one disabled test.
    const auto self = fs::read_symlink("/proc/self/exe");
    testing_support::ChildProcess child(
        self,
        {self.string(), "--gtest_filter=ProviderConnections.DISABLED_ConnectKilledBeforeItsRecord",
         "--gtest_also_run_disabled_tests"},
        {{KILLED_HOME, home.path().string()}});
    auto ended = child.wait(std::chrono::minutes(2));
    ASSERT_TRUE(ended);
    // An ordinary exit, even with failures, would mean that the hook never fired.
    ASSERT_TRUE(ended->signalled && ended->code == SIGKILL) << ended->out << ended->err;
    // What the connect had stored in the keyring when it was killed.
    auto held = support::parse_json(home.read("keyring.json"));
    ASSERT_TRUE(held && held->is_array() && held->size() == 1) << home.read("keyring.json");
    // The file holds pairs of account and secret, so [0][0] is the killed connect's id. Its key
    // goes into this process's keyring, as one kept by the system would still hold it.
    const std::string killed = (*held)[0][0];
    world.cloud.keychain.put(providers::keychain_service(), killed, (*held)[0][1]);
    ASSERT_EQ(world.key(killed), "k-killed");
    EXPECT_EQ(providers::load(world.folder())->size(), 1u);
    EXPECT_EQ(journal(data_folder(world)).size(), 1u);

    providers::remove_orphan_keys(data_folder(world));
    EXPECT_FALSE(world.key(killed));
    EXPECT_EQ(world.key(saved->id), "k1");
    EXPECT_EQ(journal(data_folder(world)).size(), 0u);
}

TEST(ProviderConnections, ListsAllowedRowsAndDisconnects) {
    World world;
    const std::string text =
        R"([{"name":"A","id":"a1","provider":"klaviyo","extra":1},{"id":"m1","provider":"mailchimp","name":"M","region":"us1"},)"
        R"({"id":"h1","provider":"helo","name":"H","region":null},{"id":"c1","provider":"customer_io","name":"C","region":"eu"}])";
    fs::create_directories(world.folder());
    ASSERT_TRUE(project::atomic_write(world.folder() / "providers.json", text, true));
    for (const char *id : {"a1", "m1", "h1", "c1"})
        world.cloud.keychain.put(providers::keychain_service(), id, std::string("key-") + id);

    auto listed = *providers::provider_connections("main");
    // The mailchimp row is left out of the list but stays in the file. In the answer an unknown
    // field is dropped, a missing region is null and the fields have a fixed order.
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(Json(listed).dump(), R"([{"id":"a1","provider":"klaviyo","name":"A","region":null},)"
                                   R"({"id":"h1","provider":"helo","name":"H","region":null},)"
                                   R"({"id":"c1","provider":"customer_io","name":"C","region":"eu"}])");

    EXPECT_EQ(providers::provider_disconnect(world.app, "main", "m1").error(), "Unknown provider");
    EXPECT_EQ(providers::provider_disconnect(world.app, "main", "zz").error(),
              "Choose a provider connection");
    EXPECT_EQ(world.file(), text);
    ASSERT_TRUE(providers::provider_disconnect(world.app, "main", "h1"));
    // The whole file is written anew from the rows read, so a1 loses its extra field, while the
    // hidden mailchimp row is kept and not lost.
    EXPECT_EQ(world.file(), R"([{"id":"a1","provider":"klaviyo","name":"A","region":null},)"
                            R"({"id":"m1","provider":"mailchimp","name":"M","region":"us1"},)"
                            R"({"id":"c1","provider":"customer_io","name":"C","region":"eu"}])");
    EXPECT_FALSE(world.key("h1"));
    EXPECT_TRUE(world.key("a1") && world.key("m1") && world.key("c1"));
    EXPECT_EQ(world.events(), 1u);
    // A key item already gone by hand does not stop a disconnect.
    world.cloud.keychain.remove(providers::keychain_service(), "a1");
    EXPECT_TRUE(providers::provider_disconnect(world.app, "main", "a1"));

    // Credentials.
    EXPECT_EQ(providers::credentials(world.folder(), "c1")->second, "key-c1");
    EXPECT_EQ(providers::credentials(world.folder(), "m1").error(), "Unknown provider");
    EXPECT_EQ(providers::credentials(world.folder(), "nope").error(), "Choose a provider connection");
    // These two bytes are not valid UTF-8, so the stored item is found but cannot be used as text.
    world.cloud.keychain.put(providers::keychain_service(), "c1", "\xff\xfe");
    EXPECT_EQ(providers::credentials(world.folder(), "c1").error(), "Provider key is invalid");
    world.cloud.keychain.remove(providers::keychain_service(), "c1");
    EXPECT_EQ(providers::credentials(world.folder(), "c1").error(),
              "Provider key is unavailable in Keychain");
    {
        build_info::testing::ScopedDisable off("integrations.providers.customerIo");
        EXPECT_EQ(providers::provider_disconnect(world.app, "main", "c1").error(),
                  "This provider is disabled in this build");
    }
}

TEST(ProviderConnections, AccountRowsAndLinkedPaths) {
    World world;
    ASSERT_TRUE(providers::persist(world.folder(), {{"a1", "klaviyo", "A", std::nullopt},
                                                    {"m1", "mailchimp", "M", "us1"},
                                                    {"c1", "customer_io", "C", "eu"}}));
    EXPECT_EQ(Json(*providers::account_rows(world.folder())).dump(),
              R"([{"id":"a1","provider":"klaviyo","kind":"template","name":"A","region":null},)"
              R"({"id":"c1","provider":"customer_io","kind":"template","name":"C","region":"eu"}])");
    // One good link, then one without a path, one whose connection is a number and one that is no
    // object: the bad ones count as no match and do not fail the search.
    std::vector<Json> links = {Json::parse(R"({"connection": "a1", "path": "a.html"})"),
                               Json::parse(R"({"connection": "a1"})"),
                               Json::parse(R"({"connection": 1, "path": "b"})"), Json::parse("[]")};
    EXPECT_TRUE(providers::linked_path(links, "a1", "a.html"));
    EXPECT_FALSE(providers::linked_path(links, "a1", "b.html"));
    EXPECT_FALSE(providers::linked_path(links, "1", "b"));
}

TEST(ProviderConnections, ReadsTheFileWithinBounds) {
    World world;
    fs::create_directories(world.folder());
    EXPECT_EQ(providers::load(world.folder())->size(), 0u);
    // One bad row spoils the whole file: a missing name or a region that is a number gives an
    // error, not a shorter list that a later save would write back.
    for (const char *bad : {R"({"id":"a"})", "[1]", R"([{"id":"a","provider":"helo"}])",
                            R"([{"id":"a","provider":"helo","name":"n","region":3}])", "not json"}) {
        ASSERT_TRUE(project::atomic_write(world.folder() / "providers.json", bad, true));
        EXPECT_EQ(providers::load(world.folder()).error(), "Could not read provider connections") << bad;
    }
    // Valid JSON of 1,048,578 bytes, two brackets and 2^20 spaces, refused for its size: the error
    // is that of opening, not of parsing.
    ASSERT_TRUE(
        project::atomic_write(world.folder() / "providers.json", "[]" + std::string(1 << 20, ' '), true));
    EXPECT_EQ(providers::load(world.folder()).error(), "Could not open provider connections");
    ASSERT_TRUE(project::atomic_write(world.folder() / "providers.json", "[]", true));
    EXPECT_EQ(providers::load(world.folder())->size(), 0u);
}

// A world with one helo connection saved directly, record and key, so no connect and no probe
// count among the requests.
struct Listing : World {
    providers::Connection helo{"3f6c1f5e-0d7a-4c36-9f4e-2b1d6c9a8e70", "helo", "H", std::nullopt};
    Listing() {
        EXPECT_TRUE(providers::persist(folder(), {helo}));
        cloud.keychain.put(providers::keychain_service(), helo.id, "hk");
    }
    Result<providers::Page> list(std::optional<std::string> cursor = std::nullopt) {
        return providers::provider_list("main", workspace, helo.id, cursor);
    }
};

TEST(ProviderList, PagesUntilTheLastPage) {
    Listing world;
    Json fifty = Json::array();
    for (int i = 0; i < 50; ++i)
        fifty.push_back({{"id", "t" + std::to_string(i)}, {"name", "T"}});
    // The first page has 50 of 51 resources, so its next cursor is 0 + 50 = 50; the second adds
    // one, 50 + 1 = 51 reaches the total and next is null.
    world.providers.server.on("GET", "/templates", [&](const RecordedRequest &request) {
        if (request.query == "offset=0&limit=50")
            return Reply{.body = Json{{"results", fifty}, {"totalCount", 51}}.dump()};
        return Reply{.body = R"({"results": [{"id": 99}], "totalCount": 51})"};
    });
    auto first = world.list();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->resources.size(), 50u);
    ASSERT_EQ(first->next, "50");
    auto last = world.list(first->next);
    ASSERT_TRUE(last) << last.error();
    // The number 99 becomes text, and a resource without a name is shown by its id.
    EXPECT_EQ(Json(*last).dump(),
              R"({"resources":[{"id":"99","name":"99","kind":"Template","status":null}],"next":null})");
    auto requests = world.providers.server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].query, "offset=0&limit=50");
    EXPECT_EQ(requests[1].query, "offset=50&limit=50");
    EXPECT_EQ(testing_support::header(requests[0], "Authorization"), "Bearer hk");
}

TEST(ProviderList, BoundsCursorsAndChecksTheConnection) {
    Listing world;
    world.providers.server.script("GET", "/templates",
                                  {Reply{.body = R"({"results": [], "totalCount": 0})"}});
    // A cursor is an unsigned 32-bit number: 4294967296 is 2^32, one too large, while 4294967295
    // passes below. A leading plus is allowed, a sign alone or a space is not.
    for (const char *cursor : {"4294967296", "-1", "+", "-", "", "1.5", " 5"})
        EXPECT_EQ(world.list(cursor).error(), "Invalid page cursor") << cursor;
    EXPECT_EQ(world.list(std::string(1025, '1')).error(), "Invalid page cursor");
    EXPECT_TRUE(world.providers.server.requests().empty());
    for (const char *cursor : {"50", "+50", "4294967295"})
        EXPECT_TRUE(world.list(cursor)) << cursor;
    EXPECT_EQ(providers::provider_list("main", world.workspace, "nope", {}).error(),
              "Choose a provider connection");
    world.cloud.keychain.remove(providers::keychain_service(), world.helo.id);
    EXPECT_EQ(world.list().error(), "Provider key is unavailable in Keychain");
}

TEST(ProviderList, ChangesWhileTheReplyIsHeldDropIt) {
    Listing world;
    auto rewrite = [&](providers::Connection saved) {
        // Saves the given record while the request is under way. It is captured by value because
        // the handler outlives this call.
        world.providers.server.on("GET", "/templates", [&world, saved](const RecordedRequest &) {
            EXPECT_TRUE(providers::persist(world.folder(), {saved}));
            return Reply{.body = R"({"results": [{"id": 1}], "totalCount": 1})"};
        });
    };
    auto renamed = world.helo;
    renamed.name = "Renamed";
    // A new name alone does not drop the reply; a changed region, tried next, does, as does a
    // removed record.
    rewrite(renamed);
    EXPECT_TRUE(world.list());
    auto moved = world.helo;
    moved.region = "eu";
    rewrite(moved);
    EXPECT_EQ(world.list().error(), "account_missing");
    ASSERT_TRUE(providers::persist(world.folder(), {world.helo}));
    world.providers.server.on("GET", "/templates", [&](const RecordedRequest &) {
        EXPECT_TRUE(providers::persist(world.folder(), {}));
        return Reply{.body = R"({"results": [], "totalCount": 0})"};
    });
    EXPECT_EQ(world.list().error(), "account_missing");
    // Each of the three calls sent its request, so the check that drops a reply comes after it.
    EXPECT_EQ(world.providers.server.count("GET", "/templates"), 3u);

    // Another project in the window meanwhile.
    ASSERT_TRUE(providers::persist(world.folder(), {world.helo}));
    TempDir project;
    world.providers.server.on("GET", "/templates", [&](const RecordedRequest &) {
        // The handler needs the workspace lock while the listing waits for its reply, so the
        // listing must not hold that lock during the request.
        world.workspace.lock("main")->set(project.path());
        return Reply{.body = R"({"results": [], "totalCount": 0})"};
    });
    EXPECT_EQ(world.list().error(), "wrong_workspace");
}

TEST(ProviderRequests, DetailPaths) {
    // The longest id let through; one of 129 characters is refused below.
    const std::string id128(128, 'a');
    EXPECT_EQ(*providers::detail_path("klaviyo", "T_1-x"), "/api/templates/T_1-x");
    EXPECT_EQ(*providers::detail_path("customer_io", "42"), "/v1/design_studio/emails/42");
    EXPECT_EQ(*providers::detail_path("brevo", id128), "/v3/smtp/templates/" + id128);
    for (const std::string &bad : {std::string(""), std::string("a/b"), std::string("a.b"),
                                   std::string(129, 'a'), std::string("a b"), std::string("é")}) {
        EXPECT_EQ(providers::detail_path("resend", bad).error(), "Invalid provider resource ID") << bad;
        // The id is checked before the provider: with a bad id, even an unknown provider gives the
        // id's error.
        EXPECT_EQ(providers::detail_path("nope", bad).error(), "Invalid provider resource ID") << bad;
    }
    EXPECT_EQ(providers::detail_path("nope", "a").error(), "unknown_provider");
    EXPECT_EQ(providers::detail_path("kit", "a").error(), "operation_disabled");
}

} // namespace
