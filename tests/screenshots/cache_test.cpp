/*
 * Drives the on-disk screenshot cache through a local fixture: images go in with put, come back
 * with read, are polled with contains, and go away with clear. Most tests store an image, change
 * files or folders behind the store's back, then check whether the next call answers, treats the
 * image as a miss, or fails with a particular error code. A put also carries an epoch number,
 * which has to be taken before a clear for the put to count as late. The order of steps inside a
 * test matters, since later checks build on the state left by earlier ones.
 */
#include "screenshots/cache.h"

#include <functional>
#include <gtest/gtest.h>
#include <vector>

#include "screenshots/cache_fixture.h"
#include "project/project.h"

using namespace screenshot_cache_fixture;
using screenshot_cache::CacheInfo;
using screenshot_cache::Scope;
namespace fs = std::filesystem;

TEST(ScreenshotCacheStore, FirstPutMakesTheOwnedRootAndReadsBack) {
    Cache cache;
    // A root that does not exist yet is a valid state for info: it succeeds with zero files and
    // zero bytes instead of failing.
    EXPECT_EQ(cache.store.info().value(), (CacheInfo{cache.root.string(), false, 0, 0}));
    cache.put();
    // The record is compared as exact text, so key order and spacing count too. Without a matching
    // record the store refuses the root, as the ownership tests below show.
    EXPECT_EQ(read(cache.root / ".lanternix-screenshot-cache.json"),
              R"({"version":1,"owner":"app.lanternix.desktop"})");
    // Mode 0700 keeps other users from listing or entering a folder. It is checked at each of the
    // three levels, since the put has to create them all.
    for (const auto &folder :
         {cache.root, cache.root / SCOPE.profile, cache.root / SCOPE.profile / SCOPE.owner})
        EXPECT_EQ(mode(folder), 0700) << folder;
    EXPECT_EQ(read(cache.image()), png());
    auto sidecar = fs::path(cache.image()).replace_extension("json");
    // The default png() is 32 bytes long, hence the literal 32; the digest is the SHA-256 of the
    // image bytes in hexadecimal.
    EXPECT_EQ(read(sidecar),
              R"({"mime":"image/png","bytes":32,"digest":")" + support::sha256_hex(png()) + "\"}");

    auto image = cache.store.read(SCOPE, URL).value();
    ASSERT_TRUE(image);
    EXPECT_EQ(image->media_type, "image/png");
    EXPECT_EQ(image->bytes, png());
    EXPECT_TRUE(cache.store.contains(SCOPE, URL).value());
    EXPECT_FALSE(cache.store.contains(SCOPE, "https://storage.lanternix.app/runs/1/b.png").value());
    // A miss is a successful result holding an empty optional, so a caller has to look at two
    // levels: the result for an error, then the optional for an image.
    EXPECT_FALSE(cache.store.read(SCOPE, "https://storage.lanternix.app/runs/1/b.png").value());
    auto info = cache.store.info().value();
    EXPECT_EQ(info.files, 1u);
    // The two totals cover different things: files counts the one image, while bytes adds up the
    // image, its sidecar and the ownership record.
    EXPECT_EQ(info.bytes, fs::file_size(cache.image()) + fs::file_size(sidecar) +
                              fs::file_size(cache.root / ".lanternix-screenshot-cache.json"));

    // Scopes and keys become path components only as 64 hexadecimal digits.
    Scope bad{"../" + std::string(61, 'a'), SCOPE.owner};
    // The bad profile is "../" plus 61 letters, exactly 64 characters, so a check of the length
    // alone would let it through and the path would climb out of the root.
    EXPECT_EQ(cache.store.put(bad, URL, "image/png", png(), 0).error(), "screenshot_cache_unsafe_location");
}

// The key is a hash of the normalised URL with at most a versionId left in its query. Signature
// and expiry parameters drop out, so a freshly signed link to the same image finds the stored
// copy.
TEST(ScreenshotCacheStore, AssetKeyKeepsOnlyTheVersion) {
    auto key = [](const char *url) { return screenshot_cache::asset_key(url).value(); };
    const auto versioned = key("https://storage.lanternix.app/a.png?versionId=v%201");
    // All three reduce to the same text: x=1, the signature and the fragment are dropped, %20 and
    // + both decode to a space, the first versionId wins over v2, and the host is lowercased with
    // its default port 443 removed.
    for (auto url : {"https://storage.lanternix.app/a.png?x=1&versionId=v%201#frag",
                     "https://storage.lanternix.app/a.png?versionId=v+1&versionId=v2",
                     "https://STORAGE.lanternix.app:443/a.png?X-Amz-Signature=abc&versionId=v%201"})
        EXPECT_EQ(key(url), versioned) << url;
    const auto bare = key("https://storage.lanternix.app/a.png");
    EXPECT_NE(bare, versioned);
    EXPECT_EQ(key("https://storage.lanternix.app/a.png?X-Amz-Expires=60#f"), bare);
    // With no versionId the hash is taken over the URL alone, without a trailing question mark.
    EXPECT_EQ(bare, support::sha256_hex("https://storage.lanternix.app/a.png"));
    // The version is encoded again before hashing, with a space written as +. Changing that
    // spelling would give existing images new keys, and they would no longer be found.
    EXPECT_EQ(key("https://storage.lanternix.app/a.png?versionId=v%201"),
              support::sha256_hex("https://storage.lanternix.app/a.png?versionId=v+1"));
    for (auto url :
         {"http://storage.lanternix.app/a.png", "https://other.example/a.png",
          "https://u@storage.lanternix.app/a.png", "https://storage.lanternix.app:8443/a.png", "not a url"})
        EXPECT_EQ(screenshot_cache::asset_key(url).error(), "Unrecognized screenshot URL") << url;
}

// The type must match exactly, case included, and the body must begin with that type's signature.
// The last two rows pin the size limit: 12 * 1024 * 1024 = 12,582,912 bytes pass, one more does
// not.
TEST(ScreenshotCacheStore, ImageCheck) {
    // The four length bytes are zero and need the counting constructor, because a literal
    // converted to std::string ends at its first zero. Cutting the 16 bytes to 11 loses the final
    // P of WEBP, so that row must fail.
    const std::string webp = std::string("RIFF") + std::string(4, '\0') + "WEBPVP8 ";
    struct Case {
        const char *mime;
        std::string bytes;
        bool ok;
    } cases[] = {
        {"image/png", png(8), true},
        {"image/png", png(8).substr(0, 7), false},
        {"image/jpeg", "\xFF\xD8\xFF", true},
        {"image/jpg", "\xFF\xD8\xFF", false},
        {"IMAGE/PNG", png(), false},
        {"image/webp", webp, true},
        {"image/webp", webp.substr(0, 11), false},
        {"image/gif", "GIF89a", false},
        {"image/png", png(12'582'912), true},
        {"image/png", png(12'582'913), false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(screenshot_cache::validate_image(c.mime, c.bytes).has_value(), c.ok)
            << c.mime << " " << c.bytes.size();

    // The largest image is stored and read back; one byte more is refused before any file work.
    Cache cache;
    cache.put(URL, png(12'582'912));
    EXPECT_EQ(cache.store.read(SCOPE, URL).value()->bytes.size(), 12'582'912u);
    EXPECT_EQ(cache.store.put(SCOPE, URL, "image/png", png(12'582'913), 0).error(),
              "screenshot_cache_invalid_image");
}

TEST(ScreenshotCacheStore, TamperedImages) {
    Cache cache;
    cache.put();
    // Same length, other bytes: the digest catches it on read; contains looks at the size only.
    auto bytes = png();
    bytes.back() = 'q';
    std::ofstream(cache.image(), std::ios::binary | std::ios::trunc) << bytes;
    EXPECT_EQ(cache.store.read(SCOPE, URL).error(), "screenshot_cache_invalid_image");
    EXPECT_TRUE(cache.store.contains(SCOPE, URL).value());
    // The image is now 33 bytes against the 32 in its sidecar, so the size comparison is enough to
    // turn contains to false.
    std::ofstream(cache.image(), std::ios::binary | std::ios::app) << "x";
    EXPECT_FALSE(cache.store.contains(SCOPE, URL).value());
    // A sidecar that does not parse.
    std::ofstream(fs::path(cache.image()).replace_extension("json"), std::ios::trunc) << "{";
    EXPECT_EQ(cache.store.read(SCOPE, URL).error(), "screenshot_cache_invalid_image");
    // A put heals it.
    cache.put();
    // The put rewrote the image and the sidecar together, so a damaged entry can be replaced
    // without a clear first.
    EXPECT_EQ(cache.store.read(SCOPE, URL).value()->bytes, png());
    // The image replaced by a link to a file outside: never followed.
    TempDir outside;
    // The target holds the very bytes the sidecar describes, so size and digest would both match
    // and the link itself is the one thing left to refuse.
    auto target = outside.write("secret.png", png());
    fs::remove(cache.image());
    fs::create_symlink(target, cache.image());
    EXPECT_EQ(cache.store.read(SCOPE, URL).error(), "screenshot_cache_unsafe_location");
    EXPECT_EQ(cache.store.contains(SCOPE, URL).error(), "screenshot_cache_unsafe_location");
}

// Once a folder is indexed, a poll answers from the index and the image's own entry: whatever
// another process did to the image or its sidecar since must still change the answer, whether the
// folder changed with it (read again) or not (the image looked at alone).
TEST(ScreenshotCacheStore, ContainsSeesChangesMadeAfterTheIndex) {
    struct Case {
        const char *name;
        std::function<void(Cache &)> change;
        std::string expected; // "true", "false" or the error
    };
    // Folds an answer or an error into one string, so that a table row can expect either.
    const auto shown = [](const Result<bool> &r) { return r ? std::string(*r ? "true" : "false") : r.error(); };
    const auto sidecar = [](const Cache &cache) { return fs::path(cache.image()).replace_extension("json"); };
    // Appending or truncating through a stream leaves the folder as it was, so the image itself
    // must be looked at. Removing or creating an entry changes the folder and must lead to a new
    // reading of it.
    for (const auto &c : std::vector<Case>{
             {"grown in place",
              [](Cache &cache) { std::ofstream(cache.image(), std::ios::binary | std::ios::app) << "x"; },
              "false"},
             {"truncated in place",
              [](Cache &cache) { std::ofstream(cache.image(), std::ios::binary | std::ios::trunc) << png(16); },
              "false"},
             {"replaced by a longer image",
              [](Cache &cache) { ASSERT_TRUE(project::atomic_write(cache.image(), png(48), true)); },
              "false"},
             {"removed", [](Cache &cache) { fs::remove(cache.image()); }, "false"},
             {"replaced by a folder",
              [](Cache &cache) {
                  // The file has to go first, as a folder cannot be created under a name in use. A
                  // folder in the image's place is an error, unlike a missing image, which is a
                  // plain false.
                  fs::remove(cache.image());
                  fs::create_directory(cache.image());
              },
              "screenshot_cache_unsafe_location"},
             {"sidecar removed", [&](Cache &cache) { fs::remove(sidecar(cache)); }, "false"},
             {"sidecar rewritten for another length",
              [&](Cache &cache) {
                  // The image keeps its 32 bytes and the digest stays right; the 33 in the sidecar
                  // is the one thing that disagrees.
                  ASSERT_TRUE(project::atomic_write(
                      sidecar(cache),
                      R"({"mime":"image/png","bytes":33,"digest":")" + support::sha256_hex(png()) + "\"}", true));
              },
              "false"},
             {"stored again at another length", [](Cache &cache) { cache.put(URL, png(40)); }, "true"},
         }) {
        Cache cache;
        cache.put();
        // A second image in the same folder shows that rereading the folder for one image does not
        // lose its neighbours.
        cache.put("https://storage.lanternix.app/runs/1/other.png");
        // This call builds the index. Without it the change would come before the first look, and
        // the row would not test a stale index.
        ASSERT_TRUE(cache.store.contains(SCOPE, URL).value()) << c.name;
        c.change(cache);
        EXPECT_EQ(shown(cache.store.contains(SCOPE, URL)), c.expected) << c.name;
        // The other image of the folder is still answered for.
        EXPECT_TRUE(cache.store.contains(SCOPE, "https://storage.lanternix.app/runs/1/other.png").value())
            << c.name;
    }
}

TEST(ScreenshotCacheStore, ClearAdvancesTheEpochAndStopsEarlierDownloads) {
    Cache cache;
    // Clear on an absent root: nothing to remove, the epoch still moves.
    auto before = cache.store.epoch().value();
    EXPECT_EQ(cache.store.clear().value(), (CacheInfo{cache.root.string(), false, 0, 0}));
    EXPECT_EQ(cache.store.epoch().value(), before + 1);
    // The put carries the number taken before the clear, one behind the current epoch, so a
    // download begun earlier cannot bring back what the user cleared.
    EXPECT_EQ(cache.store.put(SCOPE, URL, "image/png", png(), before).error(), "screenshot_cache_cleared");
    // The refusal comes before any folder is made, so even the data folder is still absent.
    EXPECT_FALSE(fs::exists(cache.data));

    cache.put();
    // The same check with a root that holds an image: clear removes the whole root, and the late
    // put must not create it again.
    auto taken = cache.store.epoch().value();
    EXPECT_EQ(cache.store.clear().value().files, 0u);
    EXPECT_FALSE(fs::exists(cache.root));
    EXPECT_EQ(cache.store.put(SCOPE, URL, "image/png", png(), taken).error(), "screenshot_cache_cleared");
    EXPECT_FALSE(fs::exists(cache.root));
}

TEST(ScreenshotCacheStore, FoldersNotOwnedAreNeverTouched) {
    // Three wrong records (another owner, another version, no version at all) and one root without
    // any record. Each must be refused by info, clear and put alike.
    for (auto record : {std::string(), std::string(R"({"version":1,"owner":"other.app"})"),
                        std::string(R"({"version":2,"owner":"app.lanternix.desktop"})"),
                        std::string(R"({"owner":"app.lanternix.desktop"})")}) {
        Cache cache;
        fs::create_directories(cache.root / "keep");
        std::ofstream(cache.root / "keep" / "a.png") << "mine";
        if (!record.empty())
            std::ofstream(cache.root / ".lanternix-screenshot-cache.json") << record;
        // The snapshot is taken after the setup and compared last, so a change made by any of the
        // refused calls would show.
        auto before = tree(cache.root);
        EXPECT_EQ(cache.store.info().error(), "screenshot_cache_unsafe_location") << record;
        EXPECT_EQ(cache.store.clear().error(), "screenshot_cache_unsafe_location") << record;
        EXPECT_EQ(cache.store.put(SCOPE, URL, "image/png", png(), 0).error(),
                  "screenshot_cache_unsafe_location");
        // Nothing was removed, so downloads already under way must still be able to store their
        // images.
        EXPECT_EQ(cache.store.epoch().value(), 0u) << "a refused clear leaves the epoch";
        EXPECT_EQ(tree(cache.root), before) << record;
    }
    // The root itself a link to a real, owned cache: not ours either.
    Cache cache;
    TempDir elsewhere;
    // The linked folder carries a valid record, which leaves the link at the root as the reason
    // for refusal.
    elsewhere.write(".lanternix-screenshot-cache.json", R"({"version":1,"owner":"app.lanternix.desktop"})");
    fs::create_directories(cache.data);
    fs::create_directory_symlink(elsewhere.path(), cache.root);
    EXPECT_EQ(cache.store.info().error(), "screenshot_cache_unsafe_location");
    EXPECT_EQ(cache.store.clear().error(), "screenshot_cache_unsafe_location");
    // A clear that followed the link would have deleted this record in the other folder.
    EXPECT_TRUE(fs::exists(elsewhere / ".lanternix-screenshot-cache.json"));
}

// A poll trusts an ownership record it proved before only while the record is the same file: a
// record replaced or rewritten after that is read again.
TEST(ScreenshotCacheStore, ChangedOwnershipRecordIsReadAgain) {
    const fs::path record = ".lanternix-screenshot-cache.json";
    struct Case {
        const char *name;
        std::function<void(const fs::path &)> change;
    };
    for (const auto &c : std::vector<Case>{
             {"replaced",
              [](const fs::path &file) {
                  ASSERT_TRUE(project::atomic_write(file, R"({"version":1,"owner":"other.app"})", true));
              }},
             {"rewritten in place",
              [](const fs::path &file) {
                  // The path and the file stay the same here and just the content changes, so
                  // recognising the file by its name or identity alone would miss it.
                  std::ofstream(file, std::ios::trunc) << R"({"version":1,"owner":"other.app.x"})";
              }},
             {"removed", [](const fs::path &file) { fs::remove(file); }},
             {"a link to a good record",
              [&](const fs::path &file) {
                  // The copy is made outside the root and before the record is removed. Its text
                  // is valid, so the refusal has to come from the record being a link.
                  auto good = file.parent_path().parent_path() / "good.json";
                  fs::copy_file(file, good);
                  fs::remove(file);
                  fs::create_symlink(good, file);
              }},
         }) {
        Cache cache;
        cache.put();
        // This poll proves the record good, which gives the next one something remembered that it
        // must not rely on.
        ASSERT_TRUE(cache.store.contains(SCOPE, URL).value()) << c.name;
        c.change(cache.root / record);
        EXPECT_EQ(cache.store.contains(SCOPE, URL).error(), "screenshot_cache_unsafe_location") << c.name;
        // A put goes through the same ownership check; otherwise it would write into a folder
        // whose record may name another owner.
        EXPECT_EQ(cache.store.put(SCOPE, URL, "image/png", png(), 0).error(),
                  "screenshot_cache_unsafe_location")
            << c.name;
    }
}

TEST(ScreenshotCacheStore, LinkInsideTheRootFailsInfoButClearRemovesOnlyTheLink) {
    Cache cache;
    cache.put();
    TempDir outside;
    outside.write("precious.txt", "keep me");
    // The link sits below the profile folder, so a walk that followed it would count, or delete,
    // the file outside.
    fs::create_directory_symlink(outside.path(), cache.root / SCOPE.profile / "planted");
    EXPECT_EQ(cache.store.info().error(), "screenshot_cache_unsafe_location");
    EXPECT_EQ(cache.store.clear().value(), (CacheInfo{cache.root.string(), false, 0, 0}));
    // symlink_status does not follow links, so a dangling link left at the root would still be
    // noticed here.
    EXPECT_FALSE(fs::exists(fs::symlink_status(cache.root)));
    EXPECT_EQ(outside.read("precious.txt"), "keep me");
}

TEST(ScreenshotCacheStore, DamagedLock) {
    Cache cache;
    cache.put();
    // From here on each call must report the storage failure rather than go on with an epoch that
    // can no longer be trusted.
    cache.store.state().epoch.poison_for_test();
    EXPECT_EQ(cache.store.epoch().error(), "screenshot_cache_storage");
    EXPECT_EQ(cache.store.put(SCOPE, URL, "image/png", png(), 0).error(), "screenshot_cache_storage");
    EXPECT_EQ(cache.store.read(SCOPE, URL).error(), "screenshot_cache_storage");
    EXPECT_EQ(cache.store.contains(SCOPE, URL).error(), "screenshot_cache_storage");
    EXPECT_EQ(cache.store.info().error(), "screenshot_cache_storage");
    EXPECT_EQ(cache.store.clear().error(), "screenshot_cache_storage");
    EXPECT_EQ(cache.store.relocate(std::nullopt).error(), "screenshot_cache_storage");
    // A piece of work that throws is reported as the same failure.
    auto thrown = screenshot_cache::blocking([]() -> Result<int> { throw std::runtime_error("x"); });
    // The exception does not leave blocking: it becomes an error result, and its own text "x" is
    // dropped.
    EXPECT_EQ(thrown.error(), "screenshot_cache_storage");
}

TEST(ScreenshotCacheStore, ImageLocksAreSharedWhileHeld) {
    screenshot_cache::ScreenshotCache state;
    auto a = state.image_lock("k");
    // Callers with the same key must get the same lock object, or they would not wait for each
    // other.
    EXPECT_EQ(state.image_lock("k"), a);
    EXPECT_EQ(state.image_locks(), 1u);
    // The temporary from the comparison above is already gone, so this releases the last holder of
    // "k".
    a.reset();
    auto b = state.image_lock("other");
    // The count is 1, not 2: the entry for "k" is gone once nobody holds it, so the table does not
    // grow with each key ever used.
    EXPECT_EQ(state.image_locks(), 1u);
}

// A put that ends between its image and its sidecar must not leave the new image to be read against
// the old sidecar; an image without a sidecar is ignored and removed at the next look.
TEST(ScreenshotCacheStore, ImageWithoutItsSidecarIsIgnoredAndRemoved) {
    Cache cache;
    cache.put(URL, png(32));
    const fs::path sidecar = fs::path(cache.image()).replace_extension("json");
    // As a crash after the old sidecar went and the new image was written would leave it.
    fs::remove(sidecar);
    // The bytes equal those stored before, so the missing sidecar is the sole reason for the
    // misses below.
    std::ofstream(cache.image(), std::ios::binary | std::ios::trunc) << png(32);
    EXPECT_FALSE(cache.store.contains(SCOPE, URL).value());
    EXPECT_EQ(cache.store.read(SCOPE, URL).value(), std::nullopt);
    // Checked after both contains and read, so the test does not say which of the two removes the
    // file.
    EXPECT_FALSE(fs::exists(cache.image()));

    // Replacing an image of another type leaves no stale image beside the new one.
    cache.put(URL, png(40));
    // 3 + 37 = 40 bytes, the same length as the PNG it replaces, so size cannot tell them apart.
    // The type changes, and with it the extension.
    std::string jpeg = "\xFF\xD8\xFF" + std::string(37, 'j');
    ASSERT_TRUE(cache.store.put(SCOPE, URL, "image/jpeg", jpeg, cache.store.epoch().value()));
    EXPECT_FALSE(fs::exists(cache.image()));
    EXPECT_TRUE(fs::exists(cache.image(URL, "jpg")));
    EXPECT_TRUE(cache.store.contains(SCOPE, URL).value());
    EXPECT_EQ(cache.store.read(SCOPE, URL).value()->bytes, jpeg);
}
