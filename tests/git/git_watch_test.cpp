// The repository watcher on real folders and repositories, through the command handler.
#include <gtest/gtest.h>

#include <thread>

#include "context/build_info_testing.h"
#include "git/watch.h"
#include "support/git_window.h"

using support::Json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Checks which repository paths count as a change, then drives the watcher through the app's
// commands on a real repository and counts the change events that reach the window. The fixture
// shortens the debounce and creates the window "main", and each test then starts a watch, writes
// files and either polls for an event or sleeps before asserting that none came. Event counts are
// running totals for the test, so later checks compare with a higher number or a saved one.
TEST(GitWatchFilter, MetadataChanges) {
    const std::pair<std::string_view, bool> cases[] = {
        {"", true},
        {"index", true},
        {"HEAD", true},
        {"refs/heads/main", true},
        {"config", true},
        {"objects/ab/cdef", false},
        {"objects", false},
        {"logs/HEAD", false},
        {"index.lock", false},
        {"refs/heads/main.lock", false},
        {"hooks/x.lockfile", true},
    };
    for (const auto &[path, counts] : cases)
        EXPECT_EQ(git_watch::metadata_change(path), counts) << path;
}

namespace {

class GitWatch : public GitWindow {
protected:
    // The debounce is shortened before a test starts a watch, so the 600 ms of `settle` outlasts
    // both of its durations together (50 + 250 ms).
    void SetUp() override {
        GitWindow::SetUp();
        app.manage(std::make_shared<git_watch::GitWatches>());
        shell::WindowConfig window;
        window.label = "main";
        ASSERT_TRUE(app.create_window(window));
        git_watch::set_debounce({50ms, 250ms});
    }
    // The debounce is set without reference to an app, so it is put back here to keep the short
    // times from leaking into later tests.
    void TearDown() override {
        git_watch::stop_all(app);
        git_watch::set_debounce({});
    }
    size_t changes() const {
        size_t n = 0;
        for (const auto &e : app.events())
            n += e.event == git_watch::CHANGED_EVENT;
        return n;
    }
    // Waits for the count of change events to reach `count`; false when it does not within `limit`.
    bool wait_for_changes(size_t count, std::chrono::milliseconds limit = 5s) const {
        auto until = std::chrono::steady_clock::now() + limit;
        // Reaching the count is enough: a surplus of events also ends the wait, so callers needing
        // an upper bound must check it themselves.
        while (changes() < count) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
    // Longer than a whole debounce: what would have come has come.
    void settle() const { std::this_thread::sleep_for(600ms); }
    std::string start() {
        return invoke("start_git_watch", Json{{"root", root()}}).value().get<std::string>();
    }
};

} // namespace

TEST_F(GitWatch, ACommitTellsTheWindow) {
    repo.commit("first", {{"a.html", "a"}});
    auto id = start();
    EXPECT_EQ(id.size(), 36u);
    repo.commit("second", {{"a.html", "b"}});
    ASSERT_TRUE(wait_for_changes(1));
    auto event = app.events().back();
    EXPECT_EQ(event.target, "main");
    EXPECT_EQ(event.payload, Json({{"root", root()}, {"watch", id}}));
}

TEST_F(GitWatch, ObjectsLogsAndLocksAreIgnored) {
    repo.commit("first", {{"a.html", "a"}});
    start();
    repo.write(".git/objects/zz/loose", "x");
    repo.write(".git/logs/HEAD2", "x");
    repo.write(".git/refs/heads/main.lock", "x");
    settle();
    EXPECT_EQ(changes(), 0u);
    // A folder that appears after the start is watched too.
    repo.write("emails/deep/new.html", "x");
    ASSERT_TRUE(wait_for_changes(1));
    // Lets the first write's burst finish, so that the next write is not merged into the event
    // already counted.
    settle();
    repo.write("emails/deep/newer.html", "x");
    ASSERT_TRUE(wait_for_changes(2));
}

TEST_F(GitWatch, ABurstGivesAHandfulOfEvents) {
    git_watch::set_debounce({});
    start();
    // Spreads the files over 50 new folders, 40 in each; i = 51 writes burst/1/51.html.
    for (int i = 0; i < 2000; ++i)
        repo.write("burst/" + std::to_string(i % 50) + "/" + std::to_string(i) + ".html", "x");
    ASSERT_TRUE(wait_for_changes(1));
    // The wait above ends at the first event, so stragglers need time to arrive before the upper
    // bound means anything.
    std::this_thread::sleep_for(1500ms);
    EXPECT_LT(changes(), 10u);
}

TEST_F(GitWatch, StoppedAndReplacedWatchesSayNothing) {
    auto first = start();
    auto second = start();
    EXPECT_NE(first, second);
    // The first id no longer stops anything; the second does.
    EXPECT_EQ(invoke("stop_git_watch", Json{{"watch", first}}).value(), nullptr);
    repo.write("a.html", "a");
    ASSERT_TRUE(wait_for_changes(1));
    settle();
    ASSERT_TRUE(invoke("stop_git_watch", Json{{"watch", second}}));
    // Taken after the stop and kept for both halves of the test, since neither the stopped watch
    // nor the closed window may add to it.
    size_t before = changes();
    repo.write("b.html", "b");
    settle();
    EXPECT_EQ(changes(), before);

    start();
    git_watch::close_window(app, "main");
    repo.write("c.html", "c");
    settle();
    EXPECT_EQ(changes(), before);
}

TEST_F(GitWatch, GatesAndProjectChecks) {
    EXPECT_EQ(invoke("start_git_watch", Json{{"root", "/elsewhere"}}).error(), "The active project changed");
    {
        // The feature is off only within this block; the `start` after it needs it on again.
        build_info::testing::ScopedDisable off("git.autoRefresh");
        EXPECT_EQ(invoke("start_git_watch", Json{{"root", root()}}).error(), "git_watch_disabled");
        EXPECT_EQ(invoke("stop_git_watch", Json{{"watch", "x"}}).error(), "git_watch_disabled");
    }
    // `main` opening another folder ends its watch.
    start();
    TempProject other;
    ASSERT_TRUE(invoke("open_project", Json{{"root", other.root().string()}}));
    repo.write("a.html", "a");
    settle();
    EXPECT_EQ(changes(), 0u);
}
