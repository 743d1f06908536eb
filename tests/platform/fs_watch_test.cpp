// The inotify watcher on real folders.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/fs_watch.h"
#include "support/temp_project.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::fs_watch::Event;

namespace {

// Filled by the watcher's callback while the test thread polls it, so both sides take the mutex.
// Paths are kept for the whole test, so saw() also accepts one reported before it was called.
struct Recorder {
    std::mutex mutex;
    std::vector<fs::path> paths;
    // Waits up to 5 s for a notification naming one of the paths.
    bool saw(std::initializer_list<fs::path> wanted) {
        // 500 rounds of 10 ms make up the 5 s.
        for (int i = 0; i < 500; ++i) {
            {
                // The inner block releases the lock before the sleep; otherwise the callback could
                // hardly get in to add paths.
                std::lock_guard lock(mutex);
                for (const auto &path : wanted)
                    if (std::find(paths.begin(), paths.end(), path) != paths.end())
                        return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
};

} // namespace

TEST(FsWatch, ReportsChangesInFoldersAddedLater) {
    TempDir dir;
    dir.mkdir("a");
    auto recorder = std::make_shared<Recorder>();
    auto watcher = platform::fs_watch::Watcher::create([recorder](const Event &event) {
        std::lock_guard lock(recorder->mutex);
        for (const auto &p : event.paths)
            recorder->paths.push_back(p);
    });
    ASSERT_TRUE(watcher) << watcher.error();
    ASSERT_TRUE((*watcher)->add_recursive(dir.path()));
    dir.write("a/one.html", "1");
    EXPECT_TRUE(recorder->saw({dir / "a/one.html"}));
    // The file may be written before "b/c" is watched, so a notification naming just "b" is
    // accepted as well.
    dir.mkdir("b/c");
    dir.write("b/c/two.html", "2");
    EXPECT_TRUE(recorder->saw({dir / "b/c/two.html", dir / "b"}));
    dir.write("b/c/three.html", "3");
    // Here only the file itself counts, which shows that the new folders are now being watched.
    EXPECT_TRUE(recorder->saw({dir / "b/c/three.html"}));

    // A folder that does not exist is an error, not a watch that waits for it.
    EXPECT_FALSE((*watcher)->add_recursive(dir / "missing"));
}

// A tree that appears at once (moved in, or written faster than its folders are watched) raised no
// event for what it held: that is reported with the folder.
TEST(FsWatch, ReportsWhatAFolderHeldWhenItAppeared) {
    TempDir dir;
    dir.mkdir("watched");
    // This tree lies beside the watched folder, so writing it raises nothing. Being in the same
    // temporary folder, it can then be moved in with one rename.
    dir.write("outside/x/y/deep.html", "d");
    auto recorder = std::make_shared<Recorder>();
    auto watcher = platform::fs_watch::Watcher::create([recorder](const Event &event) {
        std::lock_guard lock(recorder->mutex);
        for (const auto &p : event.paths)
            recorder->paths.push_back(p);
    });
    ASSERT_TRUE(watcher) << watcher.error();
    ASSERT_TRUE((*watcher)->add_recursive(dir / "watched"));
    fs::rename(dir / "outside", dir / "watched/moved");
    EXPECT_TRUE(recorder->saw({dir / "watched/moved/x/y/deep.html"}));
    // Its folders are watched too.
    dir.write("watched/moved/x/y/later.html", "l");
    EXPECT_TRUE(recorder->saw({dir / "watched/moved/x/y/later.html"}));
}

TEST(FsWatch, NoCallAfterTheWatcherIsDropped) {
    TempDir dir;
    // Atomic because the callback may run on another thread while the test reads the count.
    std::atomic<int> calls{0};
    {
        auto watcher = platform::fs_watch::Watcher::create([&](const Event &) { ++calls; });
        ASSERT_TRUE(watcher);
        ASSERT_TRUE((*watcher)->add_recursive(dir.path()));
    }
    // Read after the block has destroyed the watcher, so calls made during its life do not matter.
    // The 100 ms wait below gives a stray late call time to show.
    int before = calls;
    dir.write("x.html", "x");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(calls, before);
}
