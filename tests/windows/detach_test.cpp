// Detaching a tab of `main` or a project window into a window of its own.
#include <cctype>

#include "platform/runtime.h"
#include "windows/tab_windows.h"
#include "windows_fixture.h"

using build_info::testing::ScopedDisable;
using tab_windows::DetachedTab;
using Kind = DetachedTab::Kind;

namespace {

// Gives main a project and drives detach_workspace_tab with a manual clock, so the wait for a new
// window's report can run to its limit without real sleeping.
struct Detach : WindowsTest {
    Detach() {
        // EXPECT rather than ASSERT, because ASSERT returns a value-less return and cannot be used
        // in a constructor.
        EXPECT_TRUE(create_editor_window(app, "main"));
        // The root is set straight on the workspace entry, so a request from main that names
        // root() matches the active project.
        app.state<project::Workspace>().lock("main")->set(project.root());
    }
    std::optional<std::string> root() const { return project.root().string(); }
    tab_windows::TabWindows &registry() { return app.state<tab_windows::TabWindows>(); }
    // The detached window the last detach opened, if any is still open.
    std::optional<std::string> detached_window() const {
        for (const auto &label : app.window_labels())
            if (label.starts_with(window_labels::DETACHED_TAB))
                return label;
        return std::nullopt;
    }
    // Time passes only when the detach pauses; `on_pause` plays the new window's part.
    Status detach(const DetachedTab &request, std::optional<std::string> from_root,
                  std::function<void()> on_pause = {}, std::string_view window = "main") {
        // The wait takes its time from the manual clock and calls this lambda wherever it would
        // sleep. Both are captured by reference, and the wait does not outlive the call below.
        tab_windows::ReadyWait wait{&clock, [&](std::chrono::milliseconds pause) {
                                        ++pauses;
                                        // The clock moves before on_pause runs, so whatever the
                                        // new window does happens after the pause has passed.
                                        clock.advance(pause);
                                        if (on_pause)
                                            on_pause();
                                    }};
        return tab_windows::detach_workspace_tab(app, window, from_root, request, wait);
    }
    // A window whose interface loads its tab at once.
    Status detach_ready(const DetachedTab &request, std::optional<std::string> from_root) {
        // The report arrives at the first pause, so the window has to be open and registered by
        // then.
        return detach(request, from_root, [&] {
            // Each open detached window reports, including one left by an earlier detach in the
            // same test, so reporting a second time has to succeed as well.
            for (const auto &label : app.window_labels())
                if (label.starts_with(window_labels::DETACHED_TAB))
                    ASSERT_TRUE(tab_windows::detached_tab_ready(label, registry()));
        });
    }
    fs::path records() const { return data.path() / context::IDENTIFIER / "detached-tabs"; }
    std::size_t record_count() const {
        std::error_code error;
        // The folder may not exist before a first record is written; a directory_iterator on a
        // missing folder would throw, so that case counts as 0.
        return fs::exists(records(), error)
                   ? std::distance(fs::directory_iterator(records()), fs::directory_iterator())
                   : 0;
    }

    TempProject project;
    runtime::ManualClock clock;
    int pauses = 0;
};

// The content is copied into both document and saved, which is why it is not moved like the path
// and revision. The two being equal describes a tab without unsaved changes.
DetachedTab text_request(std::string path, std::string content, std::string revision) {
    return {.kind = Kind::text,
            .path = std::move(path),
            .document = {content, std::move(revision)},
            .saved = content};
}

DetachedTab untitled_request(std::string path) {
    return {.kind = Kind::untitled, .path = std::move(path), .content = "draft"};
}

} // namespace

TEST_F(Detach, AReadyWindowKeepsItsRecordWithTheAbsolutePath) {
    project.write("emails/a.html", "<p>a</p>");
    // The path goes in relative to the project and the revision is the digest of the file on disk,
    // while the content is already edited. The detach accepts that difference.
    ASSERT_TRUE(
        detach_ready(text_request("emails/a.html", "<p>edited</p>", project::digest("<p>a</p>")), root()));
    auto label = detached_window();
    ASSERT_TRUE(label);
    auto stored = tab_windows::load_detached_tab(*label, registry()).value().tab;
    EXPECT_EQ(stored.path, (project / "emails/a.html").native());
    EXPECT_EQ(stored.document.content, "<p>edited</p>");
    // The project it came from goes with it, in the record file too.
    EXPECT_EQ(stored.root, project.root().string());
    // Reading the file back and comparing the whole tab shows that the registry and the disk hold
    // the same record. The read is bounded at 1 << 20, which is 1048576 bytes.
    EXPECT_EQ(tab_windows::parse_detached_tab(
                  project::bounded_read(records() / (*label + ".json"), 1 << 20).value())
                  .value(),
              stored);
}

TEST_F(Detach, AWindowThatNeverReportsIsRemovedWithItsRecord) {
    // No on_pause is given, so nothing reports and the wait runs out.
    EXPECT_EQ(detach({.kind = Kind::settings}, std::nullopt).error(),
              "The detached window could not open the tab");
    // One check at once and one after every pause, until the time is up.
    EXPECT_EQ(pauses, tab_windows::READY_TIMEOUT / tab_windows::READY_PAUSE);
    EXPECT_FALSE(detached_window());
    EXPECT_EQ(record_count(), 0u);
    EXPECT_TRUE(app.events_named(tab_windows::CLOSE_EVENT).empty());

    // A user who closes the window before it reports ends the wait at once.
    EXPECT_EQ(detach({.kind = Kind::settings}, std::nullopt,
                     [&] { app.simulate_close_button(detached_window().value()); })
                  .error(),
              "The detached window could not open the tab");
    EXPECT_EQ(record_count(), 0u);
}

// Each request breaks one rule, and the counters at the end show that the refusal came before any
// window, record or pause.
TEST_F(Detach, RefusesWhatCannotBeDetached) {
    project.write("a.html", "<p>a</p>");
    project.write("logo.svg", "<svg/>");
    project.write(".lanternix/Snippets.JSON", "[]");
    // The digest of the file as written is the valid revision; the two variants below each spoil
    // one property of it.
    const std::string revision = project::digest("<p>a</p>");
    std::string short_revision = revision.substr(1);
    // Same length as the valid revision, but g is not a hexadecimal digit.
    std::string bad_revision = "g" + revision.substr(1);
    // The untitled numbers cover a minus sign, no digits, a trailing letter and 4294967296, which
    // is one more than 32 bits can hold. A malformed revision gives the same message as content
    // one byte over SOURCE_LIMIT. The absolute path without a root is refused although the file
    // exists, and so is the existing logo.svg as a raster.
    struct Case {
        DetachedTab request;
        std::optional<std::string> root;
        std::string error;
    } cases[] = {
        {{.kind = Kind::empty}, std::nullopt, "An empty tab cannot be detached"},
        {untitled_request("untitled://-7"), std::nullopt, "This untitled tab could not be moved"},
        {untitled_request("untitled://"), std::nullopt, "This untitled tab could not be moved"},
        {untitled_request("untitled://7a"), std::nullopt, "This untitled tab could not be moved"},
        {untitled_request("untitled://4294967296"), std::nullopt, "This untitled tab could not be moved"},
        {text_request("a.html", "x", short_revision), root(), "Source exceeds the size limit"},
        {text_request("a.html", "x", bad_revision), root(), "Source exceeds the size limit"},
        {text_request("a.html", std::string(project::SOURCE_LIMIT + 1, 'x'), revision), root(),
         "Source exceeds the size limit"},
        {text_request("gone.html", "x", revision), root(), "File does not exist"},
        {text_request("a.html", "x", revision), "/elsewhere", "The active project changed"},
        {text_request((project / "a.html").native(), "x", revision), std::nullopt,
         "Choose a location in the save dialog first"},
        {{.kind = Kind::raster, .path = "logo.svg"}, root(), "Unsupported project image"},
        {{.kind = Kind::unsupported, .path = "missing.bin"}, root(), "The tab no longer points to a file"},
    };
    // The request is printed as JSON on failure, since the loop alone would not tell which case it
    // was.
    for (const auto &c : cases)
        EXPECT_EQ(detach(c.request, c.root).error(), c.error) << support::dump(support::Json(c.request));
    {
        // The switch is off until the block ends. Path and digest are valid for the file written
        // above, so the switch is what refuses, and the mixed-case file name is still recognised
        // as the snippets file.
        ScopedDisable off("editor.snippets.shared");
        EXPECT_EQ(
            detach(text_request(".lanternix/Snippets.JSON", "[]", project::digest("[]")), root()).error(),
            "Detaching this settings file is disabled in this build");
    }
    {
        ScopedDisable off("workspace.keyBindings");
        EXPECT_EQ(detach({.kind = Kind::keyBindings}, std::nullopt).error(),
                  "Key Bindings is disabled in this build");
    }
    // No pause in any of the refusals, the disabled kinds included: each one is decided before the
    // wait starts.
    EXPECT_EQ(pauses, 0);
    EXPECT_EQ(record_count(), 0u);
    EXPECT_FALSE(detached_window());
}

// The accepted side of the limits: a plus sign, 4294967295 as the largest 32-bit number, a
// revision in capitals and a raster with a supported extension.
TEST_F(Detach, AcceptsWhatTheRulesAllow) {
    project.write("a.html", "<p>a</p>");
    project.write("pic.png", "png");
    auto upper = project::digest("<p>a</p>");
    for (auto &c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const auto &request :
         {untitled_request("untitled://+7"), untitled_request("untitled://4294967295"),
          text_request("a.html", "x", upper), DetachedTab{.kind = Kind::raster, .path = "pic.png"}})
        EXPECT_TRUE(detach_ready(request, request.kind == Kind::untitled ? std::nullopt : root()))
            << support::dump(support::Json(request));
    // One record for each of the four requests, so a later detach does not replace an earlier
    // record.
    EXPECT_EQ(record_count(), 4u);
}

TEST_F(Detach, OnlyMainAndProjectWindowsDetach) {
    // No window is created under this label; the kind of label is enough for the refusal.
    auto detached = window_labels::new_label(window_labels::DETACHED_TAB);
    EXPECT_EQ(detach({.kind = Kind::settings}, std::nullopt, {}, detached).error(),
              "Detaching tabs is disabled in this window");
    auto project_window = window_labels::new_label(window_labels::PROJECT_WINDOW);
    // A project window label is refused while its feature is off, although the label itself is
    // well formed.
    ScopedDisable off("workspace.projectWindows");
    EXPECT_EQ(detach({.kind = Kind::settings}, std::nullopt, {}, project_window).error(),
              "Detaching tabs is disabled in this window");
}

TEST_F(Detach, TheTwentyFifthDetachIsRefused) {
    // Windows are opened directly up to the limit, which skips the wait for a report. The detach
    // that follows is one too many.
    for (std::size_t i = 0; i < tab_windows::MAX_WINDOWS; ++i)
        ASSERT_TRUE(tab_windows::open_window(app, window_labels::new_label(window_labels::DETACHED_TAB),
                                             {.kind = Kind::settings}, false));
    EXPECT_EQ(detach({.kind = Kind::settings}, std::nullopt).error(),
              "Close a detached tab window before opening another");
}
