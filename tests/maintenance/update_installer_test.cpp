#include <gtest/gtest.h>

#include <chrono>
#include <signal.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "maintenance/update_installer.h"
#include "maintenance/update_plugin.h"
#include "update_fixture.h"

namespace {

using namespace update_fixture;
namespace fs = std::filesystem;

// Every file of a folder with its bytes, to show a bundle left exactly as it was.
std::map<std::string, std::string> snapshot(const fs::path &folder) {
    std::map<std::string, std::string> files;
    for (const auto &entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            files[fs::relative(entry.path(), folder).string()] = read(entry.path());
    return files;
}

TEST(UpdateInstaller, ReplacesTheBundleInOneSwapAndLeavesNoStagingFolder) {
    Scratch scratch;
    auto installed = make_bundle(scratch.path / "Applications", "Lanternix", "old");
    Scratch build;
    auto package = pack(make_bundle(build.path, "Lanternix", "new"));

    ASSERT_TRUE(updater::installer::quietly_replace(installed, package));
    EXPECT_EQ(read(installed / "Contents" / "Info.plist"), "<plist>new</plist>");
    EXPECT_NE(read(installed / "Contents" / "MacOS" / "lanternix").find("new"), std::string::npos);
    EXPECT_EQ(fs::status(installed).permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_TRUE(entries_with_prefix(installed.parent_path(), ".lanternix-update-").empty());
}

TEST(UpdateInstaller, ABadArchiveLeavesTheBundleUntouched) {
    Scratch build;
    auto without_plist = make_bundle(build.path, "NoPlist", "x");
    fs::remove(without_plist / "Contents" / "Info.plist");
    auto without_macos = make_bundle(build.path, "NoMacOS", "x");
    fs::remove_all(without_macos / "Contents" / "MacOS");
    struct Case {
        const char *name;
        std::string package;
    } cases[] = {
        {"no Info.plist", pack(without_plist)},
        {"no MacOS folder", pack(without_macos)},
        {"not gzip", "plain bytes, not an archive"},
        {"empty", ""},
    };
    for (const auto &c : cases) {
        Scratch scratch;
        auto installed = make_bundle(scratch.path, "Lanternix", "old");
        auto before = snapshot(installed);
        auto result = updater::installer::quietly_replace(installed, c.package);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), "Invalid application archive") << c.name;
        EXPECT_EQ(snapshot(installed), before) << c.name;
        EXPECT_TRUE(entries_with_prefix(scratch.path, ".lanternix-update-").empty()) << c.name;
    }
}

TEST(UpdateInstaller, RefusesWithoutAParentOrWithoutWriteAccess) {
    EXPECT_EQ(updater::installer::quietly_replace("Lanternix.app", "x").error(), "Missing app directory");
    if (::geteuid() == 0)
        GTEST_SKIP() << "root passes every access test";
    Scratch scratch;
    auto installed = make_bundle(scratch.path, "Lanternix", "old");
    fs::permissions(installed, fs::perms::owner_read | fs::perms::owner_exec);
    auto result = updater::installer::quietly_replace(installed, "x");
    fs::permissions(installed, fs::perms::owner_all);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), std::strerror(EACCES));
    EXPECT_TRUE(entries_with_prefix(scratch.path, ".lanternix-update-").empty());
}

TEST(UpdateInstaller, TheBundleFolderIsCutBeforeContentsMacOS) {
    EXPECT_EQ(updater::plugin::bundle_folder("/Apps/Lanternix.app/Contents/MacOS/lanternix").value(),
              fs::path("/Apps/Lanternix.app"));
    EXPECT_FALSE(updater::plugin::bundle_folder("/usr/bin/lanternix"));
}

// The relaunch opens the bundle only once the old process has ended, with the arguments unchanged.
TEST(UpdateInstaller, RelaunchWaitsForTheOldProcessThenOpensTheBundle) {
    EXPECT_EQ(updater::relaunch::SCRIPT.size(), 220u);
    Scratch scratch;
    auto out = scratch.path / "opened";
    auto opener = scratch.path / "opener";
    write(opener, "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + quote(out.string()) + ".tmp && mv " +
                      quote(out.string()) + ".tmp " + quote(out.string()) + "\n");
    fs::permissions(opener, fs::perms::owner_all);
    auto bundle = scratch.path / "Lanternix.app";

    struct Case {
        std::vector<std::string> arguments;
        std::string expected;
    } cases[] = {
        {{"a", "b c"}, "-g\n" + bundle.string() + "\n--args\na\nb c\n"},
        {{}, "-g\n" + bundle.string() + "\n--args\n"},
    };
    for (const auto &c : cases) {
        fs::remove(out);
        pid_t old = ::fork();
        if (old == 0) {
            ::pause();
            ::_exit(0);
        }
        ASSERT_TRUE(updater::relaunch::schedule_for(old, opener, bundle, c.arguments));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_FALSE(fs::exists(out)) << "opened while the old process still runs";
        ::kill(old, SIGKILL);
        ::waitpid(old, nullptr, 0);
        for (int i = 0; i < 200 && !fs::exists(out); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(read(out), c.expected);
    }
}

} // namespace
