/*
 * Checks which state objects and plugins entry::register_application puts into a headless app, and
 * in what order. The tests compare managed_types() with a sequence built here by hand, so adding,
 * removing or moving a registration means changing that sequence too. Each test registers into an
 * app of its own, since a second registration of the same type ends the process.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "context/build_info_testing.h"
#include "app/entry.h"
#include "maintenance/reporting.h"
#include "platform/shell_headless.h"

namespace {

std::vector<std::string> registrations(bool updates) {
    std::vector<std::string> order = {"reporting::Reporting", "terminal::Terminals"};
    // The updater plugin comes third, straight after the terminals. Only the plugin depends on the
    // flag: updater::Updates stays in the list below either way.
    if (updates)
        order.push_back("plugin:updater");
    for (const char *name : {"command_line::CommandLine",
                             "dock_menu::DockTabs",
                             "plugin:dialog",
                             "chat_images::ChatImages",
                             "eml::EmailImports",
                             "project::Workspace",
                             "s3_storage::Plans",
                             "project::StandaloneFiles",
                             "open_items::OpenRequests",
                             "image_import::ImageImports",
                             "git_watch::GitWatches",
                             "project_menu::WorkspaceLifecycle",
                             "project_menu::RecentMenus",
                             "tab_windows::TabWindows",
                             "agent::Jobs",
                             "screenshot_cache::ScreenshotCache",
                             "tools_windows::ToolsWindows",
                             "chat::ActiveTurns",
                             "snippets::SnippetLibrary",
                             "updater::Updates",
                             "startup::Startup",
                             "window_cascade::Restoring"})
        order.push_back(name);
    return order;
}

// Makes a new object on each call, so no two registrations share one.
std::shared_ptr<reporting::Reporting> reporting_state() {
    return std::make_shared<reporting::Reporting>("app.lanternix.desktop");
}

} // namespace

TEST(Registration, TwentyThreeStateObjectsWithThePluginsAtTheirPlaces) {
    shell::HeadlessApp app;
    entry::register_application(app, reporting_state());
    const auto order = app.managed_types();
    EXPECT_EQ(order, registrations(true));
    std::size_t states = 0;
    // Adds one for each name that is not a plugin: 25 names less plugin:updater and plugin:dialog
    // leave 23.
    for (const auto &name : order)
        states += !name.starts_with("plugin:");
    EXPECT_EQ(states, 23u);
}

TEST(Registration, NoUpdaterPluginWhenUpdatesAreOff) {
    // Has to be in force before register_application runs, and lasts until the test's scope ends.
    build_info::testing::ScopedDisable off("workspace.updates.enabled");
    shell::HeadlessApp app;
    entry::register_application(app, reporting_state());
    EXPECT_EQ(app.managed_types(), registrations(false));
}

TEST(Registration, TheReportingStateIsTheOneCreatedBefore) {
    shell::HeadlessApp app;
    auto state = reporting_state();
    // The address is taken before the move, after which the local pointer may be empty.
    auto *created = state.get();
    entry::register_application(app, std::move(state));
    EXPECT_EQ(&app.state<reporting::Reporting>(), created);
    EXPECT_EQ(app.state<reporting::Reporting>().identifier(), "app.lanternix.desktop");
}

TEST(RegistrationDeathTest, ATypeRegisteredTwiceStopsStartUp) {
    // Runs the statement in a freshly executed test process instead of directly after a fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Both the exit code and the text on standard error must match.
    EXPECT_EXIT(
        {
            shell::HeadlessApp app;
            entry::register_application(app, reporting_state());
            entry::register_application(app, reporting_state());
        },
        testing::ExitedWithCode(101), "state for type 'reporting::Reporting' is already managed");
}
