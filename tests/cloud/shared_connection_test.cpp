/*
 * Follows the one connection that windows share through its life: first load, adoption of older
 * per-window items, renewal, new sign-in and disconnect. A fake keychain holds the items and can
 * fail a chosen operation, so the tests can compare what is stored with what is cached in memory.
 * The generation number ties them together, as it moves when the connection changes and stays put
 * on a renewal. Resetting the connection clears the memory but leaves the keychain, which is how a
 * later run is imitated.
 */
#include "cloud/shared_connection.h"

#include <gtest/gtest.h>

#include "context/build_info_testing.h"
#include "support/fake_cloud.h"
#include "support/random.h"

namespace {

using cloud::Tokens;
using Op = testing_support::FakeKeychain::Op;
using testing_support::FakeCloud;

Tokens record(std::string access, std::uint64_t expires_at, std::string context) {
    return Tokens{cloud::GrantKind::oauth, std::move(access), "refresh", expires_at,
                  std::move(context),      std::nullopt};
}

TEST(SharedConnection, NothingStoredIsReadOnce) {
    FakeCloud cloud;
    EXPECT_FALSE(cloud::shared::load("main").value());
    int calls = cloud.keychain.calls();
    EXPECT_FALSE(cloud::shared::load("other").value());
    EXPECT_FALSE(cloud::stored("oauth:shared"));
    // The finding that nothing is stored is remembered too, and serves another label and stored()
    // without a second look at the keychain.
    EXPECT_EQ(cloud.keychain.calls(), calls);
    // Looking writes nothing: the text null appears only after a disconnect, so legacy items could
    // still be adopted later.
    EXPECT_TRUE(cloud.keychain.items().empty());
    EXPECT_EQ(cloud::shared::generation().value(), 0u);
}

TEST(SharedConnection, MigratesTheBestLegacyItem) {
    auto main_record = record("main-token", 100, "ctx-main");
    auto other_record = record("other-token", 200, "ctx-other");
    // The asking window's own item wins even if it expires sooner: main gets main-token at 100,
    // not other-token at 200. third has no item of its own, so the latest expiry decides, 200 over
    // 100 and 50.
    struct Case {
        const char *label;
        const char *winner;
    } cases[] = {{"main", "main-token"}, {"other", "other-token"}, {"third", "other-token"}};
    for (const auto &c : cases) {
        FakeCloud cloud;
        cloud.seed(main_record, "oauth:window:main");
        cloud.seed(other_record, "oauth:window:other");
        cloud.keychain.put(cloud::keychain_service(), "oauth", R"({"access_token":"old","expires_at":50})");
        cloud.keychain.put(cloud::keychain_service(), "unrelated", "keep");

        auto loaded = cloud::shared::load(c.label).value();
        ASSERT_TRUE(loaded) << c.label;
        EXPECT_EQ(loaded->access_token, c.winner) << c.label;
        auto shared = cloud.keychain.item(cloud::keychain_service(), "oauth:shared");
        ASSERT_TRUE(shared);
        EXPECT_EQ(shared->secret, cloud::tokens_json(*loaded).value());
        EXPECT_EQ(shared->label, "Lanternix account");
        std::vector<std::string> left;
        for (const auto &item : cloud.keychain.items())
            left.push_back(item.account);
        // The losing legacy items go together with the winner, while an account with an unknown
        // name is kept. oauth:shared comes last because it was added during the load.
        EXPECT_EQ(left, (std::vector<std::string>{"unrelated", "oauth:shared"})) << c.label;
        // Adopting an item counts as a change of connection, from 0 to 1.
        EXPECT_EQ(cloud::shared::generation().value(), 1u);
    }
}

TEST(SharedConnection, LegacyItemsThatCannotBeUsed) {
    {
        // The oldest item has no context: it gets a fresh one.
        FakeCloud cloud;
        cloud.keychain.put(cloud::keychain_service(), "oauth", R"({"access_token":"a","expires_at":5})");
        auto loaded = cloud::shared::load("main").value();
        ASSERT_TRUE(loaded);
        EXPECT_TRUE(support::is_uuid(loaded->context));
    }
    {
        FakeCloud cloud;
        // In turn: an array, a missing token, an empty token, text that is not JSON, and an empty
        // context. The last is not replaced by a fresh one, unlike the absent context above.
        // Unusable items are passed over, so the load succeeds with nothing.
        for (auto [name, data] : std::initializer_list<std::pair<const char *, const char *>>{
                 {"oauth", R"(["access_token"])"},
                 {"oauth:window:a", R"({"expires_at":5,"context":"c"})"},
                 {"oauth:window:b", R"({"access_token":"","expires_at":5,"context":"c"})"},
                 {"oauth:window:c", "not json"},
                 {"signup:window:d", R"({"access_token":"a","expires_at":5,"context":""})"},
             })
            cloud.keychain.put(cloud::keychain_service(), name, data);
        EXPECT_FALSE(cloud::shared::load("main").value());
        EXPECT_FALSE(cloud.keychain.item(cloud::keychain_service(), "oauth:shared"));
    }
    {
        // A sign-up item migrates as such, and is not usable while sign-up is off.
        FakeCloud cloud;
        cloud.seed(record("s", 5, "ctx"), "signup:window:main");
        auto loaded = cloud::shared::load("main").value();
        ASSERT_TRUE(loaded);
        // record() sets the oauth kind, yet signup comes back: here the item's name is what marks
        // it as a sign-up.
        EXPECT_EQ(loaded->kind, cloud::GrantKind::signup);
        EXPECT_FALSE(cloud::stored_connection("main", std::nullopt));
    }
}

TEST(SharedConnection, FailedMigrationKeepsEverything) {
    {
        FakeCloud cloud;
        cloud.seed(record("a", 5, "ctx"), "oauth:window:main");
        // The failure is used up by one add, so the second load below can succeed without any
        // reset.
        cloud.keychain.fail(Op::add);
        EXPECT_EQ(cloud::shared::load("main").error(), "lanternix_keychain");
        // The shared item must be written before the old ones are deleted; in the other order this
        // failed add would lose the only copy of the tokens.
        EXPECT_TRUE(cloud.keychain.item(cloud::keychain_service(), "oauth:window:main"));
        EXPECT_FALSE(cloud.keychain.item(cloud::keychain_service(), "oauth:shared"));
        // Still not loaded: the next load tries again.
        EXPECT_EQ(cloud::shared::load("main").value()->access_token, "a");
    }
    FakeCloud unreadable;
    unreadable.seed(record("a", 5, "ctx"), "oauth:window:main");
    unreadable.keychain.fail(Op::read, platform::keychain::Error::Code::unavailable);
    // A keychain that cannot be read is an error and not an empty result, which callers would take
    // for being signed out.
    EXPECT_EQ(cloud::shared::load("main").error(), "lanternix_keychain");
    EXPECT_TRUE(unreadable.keychain.item(cloud::keychain_service(), "oauth:window:main"));
}

TEST(SharedConnection, DamagedItemIsNoConnectionForReaders) {
    FakeCloud cloud;
    cloud.keychain.put(cloud::keychain_service(), "oauth:shared", R"({"access_token":"a"})");
    // The item has neither expires_at nor context, so no record can be made of it. load reports
    // that, while stored() answers as if nothing were there.
    EXPECT_EQ(cloud::shared::load("main").error(), "lanternix_auth_rejected");
    EXPECT_FALSE(cloud::stored("oauth:shared"));
}

TEST(SharedConnection, SaveDisconnectAndGeneration) {
    FakeCloud cloud;
    ASSERT_TRUE(cloud::shared::save(record("a", 5, "ctx-1")));
    // The first save moves the generation from 0 to 1. After that the context decides: the same
    // ctx-1 leaves it at 1 and ctx-2 makes it 2.
    EXPECT_EQ(cloud::shared::generation().value(), 1u);
    ASSERT_TRUE(cloud::shared::save(record("b", 6, "ctx-1"))); // a renewal
    EXPECT_EQ(cloud::shared::generation().value(), 1u);
    ASSERT_TRUE(cloud::shared::save(record("c", 7, "ctx-2"))); // a new sign-in
    EXPECT_EQ(cloud::shared::generation().value(), 2u);
    EXPECT_EQ(cloud::shared::cached()->access_token, "c");

    cloud.keychain.put(cloud::keychain_service(), "oauth:window:main", "{}");
    ASSERT_TRUE(cloud::shared::disconnect());
    EXPECT_EQ(cloud::shared::generation().value(), 3u);
    EXPECT_EQ(cloud.secret(), "null");
    // Disconnecting also removes leftover window items, even one like this whose body is no usable
    // record.
    EXPECT_FALSE(cloud.keychain.item(cloud::keychain_service(), "oauth:window:main"));
    EXPECT_FALSE(cloud::shared::cached());
    ASSERT_TRUE(cloud::shared::disconnect());
    // A second disconnect counts again although nothing was connected, so an equal generation
    // means that no disconnect happened in between.
    EXPECT_EQ(cloud::shared::generation().value(), 4u);

    // A later run finds `null` and never migrates again.
    cloud::testing::reset_connection();
    cloud.seed(record("legacy", 5, "ctx"), "oauth:window:main");
    // The null left by the disconnect survived the reset and ends the search, so the legacy item
    // is neither adopted nor deleted.
    EXPECT_FALSE(cloud::shared::load("main").value());
    EXPECT_TRUE(cloud.keychain.item(cloud::keychain_service(), "oauth:window:main"));
}

TEST(SharedConnection, FailedRenewalWriteIsAlreadyCached) {
    FakeCloud cloud;
    ASSERT_TRUE(cloud::shared::save(record("a", 5, "ctx")));
    cloud.keychain.fail(Op::update);
    EXPECT_EQ(cloud::shared::save(record("b", 6, "ctx")).error(), "lanternix_keychain");
    // The cache is updated before the keychain, so this run goes on with b although the write
    // failed, while a later run would start from a.
    EXPECT_EQ(cloud::shared::cached()->access_token, "b");
    EXPECT_EQ(cloud::tokens_from_json(cloud.secret())->access_token, "a");

    cloud.keychain.fail(Op::update);
    EXPECT_EQ(cloud::shared::disconnect().error(), "lanternix_keychain");
    // Disconnecting goes the other way round: the cache is cleared only once null is stored, so a
    // failed write leaves the user connected.
    EXPECT_TRUE(cloud::shared::cached());
}

TEST(SharedConnection, StoreAndStoredConnection) {
    FakeCloud cloud;
    auto r = record("a", 5, "ctx");
    ASSERT_TRUE(cloud::store("oauth:shared", r));
    EXPECT_EQ(cloud::stored("oauth:shared"), r);
    ASSERT_TRUE(cloud::store("other", r));
    EXPECT_EQ(cloud::stored("other"), r);
    cloud.keychain.fail(Op::update);
    // Items other than the shared one report a failed write as a sentence, not as the code
    // lanternix_keychain.
    EXPECT_EQ(cloud::store("other", r).error(), "Could not save session in Keychain");

    EXPECT_EQ(cloud::stored_connection("main", "ctx")->first, "oauth:shared");
    // A caller that names a context gets the record only if it still has that context, so one from
    // an earlier sign-in gets nothing.
    EXPECT_FALSE(cloud::stored_connection("main", "ctx-2"));
    build_info::testing::ScopedDisable off("integrations.cloud.sharedConnection");
    EXPECT_FALSE(cloud::stored_connection("main", std::nullopt));
}

} // namespace
