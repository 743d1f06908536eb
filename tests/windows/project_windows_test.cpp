/*
 * Opens project windows on the headless shell and checks three things that have to agree: the list
 * of windows, the project root held by the workspace, and the record on disk from which a session
 * can be restored. A root belongs to one window at a time, so opening it again brings back its
 * owner. A failed or refused opening has to leave all three unchanged. The later tests cover the
 * configuration that editor windows copy from main, the lossy conversion used to show paths that
 * are not UTF-8, and windows opened from the command line.
 */
#include "windows_fixture.h"

using build_info::testing::ScopedDisable;
using project_windows::open_project_window;

namespace {

// A read error comes back as text in angle brackets, so a missing record shows its reason in the
// failed comparison.
std::string read_file(const fs::path &path) {
    auto bytes = project::bounded_read(path, 1 << 20);
    return bytes ? *bytes : "<" + bytes.error() + ">";
}

} // namespace

TEST_F(WindowsTest, OpeningTheSameRootTwiceBringsBackItsWindow) {
    TempProject site;
    ASSERT_TRUE(create_editor_window(app, "main"));
    auto first = open_project_window(app, "main", site.root().string(), false, std::nullopt);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->root, site.root().string());
    EXPECT_FALSE(first->reused);
    auto labels = app.window_labels();
    ASSERT_EQ(labels.size(), 2u);
    // main was opened first, so the project window is the second label.
    const std::string window = labels[1];
    EXPECT_TRUE(window_labels::is_project_window(window));
    EXPECT_EQ(root_of(window), site.root());
    // A record is just the root written as a JSON string.
    EXPECT_EQ(read_file(record(window)), support::Json(site.root().string()).dump());

    // Through another spelling of the same folder: the window that has it is focused and told
    // to show its sidebar; no second window.
    ASSERT_TRUE(app.focus("main"));
    app.clear_events();
    // The added dot and trailing slash give a different string for the same folder, so comparing
    // the raw text would miss the open window.
    auto second = open_project_window(app, "main", (site.root() / "." / "").string(), true, false);
    ASSERT_TRUE(second) << second.error();
    // reused is false although no window was created: it is true when the calling window itself
    // takes the project, and here another window already had it.
    EXPECT_EQ(support::Json(*second), (support::Json{{"root", site.root().string()}, {"reused", false}}));
    EXPECT_EQ(app.window_labels().size(), 2u);
    EXPECT_EQ(app.focused_window(), window);
    EXPECT_EQ(targets("lanternix:show-project-sidebar"), std::vector<std::string>{window});
}

TEST_F(WindowsTest, AnEmptyCallerIsReusedWhenAsked) {
    TempProject site, other;
    ASSERT_TRUE(create_editor_window(app, "main"));
    // The last argument asks for reuse; main has no project yet, so it takes this one and no
    // window is created.
    auto reused = open_project_window(app, "main", site.root().string(), false, true);
    ASSERT_TRUE(reused) << reused.error();
    EXPECT_EQ(support::Json(*reused), (support::Json{{"root", site.root().string()}, {"reused", true}}));
    EXPECT_EQ(app.window_labels(), std::vector<std::string>{"main"});
    EXPECT_EQ(root_of("main"), site.root());
    EXPECT_FALSE(fs::exists(records())); // a reused `main` gets no record

    // The caller itself owns the root: it is focused and answers reused false.
    auto again = open_project_window(app, "main", site.root().string(), false, true);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->reused);
    EXPECT_EQ(targets("lanternix:show-project-sidebar"), std::vector<std::string>{"main"});

    // A caller that already has a project opens a new window instead.
    auto fresh = open_project_window(app, "main", other.root().string(), false, true);
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(fresh->reused);
    EXPECT_EQ(app.window_labels().size(), 2u);
    EXPECT_EQ(root_of("main"), site.root());

    // An empty project window rewrites its record before it takes the project.
    auto empty = project_windows::create_empty_window(app);
    ASSERT_TRUE(empty);
    // A window without a project has a record too, holding the JSON value null.
    EXPECT_EQ(read_file(record(*empty)), "null");
    TempProject third;
    auto into_empty = open_project_window(app, *empty, third.root().string(), false, true);
    ASSERT_TRUE(into_empty);
    EXPECT_TRUE(into_empty->reused);
    EXPECT_EQ(read_file(record(*empty)), support::Json(third.root().string()).dump());
    EXPECT_EQ(root_of(*empty), third.root());
}

TEST_F(WindowsTest, OpenProjectWindowRefusals) {
    TempProject site;
    ASSERT_TRUE(create_editor_window(app, "main"));
    // An empty root and relative ones are refused with the same message, before any window is
    // created.
    for (auto root : {"", "relative/site", "site"})
        EXPECT_EQ(open_project_window(app, "main", root, false, std::nullopt).error(),
                  "Choose a project folder")
            << root;
    // The file system root is absolute and exists, yet it does not count as a project folder.
    EXPECT_EQ(open_project_window(app, "main", "/", false, std::nullopt).error(), "Choose a project folder");
    EXPECT_FALSE(open_project_window(app, "main", (site.root() / "missing").string(), false, std::nullopt));

    const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    // The root passed here is invalid as well, so the message shows that the caller is checked
    // first. The last two labels show that a matching beginning is not enough: mainx is not main,
    // and project-window-x lacks a valid identifier.
    for (std::string caller : {"tools-window-" + id, "terminal-window-" + id, std::string("mainx"),
                               std::string("project-window-x")})
        EXPECT_EQ(open_project_window(app, caller, "relative", false, std::nullopt).error(),
                  "Opening project windows is disabled here")
            << caller;
    {
        // Here the fourth argument is true, and with recent projects off that opening is refused
        // although main is an allowed caller.
        ScopedDisable off("workspace.recentProjects");
        EXPECT_EQ(open_project_window(app, "main", site.root().string(), true, std::nullopt).error(),
                  "Opening project windows is disabled here");
    }
    {
        // Asking for reuse while it is off is an error; the call does not fall back to opening a
        // new window.
        ScopedDisable off("workspace.reuseEmptyWindow");
        EXPECT_EQ(open_project_window(app, "main", site.root().string(), false, true).error(),
                  "Reusing empty windows is disabled / Reutilizar ventanas vacías está desactivado");
    }
    // None of the refusals above created a window.
    EXPECT_EQ(app.window_labels(), std::vector<std::string>{"main"});
}

TEST_F(WindowsTest, FailedCreationLeavesNoEntryNorRecord) {
    TempProject site;
    ASSERT_TRUE(create_editor_window(app, "main"));
    // The failure applies to the next creation alone, which is why it is set again for the second
    // half of the test.
    app.fail_next_create("webview could not start");
    EXPECT_EQ(open_project_window(app, "main", site.root().string(), false, std::nullopt).error(),
              "webview could not start");
    EXPECT_EQ(app.window_labels(), std::vector<std::string>{"main"});
    // The root has no owner afterwards. An entry left behind would make a later opening look for a
    // window that does not exist.
    EXPECT_EQ(app.state<project::Workspace>().owner(site.root()).value(), std::nullopt);
    // The records folder itself may remain, as long as no record is left in it.
    EXPECT_TRUE(!fs::exists(records()) || fs::is_empty(records()));

    app.fail_next_create("webview could not start");
    EXPECT_EQ(project_windows::create_empty_window(app).error(), "webview could not start");
    EXPECT_TRUE(!fs::exists(records()) || fs::is_empty(records()));
}

TEST_F(WindowsTest, WithoutSessionRestoreNoRecordIsTouched) {
    // Stays off for the whole test, so neither a window with a project nor an empty one may write
    // a record.
    ScopedDisable off("workspace.session.restore");
    TempProject site;
    ASSERT_TRUE(create_editor_window(app, "main"));
    ASSERT_TRUE(open_project_window(app, "main", site.root().string(), false, std::nullopt));
    auto empty = project_windows::create_empty_window(app);
    ASSERT_TRUE(empty);
    EXPECT_FALSE(fs::exists(records()));
    // Forgetting a window succeeds although it has no record to remove.
    ASSERT_TRUE(project_windows::forget(app, *empty));
}

TEST_F(WindowsTest, RecordsOfRootsThatAreNotUtf8AreRefused) {
    // The path ends in a lone 0xE9 byte. The record is JSON text, and the root is refused rather
    // than stored with replacements, which would name another folder.
    EXPECT_EQ(project_windows::retain_record(app, window_labels::new_label(window_labels::PROJECT_WINDOW),
                                             fs::path("/tmp/caf\xe9"))
                  .error(),
              "path contains invalid UTF-8 characters");
}

TEST_F(WindowsTest, NewEditorWindowAndItsRoot) {
    ASSERT_TRUE(create_editor_window(app, "main"));
    auto label = project_windows::new_editor_window(app);
    ASSERT_TRUE(label) << label.error();
    EXPECT_TRUE(window_labels::is_project_window(*label));
    // A project window without a project is a successful answer with no root, while main below is
    // an error because its label is not that of a project window.
    EXPECT_EQ(project_windows::project_window_root(app, *label).value(), std::nullopt);
    EXPECT_EQ(project_windows::project_window_root(app, "main").error(),
              "This window does not own a project");

    TempProject site;
    auto opened = open_project_window(app, "main", site.root().string(), false, std::nullopt);
    ASSERT_TRUE(opened);
    // New windows are added at the end of the list, so the last label is the one just opened.
    auto window = app.window_labels().back();
    EXPECT_EQ(project_windows::project_window_root(app, window).value(), site.root().string());

    ScopedDisable off("workspace.newWindow");
    EXPECT_EQ(project_windows::new_editor_window(app).error(), "New windows are disabled in this build");
}

TEST_F(WindowsTest, EditorWindowsCopyTheMainConfiguration) {
    ASSERT_TRUE(create_editor_window(app, "main"));
    auto label = window_labels::new_label(window_labels::PROJECT_WINDOW);
    ASSERT_TRUE(create_editor_window(app, label));
    // The configuration the window was created with, which may differ from the template in the
    // fields the creation sets.
    auto config = app.window_config(label);
    ASSERT_TRUE(config);
    auto expected = context::main_window();
    EXPECT_EQ(config->url, expected.url);
    EXPECT_EQ(config->width, 1280);
    EXPECT_EQ(config->height, 820);
    EXPECT_EQ(config->min_width, 760);
    EXPECT_EQ(config->min_height, 540);
    // Neither a position nor centring is set in the configuration.
    EXPECT_FALSE(config->x);
    EXPECT_FALSE(config->center);
    {
        // The switch is read when a window is created, so the window made above keeps its style
        // and this one gets a visible title bar.
        ScopedDisable off("workspace.titleBarTabs");
        auto plain = window_labels::new_label(window_labels::PROJECT_WINDOW);
        ASSERT_TRUE(create_editor_window(app, plain));
        EXPECT_EQ(app.window_config(plain)->title_bar_style, shell::TitleBarStyle::Visible);
        EXPECT_FALSE(app.window_config(plain)->hidden_title);
    }
    // Creating a window again from its own configuration fails, because a label names one window
    // at a time.
    EXPECT_EQ(app.create_window(*config).error(), "a window with label `" + label + "` already exists");
}

TEST_F(WindowsTest, PresentationAndTitleBarOfEditorWindows) {
    auto label = window_labels::new_label(window_labels::PROJECT_WINDOW);
    ASSERT_TRUE(create_editor_window(app, label));
    auto config = app.window_config(label).value();
    EXPECT_FALSE(config.visible); // shown by its start-up presentation once painted
    EXPECT_EQ(config.title_bar_style, shell::TitleBarStyle::Overlay);
    EXPECT_TRUE(config.hidden_title);
    EXPECT_EQ(config.traffic_light_position, (shell::LogicalPosition{15.0, 24.0}));

    // Without the start-up presentation nothing would show the window later, so it has to be
    // visible from its creation.
    ScopedDisable off("workspace.startupPresentation");
    auto shown = window_labels::new_label(window_labels::PROJECT_WINDOW);
    ASSERT_TRUE(create_editor_window(app, shown));
    EXPECT_TRUE(app.window_config(shown)->visible);
    EXPECT_EQ(app.is_visible(shown), true);
}

TEST(LossyUtf8, IllFormedSubsequencesBecomeOneReplacementEach) {
    // The replacement character U+FFFD in UTF-8, which takes three bytes.
    const std::string r = "\xEF\xBF\xBD";
    // A cut-off but well-started sequence counts as one unit and gets one replacement, while bytes
    // that cannot begin or continue a sequence get one each. A lone 0xE9 after /p/caf turns 7
    // bytes into 6 + 3 = 9.
    struct Case {
        std::string bytes, text;
    } cases[] = {
        {"/p/site", "/p/site"},
        {"/p/caf\xC3\xA9", "/p/caf\xC3\xA9"},
        {"/p/caf\xE9", "/p/caf" + r},
        {"\xF0\x9F\x98", r},                 // a truncated four-byte sequence is one unit
        {"\xE2\x82x", r + "x"},              // two of three bytes, then ASCII
        {"\xC0\xAF", r + r},                 // overlong: neither byte can start a sequence
        {"\xED\xA0\x80", r + r + r},         // a surrogate
        {"\xF4\x90\x80\x80", r + r + r + r}, // past U+10FFFF
        {"\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!"},
        // Longer than a string holds in place: replacements written into a buffer of their size.
        {"caf\xE9 au lait, tr\xE8s bon, \xE0 la carte",
         "caf" + r + " au lait, tr" + r + "s bon, " + r + " la carte"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(support::lossy_utf8(c.bytes), c.text) << c.bytes;
        // The size is computed by a separate function and has to match the converted text, since
        // it gives the length of the buffer to fill.
        EXPECT_EQ(support::lossy_utf8_size(c.bytes), c.text.size()) << c.bytes;
        // Input is valid UTF-8 exactly when the conversion leaves it unchanged; none of the broken
        // cases happens to equal its own result.
        EXPECT_EQ(support::is_utf8(c.bytes), c.bytes == c.text) << c.bytes;
    }
}

TEST_F(WindowsTest, RootsThatAreNotUtf8AreShownWithReplacements) {
    TempDir base;
    // The folder is created with the raw byte in its name, so this test needs a file system that
    // accepts names that are not UTF-8.
    fs::path odd = base.path() / "caf\xE9";
    fs::create_directory(odd);
    auto label = window_labels::new_label(window_labels::PROJECT_WINDOW);
    {
        // The entry is locked for this block alone and is released before the root is asked for
        // below.
        auto window = app.state<project::Workspace>().lock(label);
        window->set(odd);
    }
    // For display the byte becomes a replacement character, unlike in a record, where such a root
    // is refused.
    EXPECT_EQ(project_windows::project_window_root(app, label).value(),
              (base.path() / "caf\xEF\xBF\xBD").string());
}

TEST_F(WindowsTest, ASecondOpeningWhileOneIsUnderWayIsRefused) {
    // Holding this lock stands for another opening in progress. The calls below run on the same
    // thread and have to refuse at once; waiting for the lock would never end.
    std::unique_lock opening(app.state<updater::Updates>().preparation_lock);
    auto label = window_labels::new_label(window_labels::PROJECT_WINDOW);
    EXPECT_EQ(create_editor_window(app, label).error(), "Another editor window is opening");
    EXPECT_EQ(project_windows::create_empty_window(app).error(), "Another editor window is opening");
    EXPECT_TRUE(app.window_labels().empty());
    // The refused empty window leaves no record behind either.
    EXPECT_TRUE(!fs::exists(records()) || fs::is_empty(records()));
}

TEST_F(WindowsTest, CommandLineWindows) {
    TempProject site;
    auto label = project_windows::create_command_window(app, site.root().string());
    ASSERT_TRUE(label) << label.error();
    EXPECT_EQ(root_of(*label), site.root());
    // Without a root the command still opens a window, one that has no project.
    auto empty = project_windows::create_command_window(app, std::nullopt);
    ASSERT_TRUE(empty);
    EXPECT_EQ(root_of(*empty), std::nullopt);
    // The path exists but is a file, so it is refused as a project folder.
    EXPECT_EQ(project_windows::create_command_window(app, site.write("index.html", "<p>").string()).error(),
              "Choose a project folder");
    {
        ScopedDisable off("workspace.open.folders");
        EXPECT_EQ(project_windows::create_command_window(app, site.root().string()).error(),
                  "Opening folders is disabled");
        // With folders off, a window without a root still opens; the switch applies to the root,
        // not to the command.
        EXPECT_TRUE(project_windows::create_command_window(app, std::nullopt));
    }
    // This switch refuses the command altogether, even without a root.
    ScopedDisable off("workspace.commandLine.open");
    EXPECT_EQ(project_windows::create_command_window(app, std::nullopt).error(),
              "Command-line opening is disabled");
}

namespace {

// An editor window is the `main` template under another label, and its pages never show the web
// engine's own context menu.
TEST_F(WindowsTest, EditorWindowsCopyTheMainTemplate) {
    ASSERT_TRUE(create_editor_window(app, "main"));
    auto config = app.window_config("main");
    ASSERT_TRUE(config);
    // A reference to the template itself and not a copy, so the last check would notice if
    // creating a window had changed it.
    const shell::WindowConfig &main = *context::window_template("main");
    EXPECT_EQ(config->url, main.url);
    EXPECT_EQ(config->min_width, main.min_width);
    EXPECT_EQ(config->min_height, main.min_height);
    // Asserted before the script is read by index, since an empty list has no first element.
    ASSERT_EQ(config->initialization_scripts.size(), 1u);
    EXPECT_EQ(
        config->initialization_scripts[0],
        "document.addEventListener('contextmenu', event => event.preventDefault(), { capture: true });");
    EXPECT_TRUE(main.initialization_scripts.empty()); // the template itself stays as it is
}

} // namespace
