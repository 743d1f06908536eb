/*
 * Takes image drafts through their life in a headless application: delivered or stored, queued for
 * a window, read, cloned, forgotten and pruned. A draft is a JSON file in a folder named after its
 * window, and the running application also remembers the drafts it stored itself, which is what
 * pruning goes by. Deliveries finish in steps on the main thread, so the tests must pump the
 * application before they look at events or take records. Taking empties the window's queue and
 * prunes its leftover files, while the drafts just taken stay on disk.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "context/build_info_testing.h"
#include "context/configuration.h"
#include "images/image_fixtures.h"
#include "images/import.h"
#include "platform/shell_headless.h"
#include "project/project.h"
#include "support/base64.h"
#include "support/data_home.h"
#include "support/random.h"
#include "support/temp_project.h"
#include "windows/tab_windows.h"

namespace fs = std::filesystem;
using image_import::Import;

namespace {

class ImageImportApp : public ::testing::Test {
protected:
    // Both states are registered before the first window opens, and the members below are already
    // built at this point.
    ImageImportApp() {
        app.manage(std::make_shared<image_import::ImageImports>());
        app.manage(std::make_shared<tab_windows::TabWindows>());
        open("main");
    }
    // Switches are global to the process, so one left off would reach the next test.
    ~ImageImportApp() override { build_info::testing::restore_all(); }

    // A fatal assertion returns from the function it stands in, which a constructor does not
    // allow; hence this helper.
    void open(const std::string &label) {
        shell::WindowConfig config;
        config.label = label;
        ASSERT_TRUE(app.create_window(config));
    }
    image_import::ImageImports &state() { return app.state<image_import::ImageImports>(); }
    fs::path folder() const { return data.path() / context::IDENTIFIER / "image-drafts"; }
    fs::path file(const std::string &label, const std::string &id) const {
        return folder() / label / (id + ".json");
    }
    // Stores through the application's own `drafts`, so the draft counts as known to this run.
    // `left_over` writes the same kind of file without that.
    image_import::ImageDraft stored(const std::string &label, const std::string &name = "a.png") {
        auto draft = image_import::store(
            folder(), label, name, image_import::data_url(png, *image_import::format(png)), state().drafts);
        EXPECT_TRUE(draft) << draft.error();
        return *draft;
    }
    // A draft file left by an earlier run: on disk, unknown to this one.
    std::string left_over(const std::string &label) {
        const std::string id = support::uuid_v4();
        image_import::ImageDraft draft{id, "old.png",
                                       image_import::data_url(png, *image_import::format(png))};
        EXPECT_TRUE(project::atomic_write(file(label, id), support::dump(support::Json(draft)), true));
        return id;
    }
    // Runs the main-thread steps of the deliveries until `count` records or events arrived.
    std::size_t events() { return app.events_named(image_import::EVENT).size(); }
    void deliver(std::string bytes, std::string name, std::string source = "windowDrop",
                 std::string label = "main") {
        image_import::deliver(app, std::move(label), std::move(bytes), std::move(name), std::move(source));
    }

    TempDir data;
    // Has to stand after `data` and before `app`: the data home is redirected before the
    // application exists and restored only after it is gone.
    ScopedDataHome home{data.path()};
    shell::HeadlessApp app;
    std::string png = fixtures::png(1, 1);
};

} // namespace

TEST_F(ImageImportApp, DraftFilesAndTheirReading) {
    auto draft = stored("main");
    std::ifstream in(file("main", draft.id));
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // Compares the raw text, which fixes the order id, name, data and leaves no room for spaces or
    // a final line break.
    EXPECT_EQ(text, "{\"id\":\"" + draft.id + "\",\"name\":\"a.png\",\"data\":\"" + draft.data + "\"}");

    auto read = image_import::read_image_draft(app, "main", draft.id);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->data, draft.data);

    // The id doubles as the file name, so only the exact spelling is accepted, although upper case
    // would denote the same UUID.
    std::string upper = draft.id;
    for (auto &c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string id = support::uuid_v4();
    auto write = [&](const std::string &content) {
        ASSERT_TRUE(project::atomic_write(file("main", id), content, true));
    };
    struct Case {
        std::string name;
        std::string content; // written under `id` first; empty: nothing written
        std::string request;
        std::string error;
    };
    // A declared type that does not match the bytes. Of the cases below this one alone is
    // "invalid"; the others count as a draft that cannot be read.
    const std::string jpeg_as_png =
        "data:image/png;base64," + support::base64_encode(fixtures::encoded(2, 2, ".jpg"));
    const std::vector<Case> cases = {
        {"another spelling of the id", "", upper, "image_import_read"},
        {"not a uuid", "", "draft", "image_import_read"},
        {"no such draft", "", support::uuid_v4(), "image_import_read"},
        {"png declared over jpeg", R"({"id":")" + id + R"(","name":"x.png","data":")" + jpeg_as_png + "\"}",
         id, "image_import_invalid"},
        {"stored id differs", R"({"id":")" + draft.id + R"(","name":"x","data":")" + draft.data + "\"}", id,
         "image_import_read"},
        {"repeated field", R"({"id":")" + id + R"(","name":"x","name":"y","data":")" + draft.data + "\"}", id,
         "image_import_read"},
        {"missing field", R"({"id":")" + id + R"(","data":")" + draft.data + "\"}", id, "image_import_read"},
    };
    for (const auto &c : cases) {
        if (!c.content.empty())
            write(c.content);
        auto result = image_import::read_image_draft(app, "main", c.request);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.error) << c.name;
    }
    // The array form and unknown keys are read.
    write(R"(["ID","n.png",")" + draft.data + "\"]");
    // In the array form the values go by position: id, name, data. The shape is accepted, but "ID"
    // is not the id that was asked for.
    EXPECT_EQ(image_import::read_image_draft(app, "main", id).error(), "image_import_read");
    write("[\"" + id + "\",\"n.png\",\"" + draft.data + "\"]");
    EXPECT_TRUE(image_import::read_image_draft(app, "main", id));
    // With names the order is free and an extra key is ignored, whereas a repeated or missing one
    // was refused above.
    write(R"({"extra":1,"data":")" + draft.data + R"(","name":"n","id":")" + id + "\"}");
    EXPECT_TRUE(image_import::read_image_draft(app, "main", id));
    // A draft file over 96 MiB is not read at all.
    write(std::string(image_import::DRAFT_LIMIT + 1, ' '));
    EXPECT_EQ(image_import::read_image_draft(app, "main", id).error(), "image_import_read");
}

TEST_F(ImageImportApp, ForgettingAndGates) {
    auto draft = stored("main");
    // Forgetting succeeds whether or not the file is still there; only a malformed id is an error.
    EXPECT_TRUE(image_import::forget_image_draft(app, "main", draft.id));
    EXPECT_FALSE(fs::exists(file("main", draft.id)));
    EXPECT_TRUE(image_import::forget_image_draft(app, "main", draft.id)); // already gone
    EXPECT_EQ(image_import::forget_image_draft(app, "main", "nope").error(), "image_import_read");

    // This window exists and is still refused, so having a window is not enough: its kind has to
    // allow imports as well.
    open("tools-window-" + support::uuid_v4());
    for (auto label : {std::string("project-window-x"), app.window_labels().back(),
                       "project-window-" + support::uuid_v4()}) // the last one has no window
        EXPECT_EQ(image_import::take_image_imports(app, label).error(), "image_import_disabled") << label;
    // In force until the end of the test. The draft used below was stored before and has a valid
    // reference, so only the switch can be the cause of the error.
    build_info::testing::ScopedDisable off("workspace.assetPreview.import.enabled");
    EXPECT_EQ(image_import::take_image_imports(app, "main").error(), "image_import_disabled");
    EXPECT_EQ(image_import::clone_draft(app, "main", "main", "image-draft://" + draft.id).error(),
              "image_import_disabled");
}

TEST_F(ImageImportApp, ClonesGetTheirOwnId) {
    auto draft = stored("main");
    // No window with this label is opened, so a clone can be made ahead of the window that will
    // use it.
    const std::string target = "detached-tab-" + support::uuid_v4();
    auto copy = image_import::clone_draft(app, "main", target, "image-draft://" + draft.id);
    ASSERT_TRUE(copy) << copy.error();
    EXPECT_NE(*copy, "image-draft://" + draft.id);
    EXPECT_TRUE(fs::exists(file("main", draft.id)));
    EXPECT_TRUE(fs::exists(file(target, copy->substr(14))));
    // A cut-off prefix, a wrong separator and a well-formed reference to nothing all give the same
    // error.
    for (auto reference :
         {std::string("image-draft:/"), "image-draft:x" + draft.id, "image-draft://" + support::uuid_v4()})
        EXPECT_EQ(image_import::clone_draft(app, "main", target, reference).error(), "image_import_read")
            << reference;
}

TEST_F(ImageImportApp, PruningKeepsWhatIsReferred) {
    auto known = stored("main");
    const std::string old = left_over("main");
    const std::string held = left_over("main");
    const fs::path foreign = folder() / "main" / "notes.txt";
    std::ofstream(foreign) << "mine";
    // The untitled recovery file names one draft of the earlier run.
    const fs::path recovery = data.path() / context::IDENTIFIER / "recovery" / "untitled-main.json";
    fs::create_directories(recovery.parent_path());
    std::ofstream(recovery) << R"({"drafts":{"untitled://1":"image-draft://)" << held
                            << R"("},"layout":null})";

    // Taking prunes first: `known` stays because this run stored it, `old` goes because nobody
    // refers to it, and a file that is not a draft is left alone.
    ASSERT_TRUE(image_import::take_image_imports(app, "main"));
    EXPECT_TRUE(fs::exists(file("main", known.id)));
    EXPECT_FALSE(fs::exists(file("main", old)));
    EXPECT_TRUE(fs::exists(foreign));

    // A recovery file that exists but cannot be read may name anything: nothing of the window goes.
    const std::string other = left_over("main");
    // One byte over 64 MiB, so the recovery file is too large to be read.
    std::ofstream(recovery, std::ios::trunc) << std::string(64 * 1024 * 1024 + 1, ' ');
    image_import::prune_window(app, "main", true);
    EXPECT_TRUE(fs::exists(file("main", other)));
    EXPECT_TRUE(fs::exists(file("main", known.id)));

    // Once it is gone, closing the window leaves only the foreign file.
    fs::remove(recovery);
    // Here even `known` goes, although this run stored it: at the closing of a window, only the
    // recovery file can still hold a draft back.
    image_import::prune_window(app, "main", true);
    EXPECT_FALSE(fs::exists(file("main", other)));
    EXPECT_FALSE(fs::exists(file("main", known.id)));
    EXPECT_TRUE(fs::exists(foreign));
    // The foreign file has to go first, since the folder is removed only when nothing is left in
    // it.
    fs::remove(foreign);
    const std::string last = left_over("main");
    image_import::cleanup(app); // knows no window now: the folder stays for a later run
    EXPECT_TRUE(fs::exists(file("main", last)));
    image_import::prune_window(app, "main", true);
    EXPECT_FALSE(fs::exists(folder() / "main"));

    // With imports switched off, pruning deletes nothing, not even a draft nobody refers to.
    build_info::testing::ScopedDisable off("workspace.assetPreview.import.enabled");
    const std::string kept = left_over("main");
    image_import::prune_window(app, "main", true);
    EXPECT_TRUE(fs::exists(file("main", kept)));
}

TEST_F(ImageImportApp, DeliveriesQueueRecordsAndEvents) {
    // A whole path is delivered, and only its last part becomes the name.
    deliver(png, "/tmp/dot.png");
    ASSERT_TRUE(app.pump_until([&] { return events() == 1; }));
    auto taken = image_import::take_image_imports(app, "main");
    ASSERT_TRUE(taken);
    ASSERT_EQ(taken->size(), 1u);
    const auto record = support::Json((*taken)[0]);
    EXPECT_EQ(record["kind"], "image");
    EXPECT_EQ(record["name"], "dot.png");
    EXPECT_EQ(record["source"], "windowDrop");
    EXPECT_TRUE(record["data"].get<std::string>().starts_with("data:image/png;base64,"));
    EXPECT_EQ(record.begin().key(), "kind");
    EXPECT_TRUE(fs::exists(file("main", record["id"])));
    // The first take emptied the queue.
    EXPECT_TRUE(image_import::take_image_imports(app, "main")->empty());

    deliver(fixtures::encoded(2, 2, ".tif"), "scan.TIF");
    deliver(fixtures::encoded(2, 2, ".jpg"), "Photo.JPEG");
    deliver("garbage", "g.png");
    // One event from before and three new ones: a failed image is announced as well, as a record
    // of kind "error".
    ASSERT_TRUE(app.pump_until([&] { return events() == 4; }));
    taken = image_import::take_image_imports(app, "main");
    ASSERT_EQ(taken->size(), 3u);
    // TIFF is converted, so the extension changes with the data. JPEG keeps its format and only
    // the case of its extension is evened out.
    EXPECT_EQ((*taken)[0].name, "scan.png");
    EXPECT_TRUE(image_import::decode((*taken)[0].data));
    EXPECT_EQ((*taken)[1].name, "Photo.jpeg");
    EXPECT_EQ(support::Json((*taken)[2]),
              (support::Json{{"kind", "error"}, {"reason", "image_import_invalid"}}));

    // A switched-off source leaves no trace.
    {
        build_info::testing::ScopedDisable clipboard("workspace.assetPreview.import.clipboard");
        deliver(png, "Image.png", "clipboard");
        // There is no event to wait for, so the pending steps are simply run before the count is
        // checked.
        app.run_pending();
        EXPECT_EQ(events(), 4u);
    }

    // The queue holds 32: the 33rd image goes with its draft and without an event.
    for (int i = 0; i < 33; ++i)
        deliver(png, "p" + std::to_string(i) + ".png");
    // 4 events from before plus 32. The extra `run_pending` gives the 33rd image the chance to
    // raise one more, which it must not do.
    ASSERT_TRUE(app.pump_until([&] { return events() == 36; }));
    app.run_pending();
    EXPECT_EQ(events(), 36u);
    taken = image_import::take_image_imports(app, "main");
    ASSERT_EQ(taken->size(), 32u);
    // The names begin at p0, so p31 is the 32nd: the queue keeps its order and turns away the
    // newest.
    EXPECT_EQ(taken->back().name, "p31.png");
    std::size_t files = 0;
    for (const auto &entry : fs::directory_iterator(folder() / "main"))
        files += entry.path().extension() == ".json";
    // dot.png, then the scan and the photo, then the 32 from the queue. The error, the
    // switched-off paste and the 33rd image left no file.
    EXPECT_EQ(files, 1u + 2u + 32u);
}

TEST_F(ImageImportApp, AWindowGoneBeforeTheHandOffGetsNothing) {
    const std::string label = "project-window-" + support::uuid_v4();
    open(label);
    deliver(png, "a.png", "windowDrop", label);
    // The window goes before the main thread has run any step of the delivery, so the hand-off
    // finds no receiver.
    ASSERT_TRUE(app.destroy(label));
    app.run_pending();
    EXPECT_EQ(events(), 0u);
    // Either no folder was made or it is empty again; what counts is that no draft stays behind.
    EXPECT_FALSE(fs::exists(folder() / label) && !fs::is_empty(folder() / label));
}
