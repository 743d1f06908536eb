/*
 * Checks that project windows left open at the end of one run come back in the next. One headless
 * app opens windows and is dropped, leaving their records on disk; a second app creates `main` and
 * restores from those records, so the files are all that links the two. The tests compare labels,
 * projects and positions, then vary the monitor, the feature switches and the records themselves.
 * `main` must exist and be in place before the restore, because the cascade is measured from it.
 */
#include "windows_fixture.h"

using build_info::testing::ScopedDisable;

namespace {

// The previous session: project windows opened from `main`, left open when the process ended.
std::vector<std::string> previous_session(const std::vector<fs::path> &roots) {
    shell::HeadlessApp app;
    register_window_state(app);
    EXPECT_TRUE(create_editor_window(app, "main"));
    for (const auto &root : roots)
        EXPECT_TRUE(project_windows::open_project_window(app, "main", root.string(), false, std::nullopt));
    auto labels = app.window_labels();
    // `main` was created first, so it is the entry to drop.
    labels.erase(labels.begin());
    return labels;
}

// The next start: `main` at (100, 100), then the restore.
void start(shell::HeadlessApp &app) {
    // A failed ASSERT leaves only this helper; the calling test carries on and fails at its own
    // checks.
    ASSERT_TRUE(create_editor_window(app, "main"));
    ASSERT_TRUE(app.set_position("main", shell::LogicalPosition{100, 100}));
    window_cascade::restore(app);
}

} // namespace

TEST_F(WindowsTest, RecordsSurviveARestartAndComeBackInCascade) {
    TempProject a, b, c;
    auto labels = previous_session({a.root(), b.root(), c.root()});
    ASSERT_EQ(labels.size(), 3u);

    start(app);
    auto restored = app.window_labels();
    ASSERT_EQ(restored.size(), 4u);
    EXPECT_EQ(restored[0], "main");
    std::map<std::string, fs::path> expected{
        {labels[0], a.root()}, {labels[1], b.root()}, {labels[2], c.root()}};
    std::vector<shell::PhysicalPosition> positions;
    for (std::size_t i = 1; i < restored.size(); ++i) {
        // Checked before the lookup below, because operator[] on a map would insert an empty path
        // for an unknown label.
        ASSERT_TRUE(expected.contains(restored[i])) << restored[i]; // each window has its old label back
        EXPECT_EQ(root_of(restored[i]), expected[restored[i]]);
        positions.push_back(app.outer_position(restored[i]).value());
        EXPECT_FALSE(app.window_config(restored[i])->center);
    }
    // In creation order, whatever order the folder listed the records in.
    EXPECT_EQ(positions, (std::vector<shell::PhysicalPosition>{{128, 128}, {156, 156}, {184, 184}}));
    EXPECT_EQ(app.outer_position("main").value(), (shell::PhysicalPosition{100, 100}));

    // The cascade ended with the restore: later windows keep the configured placement.
    auto later = project_windows::create_empty_window(app);
    ASSERT_TRUE(later);
    EXPECT_FALSE(app.window_config(*later)->x);
}

TEST_F(WindowsTest, CascadeFollowsTheScaleOfMainsMonitor) {
    TempProject a;
    previous_session({a.root()});
    // At scale 2 the cascade is counted in logical units: 100 + 28 = 128 logical, which is 256
    // physical. A step of 28 physical pixels would give 228.
    app.set_monitors({{.name = "Retina",
                       .position = {0, 0},
                       .size = {5120, 2880},
                       .work_area = {0, 50, 5120, 2830},
                       .scale = 2}});
    start(app);
    auto labels = app.window_labels();
    ASSERT_EQ(labels.size(), 2u);
    EXPECT_EQ(app.window_config(labels[1])->x, 128);
    EXPECT_EQ(app.outer_position(labels[1]).value(), (shell::PhysicalPosition{256, 256}));
}

TEST_F(WindowsTest, WithoutCascadeWindowsAreRestoredAtTheConfiguredPlacement) {
    TempProject a, b;
    previous_session({a.root(), b.root()});
    // Switched off only after the earlier session has ended, so it affects the restore alone.
    ScopedDisable off("workspace.session.cascadeWindows");
    start(app);
    auto labels = app.window_labels();
    ASSERT_EQ(labels.size(), 3u);
    for (std::size_t i = 1; i < labels.size(); ++i)
        EXPECT_FALSE(app.window_config(labels[i])->x);
}

TEST_F(WindowsTest, WithoutAMonitorThereIsNoCascade) {
    TempProject a;
    previous_session({a.root()});
    app.set_monitors({});
    start(app);
    auto labels = app.window_labels();
    // The window is still restored; only its position is left out.
    ASSERT_EQ(labels.size(), 2u);
    EXPECT_FALSE(app.window_config(labels[1])->x);
}

TEST_F(WindowsTest, BadRecordsAreSkippedAndStayOnDisk) {
    TempProject kept, gone, owned;
    auto labels = previous_session({kept.root()});
    ASSERT_EQ(labels.size(), 1u);
    // Writes the text under a well-formed new label, so a record can only be skipped for its
    // content.
    auto record_of = [&](const std::string &text) {
        auto label = window_labels::new_label(window_labels::PROJECT_WINDOW);
        EXPECT_TRUE(project::atomic_write(record(label), text, true));
        return record(label);
    };
    // In order: a relative path, a folder that does not exist, broken JSON, a number, a string of
    // 40,000 characters, and a folder that `main` already holds when the restore runs.
    std::vector<fs::path> skipped = {
        record_of("\"relative/site\""),
        record_of(support::Json((gone.root() / "missing").string()).dump()),
        record_of("{not json"),
        record_of("42"),
        record_of("\"" + std::string(40'000, 'a') + "\""),
        record_of(support::Json(owned.root().string()).dump()),
    };
    // Here the text stays the same and the file name varies: a malformed id, another kind of
    // window, and a wrong extension.
    auto write_named = [&](const std::string &name) {
        EXPECT_TRUE(project::atomic_write(records() / name, "null", true));
        skipped.push_back(records() / name);
    };
    write_named("project-window-x.json");
    write_named("detached-tab-0f8fad5b-d9cb-469f-a165-70867728950e.json");
    write_named(window_labels::new_label(window_labels::PROJECT_WINDOW) + ".txt");

    // start() is not used because `main` has to take the `owned` project between its creation and
    // the restore.
    ASSERT_TRUE(create_editor_window(app, "main"));
    {
        auto main = app.state<project::Workspace>().lock("main");
        ASSERT_TRUE(main);
        main->set(owned.root());
    }
    window_cascade::restore(app);

    EXPECT_EQ(app.window_labels(), (std::vector<std::string>{"main", labels[0]}));
    for (const auto &path : skipped)
        EXPECT_TRUE(fs::exists(path)) << path;
}

TEST_F(WindowsTest, AnEmptyRecordRestoresAnEmptyWindowOnlyWithNewWindows) {
    auto label = window_labels::new_label(window_labels::PROJECT_WINDOW);
    ASSERT_TRUE(project_windows::retain_record(app, label, std::nullopt));
    {
        ScopedDisable off("workspace.newWindow");
        // A separate app, so this first start leaves the fixture's `app` without windows. The
        // record must outlast it, since the second start restores from the same file.
        shell::HeadlessApp before;
        register_window_state(before);
        start(before);
        EXPECT_EQ(before.window_labels(), std::vector<std::string>{"main"});
    }
    start(app);
    EXPECT_EQ(app.window_labels(), (std::vector<std::string>{"main", label}));
    EXPECT_EQ(root_of(label), std::nullopt);
}
