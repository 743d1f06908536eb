// The temporary files of whole-file writes: a write killed part way leaves one, and the next start
// (the application's folders) or the next opening of the project removes it once it is old, while a
// file a write holds (in this process or another), a user's file, another user's, a file git tracks
// and anything reached through a link stay.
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
#include "support/another_user.h"
#include "support/child_process.h"
#include "support/scoped_env.h"
#include "support/temp_project.h"
#include "support/temp_repo.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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

TEST(Temporaries, AKilledWriteLeavesNoneInTheApplicationsFoldersOnceItIsOld) {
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

    // Just made, each may be another running copy's write in progress.
    project::remove_stale_temporaries_of_application();
    EXPECT_EQ(temporaries(home.path()).size(), targets.size());
    project::remove_stale_temporaries_of_application(0s);
    EXPECT_EQ(temporaries(home.path()), std::vector<std::string>{});
    EXPECT_EQ(home.read("data/" + app + "/.tmpABCDEF"), "user");
    for (const auto &target : targets)
        EXPECT_FALSE(fs::exists(target)) << target; // never written: the kill came before the rename
}

TEST(Temporaries, TheProjectsSweepRemovesWhatAKilledSaveLeftButNotWhatAWriteHolds) {
    TempRepo files;
    files.commit("first", {{"emails/a.html", "<p>a</p>"}});
    TempDir outside;
    killed_while([&] { (void)project::write(files.root(), "emails/a.html", "<p>edited</p>",
                                             project::digest("<p>a</p>")); });
    killed_while([&] { (void)project::write(files.root(), "emails/b.html", "<p>b</p>", std::nullopt); });
    killed_while([&] { (void)project::atomic_write(files / ".git" / "lanternix-import.json", "{}", false); });
    ASSERT_EQ(temporaries(files.root()).size(), 3u);
    // A link of that name leads out of the project: neither it nor its target is touched.
    const auto target = outside.write(std::string(project::TEMPORARY_PREFIX) + "Outsde", "kept");
    fs::create_symlink(target, files / "emails" / (std::string(project::TEMPORARY_PREFIX) + "Link01"));

    // A write of this process in the middle of its work holds its temporary file.
    support::Descriptor folder(::open((files / "emails").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder.valid());
    auto made = project::LiveTemporary::create(folder.get());
    ASSERT_TRUE(made) << made.error();
    std::optional<project::LiveTemporary> held(std::move(*made));
    EXPECT_TRUE(project::temporary_name(held->name())) << held->name();
    // And what a library writes beside it under its name (libgit2's lock on a copy it edits).
    files.write("emails/" + held->name() + ".lock", "");

    // The opening keeps them all while they are new.
    project::Workspace workspace;
    ASSERT_TRUE(project::open_project(workspace, "main", files.root().string(), {}));
    EXPECT_EQ(temporaries(files.root()).size(), 5u);

    project::remove_stale_temporaries_of_project(files.root(), 0s);
    auto left = temporaries(files.root());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"emails/" + held->name(), "emails/" + held->name() + ".lock"}));
    EXPECT_EQ(files.read("emails/a.html"), "<p>a</p>");
    EXPECT_TRUE(fs::is_symlink(files / "emails" / (std::string(project::TEMPORARY_PREFIX) + "Link01")));
    EXPECT_EQ(outside.read(std::string(project::TEMPORARY_PREFIX) + "Outsde"), "kept");

    // Once the write lets it go, the next sweep removes it too.
    const auto name = held->name();
    held.reset();
    project::remove_stale_temporaries_of_project(files.root(), 0s);
    EXPECT_FALSE(fs::exists(files / "emails" / name));
    EXPECT_FALSE(fs::exists(files / "emails" / (name + ".lock")));
}

namespace {

// Files of our prefix that are surely no leftover of this user's, each planted in `folder` (a
// project, or a folder of the application's): the names a sweep must keep, however old.
std::vector<std::string> plant_what_stays(const TempDir &place, const std::string &folder) {
    const std::string p(project::TEMPORARY_PREFIX);
    std::vector<std::string> kept;
    // Not of the writers' form: a user's file, a random part too short, too long, of other
    // characters, another suffix, and our name inside another.
    for (const std::string &name :
         {p + "notes.html", p + "abcde", p + "abcdefg", p + "abc-ef", p + "abcdef.tmp",
          p + "abcdef.lock.lock", "notes" + p + "abcdef", p + "ABCDEF~"}) {
        place.write(folder + "/" + name, "user");
        kept.push_back(folder + "/" + name);
    }
    // A folder of that form, and one inside a repository of its own.
    place.mkdir(folder + "/" + p + "Folder");
    kept.push_back(folder + "/" + p + "Folder");
    place.mkdir(folder + "/nested/.git");
    place.write(folder + "/nested/" + p + "Nest01", "the nested repository's");
    kept.push_back(folder + "/nested/" + p + "Nest01");
    // Another user's, where the test can give a file away.
    if (testing_support::no_other_user().empty()) {
        const auto theirs = place.write(folder + "/" + p + "Other1", "another user's");
        EXPECT_EQ(::chown(theirs.c_str(), testing_support::another_user(), testing_support::another_user()),
                  0);
        kept.push_back(folder + "/" + p + "Other1");
    }
    return kept;
}

// A temporary file that another process holds and writes to, a few times a second.
std::unique_ptr<testing_support::ChildProcess> write_on(const fs::path &file) {
    auto writer = std::make_unique<testing_support::ChildProcess>(
        "/bin/sh", std::vector<std::string>{"/bin/sh", "-c", "while :; do echo x >> \"$0\"; sleep 0.05; done",
                                            file.string()});
    EXPECT_TRUE(testing_support::poll_until(10s, [&] { return fs::exists(file); }));
    return writer;
}

void expect_there(const TempDir &place, const std::vector<std::string> &paths, bool there) {
    for (const auto &path : paths) {
        std::error_code ignored;
        EXPECT_EQ(fs::exists(fs::symlink_status(place / path, ignored)), there) << path;
    }
}

} // namespace

// A sweep removes only what is surely a leftover of the user's own: at a project's opening nothing
// of another form, a file another process is writing, another user's, a file git tracks, nor one in
// a nested repository; once old, the user's own leftover (and the lock libgit2 left beside it) goes.
TEST(Temporaries, TheProjectsSweepRemovesOnlyOldLeftoversOfTheUsersOwn) {
    TempRepo files;
    const std::string p(project::TEMPORARY_PREFIX);
    files.commit("first", {{"emails/" + p + "Track1", "committed"}, {p + "Track2", "committed"}});
    auto kept = plant_what_stays(files, "emails");
    kept.insert(kept.end(), {"emails/" + p + "Track1", p + "Track2"});
    const std::vector<std::string> own = {"emails/" + p + "Old001", "emails/" + p + "Old001.lock",
                                          p + "Old002", ".git/" + p + "Old003"};
    for (const auto &path : own)
        files.write(path, "left by a killed write");
    auto writer = write_on(files / "emails" / (p + "Busy01"));

    project::Workspace workspace;
    ASSERT_TRUE(project::open_project(workspace, "main", files.root().string(), {}));
    expect_there(files, kept, true);
    expect_there(files, own, true);
    expect_there(files, {"emails/" + p + "Busy01"}, true);
    writer.reset();

    // Old enough: only the user's own untracked leftovers go.
    project::remove_stale_temporaries_of_project(files.root(), 0s);
    expect_there(files, kept, true);
    expect_there(files, own, false);
    EXPECT_EQ(files.read("emails/" + p + "Track1"), "committed");

    // While git cannot tell what it tracks, nothing of the working tree goes.
    for (const auto &path : own)
        files.write(path, "left by a killed write");
    files.write(".git/index", "not an index");
    project::remove_stale_temporaries_of_project(files.root(), 0s);
    expect_there(files, {own[0], own[1], own[2]}, true);
    expect_there(files, {own[3]}, false);
}

// The start's sweep of the application's folders keeps the same: what another running copy is
// writing, another user's, names of other forms.
TEST(Temporaries, TheStartsSweepRemovesOnlyOldLeftoversOfTheUsersOwn) {
    TempDir home;
    ScopedEnv data("XDG_DATA_HOME", (home / "data").c_str());
    ScopedEnv config("XDG_CONFIG_HOME", (home / "config").c_str());
    ScopedEnv cache("XDG_CACHE_HOME", (home / "cache").c_str());
    const std::string app(context::IDENTIFIER), p(project::TEMPORARY_PREFIX);
    auto kept = plant_what_stays(home, "data/" + app + "/recovery");
    const std::vector<std::string> own = {"data/" + app + "/" + p + "Old001",
                                          "config/" + app + "/" + p + "Old002",
                                          "cache/" + app + "/facts/" + p + "Old003"};
    for (const auto &path : own)
        home.write(path, "left by a killed write");
    auto writer = write_on(home / "data" / app / (p + "Busy01"));

    project::remove_stale_temporaries_of_application();
    expect_there(home, kept, true);
    expect_there(home, own, true);
    expect_there(home, {"data/" + app + "/" + p + "Busy01"}, true);
    writer.reset();

    project::remove_stale_temporaries_of_application(0s);
    expect_there(home, kept, true);
    expect_there(home, own, false);
}

// Two users share a project folder: one saves again and again while the other opens the project
// again and again. Every save succeeds, whether the one saving is another process of the same user
// (its temporary files are new) or another user (whose files are theirs, however old).
TEST(Temporaries, EverySaveSucceedsWhileTheSharedProjectIsOpenedAgainAndAgain) {
    struct Case {
        const char *name;
        uid_t user;
        std::chrono::seconds grace;
    };
    std::vector<Case> cases = {{"another process of the user", ::geteuid(), project::TEMPORARY_GRACE}};
    if (testing_support::no_other_user().empty())
        cases.push_back({"another user", testing_support::another_user(), 0s});
    else
        testing_support::skip_rows("the other user's case");
    constexpr int SAVES = 30;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempProject files;
        files.write("emails/page.html", "<p>0</p>");
        for (const auto &folder : {files.root(), files / "emails"})
            fs::permissions(folder, fs::perms::all);
        fs::permissions(files / "emails/page.html", fs::perms::all);
        const fs::path page = files / "emails/page.html";
        const pid_t saver = ::fork();
        ASSERT_GE(saver, 0);
        if (saver == 0) {
            if (c.user != ::geteuid() &&
                (::setresgid(c.user, c.user, c.user) != 0 || ::setresuid(c.user, c.user, c.user) != 0))
                ::_exit(100);
            int failed = 0;
            for (int i = 1; i <= SAVES; ++i)
                failed += !project::atomic_write(page, "<p>" + std::to_string(i) + "</p>", true);
            ::_exit(failed);
        }
        int status = 0, openings = 0;
        while (::waitpid(saver, &status, WNOHANG) == 0) {
            project::remove_stale_temporaries_of_project(files.root(), c.grace);
            ++openings;
        }
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0)
            << "saves that failed, of " << SAVES << ", while the project was opened " << openings << " times";
        EXPECT_EQ(files.read("emails/page.html"), "<p>" + std::to_string(SAVES) + "</p>");
    }
}
