/*
 * Builds the surroundings an S3 storage test needs and drives them with JSON actions. Each helper
 * that runs something goes through `act`, which parses the action and hands it on with the
 * fixture's own app, workspace and plans. The same `plans` object goes into each call, which is
 * how a plan prepared in one call can be executed in a later one. Tests that talk to a service
 * derive from the suite class, whose single fake service outlives each test.
 */
#pragma once
// A signed-in account (fake cloud keyring), the application data folder in a temporary folder, a
// headless app with windows, a project open in `main`, plans on a manual clock, and helpers that
// run s3_storage actions as the interface would.
#include <gtest/gtest.h>

#include "platform/runtime.h"
#include "platform/shell_headless.h"
#include "storage/s3_storage.h"
#include "support/data_home.h"
#include "support/fake_cloud.h"
#include "support/fake_s3.h"
#include "support/open_project.h"

namespace s3_test {

using support::Json;

inline const char *ACCESS = "AKSTORAGE";
inline const char *SECRET = "storage-secret-key";

inline std::string text(const Result<Json> &r) {
    return r ? support::dump(*r) : r.error();
}

// Members are built in the order they are declared and destroyed in reverse. `home` takes its path
// from `data` and `plans` refers to `clock`, so each must stay below the member it uses.
struct Storage {
    TempDir data;
    ScopedDataHome home{data.path()};
    testing_support::FakeCloud cloud;
    shell::HeadlessApp app;
    OpenProject project;
    runtime::ManualClock clock;
    s3_storage::Plans plans{clock};
    connection_profiles::Scope scope;
    std::filesystem::path folder;

    // With `signed_in` false, `scope` stays default-constructed and `folder` empty.
    explicit Storage(bool signed_in = true) {
        if (signed_in) {
            cloud.seed(cloud::Tokens{cloud::GrantKind::oauth, "opaque-token", "r",
                                     testing_support::FakeCloud::NOW + 3600, "ctx-1", std::nullopt});
            // Read only after the seeding above, since the scope is that of the current account.
            scope = connection_profiles::Scope::current("main").value();
            folder = scope.app_directory().value();
        }
        for (std::string label : {"main", "w2", "w3", "w4", "w5"}) {
            shell::WindowConfig window;
            window.label = label;
            (void)app.create_window(window);
            // The other windows get the same root as `main`, so an action under any of these
            // labels finds the same project.
            if (label != "main")
                project.workspace.lock(label)->set(project.files.root());
        }
    }

    std::string root() const { return project.files.root().string(); }

    // An action that cannot be read comes back as an error just like one that is refused, so tests
    // check both the same way.
    Result<Json> act(const Json &action, std::string_view label = "main") {
        auto read = s3_storage::read_action(action);
        if (!read)
            return fail(read.error());
        return s3_storage::s3_storage(app, label, project.workspace, std::move(*read), plans);
    }

    // The id here is a filler: `connect` takes the real one from the reply, and tests that store a
    // config themselves set their own.
    static Json config(const std::string &origin, const std::string &kind = "signed",
                       const std::string &bucket = "site") {
        return Json{{"id", "ignored"},    {"name", "Fake"},        {"provider", "compatible"},
                    {"endpoint", origin}, {"region", "us-east-1"}, {"pathStyle", true},
                    {"bucket", bucket},   {"publicUrl", nullptr},  {"urlKind", kind}};
    }
    static Json credentials(const std::string &secret = SECRET) {
        return Json{{"accessKey", ACCESS}, {"secretKey", secret}};
    }
    // Saves a connection to the fake service; its id.
    std::string connect(const std::string &origin, const std::string &kind = "signed") {
        // A failure is recorded without stopping the test, because a fatal assertion cannot be
        // used in a function that returns a value; the caller then gets an empty id.
        auto saved =
            act(Json{{"kind", "connect"}, {"config", config(origin, kind)}, {"credentials", credentials()}});
        EXPECT_TRUE(saved) << saved.error();
        return saved ? (*saved)["id"].get<std::string>() : std::string();
    }
    // Only builds the request. Pass it to `act`, then give the resulting plan to `execute`.
    Json transfer(const std::string &operation, const std::string &path, const std::string &kind,
                  const std::string &connection, const std::string &key, const std::string &bucket = "site") {
        return Json{{"kind", "prepare"},
                    {"root", root()},
                    {"request",
                     {{"operation", operation},
                      {"path", path},
                      {"kind", kind},
                      {"connection", connection},
                      {"bucket", bucket},
                      {"key", key}}}};
    }
    Result<Json> execute(const std::string &plan, std::string_view label = "main") {
        return act(Json{{"kind", "execute"}, {"plan", plan}}, label);
    }
};

// One fake S3 service per suite: starting it is the slow part.
class FakeS3Suite : public testing::Test {
protected:
    static void SetUpTestSuite() {
        fake = new testing_support::FakeS3();
        fake->setup({{ACCESS, SECRET, std::nullopt}}, "us-east-1", {"site"});
    }
    static void TearDownTestSuite() {
        delete fake;
        fake = nullptr;
    }
    // Settings made on the shared service would reach the next test, so they are reset here. A
    // derived class that overrides this must call it.
    void SetUp() override {
        fake->clear_fault();
        fake->page_size(0);
        fake->clear_log();
    }
    static inline testing_support::FakeS3 *fake = nullptr;
};

} // namespace s3_test
