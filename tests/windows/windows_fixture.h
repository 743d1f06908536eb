/*
 * Gives window tests an app they can drive without a display, and helpers to look at what
 * happened. Constructing the fixture redirects the data folder, creates the app and then registers
 * state and handlers, so a derived class can create windows in its own constructor. Tests then
 * read record files, project roots and event targets back.
 */
#pragma once
// A headless application with the state objects of the window Parts registered, the window
// events routed to the lifecycle as the application routes them, and the application data folder
// pointed at a temporary folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include "context/build_info_testing.h"
#include "context/configuration.h"
#include "maintenance/updater.h"
#include "menus/project_menu.h"
#include "platform/shell_headless.h"
#include "project/project.h"
#include "project/standalone_files.h"
#include "support/data_home.h"
#include "support/json.h"
#include "support/temp_project.h"
#include "support/utf8.h"
#include "windows/editor_window.h"
#include "windows/project_windows.h"
#include "windows/tab_windows.h"
#include "windows/cascade.h"
#include "windows/labels.h"

namespace fs = std::filesystem;

inline void register_window_state(shell::App &app) {
    app.manage(std::make_shared<project::Workspace>());
    app.manage(std::make_shared<project::StandaloneFiles>());
    app.manage(std::make_shared<project_menu::WorkspaceLifecycle>());
    app.manage(std::make_shared<window_cascade::Restoring>());
    app.manage(std::make_shared<updater::Updates>());
    app.manage(std::make_shared<tab_windows::TabWindows>());
    // The handler keeps a reference to the app, so it must not be called after the app is gone.
    // The project lifecycle sees each event before the tab windows do.
    app.on_window_event([&app](shell::WindowEvent &event) {
        project_menu::handle_window(app, event);
        tab_windows::handle_window(app, event);
    });
}

class WindowsTest : public ::testing::Test {
protected:
    WindowsTest() { register_window_state(app); }
    // Keeps build switches changed by one test from carrying over into the next in the same
    // process.
    ~WindowsTest() override { build_info::testing::restore_all(); }

    fs::path records() const { return data.path() / context::IDENTIFIER / "project-windows"; }
    fs::path record(const std::string &label) const { return records() / (label + ".json"); }
    std::optional<fs::path> root_of(const std::string &label) {
        // The root is returned by value and the lock ends with this statement, so a caller holds
        // no lock while it goes on.
        return **app.state<project::Workspace>().lock(label);
    }
    project_menu::WorkspaceLifecycle &lifecycle() { return app.state<project_menu::WorkspaceLifecycle>(); }
    // A window whose interface has announced itself.
    void ready(const std::string &label, std::optional<bool> menu_ready = std::nullopt) {
        // A failed ASSERT leaves only this helper; the calling test runs on.
        ASSERT_TRUE(project_menu::workspace_lifecycle_ready(app, label, lifecycle(), menu_ready));
    }
    std::vector<std::string> targets(std::string_view event) const {
        std::vector<std::string> labels;
        // An event without a target is listed as "*". Sorting makes the result independent of
        // sending order, and repeats are kept, so an event sent twice shows twice.
        for (auto &e : app.events_named(event))
            labels.push_back(e.target.value_or("*"));
        std::sort(labels.begin(), labels.end());
        return labels;
    }

    // Members are built in this order and destroyed in reverse: the folder exists before the data
    // home points to it, and the app goes first.
    TempDir data;
    ScopedDataHome home{data.path()};
    shell::HeadlessApp app;
};
