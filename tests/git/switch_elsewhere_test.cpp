// A branch switch killed part way is ended the same way wherever its user comes back: on its disk
// attached again under another device number (a loop device renumbered, or a record written as if
// the disk had other numbers), by `git_recover`, through an earlier version's note. A record this
// data folder has no note of (another copy of the application, another account, a copied
// repository) is refused in words that say so, and the way out they give, followed, leaves a tree
// git works with and none of the switch's own files. A notes folder that cannot be used is named,
// with what to do, on every road, and nothing changes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "git/commands.h"
#include "git/disk_identity.h"
#include "git/git.h"
#include "git/record_note.h"
#include "git/switch_journal.h"
#include "git/writer_state.h"
#include "project/files_testing.h"
#include "project/project.h"
#include "project/temporaries.h"
#include "support/another_user.h"
#include "support/child_process.h"
#include "support/data_home.h"
#include "support/digest.h"
#include "support/killed_switch.h"
#include "support/scoped_env.h"
#include "support/temp_repo.h"

namespace fs = std::filesystem;

namespace {
namespace switch_elsewhere_detail {

constexpr const char *ROOT_VARIABLE = "LX_TEST_SWITCH_ELSEWHERE_ROOT";
constexpr const char *STEP_VARIABLE = "LX_TEST_SWITCH_ELSEWHERE_STEP";
constexpr const char *INDEX_VARIABLE = "LX_TEST_SWITCH_ELSEWHERE_INDEX";
// The killed switch writes its record as if the disk had device numbers this much higher.
constexpr const char *RENUMBER_VARIABLE = "LX_TEST_SWITCH_ELSEWHERE_RENUMBER";
// Set for the loop rows' process, which says so where a row cannot be made here.
constexpr const char *LOOP_ROWS_VARIABLE = "LX_TEST_SWITCH_ELSEWHERE_LOOP_ROWS";
constexpr const char *LOOP_ROWS_SKIPPED = "The loop rows cannot run here: ";
const std::string RECORD(git::SWITCH_JOURNAL);

// main and target: target changes most of main's pages, adds pages in a new folder and removes the
// folder "old"; the user has an edit both branches share, a staged new file, an untracked file and
// an ignored one.
void make_scene(TempRepo &repo) {
    repo.git({"config", "user.name", "Ada"});
    repo.git({"config", "user.email", "ada@example.com"});
    repo.write(".gitignore", "*.log\n");
    repo.write("notes.html", "notes\n");
    repo.write("old/a.html", "old a\n");
    repo.write("old/b.html", "old b\n");
    for (int k = 0; k < 30; ++k)
        repo.write("emails/" + std::to_string(k % 3) + "/" + std::to_string(k) + ".html",
                   "main " + std::to_string(k));
    repo.commit("main");
    repo.git({"checkout", "-q", "-b", "target"});
    repo.git({"rm", "-q", "-r", "old"});
    for (int k = 0; k < 24; ++k)
        repo.write("emails/" + std::to_string(k % 3) + "/" + std::to_string(k) + ".html",
                   "target " + std::to_string(k));
    for (int k = 0; k < 10; ++k)
        repo.write("added/" + std::to_string(k) + ".html", "added " + std::to_string(k));
    repo.commit("target");
    repo.git({"checkout", "-q", "main"});
    repo.write("notes.html", "my notes\n");
    repo.write("draft.html", "my staged draft\n");
    repo.git({"add", "draft.html"});
    repo.write("loose.html", "my loose file\n");
    repo.write("build.log", "my ignored log\n");
}

void copy(const TempRepo &from, const TempRepo &to) {
    fs::copy(from.root(), to.root(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

struct Point {
    const char *step;
    std::size_t index;
};

// The switch to target in `root`, in a process of its own killed at `point`, with `env` besides;
// false where it ended without reaching it.
bool killed_at(const fs::path &root, const Point &point,
               std::vector<testing_support::ChildProcess::EnvChange> env = {}) {
    const auto self = fs::read_symlink("/proc/self/exe");
    env.insert(env.end(), {{ROOT_VARIABLE, root.string()},
                           {STEP_VARIABLE, point.step},
                           {INDEX_VARIABLE, std::to_string(point.index)}});
    testing_support::ChildProcess child(self,
                                        {self.string(),
                                         "--gtest_filter=SwitchElsewhere.DISABLED_KilledAtAPoint",
                                         "--gtest_also_run_disabled_tests"},
                                        env);
    if (!child.started())
        return false;
    auto ended = child.wait(std::chrono::minutes(5));
    return ended && ended->signalled && ended->code == SIGKILL;
}

// The items of the switch's own form left anywhere in the working tree.
std::vector<std::string> tagged(const fs::path &root) {
    std::vector<std::string> found;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path().filename() == ".git") {
            it.disable_recursion_pending();
            continue;
        }
        if (it->path().filename().string().starts_with(git::SWITCH_NAME_PREFIX))
            found.push_back(fs::relative(it->path(), root).string());
    }
    return found;
}

// The untracked files that are the target's.
std::vector<std::string> untracked_of_target(const TempRepo &repo) {
    std::set<std::string> target;
    std::istringstream listed(repo.git({"ls-tree", "-r", "--name-only", "target"}));
    for (std::string line; std::getline(listed, line);)
        target.insert(line);
    std::vector<std::string> found;
    std::istringstream status(repo.git({"status", "--porcelain", "--untracked-files=all"}));
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("?? ") && target.contains(line.substr(3)))
            found.push_back(line.substr(3));
    return found;
}

void expect_ended_as_git(const TempRepo &ours, const TempRepo &twin) {
    EXPECT_EQ(writer_state::state(ours), writer_state::state(twin));
    EXPECT_EQ(tagged(ours.root()), std::vector<std::string>{});
    for (const char *left : {"index.lock", "HEAD.lock", "index.lock.lock", "lanternix-switch.json"})
        EXPECT_FALSE(fs::exists(ours / ".git" / left)) << left;
}

Status switch_to_target(const fs::path &root) {
    auto handle = git::repository(root);
    if (!handle)
        return fail(handle.error());
    return git::checkout_branch(**handle, "target", false);
}

// The killed switch's side, started by killed_at.
TEST(SwitchElsewhere, DISABLED_KilledAtAPoint) {
    if (const char *renumber = std::getenv(RENUMBER_VARIABLE)) {
        const std::uint64_t by = std::stoull(renumber);
        git::set_device_renumbering([by](std::uint64_t device) { return device + by; });
    }
    testing_support::switch_killed_at_step(ROOT_VARIABLE, STEP_VARIABLE, INDEX_VARIABLE,
                                           "SwitchElsewhere.OnItsDiskAttachedAgainTheNextSwitchEndsIt");
}

// A program of the system, run with a fixed environment; its standard output, or none where it fails.
std::optional<std::string> run(const fs::path &program, const std::vector<std::string> &args) {
    std::vector<std::string> argv = {program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    testing_support::ChildProcess child(program, argv);
    if (!child.started())
        return std::nullopt;
    auto ended = child.wait(std::chrono::minutes(1));
    if (!ended || ended->signalled || ended->code != 0)
        return std::nullopt;
    return ended->out;
}

// A disk image holding an ext4 file system, attached as a loop device and mounted, then attached
// again as another loop device (the first kept attached, so the number cannot come back) and
// mounted at the same folder: what an external disk plugged in again, or a reboot that numbers the
// volumes otherwise, does to the files on it.
class LoopDisk {
public:
    // Why it cannot be made here; empty where it is mounted.
    std::string why_not;

    LoopDisk() {
        if (::geteuid() != 0) {
            why_not = "attaching a disk image needs root";
            return;
        }
        for (const char *tool :
             {"/usr/sbin/mkfs.ext4", "/usr/sbin/losetup", "/usr/bin/mount", "/usr/bin/umount"})
            if (!fs::exists(tool)) {
                why_not = std::string(tool) + " is not installed";
                return;
            }
        image_ = dir_.path() / "disk.img";
        mount_point_ = dir_.path() / "mount";
        fs::create_directory(mount_point_);
        {
            std::ofstream(image_).close();
            fs::resize_file(image_, 64u << 20);
        }
        if (!run("/usr/sbin/mkfs.ext4", {"-q", "-F", image_.string()})) {
            why_not = "mkfs.ext4 failed";
            return;
        }
        why_not = attach_and_mount();
    }
    ~LoopDisk() {
        if (mounted_)
            (void)run("/usr/bin/umount", {mount_point_.string()});
        for (const auto &device : devices_)
            (void)run("/usr/sbin/losetup", {"-d", device});
    }
    const fs::path &mount_point() const { return mount_point_; }

    // Unmounted, and mounted again through another loop device; the reason where it cannot be.
    std::string attach_again() {
        if (!run("/usr/bin/umount", {mount_point_.string()}))
            return "the image could not be unmounted";
        mounted_ = false;
        return attach_and_mount();
    }

private:
    std::string attach_and_mount() {
        auto device = run("/usr/sbin/losetup", {"-f", "--show", image_.string()});
        if (!device || device->empty())
            return "no loop device could be attached (losetup -f)";
        devices_.push_back(device->substr(0, device->find('\n')));
        if (!run("/usr/bin/mount", {devices_.back(), mount_point_.string()}))
            return "the loop device could not be mounted";
        mounted_ = true;
        return {};
    }
    TempDir dir_;
    fs::path image_, mount_point_;
    std::vector<std::string> devices_;
    bool mounted_ = false;
};

std::uint64_t device_of(const fs::path &path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return static_cast<std::uint64_t>(st.st_dev);
}

// Points over the switch's phases: its files moved into place (undone), its index noted in its lock
// (undone, the index's lock known by its identity), its index in place before HEAD (HEAD moved on,
// HEAD's lock known by its identity), and the clean-up after HEAD moved (finished).
const Point DISK_POINTS[] = {
    {"switch-rename", 20}, {"switch-index-noted", 0}, {"switch-head", 0}, {"switch-finish", 0}};

// The same data folder's next switch ends the killed one as `git switch` would from the state before
// it, whatever device number the disk carries now: the numbers are read through the file system's
// kept identity.
TEST(SwitchElsewhere, OnItsDiskAttachedAgainTheNextSwitchEndsIt) {
    TempRepo scene;
    make_scene(scene);
    {
        SCOPED_TRACE("renumbered by the record's writer");
        auto probe = ::open(scene.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const auto names = git::disk_names(probe);
        ::close(probe);
        if (names.empty() || !git::kept_disk_name(names.front())) {
            std::cout << "Left out: the test folder's file system keeps no identity across a re-attach\n";
        } else {
            for (const auto &point : DISK_POINTS) {
                SCOPED_TRACE(std::string(point.step) + " " + std::to_string(point.index));
                TempRepo ours(false), twin(false);
                copy(scene, ours);
                copy(scene, twin);
                ASSERT_TRUE(killed_at(ours.root(), point, {{RENUMBER_VARIABLE, "7"}}));
                twin.git({"switch", "-q", "target"});
                auto switched = switch_to_target(ours.root());
                ASSERT_TRUE(switched) << switched.error();
                expect_ended_as_git(ours, twin);
            }
        }
    }
    // The disk's mounts live in a mount namespace of the rows' own: a namespace another process makes
    // meanwhile (other tests do) would hold a copy of the first mount, keeping its file system alive
    // and unwritten while the image is mounted again beside it.
    SCOPED_TRACE("a loop device attached again");
    const auto self = fs::read_symlink("/proc/self/exe");
    testing_support::ChildProcess rows("/usr/bin/unshare",
                                       {"unshare", "--mount", "--propagation", "private", self.string(),
                                        "--gtest_filter=SwitchElsewhere.DISABLED_OnALoopDiskAttachedAgain",
                                        "--gtest_also_run_disabled_tests"},
                                       {{LOOP_ROWS_VARIABLE, "1"}});
    auto ended = rows.wait(std::chrono::minutes(5));
    ASSERT_TRUE(ended) << "the loop rows did not end";
    if (const auto skipped = ended->out.find(LOOP_ROWS_SKIPPED); skipped != std::string::npos)
        GTEST_SKIP() << ended->out.substr(skipped, ended->out.find('\n', skipped) - skipped);
    EXPECT_TRUE(!ended->signalled && ended->code == 0) << ended->out << ended->err;
}

// The loop rows, in the mount namespace OnItsDiskAttachedAgainTheNextSwitchEndsIt makes for them.
TEST(SwitchElsewhere, DISABLED_OnALoopDiskAttachedAgain) {
    if (!std::getenv(LOOP_ROWS_VARIABLE))
        GTEST_SKIP() << "started by SwitchElsewhere.OnItsDiskAttachedAgainTheNextSwitchEndsIt";
    TempRepo scene;
    make_scene(scene);
    for (const auto &point : DISK_POINTS) {
        SCOPED_TRACE(std::string(point.step) + " " + std::to_string(point.index));
        LoopDisk disk;
        if (!disk.why_not.empty()) {
            std::cout << LOOP_ROWS_SKIPPED << disk.why_not << std::endl;
            return;
        }
        TempRepo twin(false);
        copy(scene, twin);
        twin.git({"switch", "-q", "target"});
        std::optional<TempRepo> ours;
        {
            ScopedEnv on_disk("TMPDIR", disk.mount_point().c_str());
            ours.emplace(false);
        }
        copy(scene, *ours);
        ASSERT_TRUE(killed_at(ours->root(), point));
        const auto before = device_of(ours->root());
        auto again = disk.attach_again();
        if (!again.empty()) {
            std::cout << LOOP_ROWS_SKIPPED << again << std::endl;
            return;
        }
        ASSERT_NE(device_of(ours->root()), before);
        auto switched = switch_to_target(ours->root());
        ASSERT_TRUE(switched) << switched.error();
        expect_ended_as_git(*ours, twin);
        ours.reset();
    }
}

// Where a git holds its lock on the index or on HEAD (the killed switch's own let go and taken by
// another), the next switch ends nothing: it refuses, naming that lock, with every working file, the
// index, HEAD and the killed switch's other lock as they were; once that git is done, it ends the
// killed switch as `git switch` would.
TEST(SwitchElsewhere, AGitHoldingALockKeepsTheKilledSwitchAsItIs) {
    TempRepo scene;
    make_scene(scene);
    for (const char *lock : {"index.lock", "HEAD.lock"}) {
        SCOPED_TRACE(lock);
        TempRepo ours(false), twin(false);
        copy(scene, ours);
        copy(scene, twin);
        ASSERT_TRUE(killed_at(ours.root(), {"switch-rename", 20}));
        ASSERT_TRUE(fs::remove(ours / ".git" / lock));
        ours.write(".git/" + std::string(lock), "a running git's lock\n");
        auto before = writer_state::files(ours);
        auto refused = switch_to_target(ours.root());
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().find("\"" + (ours.root() / ".git" / lock).string() + "\""),
                  std::string::npos)
            << refused.error();
        EXPECT_EQ(writer_state::files(ours), before);

        fs::remove(ours / ".git" / lock);
        twin.git({"switch", "-q", "target"});
        auto switched = switch_to_target(ours.root());
        ASSERT_TRUE(switched) << switched.error();
        expect_ended_as_git(ours, twin);
    }
}

// A lock file a refusal names, as the user reads it: `"/path/to/x.lock"`.
std::optional<fs::path> named_lock(const std::string &error) {
    static const std::regex named("\"([^\"]+\\.lock)\"");
    std::smatch found;
    if (!std::regex_search(error, found, named))
        return std::nullopt;
    return fs::path(found[1].str());
}

// A switch killed under data folder A, met by the application on data folder B: every road's answer
// says the record was not written from this data folder and that the copy that started the switch
// ends it, and changes nothing; the way out it gives, followed (the record let go, the locks git's
// writers name removed, `git switch` run where the application's switch is refused), leaves no item
// of the switch's own and none of the target's files untracked, the user's untracked file intact.
TEST(SwitchElsewhere, FromAnotherDataFolderTheWordsAndTheWayOutLeaveATreeGitWorksWith) {
    TempRepo scene;
    make_scene(scene);
    TempDir folder_a;
    for (const Point point : {Point{"switch-write", 20}, Point{"switch-rename", 20}}) {
        SCOPED_TRACE(std::string(point.step) + " " + std::to_string(point.index));
        TempRepo ours(false);
        copy(scene, ours);
        ASSERT_TRUE(killed_at(ours.root(), point, {{"LX_TEST_GIT_DATA_HOME", folder_a.path().string()}}));
        ASSERT_TRUE(fs::exists(ours / ".git" / RECORD));
        const auto before = writer_state::standing(ours.root());

        project::Workspace workspace;
        workspace.lock("main")->set(ours.root());
        auto handle = ours.open();
        const std::vector<std::pair<const char *, Status>> answers = {
            {"the switch", switch_to_target(ours.root())},
            {"the stage", git::git_stage(workspace, "main", "notes.html", true)},
            {"the import",
             [&]() -> Status {
                 LX_TRY(git::commit_selected(*handle, ours.root(), "Import", "Ada", "ada@example.com",
                                             {{"notes.html", "imported\n", project::digest("my notes\n")}},
                                             true));
                 return {};
             }()},
            {"the recovery",
             [&]() -> Status {
                 LX_TRY(git::git_recover(workspace, "main"));
                 return {};
             }()},
        };
        for (const auto &[road, answer] : answers) {
            ASSERT_FALSE(answer) << road;
            const auto &text = answer.error();
            EXPECT_NE(text.find(ours.root().string() + "/.git/" + RECORD), std::string::npos)
                << road << ": " << text;
            EXPECT_NE(text.find("was not written from this data folder"), std::string::npos)
                << road << ": " << text;
            EXPECT_NE(text.find("The copy of Lanternix that started the switch ends it"), std::string::npos)
                << road << ": " << text;
            EXPECT_EQ(text.find("not written by Lanternix"), std::string::npos) << road << ": " << text;
            EXPECT_EQ(text.find("another Git program"), std::string::npos) << road << ": " << text;
        }
        EXPECT_EQ(writer_state::standing(ours.root()), before);

        // The way out, followed.
        fs::remove(ours / ".git" / RECORD);
        Status step;
        for (int round = 0; round < 8; ++round) {
            step = switch_to_target(ours.root());
            if (step)
                break;
            if (auto lock = named_lock(step.error())) {
                fs::remove(*lock);
                continue;
            }
            // The application refuses to switch over the files the killed switch placed: git's
            // switch, as the first answer named it, then the application's next step.
            if (ours.git_status_code({"switch", "-q", "target"}) != 0)
                ours.git({"switch", "-q", "-f", "target"});
        }
        ASSERT_TRUE(step) << step.error();
        EXPECT_EQ(ours.git({"symbolic-ref", "HEAD"}), "refs/heads/target\n");
        EXPECT_EQ(tagged(ours.root()), std::vector<std::string>{});
        EXPECT_EQ(untracked_of_target(ours), std::vector<std::string>{});
        EXPECT_EQ(ours.read("loose.html"), "my loose file\n");
        EXPECT_EQ(
            ours.git({"status", "--porcelain", "--untracked-files=all", "--ignored"}).find(".lanternix"),
            std::string::npos);
    }
}

// The interface's recovery after the user's own killed switch ends it as the next switch would (and
// that switch then ends where `git switch` ends); it never takes the switch's locks for another Git
// program's.
TEST(SwitchElsewhere, GitRecoverEndsTheUsersOwnKilledSwitch) {
    TempRepo scene;
    make_scene(scene);
    for (const Point point : {Point{"switch-rename", 20}, Point{"switch-head", 0}}) {
        SCOPED_TRACE(std::string(point.step) + " " + std::to_string(point.index));
        TempRepo ours(false), twin(false);
        copy(scene, ours);
        copy(scene, twin);
        ASSERT_TRUE(killed_at(ours.root(), point));
        project::Workspace workspace;
        workspace.lock("main")->set(ours.root());
        auto recovered = git::git_recover(workspace, "main");
        ASSERT_TRUE(recovered) << recovered.error();
        EXPECT_TRUE(*recovered);
        EXPECT_EQ(git::git_recover(workspace, "main"), Result<bool>(false));
        twin.git({"switch", "-q", "target"});
        auto switched = switch_to_target(ours.root());
        ASSERT_TRUE(switched) << switched.error();
        expect_ended_as_git(ours, twin);
    }
}

// The notes folder in the data folder that the application cannot use: another account's (as a run
// under `sudo` leaves it) or not a folder at all. The import and the switch refuse before anything
// changes, naming it and what to do; where a killed switch's record waits, so do the stage, the
// commit and the recovery, rather than take the record for another's.
TEST(SwitchElsewhere, ANotesFolderItCannotUseIsNamedOnEveryRoad) {
    TempRepo scene;
    make_scene(scene);
    struct Blocked {
        const char *name;
        std::function<void(const fs::path &)> block;
        bool another_user;
    };
    const Blocked rows[] = {
        {"another account's folder",
         [](const fs::path &notes) {
             ASSERT_EQ(
                 ::chown(notes.c_str(), testing_support::another_user(), testing_support::another_user()), 0);
             fs::permissions(notes, fs::perms::owner_all, fs::perm_options::replace);
         },
         true},
        {"a file in its place",
         [](const fs::path &notes) {
             fs::remove_all(notes);
             std::ofstream(notes) << "not a folder\n";
         },
         false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        if (row.another_user && !testing_support::no_other_user().empty()) {
            testing_support::skip_rows(row.name);
            continue;
        }
        for (bool killed : {false, true}) {
            SCOPED_TRACE(killed ? "a killed switch's record waits" : "no record");
            TempDir data;
            ScopedDataHome home(data.path());
            TempRepo ours(false);
            copy(scene, ours);
            if (killed)
                ASSERT_TRUE(killed_at(ours.root(), {"switch-rename", 20},
                                      {{"LX_TEST_GIT_DATA_HOME", data.path().string()}}));
            const auto notes = git::notes_folder().value();
            fs::create_directories(notes);
            row.block(notes);
            const auto before = writer_state::standing(ours.root());

            project::Workspace workspace;
            workspace.lock("main")->set(ours.root());
            auto handle = ours.open();
            std::vector<std::pair<const char *, Status>> answers = {
                {"the switch", switch_to_target(ours.root())},
                {"the import",
                 [&]() -> Status {
                     LX_TRY(git::commit_selected(
                         *handle, ours.root(), "Import", "Ada", "ada@example.com",
                         {{"notes.html", "imported\n", project::digest("my notes\n")}}, true));
                     return {};
                 }()},
            };
            if (killed) {
                answers.emplace_back("the stage", git::git_stage(workspace, "main", "notes.html", true));
                answers.emplace_back("the commit", [&]() -> Status {
                    LX_TRY(git::git_commit(workspace, "main", "Mine", "", ""));
                    return {};
                }());
                answers.emplace_back("the recovery", [&]() -> Status {
                    LX_TRY(git::git_recover(workspace, "main"));
                    return {};
                }());
            }
            for (const auto &[road, answer] : answers) {
                ASSERT_FALSE(answer) << road;
                EXPECT_NE(answer.error().find("\"" + notes.string() + "\""), std::string::npos)
                    << road << ": " << answer.error();
                EXPECT_NE(answer.error().find("sudo chown"), std::string::npos)
                    << road << ": " << answer.error();
                EXPECT_EQ(answer.error().find("another Git program"), std::string::npos)
                    << road << ": " << answer.error();
            }
            EXPECT_EQ(writer_state::standing(ours.root()), before);
            for (const char *left : {"index.lock", "HEAD.lock"})
                EXPECT_EQ(fs::exists(ours / ".git" / left), killed) << left;
        }
    }
}

// An earlier version's note (named by the git folder's device number) still proves the record it
// names: an import killed before the upgrade is repaired; a switch's record of the earlier form,
// which names HEAD's branch but not its commit, is refused as such, never guessed at.
TEST(SwitchElsewhere, AnEarlierVersionsNoteStillProvesItsRecord) {
    // The note rewritten as the earlier version wrote it, for the record as it now stands.
    auto as_earlier_note = [](const TempRepo &repo, const char *kind, const std::string &record) {
        const auto notes = git::notes_folder().value();
        struct stat git_folder {};
        ::stat((repo / ".git").c_str(), &git_folder);
        nlohmann::json note;
        for (const auto &entry : fs::directory_iterator(notes))
            if (entry.path().filename().string().starts_with(std::string(kind) + "-")) {
                note = nlohmann::json::parse(writer_state::bytes_of(entry.path()));
                fs::remove(entry.path());
            }
        ASSERT_TRUE(note.is_object());
        note["version"] = 1;
        note["folder"] = {git_folder.st_dev, git_folder.st_ino};
        note["records"] = {support::sha256_hex(record)};
        note.erase("tags");
        const auto name = std::string(kind) + "-" + std::to_string(git_folder.st_dev) + "-" +
                          std::to_string(git_folder.st_ino) + ".json";
        std::ofstream(notes / name) << note.dump();
        fs::permissions(notes / name, fs::perms::owner_read | fs::perms::owner_write,
                        fs::perm_options::replace);
    };

    {
        SCOPED_TRACE("an import");
        TempDir data;
        ScopedDataHome home(data.path());
        TempRepo repo;
        repo.commit("first", {{"a.html", "a1"}});
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            git::set_fault_hook([](std::string_view at, std::size_t) -> Status {
                if (at == "move")
                    ::raise(SIGKILL);
                return {};
            });
            auto handle = repo.open();
            (void)git::commit_selected(*handle, repo.root(), "Import", "Ada", "ada@example.com",
                                       {{"a.html", "a2", project::digest("a1")}}, true);
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));
        as_earlier_note(repo, "import", writer_state::bytes_of(repo / ".git" / git::IMPORT_JOURNAL));
        auto handle = repo.open();
        auto repaired = git::repair_import(*handle, repo.root());
        ASSERT_TRUE(repaired) << repaired.error();
        EXPECT_TRUE(*repaired);
        EXPECT_EQ(repo.read("a.html"), "a1");
    }
    {
        SCOPED_TRACE("a switch's record of the earlier form");
        TempDir data;
        ScopedDataHome home(data.path());
        TempRepo scene;
        make_scene(scene);
        ASSERT_TRUE(killed_at(scene.root(), {"switch-rename", 20},
                              {{"LX_TEST_GIT_DATA_HOME", data.path().string()}}));
        auto record = nlohmann::json::parse(writer_state::bytes_of(scene / ".git" / RECORD));
        record["version"] = 2;
        for (const char *key : {"commit", "target", "disks"})
            record.erase(key);
        const std::string text = record.dump();
        scene.write(".git/" + RECORD, text);
        as_earlier_note(scene, "switch", text);
        const auto before = writer_state::standing(scene.root());
        auto refused = switch_to_target(scene.root());
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().find("written by an earlier version of Lanternix"), std::string::npos)
            << refused.error();
        EXPECT_NE(refused.error().find(RECORD), std::string::npos) << refused.error();
        EXPECT_EQ(writer_state::standing(scene.root()), before);
    }
}

// An import killed while it wrote its second file, under data folder A, met on data folder B: the
// repair says the journal was not written from this data folder and that the copy that started the
// import ends it, and changes nothing; once the user lets go of the journal and of the locks git's
// writers name, a tree git works with is left: nothing staged, and the file the import was writing
// never staged by staging everything.
TEST(SwitchElsewhere, AnImportKilledUnderAnotherDataFolderIsNamedAndItsWayOutLeavesATreeGitWorksWith) {
    TempDir folder_a;
    TempRepo repo;
    repo.commit("first", {{"a.html", "a1"}, {"b.html", "b1"}});
    repo.write("loose.html", "my loose file\n");
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::setenv("XDG_DATA_HOME", folder_a.path().c_str(), 1);
        // Killed once the second working file's bytes are in its temporary file.
        project::testing::set_write_fault([](const fs::path &temporary) -> Status {
            static int files = 0;
            if (temporary.parent_path().filename() != ".git" && ++files == 2)
                ::raise(SIGKILL);
            return {};
        });
        auto handle = repo.open();
        (void)git::commit_selected(
            *handle, repo.root(), "Import", "Ada", "ada@example.com",
            {{"a.html", "a2", project::digest("a1")}, {"b.html", "b2", project::digest("b1")}}, true);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    const auto journal = repo / ".git" / git::IMPORT_JOURNAL;
    ASSERT_TRUE(fs::exists(journal));
    const auto before = writer_state::standing(repo.root());

    project::Workspace workspace;
    workspace.lock("main")->set(repo.root());
    auto refused = git::git_recover(workspace, "main");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find(journal.string()), std::string::npos) << refused.error();
    EXPECT_NE(refused.error().find("was not written from this data folder"), std::string::npos)
        << refused.error();
    EXPECT_NE(refused.error().find("The copy of Lanternix that started the import"), std::string::npos)
        << refused.error();
    EXPECT_EQ(refused.error().find("not written by Lanternix"), std::string::npos) << refused.error();
    EXPECT_EQ(writer_state::standing(repo.root()), before);

    // The way out, followed: the journal let go, then each lock a writer names.
    fs::remove(journal);
    Status staged;
    for (int round = 0; round < 6; ++round) {
        staged = git::git_stage_all(workspace, "main", repo.root().string(), true);
        if (staged)
            break;
        auto lock = named_lock(staged.error());
        ASSERT_TRUE(lock) << staged.error();
        fs::remove(*lock);
    }
    ASSERT_TRUE(staged) << staged.error();
    std::istringstream listed(repo.git({"diff", "--cached", "--name-only"}));
    for (std::string line; std::getline(listed, line);)
        EXPECT_FALSE(project::temporary_name(fs::path(line).filename().string())) << line;
    EXPECT_NE(repo.git({"diff", "--cached", "--name-only"}).find("loose.html"), std::string::npos);
}

// The switch's own items are never staged, and the project's sweep takes them once no record names
// their tag: while one does (its switch runs, or waits to be ended) they stay, and while a record
// stands that cannot be read, all do.
TEST(SwitchElsewhere, TheSwitchsOwnItemsAreNeverStagedAndGoOnceNoRecordNamesThem) {
    using namespace std::chrono_literals;
    const std::string a = std::string(git::SWITCH_NAME_PREFIX) + "AAAAAAAA-abcdefghij";
    const std::string b = std::string(git::SWITCH_NAME_PREFIX) + "BBBBBBBB-abcdefghij";
    const std::string temporary = std::string(project::TEMPORARY_PREFIX) + "abcdef";
    TempRepo repo;
    repo.commit("first", {{"page.html", "page\n"}});
    repo.git({"branch", "b1"});
    auto plant = [&] {
        repo.write("emails/" + a, "prepared\n");
        repo.write(b, "moved aside\n");
        repo.write(temporary, "half written\n");
    };
    plant();
    repo.write("loose.html", "my loose file\n");
    project::Workspace workspace;
    workspace.lock("main")->set(repo.root());
    ASSERT_TRUE(git::git_stage_all(workspace, "main", repo.root().string(), true));
    EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "loose.html\n");

    git::SwitchJournal journal = git::journal_of_this_process();
    journal.pid = 4000000;
    journal.tag = "AAAAAAAA";
    journal.head = "refs/heads/main";
    journal.branch = "refs/heads/b1";
    journal.commit = repo.head();
    journal.target = repo.head();
    struct Row {
        const char *record;
        std::string text;
        std::vector<std::string> kept;
    };
    const Row rows[] = {
        {"no record", "", {}},
        {"a record naming one tag", git::journal_text(journal), {"emails/" + a}},
        {"a record that cannot be read", "{", {"emails/" + a, b}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.record);
        plant();
        fs::remove(repo / ".git" / RECORD);
        if (!row.text.empty())
            repo.write(".git/" + RECORD, row.text);
        project::remove_stale_temporaries_of_project(repo.root(), 0s);
        for (const auto &path : {"emails/" + a, b})
            EXPECT_EQ(fs::exists(repo / path),
                      std::find(row.kept.begin(), row.kept.end(), path) != row.kept.end())
                << path;
        EXPECT_FALSE(fs::exists(repo / temporary));
    }
}

} // namespace switch_elsewhere_detail
} // namespace
