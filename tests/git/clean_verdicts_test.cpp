// Clean verdicts kept between status calls: a file found clean by its content is remembered under
// its stat data only where any later write gives it other stat data, which on a file system with
// coarse time stamps (whole seconds, FAT's two) takes more than a stamp older than the clock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <tuple>

#include "git/clean_verdicts.h"
#include "git/config_files.h"
#include "git/impl.h"
#include "git/status_oracle.h"
#include "support/child_process.h"
#include "support/scoped_env.h"
#include "support/temp_repo.h"

using namespace status_oracle;
using testing_support::ChildProcess;
namespace fs = std::filesystem;

namespace {

// Where the test below mounts a file system with whole-second stamps for the one inside it.
constexpr const char *MOUNTED = "_LANTERNIX_TEST_WHOLE_SECONDS";

// The status view the application shows, as text.
std::string status_view(const TempRepo &repo) {
    auto view = git::status(repo.root());
    EXPECT_TRUE(view && *view) << (view ? "" : view.error());
    FlagMap shown;
    if (view && *view)
        for (const auto &entry : (*view)->files)
            shown[entry.path] = {entry.staged, entry.working};
    return text(shown);
}

// Stamps the files (paths below the repository, or absolute) long before now, their content kept,
// and lets the clock pass their change times: a file then hashed is found clean and remembered, and
// so is the state of the attribute files it was hashed under.
void stamped_long_ago(const TempRepo &repo, const std::vector<fs::path> &files) {
    std::time_t long_ago = std::time(nullptr) - 100;
    timespec newest{};
    for (const auto &file : files) {
        fs::path path = file.is_absolute() ? file : repo / file.string();
        timespec times[2] = {{long_ago, 0}, {long_ago, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        if (std::tie(st.st_ctim.tv_sec, st.st_ctim.tv_nsec) > std::tie(newest.tv_sec, newest.tv_nsec))
            newest = st.st_ctim;
    }
    for (timespec now{}; ::clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 &&
                         std::tie(now.tv_sec, now.tv_nsec) <= std::tie(newest.tv_sec, newest.tv_nsec);)
        ::usleep(1000);
}

} // namespace

TEST(CleanVerdicts, KeptOnlyWhereALaterWriteGivesOtherStamps) {
    constexpr long MS = 1'000'000;
    struct Case {
        const char *name;
        timespec mtime, ctime, now;
        bool kept;
    };
    const std::time_t t = 1'700'000'000;
    const std::vector<Case> cases = {
        {"nanoseconds, a tick before the clock", {t, 123'456'789}, {t, 123'456'789}, {t, 127'456'789}, true},
        {"nanoseconds, at the clock", {t, 123'456'789}, {t, 123'456'789}, {t, 123'456'789}, false},
        {"whole seconds, within the second", {t, 0}, {t, 0}, {t, 500 * MS}, false},
        {"whole seconds, in the next second", {t, 0}, {t, 0}, {t + 1, 500 * MS}, false}, // FAT's two
        {"whole seconds, two seconds on", {t, 0}, {t, 0}, {t + 2, 0}, true},
        {"hundredths, within the hundredth", {t, 120 * MS}, {t, 120 * MS}, {t, 125 * MS}, false},
        {"hundredths, a hundredth on", {t, 120 * MS}, {t, 120 * MS}, {t, 130 * MS}, true},
        {"an old modification, a change just now in whole seconds",
         {t - 50, 0},
         {t, 0},
         {t, 900 * MS},
         false},
        {"a modification set to a whole second long ago", {t - 50, 0}, {t, 123'456'789}, {t, 200 * MS}, true},
    };
    for (const auto &c : cases) {
        struct stat st {};
        st.st_mtim = c.mtime;
        st.st_ctim = c.ctime;
        EXPECT_EQ(git::lasting(st, c.now), c.kept) << c.name;
    }
}

// On an ext4 file system made with 128-byte inodes, which keeps whole seconds, mounted in a mount
// namespace of its own: a file written, found clean and rewritten with other bytes of the same
// size within one second has the same stat data throughout. No road keeps a verdict that would
// hide the rewrite from the status after it.
TEST(CleanVerdicts, WholeSecondStampsNeverHideARewriteWithinTheSecond) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a file system needs root";
    const char *mkfs = "/usr/sbin/mkfs.ext4";
    if (::access(mkfs, X_OK) != 0 || ::access("/usr/bin/unshare", X_OK) != 0)
        GTEST_SKIP() << "needs mkfs.ext4 and unshare";
    TempDir dir;
    fs::path image = dir / "whole-seconds.img";
    fs::path mounted = dir.mkdir("mounted");
    {
        std::ofstream(image).close();
        fs::resize_file(image, 16 << 20);
    }
    ChildProcess made(mkfs, {"mkfs.ext4", "-q", "-F", "-I", "128", image.string()});
    auto mkfs_exit = made.wait(std::chrono::seconds(60));
    if (!mkfs_exit || mkfs_exit->code != 0)
        GTEST_SKIP() << "mkfs.ext4 -I 128 failed: " << (mkfs_exit ? mkfs_exit->err : "no exit");
    constexpr int NO_MOUNT = 77;
    std::string script = "mount -o loop \"$0\" \"$1\" || exit " + std::to_string(NO_MOUNT) +
                         "; exec \"$2\" --gtest_filter=CleanVerdicts.DISABLED_OnWholeSecondStamps "
                         "--gtest_also_run_disabled_tests";
    ChildProcess inside("/usr/bin/unshare",
                        {"unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script,
                         image.string(), mounted.string(), fs::read_symlink("/proc/self/exe").string()},
                        {{"TMPDIR", mounted.string()}, {MOUNTED, mounted.string()}});
    auto exit = inside.wait(std::chrono::seconds(240));
    ASSERT_TRUE(exit) << "the test inside the mount namespace did not end";
    if (!exit->signalled && exit->code == NO_MOUNT)
        GTEST_SKIP() << "no mount namespace with a loop device here: " << exit->err;
    ASSERT_TRUE(!exit->signalled && exit->code == 0) << exit->out << exit->err;
    if (exit->out.find("[  SKIPPED ] 1 test") != std::string::npos)
        GTEST_SKIP() << exit->out;
    EXPECT_NE(exit->out.find("[  PASSED  ] 1 test"), std::string::npos) << exit->out;
}

// Run by the test above, inside the mount namespace, its temporary folders on the mounted file
// system: on the engine's road and on libgit2's.
TEST(CleanVerdicts, DISABLED_OnWholeSecondStamps) {
    const char *mounted = std::getenv(MOUNTED);
    if (!mounted)
        GTEST_SKIP() << "run by CleanVerdicts.WholeSecondStampsNeverHideARewriteWithinTheSecond";
    for (bool libgit2 : {false, true}) {
        SCOPED_TRACE(libgit2 ? "libgit2's road" : "the engine");
        TempRepo repo;
        ASSERT_TRUE(repo.root().string().starts_with(mounted));
        repo.commit("base", {{"a.txt", "alpha\n"}, {"b.txt", "bravo\n"}});
        if (libgit2)
            repo.git({"config", "core.fsmonitor", "true"});
        // Recorded long before: the rewrites below are not racy against the index.
        std::time_t long_ago = std::time(nullptr) - 100;
        for (const char *name : {"a.txt", "b.txt"}) {
            timespec times[2] = {{long_ago, 0}, {long_ago, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, (repo / name).c_str(), times, 0), 0);
        }
        repo.git({"update-index", "-q", "--refresh"});
        auto answer = [&] { return status_view(repo); };
        // The three steps must fall within one second of the clock; a step that crossed into the
        // next starts them again.
        bool within = false;
        for (int attempt = 0; attempt < 20 && !within; ++attempt) {
            timespec start{};
            ::clock_gettime(CLOCK_REALTIME, &start);
            repo.write("a.txt", "alpha\n"); // its content as committed, its stat data new
            struct stat st {};
            ASSERT_EQ(::stat((repo / "a.txt").c_str(), &st), 0);
            ASSERT_EQ(st.st_mtim.tv_nsec, 0) << "the mounted file system keeps parts of a second";
            EXPECT_EQ(answer(), "");
            repo.write("a.txt", "ALPHA\n");
            timespec end{};
            ::clock_gettime(CLOCK_REALTIME, &end);
            within = end.tv_sec == start.tv_sec;
            EXPECT_EQ(answer(), text(git_flags(repo))) << "attempt " << attempt;
            EXPECT_EQ(answer(), "a.txt -W\n");
        }
        if (!within)
            GTEST_SKIP() << "no attempt wrote, asked and rewrote within one second";
    }
}

// A file found clean by its content is clean under the attributes it was hashed under: a rule
// added, changed or removed afterwards changes what its content hashes to without touching the
// file, and the next status lists what git lists, on every road.
TEST(CleanVerdicts, HoldOnlyUnderTheAttributesTheyWereReachedUnder) {
    struct Case {
        const char *name;
        std::function<void(TempRepo &)> change;
    };
    const std::vector<Case> cases = {
        {"an untracked .gitattributes asks for end-of-line conversion",
         [](TempRepo &r) { r.write(".gitattributes", "*.txt text\n"); }},
        {"a folder's own .gitattributes asks for it",
         [](TempRepo &r) { r.write("d/.gitattributes", "*.txt text\n"); }},
        {"the committed rule turned round in the working tree",
         [](TempRepo &r) { r.write(".gitattributes", "*.txt text\n*.md -text\n"); }},
        {"the repository's own attribute file asks for it",
         [](TempRepo &r) { r.write(".git/info/attributes", "*.txt text\n"); }},
    };
    for (const char *road : {"plain", "libgit2"})
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(road) + ": " + c.name);
            TempRepo repo;
            repo.commit("base", {{".gitattributes", "*.txt -text\n"},
                                 {"a.txt", "alpha\r\n"},
                                 {"d/b.txt", "bravo\r\n"},
                                 {"c.md", "charlie\n"}});
            if (std::string(road) == "libgit2")
                repo.git({"config", "core.fsmonitor", "true"});
            // Every file's stat data no longer its entry's: each is hashed, found clean and
            // remembered once the clock has passed its change time.
            stamped_long_ago(repo, {".gitattributes", "a.txt", "d/b.txt", "c.md"});
            auto answer = [&] { return status_view(repo); };
            ASSERT_EQ(answer(), "");
            ASSERT_EQ(answer(), ""); // from the verdicts
            c.change(repo);
            auto shown = answer();
            EXPECT_EQ(shown, text(git_flags(repo)));
            EXPECT_NE(shown.find("d/b.txt -W"), std::string::npos) << shown;
        }
}

// Dotfile managers make the attribute files git reads links: the repository's own, the one
// core.attributesFile names, the user's in $XDG_CONFIG_HOME/git. git reads each through its link,
// so an edit of what the link points at changes what a file hashes to, as an edit of a file in its
// place does, and the next status lists what git lists, on every road.
TEST(CleanVerdicts, HoldOnlyUnderTheAttributeFilesGitReadsThroughTheirLinks) {
    enum class Place { Repository, Configured, User };
    for (const char *road : {"plain", "libgit2"})
        for (Place place : {Place::Repository, Place::Configured, Place::User}) {
            SCOPED_TRACE(std::string(road) + ": " +
                         (place == Place::Repository   ? ".git/info/attributes"
                          : place == Place::Configured ? "core.attributesFile"
                                                       : "$XDG_CONFIG_HOME/git/attributes"));
            TempRepo repo;
            repo.commit("base", {{"a.txt", "alpha\r\n"}, {"d/b.txt", "bravo\r\n"}});
            if (std::string(road) == "libgit2")
                repo.git({"config", "core.fsmonitor", "true"});
            // The file the link points at, kept with the user's other dotfiles.
            fs::path target = repo.home() / "dotfiles" / "attributes";
            fs::create_directories(target.parent_path());
            std::ofstream(target) << "*.md text\n";
            fs::path link = place == Place::Repository   ? repo / ".git/info/attributes"
                            : place == Place::Configured ? repo.home() / "attributes"
                                                         : repo.home() / ".config/git/attributes";
            fs::create_directories(link.parent_path());
            fs::create_symlink(target, link);
            if (place == Place::Configured)
                repo.git({"config", "core.attributesFile", link.string()});
            // The user's folder found from the environment git is given too, not confined.
            std::optional<ScopedEnv> home, xdg, nosystem;
            if (place == Place::User) {
                home.emplace("HOME", repo.home().c_str());
                xdg.emplace("XDG_CONFIG_HOME", (repo.home() / ".config").c_str());
                nosystem.emplace("GIT_CONFIG_NOSYSTEM", "1");
                git::confine_user_configuration(std::nullopt);
            }
            stamped_long_ago(repo, {"a.txt", "d/b.txt", target});
            auto answer = [&] { return status_view(repo); };
            EXPECT_EQ(answer(), "");
            EXPECT_EQ(answer(), ""); // from the verdicts
            std::ofstream(target, std::ios::app) << "*.txt text\n";
            auto shown = answer();
            EXPECT_EQ(shown, text(git_flags(repo)));
            EXPECT_EQ(shown, "a.txt -W\nd/b.txt -W\n");
            git::confine_user_configuration(repo.home());
        }
}
