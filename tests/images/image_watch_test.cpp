// The project image watch on real files: one event per change of a watched file (an atomic
// rename-over included), none for other files or for reads, and the watch's life per window.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "images/watch.h"
#include "platform/shell_headless.h"
#include "support/open_project.h"
#include "support/random.h"

using namespace std::chrono_literals;

namespace {

constexpr const char *CHANGED = "lanternix:ocr-images-changed";

struct ImageWatch : ::testing::Test {
    shell::HeadlessApp app;
    OpenProject open;
    std::string root = *open.root();
    void SetUp() override {
        open.files.write("img/a.png", "a");
        open.files.write("sub/b.png", "b");
    }
    void TearDown() override {
        image_analysis::closed("main");
        image_analysis::closed("other");
    }
    // A watch of the window "other", on the same project, over sub/b.png only.
    std::string sentinel() {
        open.workspace.lock("other")->set(open.files.root());
        return image_analysis::watch_project_images(app, open.workspace, "other", root, {"sub/b.png"},
                                                    std::nullopt)
            .value();
    }

    Result<std::string> start(std::vector<std::string> paths) {
        return image_analysis::watch_project_images(app, open.workspace, "main", root, paths, std::nullopt);
    }
    Result<std::string> stop(std::optional<std::string> id) {
        return image_analysis::watch_project_images(app, open.workspace, "main", std::nullopt, {}, id);
    }
    // The ids of the change events so far, once at least `count` have come (events come from the
    // watcher's own thread).
    std::vector<std::string> ids(std::size_t count) {
        for (int i = 0; i < 1000 && app.events_named(CHANGED).size() < count; ++i)
            std::this_thread::sleep_for(10ms);
        std::vector<std::string> seen;
        for (const auto &event : app.events_named(CHANGED))
            seen.push_back(event.payload.get<std::string>());
        return seen;
    }
    // Replaces a.png the way editors save: a new file renamed over it.
    void rename_over() {
        open.files.write("img/.a.png.tmp", support::random_text(8));
        std::filesystem::rename(open.files / "img/.a.png.tmp", open.files / "img/a.png");
    }
};

TEST_F(ImageWatch, ChangesOfWatchedFilesOnly) {
    const std::string id = start({"img/a.png", "sub/b.png", "img/a.png"}).value();
    EXPECT_TRUE(support::is_uuid(id)) << id;
    open.files.write("img/c.png", "c");
    std::string read;
    std::ifstream(open.files / "img/a.png") >> read;
    rename_over();
    // Another window's watch of b.png hears the last change, after everything before it.
    const std::string other = sentinel();
    open.files.write("sub/b.png", "changed");
    auto seen = ids(3);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), id), 2) << "the rename-over and b.png";
    EXPECT_EQ(std::count(seen.begin(), seen.end(), other), 1);
}

TEST_F(ImageWatch, StartsStopsAndRefusals) {
    const std::string first = start({"img/a.png"}).value();
    std::vector<std::string> many(101, "img/a.png");
    EXPECT_EQ(start(many).error(), "Too many image sources");
    EXPECT_TRUE(start(std::vector<std::string>(100, "img/a.png")).value() != first);
    const std::string current = start({"img/a.png"}).value();
    EXPECT_EQ(start({"img/a.png", "../x.png"}).error(), "Path must stay inside the project");
    EXPECT_EQ(start({"missing/a.png"}).error(), "Image observation unavailable");
    EXPECT_EQ(image_analysis::watch_project_images(app, open.workspace, "main", "/elsewhere", {"img/a.png"},
                                                   std::nullopt)
                  .error(),
              "The active project changed");
    // A stale id or none stops nothing.
    EXPECT_EQ(stop(first).value(), "");
    EXPECT_EQ(stop(std::nullopt).value(), "");
    rename_over();
    EXPECT_EQ(ids(1), std::vector<std::string>{current});
    // The right id stops it: the next change reaches only another window's watch.
    EXPECT_EQ(stop(current).value(), "");
    const std::string other = sentinel();
    rename_over();
    open.files.write("sub/b.png", "changed");
    EXPECT_EQ(ids(2), (std::vector<std::string>{current, other}));
}

TEST_F(ImageWatch, NothingAfterTheProjectChangedOrTheWindowClosed) {
    // Notifications are handled in order on one thread: a change seen by another window's watch
    // proves that the changes before it were handled.
    const std::string other = sentinel();
    start({"img/a.png"}).value();
    TempProject elsewhere;
    open.workspace.lock("main")->set(elsewhere.root());
    rename_over();
    open.files.write("sub/b.png", "1");
    EXPECT_EQ(ids(1), std::vector<std::string>{other});
    open.workspace.lock("main")->set(open.files.root());
    image_analysis::closed("main");
    rename_over();
    open.files.write("sub/b.png", "2");
    EXPECT_EQ(ids(2), (std::vector<std::string>{other, other}));
}

} // namespace
