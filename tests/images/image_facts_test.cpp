#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <limits>
#include <map>
#include <thread>

#include <zlib.h>

#include "images/analysis.h"
#include "images/assets.h"
#include "images/image_fixtures.h"
#include "project/project.h"
#include "support/base64.h"
#include "support/temp_project.h"

namespace fs = std::filesystem;
using support::Json;

namespace {

std::string fingerprint(int n) {
    return project::digest("image " + std::to_string(n));
}

void write(const fs::path &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

void set_mtime(const fs::path &path, std::int64_t seconds) {
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Counts the computations behind a store call.
struct Counter {
    std::atomic<int> runs{0};
    image_assets::Facts::Compute value(Json v) {
        return [this, v]() -> Result<Json> {
            ++runs;
            return v;
        };
    }
};

const image_assets::Facts::Accept any = [](const Json &) { return true; };

} // namespace

TEST(ImageFacts, AddressesAndOneComputationPerImage) {
    image_assets::Facts store;
    TempDir folder;
    Counter counter;
    const std::string key = image_assets::fact_key("kind", Json("x"));
    EXPECT_EQ(key, "kind:" + project::digest("\"x\""));
    for (auto bad : {fingerprint(1).substr(1), fingerprint(1) + "a", "g" + fingerprint(1).substr(1)})
        EXPECT_EQ(store.get(folder.path(), bad, key, false, any, counter.value(1)).error(), "image_fact_key");
    EXPECT_TRUE(
        store.get(folder.path(), fingerprint(1), std::string(160, 'k'), false, any, counter.value(1)));
    EXPECT_EQ(
        store.get(folder.path(), fingerprint(1), std::string(161, 'k'), false, any, counter.value(1)).error(),
        "image_fact_key");

    // Two threads asking for one fact of one image: one computes, the other finds it in memory.
    Counter slow;
    auto compute = [&]() -> Result<Json> {
        ++slow.runs;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return Json(7);
    };
    std::thread a([&] { EXPECT_EQ(*store.get(folder.path(), fingerprint(2), key, false, any, compute), 7); });
    std::thread b([&] { EXPECT_EQ(*store.get(folder.path(), fingerprint(2), key, false, any, compute), 7); });
    a.join();
    b.join();
    EXPECT_EQ(slow.runs, 1);
    // Nothing persisted without the flag.
    EXPECT_TRUE(fs::is_empty(folder.path()));

    // A value its test refuses is answered and computed again next time; a failure is passed on.
    auto refuse = [](const Json &) { return false; };
    Counter refused;
    EXPECT_EQ(*store.get(folder.path(), fingerprint(3), key, false, refuse, refused.value(1)), 1);
    EXPECT_EQ(*store.get(folder.path(), fingerprint(3), key, false, refuse, refused.value(1)), 1);
    EXPECT_EQ(refused.runs, 2);
    EXPECT_EQ(
        store.get(folder.path(), fingerprint(3), key, false, any, [] { return Result<Json>(fail("Decode")); })
            .error(),
        "Decode");
}

TEST(ImageFacts, MemoryKeepsTheMostRecentlyUsed) {
    image_assets::Facts store;
    TempDir folder;
    Counter counter;
    const std::string key = image_assets::fact_key("kind", Json(1));
    for (int i = 0; i < 256; ++i)
        ASSERT_TRUE(store.get(folder.path(), fingerprint(i), key, false, any, counter.value(i)));
    ASSERT_TRUE(store.get(folder.path(), fingerprint(0), key, false, any, counter.value(0))); // used again
    ASSERT_TRUE(store.get(folder.path(), fingerprint(256), key, false, any, counter.value(256)));
    EXPECT_EQ(counter.runs, 257);
    ASSERT_TRUE(store.get(folder.path(), fingerprint(0), key, false, any, counter.value(0)));
    EXPECT_EQ(counter.runs, 257);
    ASSERT_TRUE(store.get(folder.path(), fingerprint(1), key, false, any, counter.value(1))); // pushed out
    EXPECT_EQ(counter.runs, 258);
}

TEST(ImageFacts, RecordsOnDisk) {
    image_assets::Facts store;
    TempDir folder;
    Counter counter;
    const std::string fp = fingerprint(1);
    const fs::path record = folder.path() / (fp + ".json");
    std::vector<std::string> keys;
    for (int i = 0; i < 33; ++i)
        keys.push_back(image_assets::fact_key("kind", Json(i)));
    for (int i = 0; i < 33; ++i)
        ASSERT_TRUE(store.get(folder.path(), fp, keys[i], true, any, counter.value(i)));
    auto read = image_assets::read_record(record, fp);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->facts.size(), 32u);
    EXPECT_EQ(read->facts[keys[32]], 32);

    // Served from memory while the record exists; deleted by hand, the fact is computed again.
    const int before = counter.runs;
    ASSERT_TRUE(store.get(folder.path(), fp, keys[32], true, any, counter.value(32)));
    EXPECT_EQ(counter.runs, before);
    fs::remove(record);
    ASSERT_TRUE(store.get(folder.path(), fp, keys[32], true, any, counter.value(32)));
    EXPECT_EQ(counter.runs, before + 1);

    // A fresh store finds the fact in the record.
    image_assets::Facts other;
    ASSERT_TRUE(other.get(folder.path(), fp, keys[32], true, any, counter.value(32)));
    EXPECT_EQ(counter.runs, before + 1);

    // Records of another version, another fingerprint or over 1 MiB give way to a one-fact record.
    const std::string fact = "\"" + keys[0] + "\":0";
    for (const std::string &text :
         {R"({"version":2,"fingerprint":")" + fp + R"(","facts":{)" + fact + "}}",
          R"({"version":1,"fingerprint":")" + fingerprint(9) + R"(","facts":{)" + fact + "}}",
          R"({"version":1,"fingerprint":")" + fp + R"(","facts":{)" + fact + R"(},"pad":")" +
              std::string(1024 * 1024, 'x') + "\"}"}) {
        write(record, text);
        image_assets::Facts fresh;
        ASSERT_TRUE(fresh.get(folder.path(), fp, keys[1], true, any, counter.value(1)));
        auto replaced = image_assets::read_record(record, fp);
        ASSERT_TRUE(replaced) << text.substr(0, 60);
        EXPECT_EQ(replaced->facts.size(), 1u);
    }
    // The array form is a record too.
    write(record, "[1,\"" + fp + "\",{" + fact + "}]");
    EXPECT_TRUE(image_assets::read_record(record, fp));
}

TEST(ImageFacts, EvictionKeepsTheFolderUnder64MiB) {
    TempDir folder;
    const std::string chunk(10 * 1024 * 1024, 'x');
    std::vector<fs::path> records;
    for (int i = 0; i < 7; ++i) {
        records.push_back(folder.path() / (fingerprint(i) + ".json"));
        write(records.back(), chunk);
        set_mtime(records.back(), 1000 + i);
    }
    const fs::path foreign = folder.path() / "notes.json";
    write(foreign, chunk);
    set_mtime(foreign, 1);
    // The oldest record cannot be deleted: a folder in a record's name stands in for it.
    const fs::path stuck = folder.path() / (fingerprint(99) + ".json");
    fs::create_directories(stuck / "inside");
    set_mtime(stuck, 10);
    image_assets::evict(folder.path());
    EXPECT_TRUE(fs::exists(foreign));
    EXPECT_TRUE(fs::exists(stuck));
    EXPECT_FALSE(fs::exists(records[0]));
    for (int i = 1; i < 7; ++i)
        EXPECT_TRUE(fs::exists(records[i])) << i;
}

// Eviction removes the least recently used records, no more than it must, until the folder holds
// at most 64 MiB, whichever few of many records they are. Records are sized without their bytes
// (sparse files), and many share a time.
TEST(ImageFacts, EvictionRemovesTheOldestUntilUnderTheLimit) {
    constexpr std::uint64_t LIMIT = 64ull << 20;
    struct Case {
        const char *name;
        int records;
        std::uint64_t each;
    };
    const Case cases[] = {
        {"a few bytes past the limit", 400, LIMIT / 400 + 1},
        {"half as much again", 300, LIMIT / 200},
        {"exactly at the limit", 256, LIMIT / 256},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir folder;
        std::map<std::string, std::int64_t> times;
        for (int i = 0; i < c.records; ++i) {
            const fs::path record = folder.path() / (fingerprint(i) + ".json");
            { std::ofstream created(record); }
            ASSERT_EQ(::truncate(record.c_str(), static_cast<off_t>(c.each)), 0);
            times[record.filename().string()] = 1000 + (i * 7919) % (c.records / 3);
            set_mtime(record, times[record.filename().string()]);
        }
        image_assets::evict(folder.path());
        std::uint64_t left = 0;
        std::int64_t oldest_left = std::numeric_limits<std::int64_t>::max();
        std::int64_t newest_gone = std::numeric_limits<std::int64_t>::min();
        for (const auto &[name, time] : times)
            if (fs::exists(folder.path() / name)) {
                left += c.each;
                oldest_left = std::min(oldest_left, time);
            } else {
                newest_gone = std::max(newest_gone, time);
            }
        EXPECT_LE(left, LIMIT);
        EXPECT_GT(left + c.each, std::min<std::uint64_t>(LIMIT + 1, c.each * c.records))
            << "more went than needed";
        EXPECT_LE(newest_gone, oldest_left) << "a newer record went before an older one";
    }
}

TEST(ImageAssets, LocalReads) {
    image_assets::testing::reset();
    TempDir dir;
    const fs::path file = dir.path() / "a.png";
    write(file, "png bytes");
    fs::create_symlink(file, dir.path() / "link.png");
    fs::create_directories(dir.path() / "folder.png");
    EXPECT_EQ(image_assets::local(dir.path() / "link.png", 100).error(), "Source");
    EXPECT_EQ(image_assets::local(dir.path() / "folder.png", 100).error(), "Source");
    EXPECT_EQ(image_assets::local(dir.path() / "missing.png", 100).error(), "Source");

    const auto opened = image_assets::testing::opened();
    EXPECT_EQ(image_assets::local(file, 8).error(), "Bytes");
    EXPECT_EQ(image_assets::testing::opened(), opened); // refused before opening
    auto first = image_assets::local(file, 9);
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)->fingerprint, project::digest("png bytes"));
    auto second = image_assets::local(file, 9);
    EXPECT_EQ(first->get(), second->get());
    EXPECT_EQ(image_assets::testing::opened(), opened + 1);
    // A new inode with the same bytes is read again and interned as the same asset.
    fs::remove(file);
    write(file, "png bytes");
    auto third = image_assets::local(file, 9);
    EXPECT_EQ(image_assets::testing::opened(), opened + 2);
    EXPECT_EQ(third->get(), first->get());
    // A new change time reads it again too.
    ::chmod(file.c_str(), 0600);
    ASSERT_TRUE(image_assets::local(file, 9));
    EXPECT_EQ(image_assets::testing::opened(), opened + 3);

    // A file of megabytes reads whole, every byte in its place, and at its size exactly.
    std::string large(3 * 1024 * 1024 + 7, '\0');
    for (std::size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>(i * 2654435761u >> 13);
    const fs::path megabytes = dir.path() / "large.png";
    write(megabytes, large);
    auto read = image_assets::local(megabytes, image_assets::BYTES_LIMIT);
    ASSERT_TRUE(read);
    EXPECT_TRUE(*(*read)->bytes == large);
    EXPECT_EQ(image_assets::local(megabytes, large.size() - 1).error(), "Bytes");

    // The limit is capped at 10 MiB.
    const fs::path big = dir.path() / "big.png";
    write(big, std::string(image_assets::BYTES_LIMIT + 1, 'x'));
    EXPECT_EQ(image_assets::local(big, image_assets::BYTES_LIMIT * 2).error(), "Bytes");
    EXPECT_EQ(image_assets::bytes(std::string(image_assets::BYTES_LIMIT + 1, 'x')).error(), "Bytes");
    EXPECT_TRUE(image_assets::bytes(std::string(image_assets::BYTES_LIMIT, 'x')));
}

TEST(ImageAssets, TheLeastRecentlyUsedAssetGoesWithItsPaths) {
    image_assets::testing::reset();
    TempDir dir;
    const fs::path file = dir.path() / "first.png";
    write(file, "first");
    ASSERT_TRUE(image_assets::local(file, 100));
    for (int i = 0; i < 128; ++i)
        ASSERT_TRUE(image_assets::bytes("asset " + std::to_string(i)));
    const auto opened = image_assets::testing::opened();
    ASSERT_TRUE(image_assets::local(file, 100)); // its asset was pushed out: read again
    EXPECT_EQ(image_assets::testing::opened(), opened + 1);
}

TEST(ImageMetadata, OutcomesOfGeneratedImages) {
    using image_analysis::Metadata;
    // An "acTL" chunk after the header chunk makes a PNG animated whatever its frame count says.
    std::string apng = fixtures::png(2, 2);
    const std::string actl("acTL\0\0\0\x02\0\0\0\0", 12);
    const auto crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef *>(actl.data()), 12));
    std::string chunk("\0\0\0\x08", 4);
    chunk += actl;
    for (int shift = 24; shift >= 0; shift -= 8)
        chunk += static_cast<char>(crc >> shift & 0xff);
    apng.insert(33, chunk);
    // An "ANIM" chunk after the image data: the walk reads chunk headers only.
    const std::string webp =
        fixtures::encoded(2, 2, ".webp") + std::string("ANIM\x06\0\0\0", 8) + std::string(6, '\0');
    struct Case {
        std::string name;
        std::string bytes;
        std::string outcome; // "WxH/orientation" or the reason word
    };
    const std::vector<Case> cases = {
        {"empty", "", "Decode"},
        {"over 10 MiB", std::string(image_assets::BYTES_LIMIT + 1, 'x'), "Bytes"},
        {"pdf", " \n%PDF-1.7", "Format"},
        {"svg in the first kilobyte", "<?xml?><SVG width='1'/>", "Format"},
        {"svg further on", std::string(1100, ' ') + "<svg width='1' height='1'/>", "Decode"},
        {"two-frame gif", fixtures::encoded(2, 4, ".gif", 3, false, 0, 2), "Animated"},
        {"png with acTL", apng, "Animated"},
        {"webp with ANIM", webp, "Animated"},
        {"8000x5000", fixtures::encoded(8000, 5000, ".jpg", 1), "8000x5000/1"},
        {"8001x5000", fixtures::encoded(8001, 5000, ".jpg", 1), "Pixels"},
        {"orientation 6", fixtures::encoded(4, 2, ".jpg", 3, false, 6), "4x2/6"},
        {"bmp", fixtures::bmp(3, 2), "3x2/1"},
        {"garbage", "not an image", "Decode"},
    };
    for (const auto &c : cases) {
        auto outcome = image_analysis::read_metadata(c.bytes);
        const std::string got = outcome
                                    ? std::to_string(outcome->width) + "x" + std::to_string(outcome->height) +
                                          "/" + std::to_string(outcome->orientation)
                                    : outcome.error();
        EXPECT_EQ(got, c.outcome) << c.name;
    }
}

// The size and thumbnail facts come from the decoder alone: making them loads neither the text nor
// the code reader, whose libraries outweigh the decoder's (their versions key only their own facts).
TEST(ImageMetadata, TheDecodersFactsLeaveTheReadersUnloaded) {
    auto readers_loaded = [] {
        std::ifstream maps("/proc/self/maps");
        std::string line;
        while (std::getline(maps, line))
            if (line.find("lanternix-vision.so") != std::string::npos)
                return true;
        return false;
    };
    if (readers_loaded())
        GTEST_SKIP() << "an earlier test in this process loaded the readers";
    TempDir folder;
    auto image = image_assets::bytes(fixtures::encoded(64, 48, ".jpg", 3, true));
    ASSERT_TRUE(image);
    ASSERT_TRUE(image_analysis::metadata(**image, folder.path(), false));
    ASSERT_TRUE(image_analysis::thumbnail(**image, folder.path(), false));
    EXPECT_FALSE(readers_loaded());
    EXPECT_TRUE(image_analysis::os_build::with_readers().starts_with(image_analysis::os_build::build() + " "));
}

TEST(ImageMetadata, ThumbnailsAndTheirFacts) {
    auto size_of = [](const std::string &url) {
        auto png = support::base64_decode(url.substr(22));
        EXPECT_TRUE(png);
        auto read = image_analysis::read_metadata(*png);
        EXPECT_TRUE(read);
        return std::to_string(read->width) + "x" + std::to_string(read->height);
    };
    auto rotated = image_analysis::make_thumbnail(fixtures::encoded(640, 320, ".jpg", 3, false, 6));
    ASSERT_TRUE(rotated) << rotated.error();
    EXPECT_EQ(size_of(*rotated), "160x320");
    auto small = image_analysis::make_thumbnail(fixtures::png(100, 50));
    ASSERT_TRUE(small);
    EXPECT_EQ(size_of(*small), "100x50");
    EXPECT_EQ(image_analysis::make_thumbnail(fixtures::bmp(50000, 50000, false)).error(), "Decode");

    // Too large a PNG is answered as "Bytes" and not kept: the next call computes it again.
    TempDir folder;
    auto noise = image_assets::bytes(fixtures::encoded(320, 320, ".png", 3, true));
    ASSERT_TRUE(noise);
    EXPECT_EQ(image_analysis::thumbnail(**noise, folder.path(), true).error(), "Bytes");
    EXPECT_TRUE(fs::is_empty(folder.path()));

    // A reason word is a fact: stored on disk like a measurement.
    auto gif = image_assets::bytes(fixtures::encoded(2, 4, ".gif", 3, false, 0, 2));
    auto outcome = image_analysis::metadata(**gif, folder.path(), true);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->error(), "Animated");
    auto record =
        image_assets::read_record(folder.path() / ((*gif)->fingerprint + ".json"), (*gif)->fingerprint);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->facts.begin().value(), (Json{{"Err", "Animated"}}));
    EXPECT_FALSE(image_analysis::os_build::build().empty());
}
