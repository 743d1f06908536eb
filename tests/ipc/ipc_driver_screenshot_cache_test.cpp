// The screenshot cache's settings commands through the whole command road, on the driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "ipc/driver_session.h"
#include "support/digest.h"

namespace fs = std::filesystem;
using support::Json;

namespace {

// Runs the cache's info, clear, choose and reset commands against real folder trees and checks
// replies, error codes, the files left behind and the change events. A test lays out a default
// cache root, a chosen one or both, with an owner record in each, then calls the driver and
// compares the tree with what it was before. The session keeps its events for the length of a
// test, so event counts are running totals: a refused command must leave the total where it stood.
constexpr const char *EVENT = "lanternix:screenshot-cache-changed";
// A root without exactly this owner is refused in the tests below. Its bytes count towards the
// reported size, though it does not count as a file.
const std::string OWNER_RECORD = R"({"version":1,"owner":"app.lanternix.desktop"})";
// Two nested folders with 64-character names. The last test cuts off the first 64 characters to
// get the outer folder.
const std::string ACCOUNT = std::string(64, 'a') + "/" + std::string(64, 'b');

std::string slurp(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The stream is a temporary, closed at the end of the statement, so the bytes are written out
// before the next command runs.
void write(const fs::path &path, const std::string &bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// An owned root holding the given files (relative path, bytes).
void seed(const fs::path &root, std::initializer_list<std::pair<std::string, std::string>> files,
          const std::string &record = OWNER_RECORD) {
    fs::create_directories(root);
    // An empty record leaves the root without an owner, which is one of the refused cases below.
    if (!record.empty())
        write(root / ".lanternix-screenshot-cache.json", record);
    for (const auto &[path, bytes] : files)
        write(root / path, bytes);
}

// Maps relative paths to file bytes, or to "dir" or "link", so that two snapshots can be compared
// with `==`. A missing folder and an empty one both give an empty map.
std::map<std::string, std::string> tree(const fs::path &folder) {
    std::map<std::string, std::string> out;
    if (!fs::exists(fs::symlink_status(folder)))
        return out;
    // The link test comes first because `is_directory` follows links. A link is noted without its
    // target, and the iterator does not descend into linked folders.
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
        out[fs::relative(it->path(), folder).string()] = it->is_symlink()     ? "link"
                                                         : it->is_directory() ? "dir"
                                                                              : slurp(it->path());
    return out;
}

std::size_t events(const DriverSession &driver) {
    return static_cast<std::size_t>(std::ranges::count_if(
        driver.events, [](const Json &line) { return line.value("event", "") == EVENT; }));
}

} // namespace

TEST(ScreenshotCacheDriver, FreshCacheAndUnansweredPicker) {
    DriverSession driver;
    const fs::path data = driver.home() / "data";
    EXPECT_EQ(support::dump(ok(driver.call("screenshot_cache_info", Json::object()))),
              R"({"path":")" + (data / "app.lanternix.desktop" / "screenshot-cache").string() +
                  R"(","custom":false,"files":0,"bytes":0})");
    // A picker nobody answers gives a null reply and no event, not an error.
    EXPECT_EQ(ok(driver.call("screenshot_cache_choose_directory", Json::object())), Json());
    EXPECT_EQ(events(driver), 0u);
    // Asking for the info must not create the cache folder or the location record.
    EXPECT_FALSE(fs::exists(data / "app.lanternix.desktop" / "screenshot-cache"));
    EXPECT_FALSE(fs::exists(data / "app.lanternix.desktop" / "screenshot-cache-location.json"));
}

TEST(ScreenshotCacheDriver, InfoAndClearOnOwnedAndForeignRoots) {
    DriverSession driver;
    const fs::path root = driver.home() / "data" / "app.lanternix.desktop" / "screenshot-cache";
    seed(root, {{ACCOUNT + "/1.png", "png-one"}, {ACCOUNT + "/1.json", "{}"}, {ACCOUNT + "/2.webp", "webp"}});
    auto info = ok(driver.call("screenshot_cache_info", Json::object()));
    EXPECT_EQ(info["files"], 2);
    // The two images count as files and the `.json` beside them does not, yet its bytes do: 7 for
    // "png-one", 2 for "{}" and 4 for "webp", plus the owner record.
    EXPECT_EQ(info["bytes"], OWNER_RECORD.size() + 7 + 2 + 4);

    TempDir outside;
    outside.write("target.txt", "keep");
    fs::create_symlink(outside / "target.txt", root / ACCOUNT / "planted.png");
    // One link inside the root makes the info command refuse. Clearing still works: it removes the
    // link itself and leaves the file it points to, as the last check of this block shows.
    EXPECT_EQ(err(driver.call("screenshot_cache_info", Json::object())), "screenshot_cache_unsafe_location");
    auto cleared = ok(driver.call("screenshot_cache_clear", Json::object()));
    EXPECT_EQ(cleared, (Json{{"path", root.string()}, {"custom", false}, {"files", 0}, {"bytes", 0}}));
    // The event carries the same payload as the reply and has a null target.
    ASSERT_EQ(events(driver), 1u);
    EXPECT_EQ(driver.events.back()["payload"], cleared);
    EXPECT_EQ(driver.events.back()["target"], Json());
    EXPECT_FALSE(fs::exists(fs::symlink_status(root)));
    EXPECT_EQ(outside.read("target.txt"), "keep");

    // First a root with no owner record, then one owned by another application. Both commands must
    // refuse and leave the tree as it was.
    for (std::string record : {"", R"({"version":1,"owner":"app.other.desktop"})"}) {
        seed(root, {{"mine.png", "theirs"}}, record);
        auto before = tree(root);
        EXPECT_EQ(err(driver.call("screenshot_cache_info", Json::object())),
                  "screenshot_cache_unsafe_location");
        EXPECT_EQ(err(driver.call("screenshot_cache_clear", Json::object())),
                  "screenshot_cache_unsafe_location");
        EXPECT_EQ(tree(root), before);
        // The next turn seeds the same root, and a leftover file would carry over into its case.
        fs::remove_all(root);
    }
    // Still the one event from the successful clear; the four refusals added none.
    EXPECT_EQ(events(driver), 1u);
}

TEST(ScreenshotCacheDriver, ResetMergesTheChosenCacheIntoTheDefault) {
    TempDir chosen;
    const fs::path chosen_root = chosen / "Lanternix Screenshots" / "app.lanternix.desktop";
    // Rebuilds both caches from nothing, so the second case does not start from what the first
    // left. `shared.png` exists on both sides, and `shared_bytes` decides whether the two copies
    // agree.
    auto arrange = [&](const fs::path &data, const std::string &shared_bytes) {
        fs::remove_all(chosen_root);
        fs::remove_all(data);
        seed(chosen_root, {{ACCOUNT + "/shared.png", "same"}, {ACCOUNT + "/chosen.png", "c"}});
        seed(data / "screenshot-cache",
             {{ACCOUNT + "/shared.png", shared_bytes}, {ACCOUNT + "/default.png", "d"}});
        // The record names the folder the user picked, while the cache itself lies two levels
        // below it, in `chosen_root`.
        write(data / "screenshot-cache-location.json", R"({"directory":")" + chosen.path().string() + "\"}");
    };

    DriverSession driver;
    const fs::path data = driver.home() / "data" / "app.lanternix.desktop";
    const fs::path record = data / "screenshot-cache-location.json";

    // The same relative file with other bytes: nothing moves.
    arrange(data, "other");
    auto chosen_before = tree(chosen_root);
    auto default_before = tree(data / "screenshot-cache");
    // Only `shared.png` clashes, but `chosen.png` must stay put too: the reset moves everything or
    // nothing.
    EXPECT_EQ(err(driver.call("screenshot_cache_reset_directory", Json::object())),
              "screenshot_cache_move_conflict");
    EXPECT_EQ(tree(chosen_root), chosen_before);
    EXPECT_EQ(tree(data / "screenshot-cache"), default_before);
    EXPECT_EQ(slurp(record), R"({"directory":")" + chosen.path().string() + "\"}");
    EXPECT_EQ(events(driver), 0u);

    arrange(data, "same");
    auto info = ok(driver.call("screenshot_cache_reset_directory", Json::object()));
    // The shared file is counted once, which leaves three files: 4 bytes for "same" and 1 each for
    // "c" and "d". One owner record is counted, not two.
    EXPECT_EQ(info, (Json{{"path", (data / "screenshot-cache").string()},
                          {"custom", false},
                          {"files", 3},
                          {"bytes", OWNER_RECORD.size() + 4 + 1 + 1}}));
    ASSERT_EQ(events(driver), 1u);
    EXPECT_EQ(driver.events.back()["payload"], info);
    EXPECT_FALSE(fs::exists(chosen_root));
    // After a reset the record stays on disk with a null directory; it is not deleted.
    EXPECT_EQ(slurp(record), R"({"directory":null})");
    // Both sides are searched, since a leftover working folder could lie next to either root.
    for (const auto &entry : fs::recursive_directory_iterator(driver.home().path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".lanternix-cache-move-")) << entry.path();
    for (const auto &entry : fs::recursive_directory_iterator(chosen.path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".lanternix-cache-move-")) << entry.path();

    // A record naming a folder that is gone.
    write(record, R"({"directory":")" + (chosen / "unmounted").string() + "\"}");
    // With the recorded folder gone, the driver reports a storage error and does not fall back to
    // the default root. Reset fails the same way and sends no event.
    EXPECT_EQ(err(driver.call("screenshot_cache_info", Json::object())), "screenshot_cache_storage");
    EXPECT_EQ(err(driver.call("screenshot_cache_reset_directory", Json::object())),
              "screenshot_cache_storage");
    EXPECT_EQ(events(driver), 1u);
}

TEST(ScreenshotCacheDriver, DefaultRootInsideTheChosenOneThroughALinkIsRefused) {
    // XDG_DATA_HOME is a link into the chosen cache root: as written the default root lies
    // elsewhere, resolved it is inside the root a reset would copy from.
    TempDir chosen, home;
    const fs::path chosen_root = chosen / "Lanternix Screenshots" / "app.lanternix.desktop";
    seed(chosen_root, {{ACCOUNT + "/chosen.png", "c"}});
    // The real folder comes first, so that the record written below through the `data` link has
    // somewhere to land.
    fs::create_directories(chosen_root / "inner");
    fs::create_directory_symlink(chosen_root / "inner", home / "data");
    write(home / "data" / "app.lanternix.desktop" / "screenshot-cache-location.json",
          R"({"directory":")" + chosen.path().string() + "\"}");
    // The driver keeps other records of its own in the data folder; only the cache is compared.
    auto before = tree(chosen_root / ACCOUNT.substr(0, 64));
    {
        // The inner block ends the session before the trees are compared, so anything it writes on
        // its way out is seen as well.
        DriverSession driver(home.path());
        EXPECT_EQ(err(driver.call("screenshot_cache_reset_directory", Json::object())),
                  "screenshot_cache_unsafe_location");
        EXPECT_EQ(events(driver), 0u);
    }
    EXPECT_EQ(tree(chosen_root / ACCOUNT.substr(0, 64)), before);
    EXPECT_EQ(slurp(chosen_root / ".lanternix-screenshot-cache.json"), OWNER_RECORD);
    // This is where the default root lies once the link is resolved. It must not have been created
    // by the refused reset.
    EXPECT_FALSE(fs::exists(chosen_root / "inner" / "app.lanternix.desktop" / "screenshot-cache"));
}
