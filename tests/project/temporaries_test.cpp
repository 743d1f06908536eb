// The temporary files of whole-file writes: a write killed part way leaves one, and the next start
// (the application's folders) or the next opening of the project removes it, while a file a write
// of this process holds, a user's file and anything reached through a link stay.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "context/configuration.h"
#include "project/files_testing.h"
#include "project/project.h"
#include "project/temporaries.h"
#include "project/tree.h"
#include "support/scoped_env.h"
#include "support/temp_project.h"

namespace fs = std::filesystem;

namespace {

// Runs `write` in a child killed once its temporary file is complete: what a kill in the middle of
// a save leaves behind.
void killed_while(const std::function<void()> &write) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        project::testing::set_write_fault([](const fs::path &) -> Status {
            ::raise(SIGKILL);
            return {};
        });
        write();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the write was not interrupted";
}

// Every file below `folder` whose name is one of our temporary files', as relative paths.
std::vector<std::string> temporaries(const fs::path &folder) {
    std::vector<std::string> found;
    for (const auto &entry : fs::recursive_directory_iterator(folder))
        if (entry.symlink_status().type() == fs::file_type::regular &&
            entry.path().filename().string().starts_with(project::TEMPORARY_PREFIX))
            found.push_back(fs::relative(entry.path(), folder).string());
    return found;
}

} // namespace

TEST(Temporaries, AKilledWriteLeavesNoneInTheApplicationsFoldersAfterTheNextStart) {
    TempDir home;
    ScopedEnv data("XDG_DATA_HOME", (home / "data").c_str());
    ScopedEnv config("XDG_CONFIG_HOME", (home / "config").c_str());
    ScopedEnv cache("XDG_CACHE_HOME", (home / "cache").c_str());
    const std::string app(context::IDENTIFIER);
    const std::vector<fs::path> targets = {home / "data" / app / "recovery" / "record.json",
                                           home / "data" / app / "window-state.json",
                                           home / "config" / app / "settings.json",
                                           home / "cache" / app / "facts" / "a.json"};
    for (const auto &target : targets)
        killed_while([&] { (void)project::atomic_write(target, std::string(4096, 'x'), true); });
    ASSERT_EQ(temporaries(home.path()).size(), targets.size());
    // Not ours: a user's own hidden file and a name that only contains ours.
    home.write("data/" + app + "/.tmpABCDEF", "user");
    home.write("data/" + app + "/notes" + std::string(project::TEMPORARY_PREFIX), "user");

    project::remove_stale_temporaries_of_application();
    EXPECT_EQ(temporaries(home.path()), std::vector<std::string>{});
    EXPECT_EQ(home.read("data/" + app + "/.tmpABCDEF"), "user");
    for (const auto &target : targets)
        EXPECT_FALSE(fs::exists(target)) << target; // never written: the kill came before the rename
}

TEST(Temporaries, TheProjectsOpeningRemovesWhatAKilledSaveLeftButNotWhatAWriteHolds) {
    TempProject files;
    files.write("emails/a.html", "<p>a</p>");
    files.write(".git/HEAD", "ref: refs/heads/main\n");
    TempDir outside;
    killed_while([&] { (void)project::write(files.root(), "emails/a.html", "<p>edited</p>",
                                             project::digest("<p>a</p>")); });
    killed_while([&] { (void)project::write(files.root(), "emails/b.html", "<p>b</p>", std::nullopt); });
    killed_while([&] { (void)project::atomic_write(files / ".git" / "lanternix-import.json", "{}", false); });
    ASSERT_EQ(temporaries(files.root()).size(), 3u);
    // A link of that name leads out of the project: neither it nor its target is touched.
    const auto target = outside.write(std::string(project::TEMPORARY_PREFIX) + "outside", "kept");
    fs::create_symlink(target, files / "emails" / (std::string(project::TEMPORARY_PREFIX) + "link"));

    // A write of this process in the middle of its work holds its temporary file.
    support::Descriptor folder(::open((files / "emails").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder.valid());
    auto made = project::LiveTemporary::create(folder.get());
    ASSERT_TRUE(made) << made.error();
    std::optional<project::LiveTemporary> held(std::move(*made));
    // And what a library writes beside it under its name (libgit2's lock on a copy it edits).
    files.write("emails/" + held->name() + ".lock", "");

    project::Workspace workspace;
    auto opened = project::open_project(workspace, "main", files.root().string(), {});
    ASSERT_TRUE(opened) << opened.error();
    auto left = temporaries(files.root());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"emails/" + held->name(), "emails/" + held->name() + ".lock"}));
    EXPECT_EQ(files.read("emails/a.html"), "<p>a</p>");
    EXPECT_TRUE(fs::is_symlink(files / "emails" / (std::string(project::TEMPORARY_PREFIX) + "link")));
    EXPECT_EQ(outside.read(std::string(project::TEMPORARY_PREFIX) + "outside"), "kept");

    // Once the write lets it go, the next opening removes it too.
    const auto name = held->name();
    held.reset();
    ASSERT_TRUE(project::open_project(workspace, "main", files.root().string(), {}));
    EXPECT_FALSE(fs::exists(files / "emails" / name));
    EXPECT_FALSE(fs::exists(files / "emails" / (name + ".lock")));
}
