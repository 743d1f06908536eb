// The s3_storage command against the loopback S3 service: saved connections in the keyring,
// browsing, links, addresses, and push and fetch plans end to end.
#include <unistd.h>

#include "platform/http_client.h"
#include "project/project.h"
#include "s3_storage_fixture.h"
#include "support/random.h"

namespace {

using s3_test::Storage;
using s3_test::text;
using support::Json;
using testing_support::FakeKeychain;
namespace fs = std::filesystem;

class S3Command : public s3_test::FakeS3Suite {};

// Counts the events since the storage was set up, so tests compare it with an earlier count once a
// connect has already added one.
std::size_t events(Storage &s) {
    return s.app.events_named("lanternix:connections-changed").size();
}

TEST_F(S3Command, EveryActionNeedsAProfile) {
    Storage s(false);
    // Both an action without arguments and one with a valid root are refused before anything else
    // is looked at.
    EXPECT_EQ(text(s.act(Json{{"kind", "accounts"}})), "lanternix_profile_required");
    EXPECT_EQ(text(s.act(Json{{"kind", "links"}, {"root", s.root()}})), "lanternix_profile_required");
}

TEST_F(S3Command, ConnectSavesSettingsInTheFileAndTheSecretInTheKeyring) {
    Storage s;
    auto service = s3_storage::keychain_service();
    // The service rejects this secret, so the connect must fail before it writes the file, adds a
    // keyring item or sends an event; the next four checks cover that.
    auto refused = s.act(Json{{"kind", "connect"},
                              {"config", Storage::config(fake->origin())},
                              {"credentials", Storage::credentials("wrong-secret")}});
    EXPECT_EQ(text(refused), "s3_denied");
    EXPECT_FALSE(fs::exists(s.folder / "s3-connections.json"));
    EXPECT_TRUE(s.cloud.keychain.items().size() == 1); // the account's own item only
    EXPECT_EQ(events(s), 0u);

    std::string id = s.connect(fake->origin());
    // The saved connection gets a fresh UUID, which is what later actions must pass as
    // `connection`.
    EXPECT_TRUE(support::is_uuid(id));
    EXPECT_NE(id, "ignored");
    // The item is filed under the scope's key for the new id. The absent session token is written
    // out as null, so this text is the exact stored form.
    EXPECT_EQ(s.cloud.keychain.item(service, s.scope.key(id))->secret,
              R"({"accessKey":"AKSTORAGE","secretKey":"storage-secret-key","sessionToken":null})");
    std::string file = project::bounded_read(s.folder / "s3-connections.json", 1 << 20).value();
    // The settings file names the connection by id but must not hold the secret, which belongs in
    // the keyring alone.
    EXPECT_EQ(file.find(s3_test::SECRET), std::string::npos);
    EXPECT_NE(file.find(id), std::string::npos);
    // The refused attempt added no event, so this one comes from the successful connect.
    EXPECT_EQ(events(s), 1u);
    // The probe listed the connection's bucket, signed.
    auto log = fake->log();
    // One request belongs to the refused attempt and one to the accepted attempt, so index 1 is
    // the probe of the good credentials.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1]["path"], "/site/");
    EXPECT_EQ(log[1]["verified"], true);

    auto accounts = s.act(Json{{"kind", "accounts"}}).value();
    ASSERT_EQ(accounts.size(), 1u);
    // The comparison stops inside the name of the second member, after 22 characters, because the
    // endpoint's value depends on where the loopback service listens.
    EXPECT_EQ(support::dump(accounts[0]).substr(0, 22), R"({"bucket":"site","endp)");

    // The keyring refuses: nothing saved. The file cannot be stored: the item goes again.
    s.cloud.keychain.fail(FakeKeychain::Op::add);
    // Adding and updating both fail, so the refusal comes whichever of the two the keyring write
    // uses.
    s.cloud.keychain.fail(FakeKeychain::Op::update);
    EXPECT_EQ(text(s.act(Json{{"kind", "connect"},
                              {"config", Storage::config(fake->origin())},
                              {"credentials", Storage::credentials()}})),
              "s3_keychain");
    EXPECT_EQ(s.act(Json{{"kind", "accounts"}}).value().size(), 1u);
    auto before = s.cloud.keychain.items().size();
    // Without write permission the folder can still be read, so the saved connections load but the
    // new file cannot be stored. The keyring count must then return to what it was before the
    // attempt.
    fs::permissions(s.folder, fs::perms::owner_read | fs::perms::owner_exec);
    auto failed = s.act(Json{{"kind", "connect"},
                             {"config", Storage::config(fake->origin())},
                             {"credentials", Storage::credentials()}});
    // Permissions come back before the checks, since the disconnects below need to store the file
    // again.
    fs::permissions(s.folder, fs::perms::owner_all);
    if (::geteuid() != 0) { // root writes anyway
        EXPECT_FALSE(failed);
        EXPECT_EQ(s.cloud.keychain.items().size(), before);
    }

    // Disconnect: the item goes after the file was stored; an unknown id touches nothing.
    EXPECT_EQ(text(s.act(Json{{"kind", "disconnect"}, {"connection", "nope"}})), "s3_connection_missing");
    // When run as root, the connect above may have succeeded despite the permissions, so the loop
    // removes whatever accounts are listed instead of assuming one.
    auto saved = s.act(Json{{"kind", "accounts"}}).value();
    for (auto &a : saved)
        EXPECT_EQ(text(s.act(Json{{"kind", "disconnect"}, {"connection", a["id"]}})), "null");
    EXPECT_EQ(s.act(Json{{"kind", "accounts"}}).value().size(), 0u);
    EXPECT_FALSE(s.cloud.keychain.item(service, s.scope.key(id)));
}

TEST_F(S3Command, FiftyConnectionsAreTheMost) {
    Storage s;
    s3_client::Config c = s3_client::Config::from_json(Storage::config(fake->origin())).value();
    // Writing fifty copies of one config straight to the file fills the list without fifty probes.
    // The connect that follows would be the fifty-first.
    ASSERT_TRUE(s3_storage::persist_connections(s.folder, s.scope, std::vector<s3_client::Config>(50, c)));
    EXPECT_EQ(text(s.act(Json{{"kind", "connect"},
                              {"config", Storage::config(fake->origin())},
                              {"credentials", Storage::credentials()}})),
              "s3_limit");
    EXPECT_EQ(fake->log().size(), 1u); // the probe still went out
    // The count is checked before the secret is stored, so the account's own item is still the one
    // item there.
    EXPECT_EQ(s.cloud.keychain.items().size(), 1u);
}

TEST_F(S3Command, BrowsingListsPages) {
    Storage s;
    fake->setup({{s3_test::ACCESS, s3_test::SECRET, std::nullopt}}, "us-east-1", {"browse"});
    fake->put_object("browse", "web/a.html", "a");
    fake->put_object("browse", "web/img/b.png", "b");
    std::string id = s.connect(fake->origin());
    auto buckets = s.act(Json{{"kind", "buckets"}, {"connection", id}}).value();
    EXPECT_NE(support::dump(buckets["buckets"]).find("browse"), std::string::npos);
    // A folder prefix means the same with or without its slash. Of the two objects, `web/a.html`
    // is listed itself, while `web/img/b.png` is folded into the prefix `web/img/`.
    for (auto prefix : {"web", "web/"}) {
        auto page =
            s.act(Json{{"kind", "objects"}, {"connection", id}, {"bucket", "browse"}, {"prefix", prefix}})
                .value();
        EXPECT_EQ(page["objects"][0]["key"], "web/a.html");
        EXPECT_EQ(page["prefixes"], Json::array({"web/img/"}));
    }
    // The empty segment between the two slashes makes the prefix invalid.
    EXPECT_EQ(
        text(s.act(Json{{"kind", "objects"}, {"connection", id}, {"bucket", "browse"}, {"prefix", "a//b"}})),
        "s3_invalid_key");
}

TEST_F(S3Command, PushAFolderThenItsLinksAndAddresses) {
    Storage s;
    fake->setup({{s3_test::ACCESS, s3_test::SECRET, std::nullopt}}, "us-east-1", {"push"});
    s.project.files.write("site/index.html", "<p>hi</p>");
    s.project.files.write("site/style.css", "p{}");
    std::string id = s.connect(fake->origin());

    // An item without a link: no request at all.
    fake->clear_log();
    // With no link recorded, the answer comes from the local index, which the empty request log
    // confirms.
    EXPECT_EQ(
        text(s.act(Json{{"kind", "inspect"}, {"root", s.root()}, {"path", "site"}, {"item", "folder"}})),
        R"({"exists":false})");
    EXPECT_EQ(fake->log().size(), 0u);

    // Preparing returns a review whose id is what `execute` takes; nothing is uploaded yet. The
    // folder key `web` gains its slash here.
    auto review = s.act(s.transfer("push", "site", "folder", id, "web", "push")).value();
    EXPECT_EQ(review["key"], "web/");
    EXPECT_EQ(review["operation"], "push");
    ASSERT_EQ(review["files"].size(), 2u);
    // A null `remote` records that no object was found under this key at review time. `local` is
    // the digest of the content, and the size is the 9 bytes of `<p>hi</p>`.
    EXPECT_EQ(support::dump(review["files"][0]), R"({"directory":false,"key":"web/index.html","local":")" +
                                                     project::digest("<p>hi</p>") +
                                                     R"(","path":"site/index.html","remote":null,"size":9})");
    EXPECT_EQ(review["files"][1]["path"], "site/style.css");
    auto before = events(s);

    fake->clear_log();
    EXPECT_EQ(text(s.execute(review["id"])),
              R"({"completed":2,"paths":["site/index.html","site/style.css"]})");
    // The whole push sends one event, not one for each file.
    EXPECT_EQ(events(s), before + 1);
    auto log = fake->log();
    std::vector<Json> puts;
    // Just the uploads are kept, so other requests made while executing do not upset the count.
    for (auto &r : log)
        if (r["method"] == "PUT")
            puts.push_back(r);
    ASSERT_EQ(puts.size(), 2u);
    // The review saw no object, so the upload carries a condition that makes the service refuse it
    // if one has appeared since.
    EXPECT_EQ(puts[0]["headers"]["if-none-match"], "*");
    EXPECT_EQ(puts[0]["headers"]["content-type"], "text/html; charset=utf-8");
    EXPECT_EQ(puts[1]["headers"]["content-type"], "text/css; charset=utf-8");
    // A plan can be executed once; its id is gone after that.
    EXPECT_EQ(text(s.execute(review["id"])), "s3_plan_expired");

    auto links = s.act(Json{{"kind", "links"}, {"root", s.root()}}).value();
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0]["kind"], "folder");
    EXPECT_EQ(links[0]["objects"].size(), 2u);

    // The file has no link of its own, so its address is worked out from the link of the folder
    // `site`.
    auto url = s.act(Json{{"kind", "url"}, {"root", s.root()}, {"path", "site/index.html"}, {"item", "file"}})
                   .value();
    EXPECT_EQ(url["exists"], true);
    EXPECT_EQ(url["expires"], 3600);
    platform::http_client::Options options;
    options.schemes = {"http"};
    // The path must go out exactly as it was signed, because normalising it could break the
    // signature.
    options.path_as_is = true;
    platform::http_client::Request get;
    get.url = url["url"];
    // The request carries no credentials or extra headers, so the address alone has to grant
    // access.
    auto served = platform::http_client::Client(options).send(get);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200);
    EXPECT_EQ(served->body, "<p>hi</p>");
    EXPECT_EQ(
        text(s.act(Json{{"kind", "inspect"}, {"root", s.root()}, {"path", "site"}, {"item", "folder"}})),
        R"({"exists":true})");

    // A file edited after its review is not sent.
    auto again = s.act(s.transfer("push", "site/index.html", "file", id, "web/index.html", "push")).value();
    // This time an object exists, so the review holds the etag that the first push recorded in the
    // link.
    EXPECT_EQ(again["files"][0]["remote"], links[0]["objects"][0]["etag"]);
    // The edit makes the file differ from the digest in the review, and execution compares the two
    // before sending.
    s.project.files.write("site/index.html", "<p>changed</p>");
    EXPECT_EQ(text(s.execute(again["id"])), "s3_local_changed");

    // Unlinking leaves the objects and drops the records.
    EXPECT_EQ(text(s.act(Json{{"kind", "unlink"}, {"root", s.root()}, {"path", "site"}, {"item", "folder"}})),
              "null");
    EXPECT_EQ(text(s.act(Json{{"kind", "links"}, {"root", s.root()}})), "[]");
    // The records went with the first unlink, so repeating it is refused instead of passing
    // silently.
    EXPECT_EQ(text(s.act(Json{{"kind", "unlink"}, {"root", s.root()}, {"path", "site"}, {"item", "folder"}})),
              "s3_unlinked");
}

TEST_F(S3Command, FetchRefusesKeysLeavingTheProjectAndStopsAtAChangedObject) {
    Storage s;
    fake->setup({{s3_test::ACCESS, s3_test::SECRET, std::nullopt}}, "us-east-1", {"evil1", "evil2", "fetch"});
    std::string id = s.connect(fake->origin());
    // Each bad key gets a bucket of its own, next to a harmless object. That shows that one bad
    // key refuses the whole plan and that each of the two is caught by itself.
    for (auto [bucket, key] :
         {std::pair{"evil1", "web/../evil.txt"}, std::pair{"evil2", "web/a/.git/config"}}) {
        fake->put_object(bucket, "web/fine.txt", "ok");
        fake->put_object(bucket, key, "evil");
        EXPECT_EQ(text(s.act(s.transfer("fetch", "site", "folder", id, "web/", bucket))), "s3_invalid_path")
            << key;
    }
    // The refusal comes while preparing, so not even `web/fine.txt` has been written.
    EXPECT_FALSE(fs::exists(s.project.files / "site"));
    EXPECT_FALSE(fs::exists(s.project.files.path().parent_path() / "evil.txt"));

    fake->put_object("fetch", "web/a.txt", "first");
    fake->put_object("fetch", "web/b.txt", "second");
    auto review = s.act(s.transfer("fetch", "site", "folder", id, "web", "fetch")).value();
    ASSERT_EQ(review["files"].size(), 2u);
    EXPECT_EQ(review["files"][0]["local"], nullptr);
    // Rewriting the second object after the review changes its etag, so the fetch has to stop
    // between the two files.
    fake->put_object("fetch", "web/b.txt", "rewritten");
    // The error carries the number of files finished, here 1 for `a.txt`, followed by the reason
    // for stopping.
    EXPECT_EQ(text(s.execute(review["id"])), "s3_partial:1:s3_remote_changed");
    EXPECT_EQ(s.project.files.read("site/a.txt"), "first");
    EXPECT_FALSE(fs::exists(s.project.files / "site/b.txt"));
    auto links = s.act(Json{{"kind", "links"}, {"root", s.root()}}).value();
    ASSERT_EQ(links.size(), 1u);
    // The finished file is recorded although the plan failed, so the index matches what is on
    // disk.
    EXPECT_EQ(links[0]["objects"].size(), 1u);
    // A plan that stopped halfway is used up too; going on takes a new review.
    EXPECT_EQ(text(s.execute(review["id"])), "s3_plan_expired");
}

} // namespace
