/*
 * Drives the provider sync code, which records in a JSON index under .lanternix/sync which source
 * file belongs to which remote item, and checkpoints sources in git. The first tests work on the
 * index and the path and merge rules alone; the later ones build a World, a signed-in profile over
 * a temporary repository, and call remember, checkpoint and links on it. A caller reads a source's
 * revision first and hands it back with the request, and a revision that does not match is
 * refused. The tests then compare the reply with the index file and the git history, which have to
 * agree.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "cloud/connection_profiles.h"
#include "context/build_info_testing.h"
#include "project/project.h"
#include "providers/sync.h"
#include "providers/connections.h"
#include "support/data_home.h"
#include "support/fake_cloud.h"
#include "support/temp_repo.h"

namespace sync_test {

namespace {

namespace fs = std::filesystem;
using provider_sync::Index;
using provider_sync::Link;
using support::Json;
using testing_support::FakeCloud;

// Two connections share one provider, so a link that names just the provider klaviyo is ambiguous.
// The links test relies on this.
const std::string KLAVIYO_A = "11111111-1111-4111-8111-111111111111";
const std::string KLAVIYO_B = "22222222-2222-4222-8222-222222222222";
const std::string CIO_EU = "33333333-3333-4333-8333-333333333333";

// Builds an index text with the given number of links. Link i gets the path e, i and .html, so no
// two are duplicates, and the comma goes before each link but the first. Optional members such as
// remote and name are left out.
std::string index_of(const std::string &owner, std::size_t links) {
    std::string text = R"({"version":1,"owner":")" + owner + R"(","links":[)";
    for (std::size_t i = 0; i < links; ++i)
        text += std::string(i ? "," : "") +
                R"({"connection":"c","provider":"p","adapter":"template","path":"e)" + std::to_string(i) +
                R"(.html"})";
    return text + "]}";
}

TEST(ProviderSyncIndex, RefusesWhatItCannotTrustAndLoadsTheRest) {
    const std::string me(64, 'a');
    struct Case {
        std::string text;
        bool loads;
    };
    // The limit is exact: 2000 links load, while 2001 are refused whole instead of being cut down.
    // The owner has to equal the caller's, so null fails too, and a repeated member fails even
    // when both values agree. One bad link, without a connection or with a number for pending,
    // spoils the entire index.
    const std::vector<Case> cases = {
        {index_of(me, 0), true},
        {index_of(me, 2000), true},
        {index_of(me, 2001), false},
        {index_of(std::string(64, 'b'), 1), false},
        {R"({"version":1,"owner":null,"links":[]})", false},
        {R"({"version":2,"owner":")" + me + R"(","links":[]})", false},
        {R"({"version":256,"owner":")" + me + R"(","links":[]})", false},
        {R"({"version":1,"version":1,"owner":")" + me + R"(","links":[]})", false},
        {R"({"version":1,"owner":")" + me + R"(","links":[{"provider":"p","adapter":"a","path":"x.html"}]})",
         false},
        {R"({"version":1,"owner":")" + me +
             R"(","links":[{"connection":"c","provider":"p","adapter":"a","path":"x.html","pending":1}]})",
         false},
        {"not json", false},
    };
    for (const auto &c : cases) {
        auto index = provider_sync::parse_index(c.text, me);
        EXPECT_EQ(index.has_value(), c.loads) << c.text.substr(0, 120);
        // Each refusal gives the same code, so a caller cannot tell a foreign owner from broken
        // text.
        if (!c.loads)
            EXPECT_EQ(index.error(), "storage_unavailable");
    }
    // An unknown member is skipped, whereas a mistyped known one failed above. The gaps read
    // differently: a missing remote is nullopt, a missing name is an empty string.
    auto sparse = provider_sync::parse_index(
        R"({"version":1,"owner":")" + me +
            R"(","links":[{"connection":"c","provider":"p","adapter":"a","path":"x.html","extra":1}]})",
        me);
    ASSERT_TRUE(sparse) << sparse.error();
    EXPECT_EQ(sparse->links[0].remote, std::nullopt);
    EXPECT_EQ(sparse->links[0].name, "");
}

TEST(ProviderSyncIndex, MissingFileIsEmptyButAnUnreadableOneIsNot) {
    TempProject project;
    auto empty = provider_sync::load_index(project.root(), std::nullopt);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->links.empty());
    EXPECT_EQ(empty->owner, std::nullopt);
    // Loading is a pure read: finding no index must not create the folder for one.
    EXPECT_FALSE(fs::exists(project.root() / ".lanternix"));

    // A folder where the file should be is there, but cannot be read as an index.
    fs::create_directories(project.root() / ".lanternix/sync/local.json");
    // Without an owner the index file is local.json, so the folder stands exactly in its place.
    // Reporting it as empty would make existing links look gone.
    EXPECT_FALSE(provider_sync::load_index(project.root(), std::nullopt));
    fs::remove_all(project.root() / ".lanternix/sync");
    // The sync folder's place taken by a file: the index is not "missing", it is unreadable.
    fs::create_directories(project.root() / ".lanternix");
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // load.
    std::ofstream(project.root() / ".lanternix/sync") << "x";
    // Below a plain file, POSIX lookups fail with ENOTDIR, which std::filesystem::exists reports
    // as plain absence. A bare existence check would therefore wrongly give an empty index here.
    EXPECT_FALSE(provider_sync::load_index(project.root(), std::nullopt));
}

TEST(ProviderSyncIndex, WritesPrettyTextWithEditorTypeOnlyWhenPresent) {
    Index index{.version = 1, .owner = std::nullopt, .links = {}};
    // Member order, the two-space indent and the single final newline are all fixed. The index
    // gets committed, so a change of layout would show up as a diff in users' repositories.
    EXPECT_EQ(*provider_sync::index_text(index),
              "{\n  \"version\": 1,\n  \"owner\": null,\n  \"links\": []\n}\n");
    index.links.push_back(Link{.connection = "c", .provider = "p", .adapter = "template", .path = "a.html"});
    auto text = *provider_sync::index_text(index);
    // An absent editor_type leaves no line at all, while an absent remote is written as null.
    EXPECT_EQ(text.find("editor_type"), std::string::npos);
    EXPECT_NE(text.find("\"remote\": null"), std::string::npos);
    EXPECT_TRUE(text.ends_with("}\n") && !text.ends_with("\n\n"));
    // The null owner in the text is accepted because the caller has no owner either; the same null
    // was refused for a caller with one.
    auto back = provider_sync::parse_index(text, std::nullopt);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->links, index.links);
}

TEST(ProviderSyncRules, SourcePathsAndEditorTypes) {
    TempProject project;
    // Refused are .git and .lanternix folders, a hidden file name, a wrong or missing ending, and
    // a name that is nothing but an ending.
    for (auto path : {"a/.git/x.html", ".lanternix/a.html", "a/.hidden.html", "a.md", "a", ".html"})
        EXPECT_FALSE(provider_sync::source_path(project.root(), path)) << path;
    // The ending is matched without regard to case, as A.HTML shows.
    for (auto path : {"emails/A.HTML", "b.htm", "c.mjml", "d.txt"})
        EXPECT_TRUE(provider_sync::source_path(project.root(), path)) << path;
    {
        // d.txt passed just above; with this switch off the same path is refused, so plain text
        // sources depend on the build.
        build_info::testing::ScopedDisable off("workspace.plainTextFallback");
        EXPECT_EQ(provider_sync::source_path(project.root(), "d.txt").error(), "invalid_source");
    }
    struct Case {
        const char *provider;
        std::optional<std::string> value;
        std::optional<std::string> kept;
    };
    // An unfit value is dropped to nullopt, not reported as an error and not shortened: 64 letters
    // are kept whole and 65 vanish. Lower case and empty text are unfit, and CODE, good for
    // klaviyo, is dropped for brevo.
    const std::vector<Case> cases = {
        {"klaviyo", "CODE", "CODE"},
        {"klaviyo", "SYSTEM_DRAGGABLE", "SYSTEM_DRAGGABLE"},
        {"klaviyo", "code", std::nullopt},
        {"klaviyo", "", std::nullopt},
        {"klaviyo", std::string(65, 'A'), std::nullopt},
        {"klaviyo", std::string(64, 'A'), std::string(64, 'A')},
        {"brevo", "CODE", std::nullopt},
        {"klaviyo", std::nullopt, std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(provider_sync::template_editor_type(c.provider, c.value), c.kept) << c.provider;
}

TEST(ProviderSyncRules, UniqueLinksKeepTheLaterAndFillDraftGaps) {
    Json recorded = {{"connection", "d"}, {"provider", "kit"}, {"adapter", "draft"}, {"path", "a.html"},
                     {"remote", "r1"},    {"name", "Spring"},  {"subject", "Hello"}, {"fingerprint", "f"}};
    Json draft = {{"connection", "d"}, {"provider", "kit"}, {"adapter", "draft"}, {"path", "a.html"},
                  {"remote", "r1"},    {"name", ""},        {"subject", nullptr}};
    // The order of the list matters, since the later record wins. As a draft it takes what it
    // lacks from the earlier one: its empty name becomes Spring, its null subject Hello, and the
    // fingerprint it does not have becomes f.
    auto merged = provider_sync::unique_links({recorded, draft});
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged[0]["name"], "Spring");
    EXPECT_EQ(merged[0]["subject"], "Hello");
    EXPECT_EQ(merged[0]["fingerprint"], "f");

    Json templated = draft;
    templated["adapter"] = "template";
    // The two still merge although their adapters differ, so the adapter is not part of a link's
    // identity. The later one is no draft, so nothing is filled in and its name stays empty.
    merged = provider_sync::unique_links({recorded, templated});
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged[0], templated);

    Json other = draft;
    other["connection"] = "e";
    // The connection is part of the identity: changing it alone keeps both links.
    EXPECT_EQ(provider_sync::unique_links({recorded, other}).size(), 2u);
}

// A signed-in profile with two Klaviyo connections and a Customer.io one in the EU region, over a
// repository whose window shows it.
struct World {
    // The order of these members matters. home has to exist before data points at it, and since
    // members are destroyed in reverse, data ends before home does.
    TempDir home;
    ScopedDataHome data{home.path()};
    FakeCloud cloud;
    TempRepo repo;
    project::Workspace workspace;
    // Initialised from repo, so it has to stay declared below it.
    std::string root = repo.root().string();

    World() {
        cloud.seed(cloud::Tokens{cloud::GrantKind::oauth, "opaque", "r", FakeCloud::NOW + 3600, "ctx-1",
                                 std::nullopt});
        // The sync calls compare the root they are given with the project open in this workspace,
        // so it has to be set before any of them.
        workspace.lock("main")->set(repo.root());
        // Sync requests are checked against this stored set, and an id outside it gives
        // account_missing. The last value is the region, which later decides whether a customer_io
        // entry matches.
        EXPECT_TRUE(providers::persist(folder(), {{KLAVIYO_A, "klaviyo", "Main", std::nullopt},
                                                  {KLAVIYO_B, "klaviyo", "Second", std::nullopt},
                                                  {CIO_EU, "customer_io", "EU", "eu"}}));
        repo.commit("Start", {{"emails/a.html", "<p>one</p>\n"}});
        // Changes the committed file without committing again. This difference from HEAD is what
        // gives remember and checkpoint a source to commit.
        write("emails/a.html", "<p>two</p>\n");
    }
    fs::path folder() const { return *connection_profiles::directory("main"); }
    // The owner id names the index file and also stands inside it, so tests build both from this
    // value.
    std::string owner() const { return *connection_profiles::Scope::current("main")->id; }
    // Binary mode keeps each newline as given. In text mode on Windows a carriage return would be
    // added, and the file would no longer hold the same bytes as the text a test compares it with.
    void write(const std::string &path, const std::string &text) const {
        fs::create_directories((repo.root() / path).parent_path());
        std::ofstream(repo.root() / path, std::ios::binary) << text;
    }
    // Reads the file on each call. A value saved earlier goes stale as soon as the text changes.
    std::string revision(const std::string &path) const { return project::read(repo.root(), path)->revision; }
    // Captures the revision at the time of the call, so the file must already exist and stay
    // unchanged until the association is used.
    provider_sync::Association association(const std::string &connection, const std::string &path) const {
        return {.connection = connection,
                .adapter = "template",
                .path = path,
                .remote = "T1",
                .revision = revision(path),
                .editor_type = "CODE",
                .name = "Spring",
                .subject = "Hello"};
    }
    // By default this is a push that leaves the commit choice open, which does commit. Passing
    // fetch with false writes files only.
    Result<Json> remember(const provider_sync::Association &a, std::string_view operation = "push",
                          std::optional<bool> commit = std::nullopt) {
        return provider_sync::provider_sync_remember(workspace, "main", root, operation, a, commit);
    }
    // The path is fixed to emails/a.html, the file the constructor leaves changed.
    Result<Json> checkpoint(const std::string &connection, const std::string &revision,
                            std::string_view operation, std::optional<std::string> content = std::nullopt) {
        return provider_sync::provider_sync_checkpoint(workspace, "main", root, connection, "emails/a.html",
                                                       revision, operation, content, std::nullopt);
    }
};

TEST(ProviderSyncRemember, ChecksInTheSourceThenCommitsTheIndex) {
    World world;
    auto before = world.repo.head();
    auto recorded = world.remember(world.association(KLAVIYO_A, "emails/a.html"));
    ASSERT_TRUE(recorded) << recorded.error();
    auto head = world.repo.head();
    auto parent = world.repo.git({"rev-parse", "HEAD~1"});
    // Git ends its output with a newline, which has to go before the id can equal synced_commit.
    parent.pop_back();
    // remember makes two commits, the source first and then the index that names it. The order is
    // forced: a commit id is a hash over the content, so an index cannot hold the id of the commit
    // it is part of. The reply therefore gives HEAD as commit and its parent as synced_commit.
    EXPECT_EQ((*recorded)["commit"], head);
    EXPECT_EQ((*recorded)["link"]["synced_commit"], parent);
    EXPECT_EQ(world.repo.git({"log", "-2", "--format=%s"}),
              "Track klaviyo source sync\nCheckpoint provider sync source\n");
    // The old head is two steps back, so nothing beyond those two commits was added.
    EXPECT_EQ(world.repo.git({"rev-parse", "HEAD~2"}), before + "\n");

    auto index_file = ".lanternix/sync/" + world.owner() + ".json";
    // Written out in full to pin the member order and the nulls. The editor_type line is there
    // because the association sets one.
    const std::string golden = "{\n  \"version\": 1,\n  \"owner\": \"" + world.owner() +
                               "\",\n  \"links\": [\n    {\n"
                               "      \"connection\": \"" +
                               KLAVIYO_A +
                               "\",\n"
                               "      \"provider\": \"klaviyo\",\n"
                               "      \"adapter\": \"template\",\n"
                               "      \"path\": \"emails/a.html\",\n"
                               "      \"remote\": \"T1\",\n"
                               "      \"destination\": null,\n"
                               "      \"record\": null,\n"
                               "      \"kind\": null,\n"
                               "      \"editor_type\": \"CODE\",\n"
                               "      \"name\": \"Spring\",\n"
                               "      \"subject\": \"Hello\",\n"
                               "      \"synced_commit\": \"" +
                               parent +
                               "\",\n"
                               "      \"fingerprint\": null,\n"
                               "      \"pending\": false\n    }\n  ]\n}\n";
    EXPECT_EQ(*project::bounded_read(world.repo.root() / index_file, 1 << 20), golden);
    // The committed index has the same bytes as the one on disk, so the write came before the
    // commit.
    EXPECT_EQ(world.repo.git({"show", "HEAD:" + index_file}), golden);

    // Recording the unchanged source again makes no second checkpoint and keeps one link.
    auto again = world.remember(world.association(KLAVIYO_A, "emails/a.html"));
    ASSERT_TRUE(again) << again.error();
    // HEAD already holds the source, so it serves as the checkpoint itself. synced_commit moves on
    // from the first source commit to the index commit that followed it.
    EXPECT_EQ((*again)["link"]["synced_commit"], head);
    // The link for the same connection and path was replaced, not added a second time.
    EXPECT_EQ(provider_sync::load_index(world.repo.root(), world.owner())->links.size(), 1u);
}

TEST(ProviderSyncRemember, RefusesBeforeWritingAnything) {
    World world;
    auto head = world.repo.head();
    struct Case {
        provider_sync::Association association;
        std::string_view operation;
        std::optional<bool> commit;
        const char *error;
    };
    auto base = world.association(KLAVIYO_A, "emails/a.html");
    // Copies the valid base and applies one change, so each case is wrong in a single respect and
    // its error can come from nothing else.
    auto with = [&](auto change) {
        auto a = base;
        change(a);
        return a;
    };
    // remember does not take pull, and a push may not opt out of committing, though a fetch may. A
    // remote id has 1 to 256 bytes, so 257 and empty text fail, and a tab is refused at any
    // length. The revision of zeros stands for a file that changed after it was read.
    const std::vector<Case> cases = {
        {base, "pull", std::nullopt, "operation_disabled"},
        {base, "push", false, "operation_disabled"},
        {with([](auto &a) { a.remote = std::string(257, 'r'); }), "push", std::nullopt, "invalid_source"},
        {with([](auto &a) { a.remote = "a\tb"; }), "push", std::nullopt, "invalid_source"},
        {with([](auto &a) { a.remote = ""; }), "push", std::nullopt, "invalid_source"},
        {with([](auto &a) { a.adapter = "draft"; }), "push", std::nullopt, "invalid_source"},
        {with([](auto &a) { a.connection = "gone"; }), "push", std::nullopt, "account_missing"},
        {with([](auto &a) { a.revision = std::string(64, '0'); }), "push", std::nullopt, "review_again"},
        {with([](auto &a) { a.path = "emails/a.md"; }), "push", std::nullopt, "invalid_source"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(world.remember(c.association, c.operation, c.commit).error(), c.error) << c.operation;
    // These two checks cover the whole list: no refusal may leave a commit or even the index
    // folder behind, so validation has to finish before the first write.
    EXPECT_EQ(world.repo.head(), head);
    EXPECT_FALSE(fs::exists(world.repo.root() / ".lanternix"));
    // 256 bytes is still a remote id.
    EXPECT_TRUE(world.remember(with([](auto &a) { a.remote = std::string(256, 'r'); })));
}

TEST(ProviderSyncRemember, LibraryFullOnlyForANewPair) {
    World world;
    Index full{.version = 1, .owner = world.owner(), .links = {}};
    // These 1999 links and the one added below make 2000, exactly the limit the parser still
    // loads.
    for (int i = 0; i < 1999; ++i)
        full.links.push_back(Link{.connection = KLAVIYO_B,
                                  .provider = "klaviyo",
                                  .adapter = "template",
                                  .path = "e" + std::to_string(i) + ".html"});
    // The same pair of connection and path that is recorded again at the end.
    full.links.push_back(
        Link{.connection = KLAVIYO_A, .provider = "klaviyo", .adapter = "template", .path = "emails/a.html"});
    world.write(".lanternix/sync/" + world.owner() + ".json", *provider_sync::index_text(full));
    world.repo.commit("Index", {});
    world.write("emails/b.html", "<p>b</p>");
    // This pair would be link 2001. The limit counts the whole index, not one connection, since
    // KLAVIYO_A has a single link in it.
    EXPECT_EQ(world.remember(world.association(KLAVIYO_A, "emails/b.html")).error(), "library_full");
    auto again = world.remember(world.association(KLAVIYO_A, "emails/a.html"));
    ASSERT_TRUE(again) << again.error();
    // Recording a known pair replaces its link, so the count stays at 2000 and a full index still
    // takes updates.
    EXPECT_EQ(provider_sync::load_index(world.repo.root(), world.owner())->links.size(), 2000u);
}

TEST(ProviderSyncRemember, FilesOnlyFetchHasNoCommits) {
    World world;
    auto head = world.repo.head();
    auto recorded = world.remember(world.association(KLAVIYO_A, "emails/a.html"), "fetch", false);
    ASSERT_TRUE(recorded) << recorded.error();
    // The index is written to disk but HEAD does not move, so there is no commit to name, neither
    // for the index nor for the source.
    EXPECT_EQ((*recorded)["commit"], nullptr);
    EXPECT_EQ((*recorded)["link"]["synced_commit"], nullptr);
    EXPECT_EQ(world.repo.head(), head);
    EXPECT_EQ(provider_sync::load_index(world.repo.root(), world.owner())->links.size(), 1u);
}

TEST(ProviderSyncCheckpoint, PushAndFetch) {
    World world;
    auto head = world.repo.head();
    auto revision = world.revision("emails/a.html");
    EXPECT_EQ(world.checkpoint(KLAVIYO_A, std::string(64, '0'), "push").error(), "review_again");
    // A push works from the local file, so handing it content is refused. A fetch does take
    // content, as shown below.
    EXPECT_EQ(world.checkpoint(KLAVIYO_A, revision, "push", "x").error(), "operation_disabled");
    EXPECT_EQ(world.checkpoint("gone", revision, "push").error(), "account_missing");
    EXPECT_EQ(world.repo.head(), head);
    // The refusals left the file alone, so the revision read at the start is still good for the
    // push.
    EXPECT_EQ(world.revision("emails/a.html"), revision);

    auto pushed = world.checkpoint(KLAVIYO_A, revision, "push");
    ASSERT_TRUE(pushed) << pushed.error();
    EXPECT_EQ((*pushed)["commit"], world.repo.head());
    EXPECT_EQ(world.repo.git({"log", "-1", "--format=%s"}), "Checkpoint provider sync source\n");

    // The push committed the text without changing it, so the same revision is valid once more.
    // This fetch replaces the text and makes that revision stale.
    auto fetched = world.checkpoint(CIO_EU, revision, "fetch", "<p>remote</p>");
    ASSERT_TRUE(fetched) << fetched.error();
    EXPECT_EQ((*fetched)["commit"], world.repo.head());
    EXPECT_EQ(world.repo.git({"log", "-1", "--format=%s"}), "Fetch provider source\n");
    EXPECT_EQ((*fetched)["document"]["content"], "<p>remote</p>");
    // The reply carries the revision of the text just written, so a caller can go on from it
    // without reading the file again.
    EXPECT_EQ((*fetched)["document"]["revision"], world.revision("emails/a.html"));
}

// A source whose bytes HEAD already holds is checkpointed by HEAD itself: no empty commit, no error.
TEST(ProviderSyncCheckpoint, ASourceHeadAlreadyHoldsIsCheckpointedByHead) {
    World world;
    const auto head = world.repo.head();
    const auto count = world.repo.git({"rev-list", "--count", "HEAD"});
    struct Case {
        const char *why;
        std::string connection;
        std::string_view operation;
        std::optional<std::string> content;
    };
    // The first brings HEAD's text back over the changed file; the others find the file as HEAD has it.
    const std::vector<Case> cases = {
        {"fetch of HEAD's text", CIO_EU, "fetch", "<p>one</p>\n"},
        {"push", KLAVIYO_A, "push", std::nullopt},
        {"fetch without content", CIO_EU, "fetch", std::nullopt},
    };
    // The cases share one world and their order matters: the first puts HEAD's text back, and the
    // other two rely on that. Run first, the push would find the changed text and make a commit.
    for (const auto &c : cases) {
        // The revision is read anew for each case because the first one changes the file.
        auto done = world.checkpoint(c.connection, world.revision("emails/a.html"), c.operation, c.content);
        ASSERT_TRUE(done) << c.why << ": " << done.error();
        EXPECT_EQ((*done)["commit"], head) << c.why;
        EXPECT_EQ((*done)["document"]["content"], "<p>one</p>\n") << c.why;
        EXPECT_EQ((*done)["document"]["revision"], world.revision("emails/a.html")) << c.why;
        EXPECT_EQ(world.repo.head(), head) << c.why;
        EXPECT_EQ(world.repo.git({"rev-list", "--count", "HEAD"}), count) << c.why;
    }
    // Empty output means no changed, staged or untracked path is left after the three calls.
    EXPECT_EQ(world.repo.git({"status", "--porcelain"}), "");
}

TEST(ProviderSyncLinks, ListsRecordedAndLegacyLinks) {
    World world;
    {
        // The inner block switches sync back on for the rest of the test.
        build_info::testing::ScopedDisable off("integrations.providers.sync.enabled");
        EXPECT_EQ(provider_sync::provider_sync_links(world.workspace, "main", world.root).error(),
                  "operation_disabled");
    }
    EXPECT_EQ(provider_sync::provider_sync_links(world.workspace, "main", "/elsewhere").error(),
              "The active project changed");
    // Recorded first, so that the project.json entry for the same file meets an existing link.
    ASSERT_TRUE(world.remember(world.association(KLAVIYO_A, "emails/a.html")));
    // These entries name a provider and perhaps a region but no connection, so candidates have to
    // be matched. a.html is already recorded; b.html fits both Klaviyo connections; c.html wants
    // region us, where the profile has just eu; d.html fits CIO_EU; e.md has a refused ending; and
    // helo has no connection. That leaves the paths of a, b and d.
    world.write(".lanternix/project.json", R"({"version":1,"emails":[
        {"source":"emails/a.html","provider":"klaviyo","resource":"X"},
        {"source":"emails/b.html","provider":"klaviyo","resource":"B","editor_type":"CODE"},
        {"source":"emails/c.html","provider":"customer_io","region":"us","resource":"C"},
        {"source":"emails/d.html","provider":"customer_io","region":"eu","resource":"D"},
        {"source":"emails/e.md","provider":"klaviyo","resource":"E"},
        {"source":"emails/f.html","provider":"helo","resource":"F"}]})");
    auto links = provider_sync::provider_sync_links(world.workspace, "main", world.root);
    ASSERT_TRUE(links) << links.error();
    // Grouped by path because one file can yield several links, and so that the checks do not
    // depend on their order.
    std::map<std::string, std::vector<Json>> by_path;
    for (const auto &link : *links)
        by_path[link["path"].get<std::string>()].push_back(link);
    ASSERT_EQ(by_path.size(), 3u) << Json(*links).dump();
    ASSERT_EQ(by_path["emails/a.html"].size(), 1u);
    EXPECT_FALSE(by_path["emails/a.html"][0].contains("needs_association"));
    // T1 comes from the recorded link and X from project.json, so the recorded one has won.
    EXPECT_EQ(by_path["emails/a.html"][0]["remote"], "T1");
    ASSERT_EQ(by_path["emails/b.html"].size(), 2u);
    // Both candidates are offered, marked as needing a choice, and each carries the original entry
    // under legacy.
    for (const auto &link : by_path["emails/b.html"]) {
        EXPECT_EQ(link["needs_association"], true);
        EXPECT_EQ(link["editor_type"], "CODE");
        EXPECT_EQ(link["legacy"]["resource"], "B");
    }
    ASSERT_EQ(by_path["emails/d.html"].size(), 1u);
    EXPECT_EQ(by_path["emails/d.html"][0]["connection"], CIO_EU);

    // A removed connection's recorded link is not listed any more.
    ASSERT_TRUE(providers::persist(world.folder(), {{CIO_EU, "customer_io", "EU", "eu"}}));
    // persist replaced the stored set instead of adding to it, so both Klaviyo connections are
    // gone. The recorded link for a.html drops out, and the old entries for a.html and b.html no
    // longer match anything. d.html stays because CIO_EU was kept.
    links = provider_sync::provider_sync_links(world.workspace, "main", world.root);
    ASSERT_TRUE(links);
    ASSERT_EQ(links->size(), 1u);
    EXPECT_EQ((*links)[0]["path"], "emails/d.html");
}

} // namespace

} // namespace sync_test
