// Open requests: classification, hand-overs from the desktop and the command line, and the two
// commands that fetch them, on the headless shell with real files.
#include "windows_fixture.h"

#include "support/random.h"

#include "app/system_events.h"
#include "windows/open_items.h"

using build_info::testing::ScopedDisable;
using support::Json;

namespace {

// Wires the request queue and the run-event handler as the application needs them, so
// simulate_opened travels through handle_app_event into the queue of a window.
class OpenItemsTest : public WindowsTest {
protected:
    OpenItemsTest() {
        // The queue is managed before the handler is installed, so it is in place for the first
        // event.
        app.manage(std::make_shared<open_items::OpenRequests>());
        app.on_run_event([this](shell::RunEvent &event) { system_events::handle_app_event(app, event); });
        EXPECT_TRUE(create_editor_window(app, "main"));
    }
    open_items::OpenRequests &requests() { return app.state<open_items::OpenRequests>(); }
    // Dereferences the result unchecked, so a test has to assert success before calling it.
    Json items_of(const Result<std::vector<open_items::OpenItem>> &items) { return Json(*items); }
    // No percent-encoding happens here; a path with a space has to be spelled out as a URL by the
    // test itself.
    std::string url(const fs::path &path) { return "file://" + path.string(); }
    Result<bool> authorized(const std::string &window, const fs::path &path) {
        return app.state<project::StandaloneFiles>().contains(window, path);
    }

    TempDir files;
};

} // namespace

// Seven inputs become five items: the link resolves to the page and the page is listed twice, so
// both repeats merge into the first entry.
TEST_F(OpenItemsTest, ClassifiesEachKindOnceInInputOrder) {
    auto page = files.write("site/index.html", "<p>hi</p>");
    auto folder = files.mkdir("project");
    auto image = files.write("logo.png", "\x89PNG");
    // The length is passed because a plain literal would end at its leading zero byte and leave
    // the file empty.
    auto binary = files.write("blob.bin", std::string("\x00\x01\xff", 3));
    auto env = files.write(".env", "KEY=1\n");
    auto link = files.symlink("alias.html", page);

    auto items = open_items::prepare({page, folder, link, image, binary, env, page});
    ASSERT_TRUE(items) << items.error();
    Json json = items_of(items);
    ASSERT_EQ(json.size(), 5u) << json.dump();
    EXPECT_EQ(json[0].dump(),
              Json({{"kind", "text"},
                    {"path", page.string()},
                    {"document", {{"content", "<p>hi</p>"}, {"revision", project::digest("<p>hi</p>")}}},
                    {"plainText", false}})
                  .dump());
    // A folder is reported by path alone; its contents are not listed.
    EXPECT_EQ(json[1], (Json{{"kind", "folder"}, {"path", folder.string()}}));
    EXPECT_EQ(
        json[2],
        (Json{{"kind", "raster"}, {"path", image.string()}, {"data", "data:image/png;base64,iVBORw=="}}));
    EXPECT_EQ(json[3], (Json{{"kind", "unsupported"}, {"path", binary.string()}}));
    // A file such as .env counts as text but is flagged plainText, unlike the HTML page above.
    EXPECT_EQ(json[4]["kind"], "text");
    EXPECT_EQ(json[4]["plainText"], true);
}

TEST_F(OpenItemsTest, FirstFailureEndsTheWholeClassification) {
    auto page = files.write("a.html", "x");
    // The limit applies to the paths as given, before duplicates merge: 129 copies of one page are
    // refused, while 128 copies pass and give a single item.
    std::vector<fs::path> many(129, page);
    EXPECT_EQ(open_items::prepare(many).error(), "open_too_many");
    many.pop_back();
    EXPECT_EQ(open_items::prepare(many)->size(), 1u);
    // The readable page in front does not save the call; one missing file fails the whole list.
    EXPECT_EQ(open_items::prepare({page, files / "missing.html"}).error(), "open_read_failed");
    // One byte over the limit is enough to refuse the file.
    EXPECT_EQ(
        open_items::prepare({files.write("big.html", std::string(project::SOURCE_LIMIT + 1, 'a'))}).error(),
        "File exceeds the size limit");
    EXPECT_EQ(open_items::prepare({fs::path("/")}).error(), "Choose a project folder");
    {
        // The two switches are independent: with folders off a file still classifies. The block
        // ends this one before files are switched off.
        ScopedDisable folders("workspace.open.folders");
        EXPECT_EQ(open_items::prepare({files.path()}).error(), "open_disabled");
        EXPECT_TRUE(open_items::prepare({page}));
    }
    ScopedDisable files_off("workspace.open.files");
    EXPECT_EQ(open_items::prepare({page}).error(), "open_disabled");
}

TEST_F(OpenItemsTest, ASourceThatIsNotUtf8IsUnsupportedAndTheRestStillOpen) {
    // The byte 0xE9 starts a three-byte UTF-8 sequence, but a plain < follows, so the text is not
    // valid UTF-8.
    auto latin = files.write("a.html", "<p>caf\xe9</p>");
    auto good = files.write("b.html", "<p>ok</p>");
    ASSERT_TRUE(requests().queue("main", {latin.string(), good.string()}));
    auto selection = open_items::take_open_requests(app, "main", std::nullopt);
    ASSERT_TRUE(selection) << selection.error();
    // Two layers are checked in turn: the call succeeded, and it returned a selection rather than
    // null. After that the double dereference below is valid.
    ASSERT_TRUE(*selection);
    Json items = Json(**selection)["items"];
    ASSERT_EQ(items.size(), 2u) << items.dump();
    EXPECT_EQ(items[0], (Json{{"kind", "unsupported"}, {"path", latin.string()}}));
    EXPECT_EQ(items[1]["kind"], "text");
    EXPECT_EQ(items[1]["document"]["content"], "<p>ok</p>");
    // The unsupported file is authorised for the window as well, not just the one that opened as
    // text.
    EXPECT_TRUE(*authorized("main", latin));
    EXPECT_TRUE(*authorized("main", good));

    // From the command line such a file is one that cannot be opened.
    EXPECT_EQ(open_items::validate_command_paths({latin, good}).error(),
              "This file type cannot be opened / No se puede abrir este tipo de archivo");
    // Over the read limit it is the read error, whatever its encoding.
    auto big = files.write("big.html", std::string(project::SOURCE_LIMIT, 'a') + "\xe9");
    // SOURCE_LIMIT letters plus the stray byte make the file one byte too long, and the size is
    // reported before the encoding matters.
    EXPECT_EQ(open_items::prepare({good, big}).error(), "File exceeds the size limit");
}

TEST_F(OpenItemsTest, CommandLineRefusesUnsupportedFilesAndOpensAFolderAsAProject) {
    auto binary = files.write("blob.bin", std::string("\x00\x01", 2));
    auto page = files.write("a.html", "x");
    EXPECT_EQ(open_items::validate_command_paths({page, binary}).error(),
              "This file type cannot be opened / No se puede abrir este tipo de archivo");
    EXPECT_TRUE(open_items::validate_command_paths({page}));

    // Without a folder the page goes to a new project window: its path is queued there and the
    // event tells that window to fetch it.
    auto label = open_items::open_command_paths(app, {page});
    ASSERT_TRUE(label) << label.error();
    EXPECT_TRUE(window_labels::is_project_window(*label));
    EXPECT_EQ(targets("lanternix:open-items"), std::vector<std::string>{*label});
    // Taking the paths also empties the queue of that window.
    EXPECT_EQ(*requests().take(*label), std::vector<std::string>{page.string()});

    auto project = open_items::open_command_paths(app, {files.path(), page});
    ASSERT_TRUE(project);
    EXPECT_EQ(root_of(*project), files.path());
    // The folder becomes the project of the window, and the page passed beside it is not queued.
    EXPECT_TRUE(requests().take(*project)->empty());

    // With the switch off, checking the paths and opening them are both refused, so neither relies
    // on the other having been called.
    ScopedDisable off("workspace.commandLine.open");
    EXPECT_EQ(open_items::validate_command_paths({page}).error(), "open_disabled");
    EXPECT_EQ(open_items::open_command_paths(app, {page}).error(), "open_disabled");
}

TEST_F(OpenItemsTest, DesktopOpenQueuesForTheFocusedWindowUpToTheCap) {
    auto page = files.write("a.html", "x");
    std::vector<std::string> urls;
    // 200 files are more than one classification accepts, yet the hand-over itself reports
    // nothing; the refusal comes when the window fetches them.
    for (int i = 0; i < 200; ++i)
        urls.push_back(url(files.write("f" + std::to_string(i) + ".html", "x")));
    ASSERT_TRUE(app.focus("main"));
    // Earlier events are dropped so that the check below sees those of this hand-over alone. All
    // 200 paths cause a single event.
    app.clear_events();
    app.simulate_opened(urls);
    EXPECT_EQ(targets("lanternix:open-items"), std::vector<std::string>{"main"});

    auto taken = open_items::take_open_requests(app, "main", std::nullopt);
    EXPECT_EQ(taken.error(), "open_too_many");
    // The refused fetch has used up the queue, so the next one finds nothing instead of failing
    // again.
    EXPECT_EQ(*open_items::take_open_requests(app, "main", std::nullopt), std::nullopt);

    // Within the cap: classified, answered with the page's root and authorised for the window.
    app.simulate_opened({url(page), "https://example.invalid/x.html"});
    auto selection = open_items::take_open_requests(app, "main", std::nullopt);
    ASSERT_TRUE(selection && *selection) << (selection ? "null" : selection.error());
    // main has no project here, so the root is null.
    EXPECT_EQ(Json(**selection)["root"], nullptr);
    // The https address is not a local file and is left out without failing the page beside it.
    EXPECT_EQ(Json(**selection)["items"].size(), 1u);
    EXPECT_TRUE(*authorized("main", page));
}

TEST_F(OpenItemsTest, DesktopOpenLeavesImagesToTheImportAndMailToItsWindow) {
    auto image = files.write("pic.png", "\x89PNG");
    // The extension is in capitals and is still recognised as mail.
    auto mail = files.write("MESSAGE.EML", "Subject: x\r\n\r\n");
    app.simulate_opened({url(image), url(mail)});
    EXPECT_TRUE(requests().take("main")->empty());
    EXPECT_TRUE(app.events_named("lanternix:open-items").empty());

    // With the image import off, the picture is queued like any other file. The mail still stays
    // out of the queue.
    ScopedDisable import("workspace.assetPreview.import.dock");
    app.simulate_opened({url(image), url(mail)});
    EXPECT_EQ(*requests().take("main"), std::vector<std::string>{image.string()});
}

TEST_F(OpenItemsTest, DesktopOpenFallsBackToTheLastFocusedWindowThenMain) {
    auto page = files.write("a b.html", "x");
    auto other = project_windows::create_empty_window(app);
    ASSERT_TRUE(other);
    ASSERT_TRUE(app.focus(*other));
    // The last focused window is recorded by hand, since the fallback reads it from here once no
    // window has the focus.
    requests().focus(*other);
    ASSERT_TRUE(app.hide(*other)); // no window holds the focus now
    // The file URL names localhost as its host and writes the space as %20; both have to be
    // resolved to reach the real path.
    app.simulate_opened({"file://localhost" + files.path().string() + "/a%20b.html"});
    EXPECT_EQ(*requests().take(*other), std::vector<std::string>{page.string()});

    ASSERT_TRUE(app.destroy(*other));
    // Forgetting a window clears it as the last focused one, so the next hand-over goes to main.
    requests().forget(*other);
    EXPECT_EQ(requests().last_focused(), std::nullopt);
    app.simulate_opened({url(page)});
    EXPECT_EQ(*requests().take("main"), std::vector<std::string>{page.string()});

    ASSERT_TRUE(app.destroy("main"));
    app.simulate_opened({url(page)});
    // With no window left, the hand-over creates main again and queues the page there.
    EXPECT_TRUE(app.has_window("main"));
    EXPECT_EQ(*requests().take("main"), std::vector<std::string>{page.string()});
}

TEST_F(OpenItemsTest, TakeChecksTheWindowAndItsProject) {
    auto page = files.write("a.html", "x");
    EXPECT_EQ(*open_items::take_open_requests(app, "main", std::nullopt), std::nullopt);
    ASSERT_TRUE(requests().queue("main", {page.string()}));
    // main has no project, so a caller that names a root is working from an outdated view and gets
    // an error.
    EXPECT_EQ(open_items::take_open_requests(app, "main", files.path().string()).error(),
              "open_workspace_changed");
    // A detached tab window may not fetch open requests, whatever its identifier.
    EXPECT_EQ(open_items::take_open_requests(app, "detached-tab-" + support::uuid_v4(), std::nullopt).error(),
              "open_disabled");
    // The refused calls left the queue alone; a failed classification then loses it.
    fs::remove(page);
    EXPECT_EQ(open_items::take_open_requests(app, "main", std::nullopt).error(), "open_read_failed");
    EXPECT_EQ(*open_items::take_open_requests(app, "main", std::nullopt), std::nullopt);

    // Afterwards both adding to the queue and taking from it report a read failure instead of
    // throwing.
    requests().poison_queues_for_test();
    EXPECT_EQ(requests().queue("main", {page.string()}).error(), "open_read_failed");
    EXPECT_EQ(open_items::take_open_requests(app, "main", std::nullopt).error(), "open_read_failed");
}

TEST_F(OpenItemsTest, ChooseAuthorisesTheChosenFilesButNotFolders) {
    auto a = files.write("a.html", "x");
    auto b = files.write("b.txt", "y");
    // No answer is queued, so the dialog counts as cancelled: the call succeeds and returns null.
    EXPECT_EQ(*open_items::choose_open_items(app, "main", std::nullopt, "en"), std::nullopt);
    app.headless_dialogs().queue_open_file({files.path(), a, b});
    // es-MX gets the English title below; of the languages tried here, plain es gives the Spanish
    // one.
    auto chosen = open_items::choose_open_items(app, "main", std::nullopt, "es-MX");
    ASSERT_TRUE(chosen && *chosen) << (chosen ? "null" : chosen.error());
    auto items = Json(**chosen)["items"];
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0]["kind"], "folder");
    // A chosen folder is listed among the items, but the window gains no access to it as a
    // standalone file.
    EXPECT_FALSE(*authorized("main", files.path()));
    EXPECT_TRUE(*authorized("main", a));
    EXPECT_TRUE(*authorized("main", b));

    (void)open_items::choose_open_items(app, "main", std::nullopt, "es");
    auto shown = app.headless_dialogs().shown();
    // One dialog for each call, in order: en, es-MX and es. The size is asserted first because the
    // checks below index into the list.
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0].file.title, "Open");
    EXPECT_EQ(shown[1].file.title, "Open");
    EXPECT_EQ(shown[2].file.title, "Abrir");
    EXPECT_TRUE(shown[2].file.multiple && shown[2].file.folders);
    EXPECT_EQ(shown[2].file.parent, "main");
}
