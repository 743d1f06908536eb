/*
 * Checks how images reach editor windows by drag and drop, file opening and the clipboard, using a
 * headless app instead of a desktop. A test hands input to image_import, pumps the app until the
 * expected number of events has been recorded for a window, then takes that window's queued
 * records and inspects them. Event counts keep growing through a test while taking empties the
 * queue, so waits use running totals and record checks see what arrived since the last take. Cases
 * where nothing should happen run the pending work and then check that the totals stayed put.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "context/build_info_testing.h"
#include "images/image_fixtures.h"
#include "images/import.h"
#include "platform/input_monitor.h"
#include "platform/shell_headless.h"
#include "project/project.h"
#include "support/data_home.h"
#include "support/random.h"
#include "support/temp_project.h"
#include "windows/editor_window.h"
#include "windows/tab_windows.h"
#include "windows/tools_windows.h"

namespace fs = std::filesystem;

namespace {

// Members are built in declaration order and destroyed in reverse: the data folder exists before
// home points at it, both exist before the app, and the app is gone before its folders are
// removed. Keep app declared below them.
class ImageDrops : public ::testing::Test {
protected:
    // The members are ready before this body runs, so the managers can be registered here, ahead
    // of the first window. Each test therefore starts with one open window, "main".
    ImageDrops() {
        app.manage(std::make_shared<image_import::ImageImports>());
        app.manage(std::make_shared<tab_windows::TabWindows>());
        open("main");
    }
    ~ImageDrops() override { build_info::testing::restore_all(); }
    // A fatal assertion needs a function returning void, which is why the constructor goes through
    // this helper. A failed assertion leaves this helper alone; the calling test records the
    // failure and runs on.
    void open(const std::string &label) {
        shell::WindowConfig config;
        config.label = label;
        ASSERT_TRUE(app.create_window(config));
    }
    // The stream is a temporary, so the file is flushed and closed before the path is returned. A
    // repeated name overwrites the earlier file, and a name with folders in it needs those folders
    // to exist already.
    fs::path file(const std::string &name, const std::string &bytes) {
        const fs::path path = files.path() / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    // Builds the drop event by hand and passes it straight to handle_drop, so no window system
    // takes part. Paths, clipboard data and promised files travel in one event, and a test fills
    // in the sources it wants to compare.
    void drop(const std::string &label, std::vector<fs::path> paths,
              std::vector<platform::clipboard::Data> data = {},
              std::vector<std::shared_ptr<platform::clipboard::PromiseReceiver>> promises = {}) {
        shell::WindowEvent event;
        event.label = label;
        event.kind = shell::WindowEvent::Kind::DragDrop;
        event.drag = shell::DragDropKind::Drop;
        event.paths = std::move(paths);
        event.data = std::move(data);
        event.promises = std::move(promises);
        image_import::handle_drop(app, event);
    }
    // Counts the import events recorded for one window since the app was made. Taking records does
    // not lower the number, so a second import is awaited as 2, not as 1.
    std::size_t events(const std::string &label) {
        std::size_t n = 0;
        for (const auto &e : app.events_named(image_import::EVENT))
            n += e.target == label;
        return n;
    }
    // Empties the window's queue. An error is reported as a non-fatal failure and becomes an empty
    // list, so a size check that follows fails instead of an error being dereferenced.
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

// A drag source that promises files: it writes `bytes` under each of its names (or fails), from
// another thread, as a source application would, and lets go of the handler afterwards.
class FakePromise : public platform::clipboard::PromiseReceiver {
public:
    // With `fails` set, a failure is delivered for each name and no file is written. A non-empty
    // `elsewhere` makes the source write there and ignore the folder it was given.
    FakePromise(std::vector<std::string> names, std::vector<std::string> types, std::string bytes,
                bool fails = false, fs::path elsewhere = {})
        : names_(std::move(names)), types_(std::move(types)), bytes_(std::move(bytes)), fails_(fails),
          elsewhere_(std::move(elsewhere)) {}
    std::vector<std::string> file_names() const override { return names_; }
    std::vector<std::string> file_types() const override { return types_; }
    // Calls the handler from another thread but joins it before returning, so every answer has
    // been delivered by then and capturing `this` cannot outlive the object. The handler is moved
    // into the thread's function, which lets go of it when the thread ends.
    void receive(const fs::path &folder, Received received) override {
        folders.push_back(folder);
        std::thread([this, folder, received = std::move(received)] {
            for (const auto &name : names_) {
                if (fails_) {
                    received(fail("The promised file could not be written"));
                    continue;
                }
                const fs::path target = elsewhere_.empty() ? folder / name : elsewhere_ / name;
                // The temporary stream closes at the end of this statement, so the bytes are on
                // file before the handler hears of the path.
                std::ofstream(target, std::ios::binary) << bytes_;
                received(target);
            }
        }).join();
    }
    // The folders this source was asked to write into, in order. Empty means the promise was never
    // accepted.
    std::vector<fs::path> folders;

private:
    std::vector<std::string> names_, types_;
    std::string bytes_;
    bool fails_;
    fs::path elsewhere_;
};

} // namespace

TEST_F(ImageDrops, DroppedFilesBecomeRecordsInDropOrder) {
    // Two files go in, but one event and one record come out: the text file is skipped without an
    // error record.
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
    // One event from the first drop plus two from the last one, for the folder and for c.png. The
    // two drops between them add nothing.
    ASSERT_TRUE(app.pump_until([&] { return events("main") == 3; }));
    records = take("main");
    ASSERT_EQ(records.size(), 2u);
    // The set has two members only if the kinds differ, so the image and the error may arrive in
    // either order.
    std::set<std::string> kinds{support::dump(support::Json(records[0])["kind"]),
                                support::dump(support::Json(records[1])["kind"])};
    EXPECT_EQ(kinds.size(), 2u);

    std::vector<fs::path> forty;
    for (int i = 0; i < 40; ++i)
        forty.push_back(file("p" + std::to_string(i) + ".png", png));
    drop("main", forty);
    // One drop yields at most 32 imports: 3 earlier events + 32 = 35. The last eight files, p32 to
    // p39, leave neither a record nor an error.
    ASSERT_TRUE(app.pump_until([&] { return events("main") == 35; }));
    records = take("main");
    ASSERT_EQ(records.size(), 32u);
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(records[i].name, "p" + std::to_string(i) + ".png");

    // Not an editor window, or drops switched off: nothing happens.
    const std::string tools = "tools-window-" + support::uuid_v4();
    open(tools);
    drop(tools, {file("d.png", png)});
    // Stays in force until the end of the test, so anything that needs window drops has to come
    // before it.
    build_info::testing::ScopedDisable off("workspace.assetPreview.import.windowDrop");
    drop("main", {file("d.png", png)});
    app.run_pending();
    // Counts events for all windows together, so an import sent to the wrong window would show up
    // here too.
    EXPECT_EQ(app.events_named(image_import::EVENT).size(), 35u);
}

TEST_F(ImageDrops, OpenedImagesFindTheirWindow) {
    // The path is absolute, so its leading slash gives the URL the usual three slashes.
    const std::string url = "file://" + file("o.png", png).string();
    const std::string project = "project-window-" + support::uuid_v4();
    open(project);
    // No window has the focus: the last focused editor window, while it exists.
    image_import::focus(app, project);
    // Of the three entries only the local image counts: the web address and the text file add no
    // event, which keeps the total at 1.
    image_import::open_documents(app, {url, "https://example.com/x.png", "file:///tmp/notes.txt"});
    ASSERT_TRUE(app.pump_until([&] { return events(project) == 1; }));
    EXPECT_EQ(take(project)[0].source, "dock");
    EXPECT_TRUE(*app.is_focused(project));

    // The focused editor window comes first.
    ASSERT_TRUE(app.focus("main"));
    // The project window is still the remembered one from above, so an event for main shows that
    // actual focus outranks it.
    image_import::open_documents(app, {url});
    ASSERT_TRUE(app.pump_until([&] { return events("main") == 1; }));
}

TEST_F(ImageDrops, ImageDataOnTheDragThenPromisedFiles) {
    // Data of an image type on the drag, behind text: one image named Image.png.
    drop("main", {file("b.txt", "text")}, {{"text/plain", "hello"}, {"image/png", png}});
    ASSERT_TRUE(app.pump_until([&] { return events("main") == 1; }));
    auto records = take("main");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].name, "Image.png");
    EXPECT_EQ(records[0].source, "windowDrop");

    // Promises: accepted by an image name or an image type; read from their own folder, which goes.
    auto by_name =
        std::make_shared<FakePromise>(std::vector<std::string>{"photo.png"}, std::vector<std::string>{}, png);
    auto by_type = std::make_shared<FakePromise>(std::vector<std::string>{"download"},
                                                 std::vector<std::string>{"public.png"}, png);
    auto other = std::make_shared<FakePromise>(std::vector<std::string>{"notes.txt"},
                                               std::vector<std::string>{"public.text"}, "text");
    TempDir outside;
    auto escaping = std::make_shared<FakePromise>(std::vector<std::string>{"far.png"},
                                                  std::vector<std::string>{}, png, false, outside.path());
    // Of five entries, the null one is passed over and notes.txt is refused. The other three are
    // asked for their files, but far.png lands outside its given folder and is not imported, so
    // the total goes from 1 to 3.
    drop("main", {}, {}, {nullptr, other, by_name, escaping, by_type});
    ASSERT_TRUE(app.pump_until([&] { return events("main") == 3; }));
    // The events can come before the folders are removed, so this waits for the removal
    // separately. Its result is not checked here; the loop below does that.
    app.pump_until([&] { return !fs::exists(by_name->folders[0]) && !fs::exists(by_type->folders[0]); });
    records = take("main");
    ASSERT_EQ(records.size(), 2u);
    std::set<std::string> names{records[0].name, records[1].name};
    // The promised file without an extension is offered under its format's.
    EXPECT_EQ(names, (std::set<std::string>{"photo.png", "download.png"}));
    EXPECT_TRUE(other->folders.empty());
    // at() throws if a promise was never asked, so a missing request cannot pass for a folder that
    // was cleaned up.
    for (const auto &promise : {by_name, by_type, escaping})
        EXPECT_FALSE(fs::exists(promise->folders.at(0))) << promise->folders[0];

    // A promise that fails: one read error.
    auto failing = std::make_shared<FakePromise>(std::vector<std::string>{"x.jpg"},
                                                 std::vector<std::string>{}, png, true);
    drop("main", {}, {}, {failing});
    ASSERT_TRUE(app.pump_until([&] { return events("main") == 4; }));
    records = take("main");
    ASSERT_EQ(records.size(), 1u);
    // Comparing the whole object also shows that an error record carries no name, source or data.
    EXPECT_EQ(support::Json(records[0]), (support::Json{{"kind", "error"}, {"reason", "image_import_read"}}));
}

TEST_F(ImageDrops, EditorWindowsTakeImageDragTypes) {
    image_import::register_drop_types(app, "main");
    const std::string tools = "tools-window-" + support::uuid_v4();
    open(tools);
    image_import::register_drop_types(app, tools);
    app.run_pending();
    // A vector comparison, so the order of the types matters as well as their presence.
    EXPECT_EQ(app.drag_types("main"),
              (std::vector<std::string>{"text/uri-list", "image/png", "image/tiff", "image/jpeg", "image/gif",
                                        "image/heic", "image/svg+xml", "image/webp"}));
    EXPECT_EQ(app.drag_types(tools), std::vector<std::string>{"text/uri-list"});
    // Made while drops are off: no image types.
    build_info::testing::ScopedDisable off("workspace.assetPreview.import.windowDrop");
    // No explicit registration follows: creating an editor window has to register its drag types
    // by itself, and here that leaves just the file list.
    ASSERT_TRUE(create_editor_window(app, "project-window-" + support::uuid_v4()));
    app.run_pending();
    for (const auto &label : app.window_labels())
        if (label.starts_with("project-window-"))
            EXPECT_EQ(app.drag_types(label), std::vector<std::string>{"text/uri-list"});
}

TEST_F(ImageDrops, OpenedImagesGoToMainOrANewMainBroughtForward) {
    const std::string url = "file://" + file("o.png", png).string();
    // Main is both minimized and hidden, so the three checks after the import show that each state
    // is undone and the focus given.
    ASSERT_TRUE(app.minimize("main"));
    ASSERT_TRUE(app.hide("main"));
    image_import::open_documents(app, {url});
    ASSERT_TRUE(app.pump_until([&] { return events("main") == 1; }));
    EXPECT_FALSE(*app.is_minimized("main"));
    EXPECT_TRUE(*app.is_visible("main"));
    EXPECT_TRUE(*app.is_focused("main"));
    // Empties the queue so that the first record taken at the end belongs to the second import.
    take("main");

    ASSERT_TRUE(app.destroy("main"));
    image_import::open_documents(app, {url});
    // Checked before any pumping: the new main must exist by the time open_documents returns. The
    // event recorded for the old main still counts, hence the total of 2 below.
    ASSERT_TRUE(app.has_window("main"));
    ASSERT_TRUE(app.pump_until([&] { return events("main") == 2; }));
    EXPECT_EQ(take("main")[0].source, "dock");
}

using ImagePaste = ImageDrops;

// The alias shares the fixture but gives the paste tests a suite name of their own, so they can be
// filtered separately.
TEST_F(ImagePaste, AnImageOnTheClipboardBecomesAnImportElseThePagePastes) {
    auto &board = app.memory_clipboard();
    board.set({"image/png", png});
    ASSERT_TRUE(app.focus("main"));
    // Without a label the focused window decides where the paste goes.
    image_import::paste_for(app, std::nullopt);
    ASSERT_TRUE(app.pump_until([&] { return events("main") == 1; }));
    auto records = take("main");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].name, "Image.png");
    EXPECT_EQ(records[0].source, "clipboard");
    // An imported image must not also trigger the page's own paste, or it would arrive twice.
    EXPECT_TRUE(app.edit_commands("main").empty());

    // Text only: the focused window pastes it, nothing is queued.
    board.set_text("hello");
    image_import::paste_for(app, std::nullopt);
    EXPECT_EQ(app.edit_commands("main"), std::vector<shell::StandardItem>{shell::StandardItem::Paste});

    // A focused terminal window pastes for itself; the clipboard is not read.
    board.set({"image/png", png});
    // The children map is filled in by hand below, which ties the terminal's label to main without
    // going through the code that normally opens such a window.
    auto tools = std::make_shared<tools_windows::ToolsWindows>();
    app.manage(tools);
    const std::string terminal = "terminal-window-" + support::uuid_v4();
    open(terminal);
    (**tools->children.lock())[{"main", tools_windows::Kind::Terminal}] = terminal;
    ASSERT_TRUE(app.focus(terminal));
    // Taken just before the paste, so the comparison covers that one call.
    const auto reads = board.reads();
    image_import::paste_for(app, std::nullopt);
    EXPECT_EQ(board.reads(), reads);
    EXPECT_EQ(app.edit_commands(terminal), std::vector<shell::StandardItem>{shell::StandardItem::Paste});

    // No editor window focused: the image goes to main, or to a new main.
    ASSERT_TRUE(app.destroy(terminal));
    ASSERT_TRUE(app.destroy("main"));
    image_import::paste_for(app, std::nullopt);
    ASSERT_TRUE(app.has_window("main"));
    ASSERT_TRUE(app.pump_until([&] { return events("main") == 2; }));
    EXPECT_EQ(take("main")[0].source, "clipboard");
    // The image pasted first and this one make 2. The text paste and the terminal paste added no
    // event to any window.
    EXPECT_EQ(app.events_named(image_import::EVENT).size(), 2u);
}

TEST_F(ImagePaste, TheCommandPastesIntoItsOwnWindowLater) {
    const std::string detached = "detached-tab-" + support::uuid_v4();
    open(detached);
    app.memory_clipboard().set({"image/png", png});
    ASSERT_TRUE(image_import::paste_clipboard_image(app, detached));
    // The call has already succeeded, yet nothing is imported until the app is pumped.
    EXPECT_EQ(events(detached), 0u);
    ASSERT_TRUE(app.pump_until([&] { return events(detached) == 1; }));
    EXPECT_EQ(take(detached)[0].source, "clipboard");
    app.memory_clipboard().set_text("hello");
    ASSERT_TRUE(image_import::paste_clipboard_image(app, detached));
    // Text takes the same delayed route but ends as an edit command instead of an event, so the
    // wait watches the commands.
    ASSERT_TRUE(app.pump_until([&] { return !app.edit_commands(detached).empty(); }));

    const std::string tools = "tools-window-" + support::uuid_v4();
    open(tools);
    // A tools window is refused with the same error as a switched-off feature, even while
    // clipboard import is on.
    EXPECT_EQ(image_import::paste_clipboard_image(app, tools).error(), "image_import_disabled");
    build_info::testing::ScopedDisable off("workspace.assetPreview.import.clipboard");
    EXPECT_EQ(image_import::paste_clipboard_image(app, "main").error(), "image_import_disabled");
    // With clipboard import off, naming the window explicitly does not bring back the page's paste
    // either: no command is recorded.
    image_import::paste_for(app, "main");
    app.run_pending();
    EXPECT_TRUE(app.edit_commands("main").empty());
}

// A picture dropped from a project that a window holds is that project's file: a link standing on
// its way is not followed, and what lies where it leads is never imported.
TEST_F(ImageDrops, APictureOfAHeldProjectIsNeverReadThroughALink) {
    project::Workspace workspace;
    const fs::path site = files.path() / "site", outside = files.path() / "outside";
    fs::create_directories(site / "sub");
    fs::create_directories(outside);
    file("site/sub/pic.png", png);
    // The two pictures share a name but differ in size, so reading the wrong one would give
    // different data.
    file("outside/pic.png", fixtures::png(2, 2));
    // Makes main hold the project, which is the condition under which the link must not be
    // followed.
    workspace.lock("main")->set(site);
    drop("main", {site / "sub/pic.png"});
    // The first import has to finish before the folder is swapped, since its file is about to
    // move.
    ASSERT_TRUE(app.pump_until([&] { return events("main") == 1; }));
    fs::rename(site / "sub", files.path() / "sub.real");
    // The path dropped next is spelled exactly as before, but its folder is now a link to outside,
    // where a readable pic.png is waiting.
    fs::create_directory_symlink(outside, site / "sub");
    drop("main", {site / "sub/pic.png"});
    ASSERT_TRUE(app.pump_until([&] { return events("main") == 2; }));
    auto records = take("main");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].data, image_import::data_url(png, *image_import::format(png)));
    EXPECT_EQ(records[1].kind, image_import::Import::Kind::error);
    EXPECT_EQ(records[1].reason, "image_import_read");
}
