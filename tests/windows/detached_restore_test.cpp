// Start-up: detached-tab windows and e-mail windows of the previous session come back.
#include <fstream>

#include "windows/tab_windows.h"
#include "windows/untitled.h"
#include "windows_fixture.h"

using build_info::testing::ScopedDisable;

namespace {

// Records are written by hand before start(), which stands for the files a previous session left
// behind.
struct DetachedRestore : WindowsTest {
    fs::path folder(std::string_view name) const { return data.path() / context::IDENTIFIER / name; }
    // Returns the label used, so that a test can look for the window or the file later.
    std::string write_record(std::string_view json, std::string label = "") {
        if (label.empty())
            label = window_labels::new_label(window_labels::DETACHED_TAB);
        fs::create_directories(folder("detached-tabs"));
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before the restore reads it.
        std::ofstream(folder("detached-tabs") / (label + ".json")) << json;
        return label;
    }
    void start() {
        ASSERT_TRUE(create_editor_window(app, "main"));
        // Restored windows are placed relative to main, so main gets a known position before the
        // restore runs.
        ASSERT_TRUE(app.set_position("main", shell::LogicalPosition{100, 100}));
        window_cascade::restore(app);
    }
    tab_windows::TabWindows &registry() { return app.state<tab_windows::TabWindows>(); }
};

} // namespace

TEST_F(DetachedRestore, RecordsReopenUnderTheirLabelsInTheCascade) {
    auto settings = write_record(R"({"kind":"settings"})");
    auto empty = write_record(R"({"kind":"empty"})");
    auto empty_with_work = write_record(R"({"kind":"empty"})");
    auto broken = write_record(R"({"kind":"text"})");
    // The label has the right prefix but no valid identifier after it, so no window opens for it.
    write_record(R"({"kind":"settings"})", "detached-tab-not-a-uuid");
    // Retained untitled work is what separates this empty tab from the one above: this one
    // reopens, the other stays closed.
    ASSERT_TRUE(untitled::retain_untitled_session(app, empty_with_work,
                                                  untitled::UntitledSession{{{"untitled://1", "x"}}}));
    auto eml = window_labels::new_label(window_labels::EML_WINDOW);
    ASSERT_TRUE(
        untitled::retain_untitled_session(app, eml, untitled::UntitledSession{{{"untitled://1", "y"}}}));

    start();
    auto labels = app.window_labels();
    std::set<std::string> opened(labels.begin() + 1, labels.end());
    EXPECT_EQ(opened, (std::set<std::string>{settings, empty_with_work, eml}));
    EXPECT_EQ(labels.back(), eml); // e-mail windows after the detached tabs
    EXPECT_EQ(support::dump(support::Json(tab_windows::load_detached_tab(settings, registry()).value())),
              R"({"tab":{"kind":"settings"},"raster":null})");
    // A record that is not reopened stays for a later start; so does one that cannot be read.
    EXPECT_TRUE(fs::exists(folder("detached-tabs") / (empty + ".json")));
    EXPECT_TRUE(fs::exists(folder("detached-tabs") / (broken + ".json")));
    // Steps of 28 from main at 100: the first window is at 128 and the third at 100 + 3 * 28 =
    // 184. The mail window continues the same cascade.
    EXPECT_EQ(app.outer_position(labels[1]).value(), (shell::PhysicalPosition{128, 128}));
    EXPECT_EQ(app.outer_position(labels[3]).value(), (shell::PhysicalPosition{184, 184}));
}

TEST_F(DetachedRestore, AtMostTwentyFourEntriesAreLookedAt) {
    for (int i = 0; i < 30; ++i)
        write_record(R"({"kind":"settings"})");
    start();
    // Of the 30 records MAX_WINDOWS are opened, and the added 1 is main.
    EXPECT_EQ(app.window_labels().size(), 1 + tab_windows::MAX_WINDOWS);
}

TEST_F(DetachedRestore, KindsOffInThisBuildStayClosed) {
    auto untitled_tab = write_record(R"({"kind":"untitled","path":"untitled://1","content":"x"})");
    auto bindings = write_record(R"({"kind":"keyBindings"})");
    ScopedDisable off_recovery("workspace.session.untitledRecovery");
    ScopedDisable off_bindings("workspace.keyBindings");
    // Both records are valid, so the two switches are what keeps them closed.
    start();
    EXPECT_EQ(app.window_labels(), std::vector<std::string>{"main"});
}
