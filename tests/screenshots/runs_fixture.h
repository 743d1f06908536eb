/*
 * Points the process-wide test hooks at this fixture's own server and clock for one test and
 * clears them afterwards. request() sends an operation through the command entry point, and
 * start() scripts the reply that names a run and then uses request() to create it. hold(),
 * wait_for_download() and let_go() form a gate between the server's handler and the test, sharing
 * one mutex, one condition variable and two flags.
 */
#pragma once
// A connected account (a fresh record of context "ctx-1" in the in-memory keyring), a window
// "main" showing a project, and one loopback HTTPS fake standing in for the API host and the
// screenshot storage host; the cache lives in the test's own data folder.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "screenshots/runs.h"
#include "platform/runtime.h"
#include "platform/shell_headless.h"
#include "platform/window_config.h"
#include "project/project.h"
#include "support/data_home.h"
#include "support/fake_cloud.h"
#include "support/temp_project.h"

namespace screenshot_runs_fixture {

using support::Json;
using testing_support::FakeCloud;
using testing_support::Reply;

// The entries are out of order on purpose for the sorting check, outlook has no name, and retired
// has no modes and so cannot be chosen.
inline const std::string CATALOGUE = R"({"data":{"apps":{
    "yahoo":{"name":"Yahoo","modes":["light","dark","forced_dark"]},
    "gmail":{"name":"Gmail","modes":["light","dark"]},
    "outlook":{"modes":["light","dark","forced_dark"]},
    "retired":{"name":"Old","modes":[]}}},"meta":{"credits":{"left":5}}})";
inline constexpr const char *RUN = "0b5e3f5e-8c1a-4f4e-9d7b-2a6c3e1f9a10";

// Eight signature bytes, then fill up to size. Another fill changes the contents but not the
// length; a size below 8 would cut the signature.
inline std::string png(char fill = 'p', std::size_t size = 24) {
    std::string bytes("\x89PNG\r\n\x1a\n", 8);
    bytes.resize(size, fill);
    return bytes;
}

class ScreenshotRunsTest : public ::testing::Test {
protected:
    ScreenshotRunsTest() {
        cloud.seed(cloud::Tokens{cloud::GrantKind::oauth, "opaque-1", "refresh-1", FakeCloud::NOW + 3600,
                                 "ctx-1", std::nullopt});
        lanternix_api::testing::set_api_origin(cloud.server.origin());
        lanternix_api::testing::set_clock(&clock);
        // URLs keep the storage host's name while the connection goes to the loopback server.
        cloud::testing::set_connect_to(
            {"storage.lanternix.app:443:127.0.0.1:" + std::to_string(cloud.server.port())});
        app.manage(std::make_shared<screenshot_cache::ScreenshotCache>());
        shell::WindowConfig window;
        window.label = "main";
        (void)app.create_window(window);
        // Only main is given a root, so a request under the label other does not match any
        // project.
        workspace.lock("main")->set(project.root());
        cloud.server.script("GET", "/apps", {Reply{200, CATALOGUE}});
    }
    ~ScreenshotRunsTest() override {
        // The run table outlives the fixture, so runs left under either label would be seen by the
        // next test.
        lanternix_api::close_window("main");
        lanternix_api::close_window("other");
        lanternix_api::testing::set_api_origin(std::nullopt);
        // The hook holds the address of a member, so it has to be cleared before the clock is
        // destroyed.
        lanternix_api::testing::set_clock(nullptr);
        cloud::testing::set_connect_to({});
    }

    Result<Json> request(std::string_view operation, const Json &arguments,
                         std::string_view context = "oauth:ctx-1", std::string_view label = "main") {
        return lanternix_api::cloud_api_request(app, label, workspace, project.root().string(), operation,
                                                context, arguments);
    }
    // Starts a run of RUN in the given clients.
    Json start(const Json &clients) {
        cloud.server.script("POST", "/screenshots",
                            {Reply{200, std::string(R"({"meta":{"uuid":")") + RUN + "\"}}"}});
        auto started = request("create", Json{{"subject", "Hi"}, {"html", "<p>x</p>"}, {"clients", clients}});
        EXPECT_TRUE(started) << started.error();
        return started.value_or(Json());
    }
    screenshot_cache::Store store() { return screenshot_cache::Store::app(app).value(); }

    // GET `path` is answered with `reply` only once the test lets go of it.
    void hold(std::string path, Reply reply) {
        cloud.server.on("GET", std::move(path), [this, reply](const auto &) {
            // Waiting gives up the mutex, which is what lets the test thread set release. Neither
            // flag is reset, so a fixture has one gate: after let_go, later requests pass straight
            // through.
            std::unique_lock lock(mutex);
            entered = true;
            changed.notify_all();
            changed.wait(lock, [&] { return release; });
            return reply;
        });
    }
    void wait_for_download() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return entered; });
    }
    void let_go() {
        {
            std::lock_guard lock(mutex);
            release = true;
        }
        changed.notify_all();
    }

    // Members are destroyed in reverse order, so the mutex and condition variable go before the
    // server. A held request must be let go and finished before the test ends. home also has to
    // come before data, which uses its path.
    FakeCloud cloud;
    TempDir home;
    ScopedDataHome data{home / "data"};
    TempProject project;
    shell::HeadlessApp app;
    project::Workspace workspace;
    runtime::ManualClock clock;
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false, release = false;
};

} // namespace screenshot_runs_fixture
