// Detached-tab records, their files, the registry and the detached window's own commands.
#include <fstream>

#include "project/held_files.h"
#include "support/base64.h"
#include "windows/tab_windows.h"
#include "windows/untitled.h"
#include "windows_fixture.h"

using build_info::testing::ScopedDisable;
using tab_windows::DetachedTab;
using Kind = DetachedTab::Kind;

namespace {

// Looks at a detached tab in the two places it is kept: the registry in memory and its JSON record
// on disk. Most tests compare both, since an operation that updates only one would leave them
// disagreeing after a restart.
struct TabWindows : WindowsTest {
    fs::path record_file(const std::string &label) const {
        return data.path() / context::IDENTIFIER / "detached-tabs" / (label + ".json");
    }
    // Reads at most 1 << 20 = 1,048,576 bytes, and expects the record to exist.
    std::string on_disk(const std::string &label) const {
        return project::bounded_read(record_file(label), 1 << 20).value();
    }
    tab_windows::TabWindows &registry() { return app.state<tab_windows::TabWindows>(); }
    // Returns a copy, so the registry's lock is released before the caller goes on to commands
    // that use the registry. A label that is not registered gives an empty optional.
    std::optional<DetachedTab> registered(const std::string &label) {
        auto tabs = registry().tabs.lock();
        auto it = (*tabs)->find(label);
        return it == (*tabs)->end() ? std::nullopt : std::optional<DetachedTab>(it->second);
    }
    // A detached window opened for `tab` as a detach opens it.
    std::string open(const DetachedTab &tab) {
        auto label = window_labels::new_label(window_labels::DETACHED_TAB);
        // A non-void function cannot use ASSERT, so a failed open is recorded and the label is
        // still returned.
        EXPECT_TRUE(tab_windows::open_window(app, label, tab, true));
        return label;
    }

    // Holds the documents that tabs point at, apart from the data folder that holds the records.
    TempDir files;
};

// A text tab without unsaved changes: the document and the saved text are equal, and the revision
// is the digest of that text. A successful save leaves a tab in this same state, so tests also use
// it as the expected result.
DetachedTab text_tab(const fs::path &path, std::string content) {
    return {.kind = Kind::text,
            .path = path.native(),
            .document = {content, project::digest(content)},
            .saved = content,
            .language = "html"};
}

} // namespace

TEST(DetachedTabRecord, WritesKindFirstAndReadsLeniently) {
    DetachedTab text = text_tab("/p/a.html", "x");
    // Compared as text and not as parsed JSON, so that the order of the keys is checked too.
    EXPECT_EQ(support::dump(support::Json(text)),
              R"({"kind":"text","path":"/p/a.html","document":{"content":"x","revision":")" +
                  project::digest("x") + R"("},"saved":"x","plainText":false,"language":"html"})");
    EXPECT_EQ(support::dump(support::Json(DetachedTab{.kind = Kind::settings})), R"({"kind":"settings"})");
    EXPECT_EQ(tab_windows::parse_detached_tab(support::dump(support::Json(text))).value(), text);

    // The keys are out of order and the optional ones are missing. Reading fills them in, and
    // writing then spells them out as null or false.
    auto minimal =
        tab_windows::parse_detached_tab(R"({"path":"untitled://1","kind":"untitled","content":"a"})");
    ASSERT_TRUE(minimal);
    EXPECT_EQ(
        support::dump(support::Json(*minimal)),
        R"({"kind":"untitled","path":"untitled://1","content":"a","language":null,"draftName":null,"image":false})");
    EXPECT_TRUE(tab_windows::parse_detached_tab(R"({"kind":"empty","extra":[1]})"));

    // The project a tab came from is kept in its record file, and never sent in the tab's form.
    DetachedTab from_project = text;
    from_project.root = "/p";
    // size() - 1 is the place just before the closing brace, so `root` is expected as the last key
    // of the same object.
    EXPECT_EQ(tab_windows::record_text(from_project), support::dump(support::Json(text)).insert(
                                                          support::dump(support::Json(text)).size() - 1,
                                                          R"(,"root":"/p")"));
    EXPECT_EQ(tab_windows::parse_detached_tab(tab_windows::record_text(from_project)).value(), from_project);
    // The two tabs differ in `root`, yet their JSON is equal, because this form leaves it out.
    // Only record_text() writes it.
    EXPECT_EQ(support::Json(from_project), support::Json(text));

    // In order: an untitled tab without content, a text tab without plainText and language, a kind
    // in the wrong case, no kind, a path that is not a string, and an array in place of an object.
    for (auto unreadable :
         {R"({"kind":"untitled","path":"untitled://1"})",
          R"({"kind":"text","path":"/a","document":{"content":"","revision":""},"saved":""})",
          R"({"kind":"Settings"})", R"({"path":"/a"})", R"({"kind":"raster","path":7})", "[]"})
        EXPECT_FALSE(tab_windows::parse_detached_tab(unreadable)) << unreadable;
}

TEST_F(TabWindows, TheTwentyFifthWindowIsRefusedUntilOneIsForgotten) {
    std::vector<std::string> labels;
    // Fills the registry up to the limit, so the next window is the first one too many.
    for (std::size_t i = 0; i < tab_windows::MAX_WINDOWS; ++i)
        labels.push_back(open({.kind = Kind::settings}));
    auto label = window_labels::new_label(window_labels::DETACHED_TAB);
    EXPECT_EQ(tab_windows::open_window(app, label, {.kind = Kind::settings}, true).error(),
              "Close a detached tab window before opening another");
    // The refusal must leave neither a record nor a window, or the next start would find a tab
    // that was not opened.
    EXPECT_FALSE(fs::exists(record_file(label)));
    EXPECT_FALSE(app.has_window(label));

    // Forgetting one tab frees one place, and the label refused before can then be used.
    ASSERT_TRUE(tab_windows::forget(app, labels[0]));
    EXPECT_TRUE(tab_windows::open_window(app, label, {.kind = Kind::settings}, true));
    EXPECT_EQ(on_disk(label), R"({"kind":"settings"})");
}

TEST_F(TabWindows, AWindowThatCannotOpenLeavesNoRecord) {
    auto label = window_labels::new_label(window_labels::DETACHED_TAB);
    // Applies to the next window created, so it has to stand directly before the open.
    app.fail_next_create("no display");
    EXPECT_EQ(tab_windows::open_window(app, label, {.kind = Kind::settings}, true).error(), "no display");
    // A record left behind would bring back a window that the user has not seen, and a registry
    // entry would use up a place.
    EXPECT_FALSE(fs::exists(record_file(label)));
    EXPECT_FALSE(registered(label));
}

TEST_F(TabWindows, PersistFollowsTheFeatureKeys) {
    auto label = window_labels::new_label(window_labels::DETACHED_TAB);
    DetachedTab draft{.kind = Kind::untitled, .path = "untitled://1", .content = "x"};
    {
        ScopedDisable off("workspace.session.untitledRecovery");
        // With the key off, persist() reports success but writes nothing, so callers do not have
        // to treat the switch as a failure.
        ASSERT_TRUE(tab_windows::persist(app, label, draft));
        EXPECT_FALSE(fs::exists(record_file(label)));
    }
    ASSERT_TRUE(tab_windows::persist(app, label, draft));
    EXPECT_TRUE(fs::exists(record_file(label)));
    // Refused for its label: `main` is not a detached-tab window, whatever tab is passed.
    EXPECT_EQ(tab_windows::persist(app, "main", draft).error(), "This window does not own a detached tab");
}

TEST_F(TabWindows, ForgetDropsFileRecoveryAndRegistryEvenWhenTheFileIsGone) {
    auto label = open({.kind = Kind::empty});
    // Sets up everything forget() has to clear besides the tab itself: the ready mark here and the
    // recovery session below.
    ASSERT_TRUE(tab_windows::detached_tab_ready(label, registry()));
    ASSERT_TRUE(
        untitled::retain_untitled_session(app, label, untitled::UntitledSession{{{"untitled://1", "x"}}}));
    // With the file already gone, forget() must still succeed and go on to the other traces.
    fs::remove(record_file(label));
    ASSERT_TRUE(tab_windows::forget(app, label));
    EXPECT_FALSE(registered(label));
    EXPECT_FALSE((*registry().ready.lock())->contains(label));
    EXPECT_FALSE(untitled::has_recovery(app, label));
}

TEST_F(TabWindows, SavedImageTurnsOnlyItsOwnDraftIntoAPicture) {
    const std::string draft = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
    auto image = open(
        {.kind = Kind::untitled, .path = "untitled://1", .content = "image-draft://" + draft, .image = true});
    // Has the same content as the image tab but lacks the image flag, so only the flag tells the
    // two apart.
    auto text = open({.kind = Kind::untitled, .path = "untitled://2", .content = "image-draft://" + draft});
    auto saved = files.write("logo.png", "png");

    // Neither call matches an image tab with its own draft. Both succeed and change nothing.
    EXPECT_TRUE(tab_windows::saved_image(app, image, "ffffffff-4e5f-4a6b-8c7d-9e0f1a2b3c4d", saved));
    EXPECT_TRUE(tab_windows::saved_image(app, text, draft, saved));
    EXPECT_EQ(registered(text)->kind, Kind::untitled);
    EXPECT_EQ(tab_windows::image_draft_ids(app, image).value(), std::set<std::string>{draft});

    EXPECT_TRUE(tab_windows::saved_image(app, image, draft, saved));
    // Equality with a fresh raster tab shows that the draft's content and image flag are cleared,
    // not just the kind and path replaced.
    EXPECT_EQ(registered(image), (DetachedTab{.kind = Kind::raster, .path = saved.native()}));
    EXPECT_EQ(on_disk(image), R"({"kind":"raster","path":")" + saved.native() + R"("})");
    EXPECT_EQ(tab_windows::image_draft_ids(app, image).value(), std::set<std::string>{});
}

TEST_F(TabWindows, ImageDraftIdsOfAnUnreadableRecordAreAnError) {
    auto label = open({.kind = Kind::untitled,
                       .path = "untitled://1",
                       .content = "image-draft://0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D",
                       .image = true});
    // The id was written in capitals and comes back in lower case, so it can be compared with ids
    // in that form.
    EXPECT_EQ(tab_windows::image_draft_ids(app, label).value(),
              std::set<std::string>{"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"});
    // No record simply means no drafts, and so does a window of another kind; neither is an error.
    EXPECT_EQ(
        tab_windows::image_draft_ids(app, window_labels::new_label(window_labels::DETACHED_TAB)).value(),
        std::set<std::string>{});
    EXPECT_EQ(tab_windows::image_draft_ids(app, "main").value(), std::set<std::string>{});
    // The temporary stream truncates the record and is closed at the end of the statement, so the
    // broken text is on disk before the next call reads it.
    std::ofstream(record_file(label)) << R"({"kind":"untitled")";
    // The registry still holds the readable tab, so the answer comes from the file. An empty set
    // here would wrongly say that the tab uses no draft.
    EXPECT_FALSE(tab_windows::image_draft_ids(app, label));
}

TEST_F(TabWindows, OwnsOnlyTheFileOfAFileTab) {
    auto page = files.write("page.html", "x");
    auto text = open(text_tab(page, "x"));
    // Carries the path of the real page, but an untitled tab owns no file whatever its path says.
    auto draft = open({.kind = Kind::untitled, .path = page.native(), .content = ""});
    auto settings = open({.kind = Kind::settings});
    // The doubled slash shows that the files are compared as paths and not as plain text.
    EXPECT_TRUE(registry().owns_file(text, files.path().string() + "//page.html"));
    EXPECT_FALSE(registry().owns_file(text, files / "other.html"));
    EXPECT_FALSE(registry().owns_file(draft, page));
    EXPECT_FALSE(registry().owns_file(settings, page));
}

TEST_F(TabWindows, LoadAnswersTheRecordAndARasterImageWhenReadable) {
    auto png = files.write("a.png", "\x89PNG");
    auto raster = open({.kind = Kind::raster, .path = png.native()});
    auto loaded = tab_windows::load_detached_tab(raster, registry());
    ASSERT_TRUE(loaded);
    // The four bytes 89 50 4E 47 encode to eight characters, the last two of them padding.
    EXPECT_EQ(loaded->raster, "data:image/png;base64,iVBORw==");
    fs::remove(png);
    // A picture that has gone missing does not fail the load: the tab is still returned, with null
    // for its image.
    EXPECT_EQ(support::dump(support::Json(tab_windows::load_detached_tab(raster, registry()).value())),
              R"({"tab":{"kind":"raster","path":")" + png.native() + R"("},"raster":null})");

    // Two different refusals: a label of the wrong kind here, and below a detached-tab label with
    // nothing registered.
    EXPECT_EQ(tab_windows::load_detached_tab("main", registry()).error(),
              "This window does not own a detached tab");
    auto unknown = window_labels::new_label(window_labels::DETACHED_TAB);
    EXPECT_EQ(tab_windows::load_detached_tab(unknown, registry()).error(), "The detached tab is unavailable");
    // Ready may be said twice, and needs no record.
    EXPECT_TRUE(tab_windows::detached_tab_ready(unknown, registry()));
    EXPECT_TRUE(tab_windows::detached_tab_ready(unknown, registry()));
}

TEST_F(TabWindows, SavingATextTabChecksTheRevisionAndKeepsTheRecordOnRefusal) {
    auto page = files.write("page.html", "old");
    auto label = open(text_tab(page, "old"));
    // Changes the file behind the tab's back, so the revision it was opened with no longer matches
    // the disk.
    files.write("page.html", "changed elsewhere");
    EXPECT_EQ(
        tab_windows::save_detached_source(app, label, "mine", project::digest("old"), std::nullopt).error(),
        "The file changed outside Desktop");
    EXPECT_EQ(registered(label)->document.content, "old");

    // Passing the digest of what is on disk now lets the save through.
    auto saved = tab_windows::save_detached_source(app, label, "mine", project::digest("changed elsewhere"),
                                                   std::nullopt);
    // Two levels to check: the call must succeed, and it must hold a saved document, since a
    // dismissed dialog gives success without one.
    ASSERT_TRUE(saved && *saved) << (saved ? "" : saved.error());
    EXPECT_EQ(files.read("page.html"), "mine");
    EXPECT_EQ(registered(label), text_tab(page, "mine"));
    EXPECT_EQ(tab_windows::parse_detached_tab(on_disk(label)).value(), text_tab(page, "mine"));
}

TEST_F(TabWindows, SavingAnUntitledTabGoesThroughTheDialog) {
    auto label = open({.kind = Kind::untitled, .path = "untitled://3", .language = "css", .content = "x"});
    // No answer is queued, so the dialog counts as dismissed. That is not an error, and the tab
    // stays untitled.
    EXPECT_EQ(tab_windows::save_detached_source(app, label, "body{}", "", std::nullopt).value(),
              std::nullopt);
    EXPECT_EQ(registered(label)->kind, Kind::untitled);
    EXPECT_EQ(app.headless_dialogs().shown().back().file.file_name, "Untitled.txt");
    EXPECT_EQ(app.headless_dialogs().shown().back().file.parent, label);

    // The path the next save dialog will answer with.
    app.headless_dialogs().queue_save_file(files / "style.css");
    auto saved = tab_windows::save_detached_source(app, label, "body{}", "", std::nullopt);
    ASSERT_TRUE(saved && *saved) << (saved ? "" : saved.error());
    EXPECT_EQ(support::dump(support::Json(**saved)), R"({"path":")" + (files / "style.css").native() +
                                                         R"(","document":{"content":"body{}","revision":")" +
                                                         project::digest("body{}") + R"("}})");
    auto now = registered(label);
    // Once saved under a name, the draft becomes a text tab and keeps the language it had.
    EXPECT_EQ(now->kind, Kind::text);
    EXPECT_FALSE(now->plain_text);
    EXPECT_EQ(now->language, "css");

    auto image = open({.kind = Kind::untitled,
                       .path = "untitled://4",
                       .content = "image-draft://0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d",
                       .image = true});
    // Counted beforehand to show that an image draft is refused before any dialog opens.
    auto dialogs = app.headless_dialogs().shown().size();
    EXPECT_EQ(tab_windows::save_detached_source(app, image, "x", "", std::nullopt).error(),
              "This tab does not contain editable source");
    EXPECT_EQ(app.headless_dialogs().shown().size(), dialogs);
}

TEST_F(TabWindows, ClearingLeavesAnEmptyRecord) {
    auto label = open({.kind = Kind::settings});
    {
        // With this switch off, clearing is refused with the same message a foreign window gets.
        ScopedDisable off("workspace.emlImport.windowDrop");
        EXPECT_EQ(tab_windows::clear_detached_tab(app, label, registry()).error(),
                  "This window does not own a detached tab");
    }
    ASSERT_TRUE(tab_windows::clear_detached_tab(app, label, registry()));
    EXPECT_EQ(registered(label)->kind, Kind::empty);
    // The record is overwritten and not deleted: the window stays open and still needs one.
    EXPECT_EQ(on_disk(label), R"({"kind":"empty"})");
    EXPECT_TRUE(app.has_window(label));
}

TEST_F(TabWindows, CloseRequestsAskAReadyInterfaceFirst) {
    auto early = open({.kind = Kind::settings});
    // This interface has not said it is ready, so nobody can be asked: the window closes at once
    // and its record and registry entry go with it.
    app.simulate_close_button(early);
    EXPECT_FALSE(app.has_window(early));
    EXPECT_FALSE(fs::exists(record_file(early)));
    EXPECT_FALSE(registered(early));

    auto label = open({.kind = Kind::settings});
    ASSERT_TRUE(tab_windows::detached_tab_ready(label, registry()));
    app.simulate_close_button(label);
    EXPECT_TRUE(app.has_window(label));
    EXPECT_EQ(targets(tab_windows::CLOSE_EVENT), std::vector<std::string>{label});

    // The interface saved and closes the window itself: no second request reaches it.
    app.clear_events();
    // Closes directly. Had it gone through the close request again, the ready interface would have
    // received a second event.
    ASSERT_TRUE(tab_windows::close_detached_window(app, label));
    EXPECT_FALSE(app.has_window(label));
    EXPECT_FALSE(fs::exists(record_file(label)));
    EXPECT_TRUE(app.events_named(tab_windows::CLOSE_EVENT).empty());

    // An interface that cannot be reached does not keep its window open.
    auto unreachable = open({.kind = Kind::settings});
    ASSERT_TRUE(tab_windows::detached_tab_ready(unreachable, registry()));
    // The window is ready, so the close request tries to ask it. The failed send is then treated
    // as consent to close.
    app.fail_delivery(unreachable, "page gone");
    app.simulate_close_button(unreachable);
    EXPECT_FALSE(app.has_window(unreachable));
    EXPECT_FALSE(fs::exists(record_file(unreachable)));
}

// A tab's file inside a project, the one it was detached from or one a window holds, is reached
// beneath the project folder: a link standing on the way is refused as the project refuses it, and
// nothing is read or written where it leads.
TEST_F(TabWindows, AProjectFileIsNeverReachedThroughALink) {
    const fs::path site = files.mkdir("site");
    files.write("site/sub/page.html", "<p>ours</p>");
    files.write("site/sub/pic.png", "\x89PNG ours");
    files.write("outside/page.html", "<p>ours</p>");
    files.write("outside/pic.png", "\x89PNG theirs");
    files.write("outside/new.html", "theirs");
    const std::string page = (site / "sub/page.html").native(), pic = (site / "sub/pic.png").native();
    const std::string ours = project::digest("<p>ours</p>");
    struct Case {
        const char *name;
        std::optional<std::string> root; // the record's
        bool held;                       // `main` holds the project
    };
    for (const auto &c : {Case{"detached from it", site.native(), false},
                          Case{"held by a window", std::nullopt, true},
                          Case{"both", site.native(), true}}) {
        SCOPED_TRACE(c.name);
        // Set anew in each round, also to nothing, so that a project held in the last round does
        // not carry over.
        app.state<project::Workspace>().lock("main")->set(c.held ? std::optional<fs::path>(site) : std::nullopt);
        auto text = text_tab(page, "<p>ours</p>");
        text.root = c.root;
        // All three tabs are opened before the link is put in place, so the later refusals concern
        // reaching the file and not opening the window.
        const auto text_label = open(text);
        const auto raster_label = open({.kind = Kind::raster, .path = pic, .root = c.root});
        const auto new_label = open({.kind = Kind::untitled, .path = "untitled://1", .content = "", .root = c.root});

        // With nothing in the way, each works inside the project.
        auto saved = tab_windows::save_detached_source(app, text_label, "<p>ours</p>", ours, std::nullopt);
        ASSERT_TRUE(saved && *saved) << (saved ? "" : saved.error());
        EXPECT_EQ((*saved)->path, page);
        EXPECT_EQ(tab_windows::load_detached_tab(raster_label, registry())
                      .value()
                      .raster,
                  "data:image/png;base64," + support::base64_encode("\x89PNG ours"));

        // Puts a link with the folder's old name in its place, so the tabs' paths now lead
        // outside. The page there has the same text and therefore the same revision: the revision
        // check would pass, and only the link can cause the refusal.
        fs::rename(site / "sub", files / "sub.real");
        fs::create_directory_symlink(files / "outside", site / "sub");
        // Taken before the attempts, so that a stray file left by a refused save would show up in
        // the comparison below.
        const auto outside = files.names("outside");
        EXPECT_EQ(tab_windows::save_detached_source(app, text_label, "<p>typed</p>", ours, std::nullopt).error(),
                  project::SYMBOLIC_LINK);
        // For the picture the link does not make the load fail; the tab comes back without its
        // image, as with a missing file.
        EXPECT_EQ(tab_windows::load_detached_tab(raster_label, registry())
                      .value()
                      .raster,
                  std::nullopt);
        // The chosen name already exists behind the link, so following it would replace "theirs".
        app.headless_dialogs().queue_save_file(site / "sub/new.html");
        EXPECT_EQ(tab_windows::save_detached_source(app, new_label, "<p>new</p>", "", std::nullopt).error(),
                  project::SYMBOLIC_LINK);
        // A refused save must not change the tabs either: the text tab keeps its old content and
        // the draft stays a draft.
        EXPECT_EQ(registered(text_label)->document.content, "<p>ours</p>");
        EXPECT_EQ(registered(new_label)->kind, Kind::untitled);
        EXPECT_EQ(files.names("outside"), outside);
        EXPECT_EQ(files.read("outside/page.html"), "<p>ours</p>");
        EXPECT_EQ(files.read("outside/new.html"), "theirs");

        // remove() deletes the link itself and not the folder it points to; the real folder can
        // then take its name back for the next round.
        fs::remove(site / "sub");
        fs::rename(files / "sub.real", site / "sub");
        // Each round opens three tabs under new labels, so they are forgotten before the next one
        // starts.
        for (const auto &label : {text_label, raster_label, new_label})
            EXPECT_TRUE(tab_windows::forget(app, label));
    }
}
