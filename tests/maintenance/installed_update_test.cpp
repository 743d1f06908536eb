// Updating the application as `make install` lays it out: the build installed into a scratch
// prefix, a newer package written by the packaging script and served by a loopback update host,
// the installed folder swapped for it, and the relaunched executable reporting the new version.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <signal.h>
#include <sys/wait.h>
#include <thread>

#include "app/system_events.h"
#include "context/configuration.h"
#include "maintenance/update_commands.h"
#include "maintenance/updater.h"
#include "maintenance/updater_testing.h"
#include "menus/project_menu.h"
#include "platform/shell_headless.h"
#include "support/fake_http_server.h"
#include "support/scoped_env.h"
#include "update_fixture.h"

namespace {

using namespace update_fixture;
using support::Json;
using testing_support::FakeHttpServer;
using testing_support::Reply;
namespace fs = std::filesystem;

// Every file of a folder with its bytes and mode, to show a folder left exactly as it was.
std::map<std::string, std::string> snapshot(const fs::path &folder) {
    // Keys are paths relative to the folder, so two maps compare equal only if the same names
    // exist with the same contents; a file added or missing shows up as well as a changed one.
    std::map<std::string, std::string> files;
    for (const auto &entry : fs::recursive_directory_iterator(folder)) {
        const auto name = fs::relative(entry.path(), folder).string();
        const auto mode = std::to_string(int(entry.symlink_status().permissions()));
        // is_regular_file follows links while symlink_status does not, so a link to a file is
        // recorded with the link's own mode and its target's bytes. Directories get their mode
        // alone.
        files[name] = entry.is_regular_file() ? mode + ":" + read(entry.path()) : mode;
    }
    return files;
}

// Installs the real build, publishes a newer package for it and points the updater at both, so a
// test only has to check, install and look at the folder. The members depend on their order: the
// paths, keys and TMPDIR are all built from scratch, which must come first and so is destroyed
// last.
class InstalledUpdate : public ::testing::Test {
protected:
    Scratch scratch;
    ScopedEnv tmp{"TMPDIR", scratch.path.c_str()};
    Keys keys{scratch.path, "release"};
    FakeHttpServer server;
    shell::HeadlessApp app;
    fs::path prefix = scratch.path / "prefix";
    fs::path folder;
    fs::path report;
    std::string package;
    // -1 means there is no child. end_old must test for it, because kill with -1 would signal
    // every process this user may signal, and with 0 the whole process group.
    pid_t old = -1;

    void SetUp() override {
        run(quote(LX_CMAKE) + " --install " + quote(LX_BUILD_DIR) + " --prefix " + quote(prefix.string()));
        folder = prefix / "lib" / "lanternix";
        report = scratch.path / "relaunched";

        // A newer version, kept small: an application folder whose executable reports its version,
        // with the installed opener beside it, packed and signed by the packaging script.
        Scratch build;
        auto newer = make_application_folder(build.path, "lanternix", NEWER);
        fs::copy_file(folder / "bin" / "lanternix-open", newer / "bin" / "lanternix-open");
        // The script takes the folder, the secret key, the output folder and the address where the
        // package will be found. That address has to match the path serve() answers on.
        run(quote(LX_SOURCE_DIR "/scripts/make-package") + " " + quote(newer.string()) + " " +
            quote(keys.secret.string()) + " " + quote((build.path / "out").string()) + " " +
            quote(server.origin() + "/package.tar.gz"));
        package = read(build.path / "out" / (std::string("lanternix-") + NEWER + "-linux-x86_64.tar.gz"));
        const std::string manifest = read(build.path / "out" / "latest.json");
        // The manifest is captured by value because the handler goes on answering after SetUp and
        // its locals are gone.
        server.on("GET", "/latest.json", [manifest](const auto &) { return Reply{200, manifest}; });
        serve(package);

        // The running process is the test binary, so the updater has to be told that the installed
        // executable is the one to update.
        updater::testing::set_executable(folder / "bin" / "lanternix");
        context::set_updater_settings({{server.origin() + "/latest.json"}, keys.public_key, true});
        app.manage(std::make_shared<updater::Updates>());
        app.manage(std::make_shared<project_menu::WorkspaceLifecycle>());
        app.on_run_event([this](shell::RunEvent &event) { system_events::handle_app_event(app, event); });
        // The label matters: the update commands and the ready answer in install() all name the
        // window "main".
        ASSERT_TRUE(app.create_window(shell::WindowConfig{.label = "main"}));
        // The process the relaunch waits for, standing in for this application.
        old = ::fork();
        // After a fork the child has only the calling thread, so it does nothing but wait for a
        // signal. _exit skips the exit handlers and static destructors that belong to the test
        // process.
        if (old == 0) {
            ::pause();
            ::_exit(0);
        }
        updater::testing::set_relaunch(old, std::nullopt);
        // The relaunched executable gets these arguments: the first is the file it writes its
        // report to, the second comes back in that report as "a.html".
        app.state<updater::Updates>().arguments = {report.string(), "a.html"};
    }
    void end_old() {
        // Makes a second call harmless, since TearDown calls this again after a test that already
        // ended the child.
        if (old <= 0)
            return;
        ::kill(old, SIGKILL);
        ::waitpid(old, nullptr, 0);
        // Once reaped, the pid may be given to another process, so it must not be signalled again.
        old = -1;
    }
    void TearDown() override {
        end_old();
        {
            // The preparation is shared with the update commands, which may run on other threads,
            // hence the lock.
            std::lock_guard lock(app.state<updater::Updates>().preparation_lock);
            app.state<updater::Updates>().preparation.reset();
        }
        // The executable and relaunch overrides outlive the fixture, so they are undone here along
        // with the updater settings; otherwise later tests in this process would inherit them.
        updater::testing::reset();
        context::set_updater_settings(context::default_updater_settings());
        run(quote(LX_CMAKE) + " -DBUILD=" + quote(LX_BUILD_DIR) + " -DROOT=" + quote(prefix.string()) +
            " -P " + quote(LX_SOURCE_DIR "/cmake/uninstall.cmake"));
    }

    // The tampered test calls this again after SetUp to have other bytes answered at the same
    // address, while the manifest stays as it was.
    void serve(const std::string &bytes) {
        server.on("GET", "/package.tar.gz", [bytes](const auto &) {
            return Reply{200, bytes, "application/octet-stream"};
        });
    }

    // Installs the version the check found, the main window answering ready.
    Result<Json> install() {
        // Declared before the future so that it outlives it: the polling thread holds a reference
        // to this flag.
        std::atomic<bool> done = false;
        // The install call waits for the window's answer, so the answer has to come from a second
        // thread. It polls for at most 1000 × 10 ms, about ten seconds, and hands the event's text
        // payload back with its answer.
        auto ready = std::async(std::launch::async, [this, &done] {
            for (int i = 0; i < 1000 && !done; ++i) {
                for (const auto &event : app.events_named("lanternix:prepare-for-update"))
                    return updater::desktop_update_prepared(app, "main", event.payload.get<std::string>(),
                                                            true);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return Result<Json>(fail("never asked"));
        });
        auto installed = updater::desktop_update_install(app, "main", NEWER, std::nullopt);
        // Stops the polling at once when the install ended without asking the window anything.
        done = true;
        if (!installed) {
            (void)ready.get();
        } else {
            std::lock_guard lock(app.state<updater::Updates>().preparation_lock);
            app.state<updater::Updates>().preparation.reset(); // the process would be gone by now
        }
        return installed;
    }
};

TEST_F(InstalledUpdate, TheInstalledFolderIsReplacedAndTheNewVersionRelaunched) {
    EXPECT_TRUE(updater::available());
    // The check has to come first, since install() takes the version it found.
    EXPECT_EQ(error_of(updater::desktop_update_check(app, "main", false)),
              std::string("(ok) {\"version\":\"") + NEWER + "\"}");
    EXPECT_EQ(error_of(install()), "(ok) null");
    EXPECT_EQ(read(folder / "lanternix-application"),
              std::string("# Lanternix application folder v1\nversion=") + NEWER + "\n");
    EXPECT_EQ(entries_with_prefix(folder.parent_path(), ".lanternix-update-").size(), 1u)
        << "the old version stays while this process runs";

    // The relaunch waits for this process to end, so nothing is reported before this call.
    end_old();
    // The file may exist before its text is written, so the loop waits for content too, for up to
    // 200 × 50 ms, ten seconds.
    for (int i = 0; i < 200 && !(fs::exists(report) && !read(report).empty()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(read(report), std::string(NEWER) + " a.html\n")
        << "the relaunched executable reports its version";
    for (int i = 0; i < 200 && !entries_with_prefix(folder.parent_path(), ".lanternix-update-").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(entries_with_prefix(folder.parent_path(), ".lanternix-update-").empty())
        << "the old version is removed once the new one started";
}

TEST_F(InstalledUpdate, ATamperedPackageLeavesTheFolderByteIdentical) {
    std::string tampered = package;
    // One flipped bit in the middle keeps the length the same, so only a check of the contents can
    // notice it.
    tampered[tampered.size() / 2] ^= 0x01;
    serve(tampered);
    const auto before = snapshot(folder);
    // The check still succeeds because the manifest is unchanged; the bad bytes only matter once
    // the package is fetched by the install.
    ASSERT_TRUE(updater::desktop_update_check(app, "main", false));
    EXPECT_EQ(error_of(install()), "failed");
    EXPECT_EQ(snapshot(folder), before);
    EXPECT_TRUE(entries_with_prefix(folder.parent_path(), ".lanternix-update-").empty());
    // No report means that no executable was relaunched either.
    EXPECT_FALSE(fs::exists(report));
}

} // namespace
