// Repair of an interrupted import commit, including the crash table: a child process is killed at
// every step of the import and the repair must leave the repository exactly before or exactly
// after the commit.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>

#include "git/commands.h"
#include "git/fault.h"
#include "git/git.h"
#include "git/git_folder.h"
#include "git/record_note.h"
#include "git/writer_state.h"
#include "project/project.h"
#include "support/lock_texts.h"
#include "support/temp_repo.h"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view MOVED_ON =
    "Git changed after an interrupted import. Review the working tree before continuing.";
constexpr std::string_view NEW_STAGED =
    "The import files have new staged changes. Review them before continuing.";
constexpr std::string_view FILE_CHANGED =
    "An import file changed after interruption. Review it before continuing.";

fs::path journal(const TempRepo &repo) {
    return repo.root() / ".git" / git::IMPORT_JOURNAL;
}

// Runs `work` in a child process that is killed when it reaches `step` (with `index`).
void crash_at(std::string_view step, size_t index, const std::function<void()> &work) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        git::set_fault_hook([step = std::string(step), index](std::string_view at, size_t i) -> Status {
            if (at == step && i == index)
                ::raise(SIGKILL);
            return {};
        });
        work();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child did not reach " << step;
}

Result<bool> repair(const TempRepo &repo) {
    auto opened = repo.open();
    return git::repair_import(*opened, repo.root());
}

Result<std::string> import(const TempRepo &repo, const std::vector<git::Edit> &edits) {
    auto opened = repo.open();
    return git::commit_selected(*opened, repo.root(), "Import", "Importer", "importer@example.com", edits,
                                true);
}

// A repository with history, an unrelated staged change and an unrelated unstaged change.
struct Scene {
    TempRepo repo;
    std::string head;
    std::string index;
    std::vector<git::Edit> edits;
    Scene() {
        repo.commit("first", {{"a.html", "a1"}, {"b.html", "b1"}, {"other.html", "o1"}});
        repo.write("other.html", "o2");
        repo.git({"add", "other.html"});
        repo.write("a.html", "a-dirty"); // allowed: the import carries its revision
        head = repo.head();
        index = repo.git({"ls-files", "-s"});
        edits = {{"a.html", "a2", project::digest("a-dirty")},
                 {"new/c.html", "c2", std::nullopt},
                 {"b.html", "b2", project::digest("b1")}};
    }
    void expect_before() const {
        EXPECT_EQ(repo.head(), head);
        EXPECT_EQ(repo.git({"ls-files", "-s"}), index);
        EXPECT_EQ(repo.read("a.html"), "a-dirty");
        EXPECT_EQ(repo.read("b.html"), "b1");
        EXPECT_FALSE(fs::exists(repo / "new/c.html"));
        EXPECT_FALSE(fs::exists(journal(repo)));
    }
    void expect_after() const {
        EXPECT_EQ(repo.git({"rev-parse", "HEAD^"}), head + "\n");
        for (const auto &edit : edits) {
            EXPECT_EQ(repo.git({"show", "HEAD:" + edit.path}), edit.content);
            EXPECT_EQ(repo.read(edit.path), edit.content);
        }
        // Index and working tree agree with HEAD for the edited paths; the other change is still staged.
        EXPECT_EQ(repo.git({"status", "--porcelain=v1"}), "M  other.html\n");
        EXPECT_FALSE(fs::exists(journal(repo)));
    }
};

} // namespace

TEST(RepairImport, CrashTable) {
    struct Step {
        std::string_view step;
        size_t index;
        bool committed; // where the repair must end up
    };
    const Step steps[] = {
        {"locked", 0, false},  // every lock held, nothing written
        {"journal", 0, false}, // the index written into its lock, before the journal exists
        {"write", 0, false},   // journaled, no file written
        {"write", 1, false},   // one file written
        {"write", 2, false},   // two files written
        {"move", 0, false},    // all files written, branch not moved
        {"index", 0, true},    // branch moved, the index still in its lock
        {"finish", 0, true},   // done but for removing the journal
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(std::string(s.step) + " " + std::to_string(s.index));
        Scene scene;
        crash_at(s.step, s.index, [&] { (void)import(scene.repo, scene.edits); });
        bool journaled = fs::exists(journal(scene.repo));
        EXPECT_EQ(journaled, s.step != "journal" && s.step != "locked");

        auto repaired = repair(scene.repo);
        ASSERT_TRUE(repaired) << repaired.error();
        EXPECT_EQ(*repaired, journaled);
        if (s.committed)
            scene.expect_after();
        else
            scene.expect_before();
        // A second repair finds nothing to do.
        EXPECT_EQ(repair(scene.repo), Result<bool>(false));

        // The killed process could not release its locks; with the journal present the repair
        // removed them, so git and the same import can commit again. Without it, the next import
        // names every one of them at once, and goes through once they are removed.
        const auto git_folder = scene.repo.root() / ".git";
        if (journaled) {
            for (const auto &entry : fs::recursive_directory_iterator(git_folder))
                EXPECT_FALSE(entry.path().filename().string().ends_with(".lock")) << entry.path();
        } else {
            const auto shown = fs::canonical(git_folder);
            const std::vector<fs::path> held = {shown / "HEAD.lock", shown / "refs/heads/main.lock",
                                                shown / "index.lock"};
            EXPECT_EQ(import(scene.repo, scene.edits).error(), lock_texts::files_locked(held));
            scene.expect_before();
            for (const auto &lock : held)
                EXPECT_TRUE(fs::remove(lock)) << lock;
        }
        if (!s.committed) {
            ASSERT_TRUE(import(scene.repo, scene.edits));
            scene.expect_after();
        }
    }
}

TEST(RepairImport, TheJournalNamesCommitPathsBackupsAndStagedEntries) {
    Scene scene;
    crash_at("write", 0, [&] { (void)import(scene.repo, scene.edits); });
    std::string text = scene.repo.read(".git/lanternix-import.json");
    EXPECT_EQ(text.find_first_of(" \n"), std::string::npos) << text;
    auto journal = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (const auto &[key, value] : journal.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"commit", "paths", "previous", "staged"}));
    EXPECT_EQ(scene.repo.git({"rev-parse", journal["commit"].get<std::string>() + "^"}), scene.head + "\n");
    EXPECT_EQ(journal["paths"], nlohmann::ordered_json::parse(R"(["a.html","new/c.html","b.html"])"));
    // The backup holds what was on disk (uncommitted text included); the index ids what was staged.
    EXPECT_EQ(scene.repo.git({"cat-file", "-p", journal["previous"][0].get<std::string>()}), "a-dirty");
    EXPECT_TRUE(journal["previous"][1].is_null());
    EXPECT_EQ(scene.repo.git({"cat-file", "-p", journal["previous"][2].get<std::string>()}), "b1");
    EXPECT_EQ(journal["staged"][0].get<std::string>() + "\n", scene.repo.git({"rev-parse", ":a.html"}));
    EXPECT_TRUE(journal["staged"][1].is_null());
}

TEST(RepairImport, ARepairKilledHalfWayIsRunAgain) {
    // Killed after restoring the first file, and after restoring all but before the journal went.
    for (auto [step, index] :
         {std::pair<std::string_view, size_t>{"repair-restore", 1}, {"repair-finish", 0}}) {
        SCOPED_TRACE(step);
        Scene scene;
        crash_at("move", 0, [&] { (void)import(scene.repo, scene.edits); });
        crash_at(step, index, [&] { (void)repair(scene.repo); });
        EXPECT_TRUE(fs::exists(journal(scene.repo)));
        EXPECT_EQ(repair(scene.repo), Result<bool>(true));
        scene.expect_before();
    }
}

TEST(RepairImport, RootCommitCrashBeforeTheBranchMoved) {
    TempRepo repo;
    std::vector<git::Edit> edits = {{"a.html", "a", std::nullopt}, {"b.html", "b", std::nullopt}};
    crash_at("move", 0, [&] { (void)import(repo, edits); });
    EXPECT_EQ(repo.read("a.html"), "a");
    EXPECT_EQ(repair(repo), Result<bool>(true));
    EXPECT_FALSE(fs::exists(repo / "a.html"));
    EXPECT_FALSE(fs::exists(repo / "b.html"));
    EXPECT_EQ(repo.head(), "");
}

TEST(RepairImport, RefusesWhatChangedAfterTheInterruption) {
    {
        Scene scene; // rolled back: the user edited an imported file meanwhile
        crash_at("move", 0, [&] { (void)import(scene.repo, scene.edits); });
        scene.repo.write("b.html", "user");
        EXPECT_EQ(repair(scene.repo).error(), FILE_CHANGED);
        EXPECT_TRUE(fs::exists(journal(scene.repo)));
        EXPECT_EQ(scene.repo.read("a.html"), "a-dirty"); // paths before it were restored
    }
    {
        Scene scene; // finishing: the user staged another version meanwhile, once git told them to
                     // remove the lock the killed import held on the index
        crash_at("index", 0, [&] { (void)import(scene.repo, scene.edits); });
        fs::remove(scene.repo.root() / ".git/index.lock");
        scene.repo.write("a.html", "staged by the user");
        scene.repo.git({"add", "a.html"});
        EXPECT_EQ(repair(scene.repo).error(), NEW_STAGED);
        EXPECT_TRUE(fs::exists(journal(scene.repo)));
    }
}

// HEAD moved on after an interrupted import (here the user removed the lock the killed import held
// on the index, as git told them, and committed something else): the refusal names the journal and
// the way out, and taking it lets imports go through again.
TEST(RepairImport, AnImportThatGitMovedPastNamesItsJournalAndTheWayOut) {
    for (std::string_view step : {"move", "index"}) {
        SCOPED_TRACE(step);
        Scene scene;
        crash_at(step, 0, [&] { (void)import(scene.repo, scene.edits); });
        const auto commit = nlohmann::json::parse(scene.repo.read(".git/lanternix-import.json"))["commit"];
        for (const char *lock : {"HEAD.lock", "refs/heads/main.lock", "index.lock"})
            fs::remove(scene.repo.root() / ".git" / lock);
        scene.repo.git({"commit", "-q", "--allow-empty", "-m", "later"});
        const auto before = writer_state::files(scene.repo);

        const auto named = (fs::canonical(scene.repo.root()) / ".git" / git::IMPORT_JOURNAL).string();
        EXPECT_EQ(repair(scene.repo).error(),
                  std::string(MOVED_ON) + " The interrupted import is commit " + commit.get<std::string>() +
                      ". Once the working tree is as it should be, remove \"" + named + "\" and try again.");
        EXPECT_EQ(writer_state::files(scene.repo), before);

        // What the user reviews is theirs to keep; with the journal gone imports commit again.
        ASSERT_TRUE(fs::remove(named));
        EXPECT_EQ(repair(scene.repo), Result<bool>(false));
        auto id = import(scene.repo, {{"c.html", "c", std::nullopt}});
        ASSERT_TRUE(id) << id.error();
        EXPECT_EQ(scene.repo.git({"show", "HEAD:c.html"}), "c");
        EXPECT_EQ(scene.repo.git({"log", "-1", "--skip=1", "--format=%s"}), "later\n");
    }
}

TEST(RepairImport, OlderJournalWithoutBackupsUsesTheParentTree) {
    for (std::string_view step : {"move", "index"}) {
        SCOPED_TRACE(step);
        TempRepo repo;
        repo.commit("first", {{"a.html", "a1"}});
        std::string head = repo.head();
        std::vector<git::Edit> edits = {{"a.html", "a2", project::digest("a1")},
                                        {"n.html", "n", std::nullopt}};
        crash_at(step, 0, [&] { (void)import(repo, edits); });
        auto text = repo.read(".git/lanternix-import.json");
        auto parsed = nlohmann::ordered_json::parse(text);
        // The locks the killed import's note names, for the note of the rewritten journal.
        std::vector<git::FileStamp> noted_locks;
        for (const char *lock : {"HEAD.lock", "refs/heads/main.lock", "index.lock"}) {
            struct stat st {};
            if (::lstat((repo.root() / ".git" / lock).c_str(), &st) == 0)
                noted_locks.push_back(git::FileStamp::of(st));
        }
        parsed.erase("previous");
        parsed.erase("staged");
        fs::remove(journal(repo));
        repo.write(".git/lanternix-import.json", parsed.dump());
        // A journal no note of the user's names (an earlier version wrote none) changes nothing.
        const auto before = writer_state::standing(repo.root());
        auto unproven = repair(repo);
        ASSERT_FALSE(unproven);
        EXPECT_NE(unproven.error().find(std::string(git::IMPORT_JOURNAL)), std::string::npos)
            << unproven.error();
        EXPECT_EQ(writer_state::standing(repo.root()), before);
        // Noted as the user's own, the older form is read as it always was.
        {
            auto opened = repo.open();
            auto folder = git::GitFolder::open(*opened, repo.root()).value();
            auto note = git::RecordNote::begin(git::RecordKind::Import, folder).value();
            note.facts().locks = noted_locks;
            ASSERT_TRUE(note.name(parsed.dump()));
        }

        EXPECT_EQ(repair(repo), Result<bool>(true));
        if (step == "move") {
            EXPECT_EQ(repo.head(), head);
            EXPECT_EQ(repo.read("a.html"), "a1");
            EXPECT_FALSE(fs::exists(repo / "n.html"));
        } else {
            EXPECT_EQ(repo.git({"status", "--porcelain=v1"}), "");
        }
    }
}

TEST(RepairImport, JournalForms) {
    TempRepo repo;
    std::string id = repo.commit("first", {{"a.html", "a"}});
    EXPECT_EQ(repair(repo), Result<bool>(false));
    std::string paths25 = "[";
    for (int i = 0; i < 25; ++i)
        paths25 += std::string(i ? "," : "") + "\"p" + std::to_string(i) + "\"";
    paths25 += "]";
    const std::string c = "\"commit\":\"" + id + "\"";
    for (const std::string &text : std::vector<std::string>{
             std::string("not json"),
             std::string("[]"),
             "{" + c + "}",
             "{" + c + ",\"paths\":[]}",
             "{" + c + ",\"paths\":" + paths25 + "}",
             "{" + c + ",\"paths\":[\"a.html\"],\"previous\":[null,null]}",
             "{" + c + ",\"paths\":[\"a.html\"],\"staged\":[1]}",
             "{" + c + ",\"paths\":[\"a.html\"],\"paths\":[\"a.html\"]}",
             std::string("{\"commit\":7,\"paths\":[\"a.html\"]}"),
         }) {
        repo.write(".git/lanternix-import.json", text);
        EXPECT_EQ(repair(repo).error(), "Git import journal is invalid") << text;
    }
    // Unknown keys are ignored; a commit id that does not parse is libgit2's text.
    repo.write(".git/lanternix-import.json", R"({"commit":"xyz","paths":["a.html"],"note":1})");
    auto bad_id = repair(repo);
    ASSERT_FALSE(bad_id);
    EXPECT_NE(bad_id.error(), "Git import journal is invalid");
    EXPECT_TRUE(fs::exists(journal(repo)));
}

TEST(GitRecover, UsesTheWindowsProject) {
    project::Workspace workspace;
    EXPECT_EQ(git::git_recover(workspace, "main").error(), "Open a project first");

    TempRepo plain(false);
    workspace.lock("main")->set(plain.root());
    EXPECT_EQ(git::git_recover(workspace, "main"), Result<bool>(false));

    Scene scene;
    crash_at("write", 1, [&] { (void)import(scene.repo, scene.edits); });
    workspace.lock("main")->set(scene.repo.root());
    EXPECT_EQ(git::git_recover(workspace, "main"), Result<bool>(true));
    scene.expect_before();

    // The killed import held the reference locks; after the recovery a manual commit goes through
    // and no lock file is left anywhere in the git folder.
    scene.repo.git({"config", "user.name", "Ada"});
    scene.repo.git({"config", "user.email", "ada@example.com"});
    auto id = git::git_commit(workspace, "main", "After recovery", "", "");
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(scene.repo.git({"rev-parse", "HEAD"}), *id + "\n");
    for (const auto &entry : fs::recursive_directory_iterator(scene.repo.root() / ".git"))
        EXPECT_FALSE(entry.path().filename().string().ends_with(".lock")) << entry.path();
}

TEST(RepairImport, LeavesALockWithoutAJournalAlone) {
    // A lock without our journal may belong to a git that is running right now.
    TempRepo repo;
    repo.commit("first", {{"a.html", "a"}});
    repo.write(".git/HEAD.lock", "");
    EXPECT_EQ(repair(repo), Result<bool>(false));
    EXPECT_TRUE(fs::exists(repo.root() / ".git" / "HEAD.lock"));
}

// The journal is read with a cap sized to the largest one an import can write: a huge file (sparse
// here) is refused as invalid instead of being read whole into memory.
TEST(RepairImport, AJournalLargerThanAnyImportWritesIsInvalid) {
    TempRepo repo;
    repo.commit("first", {{"a.html", "a1"}});
    repo.write(".git/lanternix-import.json", "{");
    fs::resize_file(journal(repo), std::uint64_t{64} << 30);
    EXPECT_EQ(repair(repo), Result<bool>(fail("Git import journal is invalid")));
    EXPECT_TRUE(fs::exists(journal(repo)));
}

// libgit2's bare refusal ("failed to lock file '…' for writing: ") is answered, whichever writer
// meets it, with the file to remove and when to remove it.
TEST(LockRefusals, NameTheLockFileAndItsRemoval) {
    struct Case {
        std::string name;
        std::string lock; // below the git folder
        std::function<Status(const TempRepo &, project::Workspace &)> write;
    };
    auto imported = [](const TempRepo &repo, project::Workspace &) -> Status {
        LX_TRY(import(repo, {{"a.html", "a2", project::digest("a1")}}));
        return {};
    };
    auto committed = [](const TempRepo &repo, project::Workspace &workspace) -> Status {
        repo.write("a.html", "a2");
        LX_TRY_VOID(git::git_stage(workspace, "main", "a.html", true));
        LX_TRY(git::git_commit(workspace, "main", "Edit", "Ada", "ada@example.com"));
        return {};
    };
    const Case cases[] = {
        {"the import, on HEAD", "HEAD.lock", imported},
        {"the import, on the branch", "refs/heads/main.lock", imported},
        {"the commit command, on the branch", "refs/heads/main.lock", committed},
        {"the switch, on HEAD", "HEAD.lock",
         [](const TempRepo &, project::Workspace &workspace) {
             return git::git_switch_branch(workspace, "main", "other", false);
         }},
        {"the switch creating a branch, on its reference", "refs/heads/new.lock",
         [](const TempRepo &, project::Workspace &workspace) {
             return git::git_switch_branch(workspace, "main", "new", true);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempRepo repo;
        repo.commit("first", {{"a.html", "a1"}});
        repo.git({"branch", "other"});
        repo.git({"config", "user.name", "Ada"});
        repo.git({"config", "user.email", "ada@example.com"});
        project::Workspace workspace;
        workspace.lock("main")->set(repo.root());
        const auto lock = fs::canonical(repo.root()) / ".git" / c.lock;
        repo.write(".git/" + c.lock, "");
        const auto head = repo.head();

        auto written = c.write(repo, workspace);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error(), lock_texts::file_locked(lock.string()));
        EXPECT_TRUE(fs::exists(lock));
        EXPECT_EQ(repo.head(), head);
        EXPECT_EQ(repo.git({"symbolic-ref", "HEAD"}), "refs/heads/main\n");
    }
}

// A commit of ours killed after it took its reference locks: without the journal nothing proves
// the locks ours, so the recovery names them and leaves them; with it, they go with the repair and
// the next write succeeds.
TEST(GitRecover, AnInterruptedCommitsLocksAreNamedOrClearedByTheJournal) {
    project::Workspace workspace;
    {
        Scene scene;
        crash_at("journal", 0, [&] { (void)import(scene.repo, scene.edits); });
        ASSERT_FALSE(fs::exists(journal(scene.repo)));
        workspace.lock("main")->set(scene.repo.root());
        const auto git_folder = fs::canonical(scene.repo.root()) / ".git";
        const std::vector<fs::path> held = {git_folder / "HEAD.lock", git_folder / "refs/heads/main.lock",
                                            git_folder / "index.lock"};
        auto recovered = git::git_recover(workspace, "main");
        ASSERT_FALSE(recovered);
        EXPECT_EQ(recovered.error(), lock_texts::files_locked(held));
        for (const auto &lock : held)
            EXPECT_TRUE(fs::exists(lock)) << lock;
        EXPECT_EQ(import(scene.repo, scene.edits).error(), lock_texts::files_locked(held));
        scene.expect_before();
    }
    {
        Scene scene;
        crash_at("move", 0, [&] { (void)import(scene.repo, scene.edits); });
        workspace.lock("main")->set(scene.repo.root());
        EXPECT_EQ(git::git_recover(workspace, "main"), Result<bool>(true));
        scene.expect_before();
        for (const char *lock : {"HEAD.lock", "refs/heads/main.lock", "index.lock"})
            EXPECT_FALSE(fs::exists(scene.repo.root() / ".git" / lock)) << lock;
        ASSERT_TRUE(import(scene.repo, scene.edits));
        scene.expect_after();
    }
}

// With the journal present, a lock that is not what the killed commit left (written to, or made
// after the journal) may be a running git's: the repair names every lock and changes nothing.
TEST(RepairImport, ALockTheJournalDoesNotAccountForIsNamedNotRemoved) {
    struct Case {
        std::string name;
        std::string lock;
        std::function<void(const fs::path &lock, const fs::path &journal)> change;
    };
    // The clock moves past the journal's time before the lock is touched: a change the same instant
    // cannot be told from one made before.
    auto after_the_journal = [](const fs::path &journal) {
        const auto probe = journal.parent_path() / "probe";
        for (;;) {
            std::ofstream(probe) << "x";
            struct stat made = {};
            struct stat written = {};
            ::stat(probe.c_str(), &made);
            ::stat(journal.c_str(), &written);
            fs::remove(probe);
            if (made.st_ctim.tv_sec > written.st_mtim.tv_sec ||
                (made.st_ctim.tv_sec == written.st_mtim.tv_sec &&
                 made.st_ctim.tv_nsec > written.st_mtim.tv_nsec))
                return;
        }
    };
    const Case cases[] = {
        {"written to", "HEAD.lock",
         [](const fs::path &lock, const fs::path &) { std::ofstream(lock) << "ref: refs/heads/other\n"; }},
        {"newer than the journal", "refs/heads/main.lock",
         [](const fs::path &lock, const fs::path &journal) {
             fs::last_write_time(lock, fs::last_write_time(journal) + std::chrono::seconds(5));
         }},
        // Its time set back, as no git sets it, after another program wrote it.
        {"the index's, changed after the journal", "index.lock",
         [&](const fs::path &lock, const fs::path &journal) {
             after_the_journal(journal);
             std::ofstream(lock, std::ios::app) << "x";
             fs::last_write_time(lock, fs::last_write_time(journal) - std::chrono::seconds(5));
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        crash_at("move", 0, [&] { (void)import(scene.repo, scene.edits); });
        const auto git_folder = fs::canonical(scene.repo.root()) / ".git";
        c.change(git_folder / c.lock, journal(scene.repo));
        const auto lock_bytes = scene.repo.read(".git/" + c.lock);
        const std::vector<fs::path> held = {git_folder / "HEAD.lock", git_folder / "refs/heads/main.lock",
                                            git_folder / "index.lock"};
        EXPECT_EQ(repair(scene.repo), Result<bool>(fail(lock_texts::files_locked(held))));
        EXPECT_TRUE(fs::exists(journal(scene.repo)));
        EXPECT_EQ(scene.repo.read(".git/" + c.lock), lock_bytes);
        for (const auto &lock : held)
            EXPECT_TRUE(fs::exists(lock)) << lock;
        EXPECT_EQ(scene.repo.read("b.html"), "b2"); // the import's file, not rolled back yet
        EXPECT_EQ(scene.repo.head(), scene.head);
    }
}
