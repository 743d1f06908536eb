#include <gtest/gtest.h>

#include <fstream>

#include "context/build_info_testing.h"
#include "images/image_fixtures.h"
#include "images/image_import.h"
#include "platform/shell_headless.h"
#include "support/data_home.h"
#include "support/random.h"
#include "support/temp_project.h"
#include "windows/tab_windows.h"

namespace fs = std::filesystem;

namespace {

class ImageDrops : public ::testing::Test {
protected:
    ImageDrops() {
        app.manage(std::make_shared<image_import::ImageImports>());
        app.manage(std::make_shared<tab_windows::TabWindows>());
        open("main");
    }
    ~ImageDrops() override { build_info::testing::restore_all(); }
    void open(const std::string &label) {
        shell::WindowConfig config;
        config.label = label;
        ASSERT_TRUE(app.create_window(config));
    }
    fs::path file(const std::string &name, const std::string &bytes) {
        const fs::path path = files.path() / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    void drop(const std::string &label, std::vector<fs::path> paths) {
        shell::WindowEvent event;
        event.label = label;
        event.kind = shell::WindowEvent::Kind::DragDrop;
        event.drag = shell::DragDropKind::Drop;
        event.paths = std::move(paths);
        image_import::handle_drop(app, event);
    }
    std::size_t events(const std::string &label) {
        std::size_t n = 0;
        for (const auto &e : app.events_named(image_import::EVENT))
            n += e.target == label;
        return n;
    }
    std::vector<image_import::Import> take(const std::string &label) {
        auto taken = image_import::take_image_imports(app, label);
        EXPECT_TRUE(taken) << (taken ? "" : taken.error());
        return taken ? *taken : std::vector<image_import::Import>{};
    }

    TempDir data;
    ScopedDataHome home{data.path()};
    TempDir files;
    shell::HeadlessApp app;
    std::string png = fixtures::png(1, 1);
};

} // namespace

TEST_F(ImageDrops, DroppedFilesBecomeRecordsInDropOrder) {
    drop("main", {file("a.png", png), file("b.txt", "text")});
    ASSERT_TRUE(app.pump_until([&] { return events("main") == 1; }));
    auto records = take("main");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(support::Json(records[0])["name"], "a.png");
    EXPECT_EQ(records[0].source, "windowDrop");
    EXPECT_EQ(records[0].data, image_import::data_url(png, *image_import::format(png)));

    // Only a text file, or only a folder named like an image: nothing at all.
    fs::create_directories(files.path() / "x.png");
    drop("main", {file("b.txt", "text")});
    drop("main", {files.path() / "x.png"});
    // The folder beside a real image is passed on and reported as unreadable.
    drop("main", {files.path() / "x.png", file("c.png", png)});
    ASSERT_TRUE(app.pump_until([&] { return events("main") == 3; }));
    records = take("main");
    ASSERT_EQ(records.size(), 2u);
    std::set<std::string> kinds{support::dump(support::Json(records[0])["kind"]),
                                support::dump(support::Json(records[1])["kind"])};
    EXPECT_EQ(kinds.size(), 2u);

    std::vector<fs::path> forty;
    for (int i = 0; i < 40; ++i)
        forty.push_back(file("p" + std::to_string(i) + ".png", png));
    drop("main", forty);
    ASSERT_TRUE(app.pump_until([&] { return events("main") == 35; }));
    records = take("main");
    ASSERT_EQ(records.size(), 32u);
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(records[i].name, "p" + std::to_string(i) + ".png");

    // Not an editor window, or drops switched off: nothing happens.
    const std::string tools = "tools-window-" + support::uuid_v4();
    open(tools);
    drop(tools, {file("d.png", png)});
    build_info::testing::ScopedDisable off("workspace.assetPreview.import.windowDrop");
    drop("main", {file("d.png", png)});
    app.run_pending();
    EXPECT_EQ(app.events_named(image_import::EVENT).size(), 35u);
}

TEST_F(ImageDrops, OpenedImagesFindTheirWindow) {
    const std::string url = "file://" + file("o.png", png).string();
    const std::string project = "project-window-" + support::uuid_v4();
    open(project);
    // No window has the focus: the last focused editor window, while it exists.
    image_import::focus(app, project);
    image_import::open_documents(app, {url, "https://example.com/x.png", "file:///tmp/notes.txt"});
    ASSERT_TRUE(app.pump_until([&] { return events(project) == 1; }));
    EXPECT_EQ(take(project)[0].source, "dock");
    EXPECT_TRUE(*app.is_focused(project));

    // The focused editor window comes first.
    ASSERT_TRUE(app.focus("main"));
    image_import::open_documents(app, {url});
    ASSERT_TRUE(app.pump_until([&] { return events("main") == 1; }));
}
