/*
 * Checks moving the screenshot cache between its default folder and one the user chooses. A move
 * merges the old root into the new one, writes the choice to screenshot-cache-location.json and
 * removes the old root; a refused move must leave both trees as they were. The first tests call
 * the store directly on a cache of their own. The last two run the app commands on a headless
 * shell, where the picker is scripted and the events sent to the windows can be read back.
 */
#include <gtest/gtest.h>

#include "screenshots/cache_fixture.h"
#include "platform/shell_headless.h"
#include "support/data_home.h"

using namespace screenshot_cache_fixture;
using screenshot_cache::CacheInfo;
using screenshot_cache::Environment;
using screenshot_cache::Store;
namespace fs = std::filesystem;

namespace {

constexpr const char *OTHER = "https://storage.lanternix.app/runs/1/b.png";
constexpr const char *SHARED = "https://storage.lanternix.app/runs/1/shared.png";
// This record marks a folder as a cache the app owns. A destination that has files but no such
// record is refused. Its length also counts in the reported bytes, as the reset at the end of the
// picker test shows.
const std::string OWNER_RECORD = R"({"version":1,"owner":"app.lanternix.desktop"})";

// The cache root inside a chosen folder.
fs::path chosen_root(const fs::path &folder) {
    // Callers pass only the outer folder to relocate, which adds these two levels itself.
    return folder / "Lanternix Screenshots" / IDENTIFIER;
}

// An owned cache at `root` holding one file per (URL, bytes), written as the store lays them out.
void seed_root(const fs::path &root, std::initializer_list<std::pair<const char *, std::string>> images) {
    fs::create_directories(root / SCOPE.profile / SCOPE.owner);
    std::ofstream(root / ".lanternix-screenshot-cache.json") << OWNER_RECORD;
    // The file name comes from the URL's key, so seeding a URL that the cache already holds makes
    // the two files meet during a merge.
    for (const auto &[url, bytes] : images)
        std::ofstream(root / SCOPE.profile / SCOPE.owner /
                          (screenshot_cache::asset_key(url).value() + ".png"),
                      std::ios::binary)
            << bytes;
}

bool move_folder_left(const fs::path &parent) {
    // Iterating over a folder that does not exist would throw, and a refused move may never have
    // made the parent.
    if (!fs::exists(parent))
        return false;
    // A move works in a temporary folder with this prefix beside the new root; finding one
    // afterwards means the move did not tidy up.
    for (const auto &entry : fs::directory_iterator(parent))
        if (entry.path().filename().string().starts_with(".lanternix-cache-move-"))
            return true;
    return false;
}

} // namespace

TEST(ScreenshotCacheRelocate, ChoosingMergesBothCachesAndResetComesBack) {
    Cache cache;
    cache.put(URL, png());
    cache.put(SHARED, png(40));
    TempDir chosen;
    // SHARED has the same 40 bytes on both sides, so the two files can merge without a conflict.
    seed_root(chosen_root(chosen.path()), {{SHARED, png(40)}, {OTHER, png(50)}});

    // Two images in the old cache and two at the destination, one of them common, give 2 + 2 - 1 =
    // 3. Sidecars are not counted as files.
    auto info = cache.store.relocate(chosen.path()).value();
    EXPECT_EQ(info.path, chosen_root(chosen.path()).string());
    EXPECT_TRUE(info.custom);
    EXPECT_EQ(info.files, 3u) << "the equal file counts once";
    EXPECT_EQ(cache.store.info().value(), info);
    EXPECT_EQ(read(cache.data / "screenshot-cache-location.json"),
              R"({"directory":")" + chosen.path().string() + "\"}");
    EXPECT_FALSE(fs::exists(cache.root));
    EXPECT_FALSE(move_folder_left(chosen / "Lanternix Screenshots"));
    // seed_root sets no permissions, so the owner-only mode has to come from the move, even for a
    // folder that was already there.
    EXPECT_EQ(mode(chosen_root(chosen.path())), 0700);
    EXPECT_EQ(cache.store.read(SCOPE, URL).value()->bytes, png()) << "the image moved with its sidecar";
}

TEST(ScreenshotCacheRelocate, SameLocationAndResetToDefault) {
    Cache cache;
    cache.put();
    // The default already in effect: nothing written.
    EXPECT_EQ(cache.store.relocate(std::nullopt).value(), cache.store.info().value());
    EXPECT_FALSE(fs::exists(cache.data / "screenshot-cache-location.json"));

    TempDir chosen;
    auto moved = cache.store.relocate(chosen.path()).value();
    EXPECT_EQ(cache.store.read(SCOPE, URL).value()->bytes, png());
    // Choosing the folder already in effect is not an error and returns the same information.
    EXPECT_EQ(cache.store.relocate(chosen.path()).value(), moved);

    auto back = cache.store.relocate(std::nullopt).value();
    // The byte total is copied from the result itself, so this compares the path, the custom flag
    // and the file count.
    EXPECT_EQ(back, (CacheInfo{cache.root.string(), false, 1, back.bytes}));
    // Going back to the default keeps the record and writes null into it, rather than deleting the
    // file.
    EXPECT_EQ(read(cache.data / "screenshot-cache-location.json"), R"({"directory":null})");
    EXPECT_FALSE(fs::exists(chosen_root(chosen.path())));
    EXPECT_TRUE(fs::is_directory(chosen / "Lanternix Screenshots")) << "the parent made for the move stays";
    EXPECT_EQ(cache.store.read(SCOPE, URL).value()->bytes, png());
}

TEST(ScreenshotCacheRelocate, RefusalsChangeNothing) {
    // arrange runs on a cache that already holds one image at URL. What it plants becomes part of
    // the state that must survive the refusal.
    struct Case {
        const char *name;
        std::function<void(Cache &, const fs::path &chosen)> arrange;
        std::string error;
    } cases[] = {
        {"conflicting bytes",
         [](Cache &, const fs::path &chosen) {
             // The same URL gives the same file name, but 33 bytes here meet 32 in the cache.
             // Neither copy may replace the other, so the whole move is refused.
             seed_root(chosen_root(chosen), {{URL, png(33)}});
         },
         "screenshot_cache_move_conflict"},
        {"destination not owned",
         [](Cache &, const fs::path &chosen) {
             // A file is already there but no owner record, so the folder may belong to something
             // else.
             fs::create_directories(chosen_root(chosen));
             std::ofstream(chosen_root(chosen) / "x.png") << "theirs";
         },
         "screenshot_cache_unsafe_location"},
        {"link in the source",
         [](Cache &cache, const fs::path &) { fs::create_symlink("/etc/hostname", cache.root / "planted"); },
         "screenshot_cache_unsafe_location"},
        {"file over the cap",
         [](Cache &cache, const fs::path &) {
             // 12 * 1024 * 1024 = 12,582,912, so this file is one byte over.
             std::ofstream(cache.root / "big.png", std::ios::binary) << std::string(12'582'913, 'x');
         },
         "File exceeds the size limit"},
        {"record cannot be written",
         [](Cache &, const fs::path &chosen) {
             // The destination already holds an image and the failure comes late, at the record,
             // so a merge has to be undone without losing what was there before.
             seed_root(chosen_root(chosen), {{OTHER, png(50)}});
             // Applies to the next record write only, so nothing else may write one before
             // relocate runs.
             screenshot_cache::testing::fail_next_record_write();
         },
         "screenshot_cache_storage"},
    };
    for (auto &c : cases) {
        Cache cache;
        cache.put();
        TempDir chosen;
        c.arrange(cache, chosen.path());
        // Both trees are read after arrange, so the planted files are included in the comparison.
        auto old_tree = tree(cache.root);
        auto destination = tree(chosen_root(chosen.path()));
        EXPECT_EQ(cache.store.relocate(chosen.path()).error(), c.error) << c.name;
        EXPECT_EQ(tree(cache.root), old_tree) << c.name;
        EXPECT_EQ(tree(chosen_root(chosen.path())), destination) << c.name;
        // A record left behind would point the store at a folder the images never reached.
        EXPECT_FALSE(fs::exists(cache.data / "screenshot-cache-location.json")) << c.name;
        EXPECT_FALSE(move_folder_left(chosen / "Lanternix Screenshots")) << c.name;
    }
}

TEST(ScreenshotCacheRelocate, RootsInsideEachOtherAreRefusedThroughLinksToo) {
    Cache cache;
    cache.put();
    // Taken before "sub" is made, which is why that folder is removed again before the comparison
    // below.
    auto before = tree(cache.root);
    // Inside the current root, named plainly.
    fs::create_directories(cache.root / "sub");
    EXPECT_EQ(cache.store.relocate(cache.root / "sub").error(), "screenshot_cache_unsafe_location");

    // The data folder reached through a link: the folder is inside the root only once both are
    // resolved.
    TempDir linked;
    fs::create_directory_symlink(cache.dir.path(), linked / "home");
    // A second store with its own shared state, reaching the same files by another path. Comparing
    // the paths as text would not show that "sub" lies inside its root.
    Store through{Environment{linked / "home" / "data", IDENTIFIER, true},
                  std::make_shared<screenshot_cache::ScreenshotCache>()};
    EXPECT_EQ(through.relocate(cache.root / "sub").error(), "screenshot_cache_unsafe_location");
    fs::remove(cache.root / "sub");
    EXPECT_EQ(tree(cache.root), before);

    // The reverse: the data folder, reached through a link, lies inside the chosen root in effect.
    TempDir real;
    fs::create_directory_symlink(real.path(), linked / "data-link");
    seed_root(chosen_root(real.path()), {{URL, png()}});
    // The data folder sits inside the root that its own record names. The default root lies under
    // the data folder, so a reset would move the cache into a folder within itself.
    const fs::path nested_data = linked / "data-link" / "Lanternix Screenshots" / IDENTIFIER / "d";
    fs::create_directories(nested_data);
    std::ofstream(nested_data / "screenshot-cache-location.json")
        << R"({"directory":")" + real.path().string() + "\"}";
    Store nested{Environment{nested_data, IDENTIFIER, true},
                 std::make_shared<screenshot_cache::ScreenshotCache>()};
    // Read after the record is written, since that file is part of this tree too.
    auto chosen = tree(chosen_root(real.path()));
    EXPECT_EQ(nested.relocate(std::nullopt).error(), "screenshot_cache_unsafe_location");
    EXPECT_EQ(tree(chosen_root(real.path())), chosen);
}

TEST(ScreenshotCacheRelocate, MissingOrUncanonicalChosenFolder) {
    Cache cache;
    TempDir chosen;
    fs::create_directories(cache.data);
    // The record names a folder that is not there. The store reports an error rather than falling
    // back to the default, and it refuses to move anywhere, even back, because the old cache
    // cannot be found.
    std::ofstream(cache.data / "screenshot-cache-location.json")
        << R"({"directory":")" + (chosen / "gone").string() + "\"}";
    EXPECT_EQ(cache.store.info().error(), "screenshot_cache_storage");
    EXPECT_EQ(cache.store.relocate(std::nullopt).error(), "screenshot_cache_storage");
    EXPECT_EQ(cache.store.relocate(chosen.path()).error(), "screenshot_cache_storage");
    // A folder named through a link is not canonical.
    chosen.mkdir("real");
    chosen.symlink("link", chosen / "real");
    // Replaces the record naming the missing folder, so that folder can no longer be the cause of
    // the next error.
    std::ofstream(cache.data / "screenshot-cache-location.json", std::ios::trunc)
        << R"({"directory":null,"x":1})";
    EXPECT_EQ(cache.store.relocate(chosen / "link").error(), "screenshot_cache_storage");
    // The location switch off: the record is ignored and moving is refused.
    Store fixed{Environment{cache.data, IDENTIFIER, false},
                std::make_shared<screenshot_cache::ScreenshotCache>()};
    EXPECT_EQ(fixed.relocate(std::nullopt).error(), "screenshot_cache_disabled");
}

// The commands on the headless shell, with a scripted folder picker.
TEST(ScreenshotCacheCommands, PickerChoosesCanonicalFolderAndReportsIt) {
    TempDir home;
    ScopedDataHome data_home(home / "data");
    shell::HeadlessApp app;
    app.manage(std::make_shared<screenshot_cache::ScreenshotCache>());
    auto store = Store::app(app).value();
    ASSERT_TRUE(store.put(SCOPE, URL, "image/png", png(), store.epoch().value()));
    // The app keeps its data under the data home in a folder named by the identifier; the default
    // cache and the location record are both in it.
    const fs::path data = home / "data" / IDENTIFIER;

    // Cancelled: null, nothing sent, nothing made.
    EXPECT_EQ(screenshot_cache::screenshot_cache_choose_directory(app, "main").value(), std::nullopt);
    EXPECT_TRUE(app.events_named("lanternix:screenshot-cache-changed").empty());
    ASSERT_EQ(app.headless_dialogs().shown().size(), 1u);
    EXPECT_EQ(app.headless_dialogs().shown()[0].kind, "open_folder");
    EXPECT_EQ(app.headless_dialogs().shown()[0].file.directory, data) << "the picker starts beside the cache";

    home.mkdir("real");
    home.symlink("link", home / "real");
    // The command resolves the picked link before moving, so the record and the path name the real
    // folder. The store itself refuses a link, as the test above shows.
    app.headless_dialogs().queue_open_folder(home / "link");
    auto info = screenshot_cache::screenshot_cache_choose_directory(app, "main").value();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->path, chosen_root(home / "real").string());
    EXPECT_EQ(info->files, 1u);
    EXPECT_EQ(read(data / "screenshot-cache-location.json"),
              R"({"directory":")" + (home / "real").string() + "\"}");
    auto events = app.events_named("lanternix:screenshot-cache-changed");
    ASSERT_EQ(events.size(), 1u);
    // The event carries the same information the command returned, and having no target means it
    // is not meant for a single window.
    EXPECT_EQ(events[0].payload, support::Json(*info));
    EXPECT_FALSE(events[0].target);

    // Choosing the folder in effect again writes nothing but still tells the windows.
    app.headless_dialogs().queue_open_folder(home / "real");
    EXPECT_EQ(screenshot_cache::screenshot_cache_choose_directory(app, "main").value(), info);
    EXPECT_EQ(app.events_named("lanternix:screenshot-cache-changed").size(), 2u);
    // The picker opens at the parent of the cache in effect, so it follows the move instead of
    // staying in the data folder.
    EXPECT_EQ(app.headless_dialogs().shown().back().file.directory, home / "real" / "Lanternix Screenshots");

    auto cleared = screenshot_cache::screenshot_cache_clear(app).value();
    // Clearing takes the owner record away along with the images, hence 0 bytes, but the chosen
    // location stays in effect.
    EXPECT_EQ(cleared, (CacheInfo{info->path, true, 0, 0}));
    auto reset = screenshot_cache::screenshot_cache_reset_directory(app).value();
    // The reset gives the default folder a new owner record, which counts towards the bytes but
    // not the files.
    EXPECT_EQ(reset, (CacheInfo{(data / "screenshot-cache").string(), false, 0, OWNER_RECORD.size()}));
    EXPECT_EQ(screenshot_cache::screenshot_cache_info(app).value(), reset);
    // Two choices, the clear and the reset make four; the cancelled picker and the plain info call
    // send nothing.
    EXPECT_EQ(app.events_named("lanternix:screenshot-cache-changed").size(), 4u);
}

// The new location is in effect although the old folder could not be removed: the windows are told.
TEST(ScreenshotCacheCommands, MoveWhoseOldFolderStaysStillTellsTheWindows) {
    TempDir home;
    ScopedDataHome data_home(home / "data");
    shell::HeadlessApp app;
    app.manage(std::make_shared<screenshot_cache::ScreenshotCache>());
    auto store = Store::app(app).value();
    ASSERT_TRUE(store.put(SCOPE, URL, "image/png", png(), store.epoch().value()));
    home.mkdir("chosen");
    app.headless_dialogs().queue_open_folder(home / "chosen");
    // Set after the image is stored and just before the move, because it affects only the next
    // removal of an old folder.
    screenshot_cache::testing::fail_next_old_removal();
    // The command returns an error although the new location already holds, so a caller cannot
    // take this error to mean that nothing moved.
    EXPECT_EQ(screenshot_cache::screenshot_cache_choose_directory(app, "main").error(),
              "screenshot_cache_old_location");
    auto events = app.events_named("lanternix:screenshot-cache-changed");
    ASSERT_EQ(events.size(), 1u);
    // The payload is compared with freshly read information, which shows that the store and the
    // windows agree on the new folder.
    EXPECT_EQ(events[0].payload, support::Json(screenshot_cache::screenshot_cache_info(app).value()));
    EXPECT_EQ(events[0].payload["path"], chosen_root(home / "chosen").string());
}
