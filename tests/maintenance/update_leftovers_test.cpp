// What killed updates leave behind goes at start-up; nothing else does.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "maintenance/update_leftovers.h"
#include "support/temp_project.h"
#include "update_fixture.h"

namespace fs = std::filesystem;

namespace {

TEST(UpdateLeftovers, RemovesOnlyStaleStagingFoldersAndPackagesOfTheUpdater) {
    TempDir parent, temp;
    // Beside the application folder: staging folders of killed installations, and look-alikes.
    parent.write(".lanternix-update-ab12cd/Contents/Info.plist", "old");
    parent.write(".lanternix-update-zz9900/Contents/MacOS/lanternix", "x");
    parent.write("lanternix/Contents/Info.plist", "the application itself");
    for (auto kept : {".lanternix-update-ab12c", ".lanternix-update-AB12CD", ".lanternix-update-ab12cde",
                      "lanternix-update-ab12cd", ".lanternix-update-ab.2cd"})
        parent.write(std::string(kept) + "/file", "someone else's");
    parent.write(".lanternix-update-file01", "a file, not a staging folder");
    parent.write("elsewhere/keep", "target");
    fs::create_directory_symlink(parent / "elsewhere", parent / ".lanternix-update-link01");
    // One that a live process still works in.
    parent.write(".lanternix-update-live01/Contents/partial", "being unpacked");
    const int held_folder = ::open((parent / ".lanternix-update-live01").c_str(), O_RDONLY | O_DIRECTORY);

    // In the temporary folder: staged packages of ended processes, one still staged, look-alikes.
    temp.write("lanternix-update-Ab3xY9", "package");
    temp.write("lanternix-update-000000", "package");
    temp.write("lanternix-update-Live01", "staged by a running process");
    const int held_package = ::open((temp / "lanternix-update-Live01").c_str(), O_RDWR);
    for (auto kept : {"lanternix-update-Ab3xY", "lanternix-update-Ab3xY9.txt", "lanternix-update-Ab-xY9",
                      ".lanternix-update-Ab3xY9", "other"})
        temp.write(kept, "not ours");
    temp.mkdir("lanternix-update-dir001");

    updater::remove_leftovers(parent.path(), temp.path(), std::chrono::seconds(0));

    for (auto gone : {".lanternix-update-ab12cd", ".lanternix-update-zz9900"})
        EXPECT_FALSE(fs::exists(parent / gone)) << gone;
    for (auto gone : {"lanternix-update-Ab3xY9", "lanternix-update-000000"})
        EXPECT_FALSE(fs::exists(temp / gone)) << gone;
    for (auto kept :
         {"lanternix/Contents/Info.plist", ".lanternix-update-ab12c/file", ".lanternix-update-AB12CD/file",
          ".lanternix-update-ab12cde/file", "lanternix-update-ab12cd/file", ".lanternix-update-ab.2cd/file",
          ".lanternix-update-file01", "elsewhere/keep", ".lanternix-update-live01/Contents/partial"})
        EXPECT_TRUE(fs::exists(parent / kept)) << kept;
    EXPECT_TRUE(fs::is_symlink(parent / ".lanternix-update-link01"));
    for (auto kept :
         {"lanternix-update-Live01", "lanternix-update-Ab3xY", "lanternix-update-Ab3xY9.txt",
          "lanternix-update-Ab-xY9", ".lanternix-update-Ab3xY9", "other", "lanternix-update-dir001"})
        EXPECT_TRUE(fs::exists(temp / kept)) << kept;
    ::close(held_folder);
    ::close(held_package);

    // A staging folder made a moment ago may belong to an installation that has not opened it yet.
    parent.write(".lanternix-update-new001/Contents/Info.plist", "fresh");
    updater::remove_leftovers(parent.path(), temp.path(), std::chrono::seconds(60));
    EXPECT_TRUE(fs::exists(parent / ".lanternix-update-new001"));
    EXPECT_TRUE(fs::exists(parent / ".lanternix-update-live01"));
    updater::remove_leftovers(parent.path(), temp.path(), std::chrono::seconds(0));
    EXPECT_FALSE(fs::exists(parent / ".lanternix-update-new001"));
    EXPECT_FALSE(fs::exists(parent / ".lanternix-update-live01"));
    EXPECT_FALSE(fs::exists(temp / "lanternix-update-Live01"));
}

// Another copy of an old version still runs from the folder an update moved it to, and a process
// may map a file of a leftover without holding it open: neither folder goes while that lasts.
TEST(UpdateLeftovers, KeepsFoldersAProcessExecutesFromOrMaps) {
    TempDir parent, temp;
    const auto running = parent.mkdir(".lanternix-update-run001");
    const auto mapped = parent.mkdir(".lanternix-update-map001");
    parent.write(".lanternix-update-free01/bin/lanternix", "old");
    {
        update_fixture::RunningFrom copy(running);
        update_fixture::MappedFrom mapping(mapped);
        updater::remove_leftovers(parent.path(), temp.path(), std::chrono::seconds(0));
        EXPECT_TRUE(fs::exists(running / "bin" / "sleep"));
        EXPECT_TRUE(fs::exists(mapped / "lib" / "module.so"));
        EXPECT_FALSE(fs::exists(parent / ".lanternix-update-free01"));
    }
    updater::remove_leftovers(parent.path(), temp.path(), std::chrono::seconds(0));
    EXPECT_FALSE(fs::exists(running));
    EXPECT_FALSE(fs::exists(mapped));
}

} // namespace
