/*
 * Runs the update commands end to end: a loopback host serves a signed manifest and package, and a
 * scratch bundle plays the installed application. A check records the candidate release, a
 * download stages its package on that candidate, and an installation asks the windows to prepare,
 * waits for their answers and then replaces the bundle. The windows are played by threads that
 * watch the recorded events and answer by command. The candidate and the running preparation live
 * in the shared Updates state, while the executable path, limits and settings are process-wide and
 * must be put back after each test.
 */
#include <gtest/gtest.h>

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

// A headless application running from a bundle in a scratch folder, whose updater asks a loopback
// HTTPS host signed by a key made for the test.
class UpdateTest : public ::testing::Test {
protected:
    // Must stay the first member: the temporary folder and the keys below are initialised from its
    // path. Pointing TMPDIR into it lets a test look for leftover download files there.
    Scratch scratch;
    ScopedEnv tmp{"TMPDIR", scratch.path.c_str()};
    Keys keys{scratch.path, "release"};
    FakeHttpServer server;
    shell::HeadlessApp app;
    fs::path bundle;
    std::string package;

    void SetUp() override {
        bundle = make_bundle(scratch.path / "Applications", "Lanternix", "old");
        // A folder of its own for the new version, which is needed only until it is packed: the
        // tests use the packed bytes.
        Scratch build;
        auto payload = make_bundle(build.path, "Lanternix", "new");
        // Large enough for a first report and a final one.
        write(payload / "Contents" / "Resources" / "noise", support::random_bytes(100'000));
        package = pack(payload);
        // Makes the updater believe it runs from the scratch bundle. With a path outside a bundle
        // the commands answer "unavailable".
        updater::testing::set_executable(bundle / "Contents" / "MacOS" / "lanternix");
        context::set_updater_settings({{server.origin() + "/latest.json"}, keys.public_key, true});
        app.manage(std::make_shared<updater::Updates>());
        app.manage(std::make_shared<project_menu::WorkspaceLifecycle>());
        // Sends run events through the application's own handler, so an exit in these tests takes
        // the same path as in the running program.
        app.on_run_event([this](shell::RunEvent &event) { system_events::handle_app_event(app, event); });
        // Two windows, so that a preparation has to gather more than one answer and one of them
        // can refuse or stay silent.
        for (const char *label : {"main", "second"})
            ASSERT_TRUE(app.create_window(shell::WindowConfig{.label = label}));
        publish(NEWER, package);
    }
    // Held windows go first, while the application and its state are still there. The overrides
    // outlive the fixture, so they are reset for the next test.
    void TearDown() override {
        release_held();
        updater::testing::reset();
        context::set_updater_settings(context::default_updater_settings());
    }

    // The signature covers the package bytes together with a "version:" text, so each version
    // needs its own. The handlers hold copies of the manifest and bytes, and publishing again
    // replaces what the host answers.
    void publish(const std::string &version, const std::string &bytes, std::string url = "") {
        if (url.empty())
            url = server.origin() + "/package.tar.gz";
        Json manifest{{"version", version},
                      {"pub_date", "2026-12-01T00:00:00Z"},
                      {"platforms",
                       {{"linux-x86_64", {{"url", url}, {"signature", keys.sign(bytes, "version:" + version)}}}}}};
        server.on("GET", "/latest.json", [manifest](const auto &) { return Reply{200, manifest.dump()}; });
        server.on("GET", "/package.tar.gz",
                  [bytes](const auto &) { return Reply{200, bytes, "application/octet-stream"}; });
    }

    updater::Updates &updates() { return app.state<updater::Updates>(); }
    // Windows still held after an installation (the process would be gone by now) are let go, so
    // their calls end.
    void release_held() {
        // Declared before the lock, so it is destroyed after the lock is released: the preparation
        // ends without the mutex held.
        std::optional<updater::Preparation> ended;
        std::lock_guard lock(updates().preparation_lock);
        ended = std::move(updates().preparation);
        // A moved-from optional still counts as holding a value, so only the reset makes the state
        // read as having no preparation.
        updates().preparation.reset();
    }
    std::optional<fs::path> staged_file() {
        auto guard = updater::CandidateGuard::take(updates().candidate);
        // Gives none both when there is no candidate and when the candidate has nothing staged
        // yet.
        if (!guard.value() || !guard.value()->staged)
            return std::nullopt;
        return guard.value()->staged->path();
    }

    // Answers each window's preparation request as `answers` says, each on a thread of its own
    // (an answer of true waits until the preparation ends). Returns the answers' replies.
    std::vector<std::future<Result<Json>>> answer(std::vector<std::pair<std::string, bool>> answers) {
        // A future from std::async waits for its thread when destroyed. A test that leaves windows
        // held must therefore release them before these futures go out of scope, or it hangs.
        std::vector<std::future<Result<Json>>> replies;
        for (auto &[label, ready] : answers)
            replies.push_back(std::async(std::launch::async, [this, label, ready] {
                // Polls for at least ten seconds (1000 times 10 ms). It answers the first recorded
                // event for its window, and recorded events stay, so the helper fits one
                // preparation per test.
                for (int i = 0; i < 1000; ++i) {
                    for (const auto &event : app.events_named("lanternix:prepare-for-update"))
                        if (event.target == label)
                            return updater::desktop_update_prepared(app, label, event.payload.get<std::string>(), ready);
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                return Result<Json>(fail("never asked"));
            }));
        return replies;
    }

    std::vector<Json> progress() {
        std::vector<Json> messages;
        for (const auto &m : app.channel_messages())
            messages.push_back(m.message);
        return messages;
    }
};

TEST_F(UpdateTest, OutsideABundleEveryCommandIsUnavailable) {
    updater::testing::set_executable("/usr/bin/lanternix");
    EXPECT_EQ(error_of(updater::desktop_update_check(app, "main", false)), "unavailable");
    EXPECT_EQ(error_of(updater::desktop_update_download(app, "main", NEWER)), "unavailable");
    EXPECT_EQ(error_of(updater::desktop_update_install(app, "main", NEWER, std::nullopt)), "unavailable");
    EXPECT_EQ(error_of(updater::desktop_update_prepared(app, "main", support::uuid_v4(), true)), "unavailable");
    // The refusal comes before any network use.
    EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(UpdateTest, OnlyTheFirstAutomaticCheckFromMainAsks) {
    // An automatic check from another window gets null without a request, and it does not use up
    // the single automatic check: the one from main still asks.
    EXPECT_EQ(updater::desktop_update_check(app, "second", true).value(), Json(nullptr));
    EXPECT_EQ(server.count("GET", "/latest.json"), 0u);
    EXPECT_EQ(updater::desktop_update_check(app, "main", true).value(), (Json{{"version", NEWER}}));
    EXPECT_EQ(updater::desktop_update_check(app, "main", true).value(), Json(nullptr));
    EXPECT_EQ(server.count("GET", "/latest.json"), 1u);
    // A check the user asks for is not limited, so the host sees a second request.
    EXPECT_EQ(updater::desktop_update_check(app, "main", false).value(), (Json{{"version", NEWER}}));
    EXPECT_EQ(server.count("GET", "/latest.json"), 2u);
}

TEST_F(UpdateTest, ACheckKeepsTheSameReleaseAndDropsAWithdrawnOne) {
    ASSERT_TRUE(updater::desktop_update_check(app, "main", false));
    // The download after << runs only if the first one failed, to print its error code.
    ASSERT_TRUE(updater::desktop_update_download(app, "main", NEWER)) << error_of(updater::desktop_update_download(app, "main", NEWER));
    auto staged = staged_file();
    ASSERT_TRUE(staged);
    // The same release is found again. The same staged path and the single package request show
    // that nothing was fetched twice.
    ASSERT_TRUE(updater::desktop_update_check(app, "main", false));
    EXPECT_EQ(staged_file(), staged) << "the same version and signature keep the staged package";
    EXPECT_EQ(server.count("GET", "/package.tar.gz"), 1u);

    // The candidate is dropped together with its file on disk. The version the window still names
    // then matches nothing, hence "changed" from both commands.
    publish("0.0.1", package); // nothing newer than ours
    EXPECT_EQ(updater::desktop_update_check(app, "main", false).value(), Json(nullptr));
    EXPECT_FALSE(fs::exists(*staged));
    EXPECT_EQ(error_of(updater::desktop_update_download(app, "main", NEWER)), "changed");
    EXPECT_EQ(error_of(updater::desktop_update_install(app, "main", NEWER, std::nullopt)), "changed");
}

TEST_F(UpdateTest, RefusedTransfersFail) {
    // A null check means the check must succeed. When the check itself fails there is no
    // candidate, so the download after it answers "changed" and not "failed". A bad package
    // address or signature shows only at the download.
    struct Case {
        const char *name;
        std::function<void()> arrange;
        const char *check;    // answer of the check
        const char *download; // answer of the download after it
    } cases[] = {
        {"manifest over http",
         [&] { context::set_updater_settings({{"http://127.0.0.1:1/latest.json"}, keys.public_key, true}); }, "failed",
         "changed"},
        {"package over http", [&] { publish(NEWER, package, "http://127.0.0.1:1/package.tar.gz"); }, nullptr, "failed"},
        {"signature of another package", [&] {
             // Signs other bytes correctly, then serves the real package under that signature: the
             // signature is well formed and fails only because the content differs.
             publish(NEWER, "other bytes");
             server.on("GET", "/package.tar.gz", [this](const auto &) { return Reply{200, package}; });
         }, nullptr, "failed"},
    };
    for (const auto &c : cases) {
        c.arrange();
        auto checked = updater::desktop_update_check(app, "main", false);
        if (c.check)
            EXPECT_EQ(error_of(checked), c.check) << c.name;
        else
            EXPECT_TRUE(checked) << c.name << ": " << error_of(checked);
        EXPECT_EQ(error_of(updater::desktop_update_download(app, "main", NEWER)), c.download) << c.name;
        EXPECT_FALSE(staged_file()) << c.name;
        // A refused download must also clean up its temporary file, which would lie here because
        // TMPDIR points into the scratch folder.
        EXPECT_TRUE(entries_with_prefix(scratch.path, "lanternix-update-").empty()) << c.name;
        // Puts the settings and the host back, since each case changes one of them for the next.
        context::set_updater_settings({{server.origin() + "/latest.json"}, keys.public_key, true});
        publish(NEWER, package);
    }
}

TEST_F(UpdateTest, DownloadReportsTheFirstChunkEveryQuarterMebibyteAndTheEnd) {
    // Exactly 256 KiB, so the quarter-mebibyte step and the end fall on the same byte and must
    // give one report, not two. Random bytes will do, as a download checks the signature but does
    // not unpack.
    const std::string exact = support::random_bytes(262'144);
    publish(NEWER, exact);
    ASSERT_TRUE(updater::desktop_update_check(app, "main", false));
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> reports;
    // Takes the candidate and calls the download directly, so the counts arrive in a callback
    // instead of as channel messages.
    auto guard = updater::CandidateGuard::take(updates().candidate);
    ASSERT_TRUE(updater::download(*guard.value(), [&](std::uint64_t done, std::optional<std::uint64_t> total) {
        reports.emplace_back(done, total);
    }));
    decltype(reports) expected{{16'384, 262'144}, {262'144, 262'144}};
    EXPECT_EQ(reports, expected);
}

TEST_F(UpdateTest, InstallPreparesEveryWindowReplacesTheBundleAndRelaunches) {
    auto opened = scratch.path / "opened";
    auto opener = scratch.path / "opener";
    // Stands in for the program that opens the bundle: it writes each argument on its own line,
    // then the variable naming the old version's folder, so the test can compare the whole call.
    write(opener, "#!/bin/sh\nprintf '%s\\n' \"$@\" \"$LANTERNIX_UPDATE_PREVIOUS\" > " +
                      quote(opened.string()) + "\n");
    fs::permissions(opener, fs::perms::owner_all);
    // A child that only sleeps plays the old process, whose end the relaunch waits for. It uses
    // nothing but pause and _exit, because after a fork in a threaded program little else may be
    // called, and _exit skips the test program's cleanup.
    pid_t old = ::fork();
    if (old == 0) {
        ::pause();
        ::_exit(0);
    }
    updater::testing::set_relaunch(old, opener);
    // Start arguments of the running application, expected again after --args in the relaunch.
    updates().arguments = {"a", "b"};

    ASSERT_TRUE(updater::desktop_update_check(app, "main", false));
    // The answering threads start first and wait for the event, because the installation does not
    // return until both windows have answered.
    auto held = answer({{"main", true}, {"second", true}});
    auto installed = std::async(std::launch::async, [&] {
        return updater::desktop_update_install(app, "main", NEWER, app.channel("main", 7));
    });
    EXPECT_EQ(installed.get(), Result<Json>(Json(nullptr)));

    auto size = std::uint64_t(package.size());
    // No download came before, so the installation fetches the package itself and reports that
    // phase too. The package gives two reports: one at 16,384 bytes and one at its full size.
    std::vector<Json> expected{{{"phase", "download"}, {"downloaded", 16'384}, {"total", size}},
                               {{"phase", "download"}, {"downloaded", size}, {"total", size}},
                               {{"phase", "prepare"}},
                               {{"phase", "install"}}};
    EXPECT_EQ(progress(), expected);
    EXPECT_EQ(read(bundle / "Contents" / "Info.plist"), "<plist>new</plist>");
    // The old version stays beside the new one, for the relaunch to remove once the new one started.
    const auto kept = entries_with_prefix(bundle.parent_path(), ".lanternix-update-");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read(bundle.parent_path() / kept[0] / "Contents" / "Info.plist"), "<plist>old</plist>");
    EXPECT_TRUE(updater::preparing(app)) << "the windows stay held until the process ends";
    EXPECT_TRUE(app.pump_until([&] { return app.exiting(); })) << "exit(0) passes the run-event handler";

    ::kill(old, SIGKILL);
    ::waitpid(old, nullptr, 0);
    // The relaunch writes its arguments on its own time: wait for all of them, not for the file.
    const std::string relaunched =
        "-g\n" + bundle.string() + "\n--args\na\nb\n" + (bundle.parent_path() / kept[0]).string() + "\n";
    // Waits about ten seconds at most. The script's redirection creates the file before its text
    // is written, so its mere existence proves nothing.
    for (int i = 0; i < 200 && !(fs::exists(opened) && read(opened) == relaunched); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(read(opened), relaunched);
    // A wait of zero only asks whether the reply is there: both windows must still be held after
    // the installation has succeeded.
    for (auto &reply : held)
        EXPECT_EQ(reply.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    // Needed before the replies are read, since get would otherwise wait for a preparation that
    // nothing else ends here.
    release_held();
    for (auto &reply : held)
        EXPECT_EQ(reply.get(), Result<Json>(Json(nullptr)));
}

TEST_F(UpdateTest, AWindowThatIsNotReadyEndsThePreparation) {
    ASSERT_TRUE(updater::desktop_update_check(app, "main", false));
    auto replies = answer({{"main", true}, {"second", false}});
    EXPECT_EQ(error_of(updater::desktop_update_install(app, "main", NEWER, app.channel("main", 7))), "workspace");
    // The refusal also lets go of main, which had answered ready and was waiting. Both calls end
    // with null, so the failure is reported to the installer alone.
    for (auto &reply : replies)
        EXPECT_EQ(reply.get(), Result<Json>(Json(nullptr)));
    EXPECT_FALSE(updater::preparing(app));
    EXPECT_EQ(read(bundle / "Contents" / "Info.plist"), "<plist>old</plist>");
    EXPECT_TRUE(staged_file()) << "a failed installation keeps the staged package";
    EXPECT_FALSE(app.exiting());
}

TEST_F(UpdateTest, AnswersOutsideAPreparationAreChanged) {
    EXPECT_EQ(error_of(updater::desktop_update_prepared(app, "main", support::uuid_v4(), true)), "changed");
    ASSERT_TRUE(updater::desktop_update_check(app, "main", false));
    // Shortens the wait for answers to 1.5 seconds, as this test lets it run out. The checks made
    // during the preparation have to fit into that time.
    updater::testing::set_limits({.preparation = std::chrono::milliseconds(1500)});
    auto install = std::async(std::launch::async,
                              [&] { return updater::desktop_update_install(app, "main", NEWER, std::nullopt); });
    std::string id;
    // Waits until the preparation has announced itself, because its id is known only from the
    // event. The test then answers for main with it, whichever window's event it came from.
    for (int i = 0; i < 1000 && id.empty(); ++i) {
        for (const auto &event : app.events_named("lanternix:prepare-for-update"))
            id = event.payload.get<std::string>();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(updater::preparing(app));
    // An answer counts only with the current id and from a window that was asked: a foreign id and
    // an unknown window are refused alike, and neither ends the preparation.
    EXPECT_EQ(error_of(updater::desktop_update_prepared(app, "main", support::uuid_v4(), true)), "changed");
    EXPECT_EQ(error_of(updater::desktop_update_prepared(app, "unknown", id, true)), "changed");
    EXPECT_EQ(error_of(updater::desktop_update_install(app, "main", NEWER, std::nullopt)), "busy");
    // A window opened now would not have been asked to prepare, so opening is refused until the
    // preparation is over.
    EXPECT_EQ(updater::open_window_with(app, [] { return Status(); }).error(), "Lanternix is preparing to restart");
    // `second` never answers: the wait runs out.
    EXPECT_EQ(updater::desktop_update_prepared(app, "main", id, false), Result<Json>(Json(nullptr)));
    EXPECT_EQ(error_of(updater::desktop_update_prepared(app, "main", id, true)), "changed") << "answered twice";
    EXPECT_EQ(error_of(install.get()), "workspace");
    EXPECT_FALSE(updater::preparing(app));
}

TEST_F(UpdateTest, InstallWhileAQuitIsPendingIsBusy) {
    ASSERT_TRUE(updater::desktop_update_check(app, "main", false));
    // Leaves a quit waiting for main. The installation is refused before it fetches anything, as
    // the count of zero package requests shows.
    ASSERT_TRUE(app.state<project_menu::WorkspaceLifecycle>().begin_quit({"main"}));
    EXPECT_EQ(error_of(updater::desktop_update_install(app, "main", NEWER, std::nullopt)), "busy");
    EXPECT_EQ(server.count("GET", "/package.tar.gz"), 0u);
}

// --- Installation on quit

class InstallOnQuit : public UpdateTest {
protected:
    // The check has to come first, since the download works on the candidate it records. A failed
    // ASSERT leaves only this helper, and the test that called it goes on.
    void stage() {
        ASSERT_TRUE(updater::desktop_update_check(app, "main", false));
        ASSERT_TRUE(updater::desktop_update_download(app, "main", NEWER));
    }
    // The last window answered the quit.
    void quit() {
        // An empty list means that no window is left to answer, so the exit step can be called
        // directly as the last answer would lead to it.
        ASSERT_TRUE(app.state<project_menu::WorkspaceLifecycle>().begin_quit({}));
        updater::exit_after_update(app);
    }
};

TEST_F(InstallOnQuit, WithoutAStagedPackageTheProcessEndsAtOnce) {
    // A release is known but not downloaded. Quitting does not start a download and does not ask
    // the windows to prepare.
    ASSERT_TRUE(updater::desktop_update_check(app, "main", false));
    quit();
    EXPECT_TRUE(app.pump_until([&] { return app.exiting(); }));
    EXPECT_TRUE(app.events_named("lanternix:prepare-for-update").empty());
}

TEST_F(InstallOnQuit, ReadyWindowsThenTheBundleIsReplacedWithoutRelaunch) {
    stage();
    auto replies = answer({{"main", true}, {"second", true}});
    quit();
    EXPECT_TRUE(app.pump_until([&] { return app.exiting(); }, std::chrono::seconds(30)));
    EXPECT_EQ(read(bundle / "Contents" / "Info.plist"), "<plist>new</plist>");
    // Unlike after the install command, nothing has to be released by hand: here the preparation
    // ends by itself and the waiting answers return.
    for (auto &reply : replies)
        EXPECT_EQ(reply.get(), Result<Json>(Json(nullptr)));
    EXPECT_FALSE(staged_file());
    EXPECT_FALSE(updater::preparing(app));
}

TEST_F(InstallOnQuit, AWindowNotReadyCancelsTheQuit) {
    stage();
    auto replies = answer({{"main", true}, {"second", false}});
    quit();
    // Both answers end first, including the one held for main. The cancellation is then awaited by
    // pumping the application until its error event appears.
    for (auto &reply : replies)
        reply.wait();
    EXPECT_TRUE(app.pump_until([&] { return !app.events_named("lanternix:update-error").empty(); }));
    EXPECT_EQ(app.events_named("lanternix:update-error").front().payload, Json("workspace"));
    EXPECT_FALSE(app.events_named("lanternix:quit-cancelled").empty());
    EXPECT_FALSE(app.exiting());
    // The pending quit must be cleared as well, since an installation is refused as busy while one
    // is pending.
    EXPECT_FALSE(project_menu::quitting(app));
    EXPECT_TRUE(staged_file()) << "the package stays for later";
    EXPECT_EQ(read(bundle / "Contents" / "Info.plist"), "<plist>old</plist>");
}

TEST_F(InstallOnQuit, AnAlteredPackageIsNotInstalledAndTheProcessStillEnds) {
    stage();
    // Changes the file after the download had verified it, so the installation has to check the
    // package again before using it.
    write(*staged_file(), "tampered");
    auto replies = answer({{"main", true}, {"second", true}});
    ::testing::internal::CaptureStderr();
    quit();
    // A failed installation does not cancel the quit, in contrast to a window that is not ready.
    // The reason goes to standard error, which is captured from before the quit, and the old
    // bundle stays.
    EXPECT_TRUE(app.pump_until([&] { return app.exiting(); }, std::chrono::seconds(30)));
    auto printed = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("Desktop update: "), std::string::npos) << printed;
    EXPECT_EQ(read(bundle / "Contents" / "Info.plist"), "<plist>old</plist>");
    for (auto &reply : replies)
        reply.wait();
}

} // namespace
