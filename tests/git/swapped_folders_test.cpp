// Another process swaps ".git", or a folder of the working tree, for a link to a folder outside the
// project, over and over, while the git commands work: whatever each answers, nothing outside is
// created, changed or removed by what the commands write themselves, nothing read outside reaches
// the repository or a reply, and nothing a command made is left behind.
#include <fcntl.h>
#include <signal.h>
#include <git2.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>

#include "git/author.h"
#include "git/commands.h"
#include "git/fault.h"
#include "git/git.h"
#include "project/project.h"
#include "project/temporaries.h"
#include "support/link_swap.h"
#include "support/temp_repo.h"

namespace swapped_folders_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing_support::folder_contents;

namespace {

constexpr int TRIES = 150;
constexpr std::string_view SECRET = "outside only\n";

// Names a save, a journal or a stage of ours would leave.
std::vector<std::string> our_leftovers(const fs::path &folder) {
    std::vector<std::string> found;
    for (const auto &entry : fs::directory_iterator(folder)) {
        auto name = entry.path().filename().string();
        if (name.starts_with(project::TEMPORARY_PREFIX) || name == "config.lock" ||
            name == git::IMPORT_JOURNAL)
            found.push_back(name);
    }
    return found;
}

std::string blob_id(std::string_view bytes) {
    git_oid id;
    git_odb_hash(&id, bytes.data(), bytes.size(), GIT_OBJECT_BLOB);
    return git_oid_tostr_s(&id);
}

struct Race {
    TempRepo repo;
    TempDir away;
    project::Workspace workspace;
    fs::path outside;
    int real_sub = -1; // the project's own "sub", whichever name it has at the moment
    // A switch's tries: what the project shows on each branch, how many switched, and the first that
    // ended neither on its branch nor as it was.
    std::map<std::string, std::string> on_branch;
    int switched = 0;
    std::string torn;

    Race() {
        git_libgit2_init();
        repo.git({"config", "user.name", "Owner"});
        repo.git({"config", "user.email", "owner@example.com"});
        repo.commit("start", {{"index.html", "<p>start</p>\n"}, {"sub/a.html", "1\n2\n3\n4\n5\n6\n7\n8\n"}});
        workspace.lock("main")->set(repo.root());
    }
    ~Race() {
        if (real_sub >= 0)
            ::close(real_sub);
    }
    std::string root() const { return repo.root().string(); }

    // The folder outside: a copy of ".git", so that git reads succeed through either.
    void copy_git() {
        outside = away / "git-copy";
        fs::copy(repo.root() / ".git", outside, fs::copy_options::recursive);
    }
    // A folder outside with its own "a.html" and "new.html", holding what only lies outside; the
    // project's "sub" has the same names, "new.html" untracked.
    void outside_sub() {
        outside = away.mkdir("elsewhere");
        for (const auto &[name, bytes] : outside_files())
            away.write("elsewhere/" + name, bytes);
        repo.write("sub/new.html", "project file\n"); // as long as outside, so a size read here fits it
        real_sub = ::open((repo.root() / "sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    static std::map<std::string, std::string> outside_files() {
        return {{"a.html", "1\n2\n3\n4\n" + std::string(SECRET) + "6\n7\n8\n"},
                {"new.html", std::string(SECRET)}};
    }
    // An edit of the project's own "sub/a.html", so that every round has something to stage.
    void edit_sub(int round) const {
        int fd = ::openat(real_sub, "a.html", O_WRONLY | O_TRUNC | O_CLOEXEC);
        std::string text = "1\n2\n3\n4\nproject " + std::to_string(round) + "\n6\n7\n8\n";
        ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fd);
    }
    // Where HEAD points, the index's entries, and what the project's own "sub" holds, whatever name
    // it has at the moment.
    std::string showing() const {
        std::string text = repo.read(".git/HEAD") + repo.git({"ls-files", "-s"});
        for (const auto &[name, bytes] : folder_contents(real_sub))
            text += "sub/" + name + ": " + bytes + "\n";
        return text;
    }
    // Nothing read outside became an object of the repository.
    void expect_secret_not_stored() const {
        for (const auto &[name, bytes] : outside_files())
            EXPECT_NE(repo.git_status_code({"cat-file", "-e", blob_id(bytes)}), 0) << name;
    }
};

struct Case {
    const char *name;
    const char *swapped; // ".git" or "sub"
    std::function<void(Race &)> prepare;
    std::function<void(Race &, int)> attempt;
    std::function<void(Race &, const std::map<std::string, std::string> &)> check;
    int tries = TRIES;
    // The step of the command at which the link stands before it goes on, and the step from which
    // the swapping stops; without the second, the swapping goes on all the time.
    const char *from = nullptr, *to = nullptr;
    // What the tries must have reached besides meeting the swapper, where the check asks for it.
    std::function<bool(const Race &)> reached = [](const Race &) { return true; };
    // How many tries must meet the swapper: the link at the step, where there is one.
    int meet = testing_support::LinkSwap::RACED;
};

} // namespace

TEST(SwappedFolders, GitCommandsNeverWorkOutsideTheProject) {
    const Case cases[] = {
        {"the author identity is saved", ".git", [](Race &r) { r.copy_git(); },
         [](Race &r, int i) {
             (void)git_author::save_git_author_identity(r.workspace, "main", std::nullopt,
                                                        "Name " + std::to_string(i), "n@example.com");
         },
         [](Race &r, const std::map<std::string, std::string> &before) {
             EXPECT_EQ(folder_contents(r.outside), before);
             EXPECT_EQ(our_leftovers(r.repo.root() / ".git"), std::vector<std::string>{});
             // No lock is left to refuse the next save, or git's own command.
             EXPECT_TRUE(git_author::save_git_author_identity(r.workspace, "main", std::nullopt, "After",
                                                              "after@example.com"));
             EXPECT_EQ(r.repo.git({"config", "--local", "user.name"}), "After\n");
         },
         TRIES, "author-compare"},
        // libgit2 keeps no lock of its own through a ".git" that changes under it, so the swapping
        // goes on from the journal's writing to the first working file's.
        {"an import is journaled", ".git", [](Race &r) { r.copy_git(); },
         [](Race &r, int i) {
             auto opened = git::repository(r.repo.root());
             if (!opened)
                 return;
             std::vector<git::Edit> edits{
                 {"new-" + std::to_string(i) + ".html", "<p>new</p>\n", std::nullopt}};
             (void)git::commit_selected(**opened, r.repo.root(), "Import", "Importer", "i@example.com", edits,
                                        true);
         },
         [](Race &r, const std::map<std::string, std::string> &) {
             EXPECT_EQ(our_leftovers(r.outside), std::vector<std::string>{});
             EXPECT_EQ(our_leftovers(r.repo.root() / ".git"), std::vector<std::string>{});
         },
         TRIES, "journal", "write"},
        {"an interrupted import is repaired", ".git",
         [](Race &r) {
             // The import killed once the branch moved, before the index was written: the repair
             // finishes it, and removes the lock on the index that the killed import held (its note
             // names it; a lock made by hand would not be the import's).
             const pid_t pid = ::fork();
             ASSERT_GE(pid, 0);
             if (pid == 0) {
                 git::set_fault_hook([](std::string_view step, std::size_t) -> Status {
                     if (step == "index")
                         ::raise(SIGKILL);
                     return {};
                 });
                 auto opened = r.repo.open();
                 std::vector<git::Edit> edits{
                     {"index.html", "<p>imported</p>\n", project::digest("<p>start</p>\n")}};
                 (void)git::commit_selected(*opened, r.repo.root(), "Import", "I", "i@example.com", edits, true);
                 ::_exit(0);
             }
             int status = 0;
             ASSERT_EQ(::waitpid(pid, &status, 0), pid);
             ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the import ended before its index";
             ASSERT_TRUE(fs::exists(r.repo / ".git/index.lock"));
             r.copy_git();
         },
         [](Race &r, int) { (void)git::git_recover(r.workspace, "main"); },
         [](Race &r, const std::map<std::string, std::string> &before) {
             for (std::string name : {"HEAD.lock", "refs/heads/main.lock", "index.lock", "lanternix-import.json"})
                 EXPECT_EQ(folder_contents(r.outside).count(name), before.count(name)) << name;
             EXPECT_EQ(our_leftovers(r.outside), std::vector<std::string>{std::string(git::IMPORT_JOURNAL)});
         },
         // The first repair alone has anything to finish.
         TRIES, "repair-finish", nullptr, [](const Race &) { return true; }, 1},
        {"a file is staged", "sub", [](Race &r) { r.outside_sub(); },
         [](Race &r, int i) {
             r.edit_sub(i);
             (void)git::git_stage(r.workspace, "main", "sub/a.html", true);
         },
         [](Race &r, const std::map<std::string, std::string> &before) {
             EXPECT_EQ(folder_contents(r.outside), before);
             r.expect_secret_not_stored();
         }},
        {"every change is staged", "sub", [](Race &r) { r.outside_sub(); },
         [](Race &r, int i) {
             r.edit_sub(i);
             (void)git::git_stage_all(r.workspace, "main", r.root(), true);
         },
         [](Race &r, const std::map<std::string, std::string> &before) {
             EXPECT_EQ(folder_contents(r.outside), before);
             r.expect_secret_not_stored();
         }},
        {"a folder is staged", "sub", [](Race &r) { r.outside_sub(); },
         [](Race &r, int i) {
             r.edit_sub(i);
             (void)git::git_stage_folder(r.workspace, "main", r.root(), "sub", true);
         },
         [](Race &r, const std::map<std::string, std::string> &before) {
             EXPECT_EQ(folder_contents(r.outside), before);
             r.expect_secret_not_stored();
         }},
        {"a file's changes are shown", "sub",
         [](Race &r) {
             r.outside_sub();
             r.edit_sub(0);
         },
         [](Race &r, int i) {
             // A tracked file edited in one place, and an untracked one: each road of the diff.
             auto path = i % 2 ? "sub/a.html" : "sub/new.html";
             auto diff = git::git_file_diff(r.workspace, "main", r.root(), path, false);
             if (diff && *diff)
                 EXPECT_EQ((*diff)->find(std::string(SECRET)), std::string::npos) << **diff;
         },
         [](Race &r, const std::map<std::string, std::string> &before) {
             EXPECT_EQ(folder_contents(r.outside), before);
         },
         // Most rounds meet the link at the path check and end there at once.
         20000},
        // Back and forth between branches that differ in "sub", with no local change: each switch
        // goes through whole, its files in the project's own folder, or changes nothing.
        {"a branch is switched", "sub",
         [](Race &r) {
             r.repo.git({"checkout", "-q", "-b", "other"});
             r.repo.commit("other",
                           {{"sub/a.html", "1\n2\n3\n4\nother\n6\n7\n8\n"}, {"sub/added.html", "added\n"}});
             r.repo.git({"checkout", "-q", "main"});
             r.outside_sub();
             r.away.write("elsewhere/added.html", std::string(SECRET)); // what a removal by name would take
             for (const char *branch : {"other", "main"}) {
                 r.repo.git({"switch", "-q", branch});
                 r.on_branch[branch] = r.showing();
             }
         },
         [](Race &r, int) {
             const std::string was = r.showing();
             const std::string to = was.starts_with("ref: refs/heads/main\n") ? "other" : "main";
             auto reply = git::git_switch_branch(r.workspace, "main", to, false);
             r.switched += reply.has_value();
             const std::string now = r.showing();
             if (r.torn.empty() && now != (reply ? r.on_branch[to] : was))
                 r.torn = (reply ? "switched to " + to : "refused: " + reply.error()) + ", from\n" + was +
                          "to\n" + now;
         },
         [](Race &r, const std::map<std::string, std::string> &before) {
             EXPECT_EQ(folder_contents(r.outside), before);
             EXPECT_EQ(r.torn, "");
             EXPECT_GT(r.switched, 0);
             // The project's own folder is where it was, on the branch HEAD names.
             struct stat own {};
             struct stat named {};
             ASSERT_EQ(::fstat(r.real_sub, &own), 0);
             ASSERT_EQ(::lstat((r.repo.root() / "sub").c_str(), &named), 0);
             EXPECT_EQ(own.st_ino, named.st_ino);
             EXPECT_EQ(r.repo.git({"status", "--porcelain"}), "?? sub/new.html\n");
         },
         TRIES, nullptr, nullptr, [](const Race &r) { return r.switched > 0; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Race race;
        c.prepare(race);
        const auto before = folder_contents(race.outside);
        std::optional<testing_support::LinkSwap> swap;
        auto start = [&] { swap.emplace(race.repo.root() / c.swapped, race.outside); };
        if (!c.to)
            start();
        // Where the link must stand at a step, the tries that found it there; otherwise the swapper's
        // rounds.
        long met = 0;
        if (c.from) {
            git::set_fault_hook([&](std::string_view step, std::size_t) -> Status {
                if (step == c.from) {
                    if (!swap)
                        start();
                    // The step goes on once the link stands there, whatever the swapping does next. A
                    // swapper not yet scheduled is waited for a while; a try that goes on without the
                    // link is not counted as met.
                    std::error_code ec;
                    for (auto until = std::chrono::steady_clock::now() + 1s;
                         std::chrono::steady_clock::now() < until;) {
                        if (fs::is_symlink(race.repo.root() / c.swapped, ec)) {
                            ++met;
                            break;
                        }
                        std::this_thread::yield();
                    }
                } else if (c.to && step == c.to) {
                    swap.reset();
                }
                return {};
            });
        }
        auto progress = [&]() -> long {
            if (c.from)
                return met;
            return swap ? swap->rounds() : 0;
        };
        auto raced = testing_support::LinkSwap::race(
            c.tries, 5000ms, progress,
            [&](int i) {
                c.attempt(race, i);
                if (c.to)
                    swap.reset();
            },
            [&] { return c.reached(race); }, c.meet);
        swap.reset();
        EXPECT_TRUE(raced.enough()) << "the swapper was at work during " << raced.raced << " of "
                                    << raced.tries << " tries";
        git::set_fault_hook({});
        c.check(race, before);
        // Nothing of ours is left in the project either.
        for (const auto &name : race.repo.names())
            EXPECT_FALSE(name.starts_with(project::TEMPORARY_PREFIX) || name.ends_with(".link")) << name;
    }
}

} // namespace swapped_folders_test
