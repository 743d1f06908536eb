// The journaled commit as its callers reach it: the scoped commit command refused by a lock left on
// the index, with nothing changed, and going through once it is removed; and each caller killed
// while its commit holds git's locks, before the branch moves and after: nothing committed is lost,
// and the next request goes through, or names every lock to remove and goes through once they are.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "git/chat_git.h"
#include "git/fault.h"
#include "git/fetch_history.h"
#include "git/git.h"
#include "git/writer_state.h"
#include "library/remote.h"
#include "project/project.h"
#include "support/git_window.h"
#include "support/lock_texts.h"
#include "templates/helo.h"

namespace fs = std::filesystem;
using support::Json;

namespace {

class ScopedCommit : public GitWindow {};

Json scoped_edits(const TempRepo &repo, const std::string &path, const std::string &content) {
    return Json::array(
        {{{"path", path}, {"content", content}, {"expected", project::digest(repo.read(path))}}});
}

} // namespace

// A lock left on the index (a crashed git, an editor's plug-in) refuses the scoped commit before
// anything is written: HEAD, every branch, the index and the working tree stay byte for byte, and
// the same request goes through once the lock is removed.
TEST_F(ScopedCommit, AStaleIndexLockRefusesWithNothingChangedUntilRemoved) {
    repo.commit("first", {{"emails/f1.html", "<p>one</p>\n"}, {"emails/f2.html", "<p>two</p>\n"}});
    repo.write("emails/f2.html", "<p>two, staged</p>\n");
    repo.git({"add", "emails/f2.html"});
    repo.write("loose.html", "mine\n");
    const auto lock = fs::canonical(repo.root()) / ".git" / "index.lock";
    repo.write(".git/index.lock", "");
    const Json args = {
        {"root", root()},        {"message", "Import f1"},
        {"name", "Ada"},         {"email", "ada@example.com"},
        {"head", repo.head()},   {"edits", scoped_edits(repo, "emails/f1.html", "<p>imported</p>\n")},
        {"operation", "import"}, {"commit", true}};
    const auto before = writer_state::files(repo);

    auto refused = invoke("git_scoped_commit", args);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), lock_texts::index_locked(lock.string()));
    EXPECT_EQ(writer_state::files(repo), before);

    fs::remove(lock);
    auto committed = invoke("git_scoped_commit", args);
    ASSERT_TRUE(committed) << committed.error();
    EXPECT_EQ(committed->get<std::string>(), repo.head());
    EXPECT_EQ(repo.git({"show", "HEAD:emails/f1.html"}), "<p>imported</p>\n");
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "M  emails/f2.html\n?? loose.html\n");
}

namespace {

// Runs `work` in a child process that is killed when it reaches `step`.
void killed_at(std::string_view step, const std::function<void()> &work) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        git::set_fault_hook([step = std::string(step)](std::string_view at, size_t) -> Status {
            if (at == step)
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

// One caller of the journaled commit: request `n` commits something of the file "emails/f<n>.html"
// (which the repository holds, committed) the way that caller does: new content, or a link to it.
struct Caller {
    std::string name;
    std::function<Status(const TempRepo &, int n)> request;
    bool link = false;
};

std::string page(int n) {
    return "emails/f" + std::to_string(n) + ".html";
}
std::string imported(int n) {
    return "<p>imported " + std::to_string(n) + "</p>\n";
}
git::Edit edit(const TempRepo &repo, int n) {
    return {page(n), imported(n), project::digest(repo.read(page(n)))};
}

const std::vector<Caller> &callers() {
    namespace lib = provider_drafts::library;
    static const std::vector<Caller> all = {
        {"the scoped commit",
         [](const TempRepo &repo, int n) -> Status {
             project::Workspace workspace;
             workspace.lock("main")->set(repo.root());
             auto head = repo.head();
             LX_TRY(git::git_scoped_commit(workspace, "main", repo.root().string(), "Scoped", "Ada",
                                           "ada@example.com", head, {edit(repo, n)}, "import", true));
             return {};
         }},
        {"a provider import",
         [](const TempRepo &repo, int n) -> Status {
             LX_TRY(fetch_history::Mode(fetch_history::Mode::Commit)
                        .apply(repo.root(), "Fetched", {edit(repo, n)}));
             return {};
         }},
        {"a library link",
         [](const TempRepo &repo, int n) -> Status {
             LX_TRY(lib::link_source_remote(repo.root(), "00000000-0000-4000-8000-000000000900",
                                            "pub_00000000-0000-4000-8000-000000000001", lib::Kind::Draft,
                                            page(n), "Page", "Hi", nullptr, lib::PushHistory::commit));
             return {};
         },
         true},
        {"the Helo workspace",
         [](const TempRepo &repo, int n) -> Status {
             LX_TRY(providers::helo::commit(repo.root(), "Helo", {edit(repo, n)}));
             return {};
         }},
        {"an assistant commit",
         [](const TempRepo &repo, int n) -> Status {
             auto context = LX_TRY(chat_git::context(repo.root()));
             auto opened = repo.open();
             auto document = LX_TRY(project::read(repo.root(), page(n)));
             LX_TRY(chat_git::commit(*opened, repo.root(), page(n), imported(n), document.revision,
                                     "Assistant", *context));
             return {};
         }},
    };
    return all;
}

// Whether HEAD holds what request `n` of `caller` commits.
bool in_head(const TempRepo &repo, const Caller &caller, int n) {
    if (caller.link)
        return repo.git_status_code({"grep", "-q", "-F", page(n), "HEAD", "--", ".lanternix/beehiiv"}) == 0;
    return repo.git({"show", "HEAD:" + page(n)}) == imported(n);
}

} // namespace

TEST(CommitCallers, AKilledCommitLosesNothingAndTheNextRequestGoesThroughOrNamesEveryLock) {
    struct Step {
        std::string_view step;
        bool committed; // whether the killed request's commit moved the branch
    };
    // Before the journal (the locks held, nothing written) and after the branch moved (the index
    // still in its lock); the steps between are the import's own crash table.
    const Step steps[] = {{"locked", false}, {"index", true}};
    for (const auto &caller : callers())
        for (const auto &s : steps) {
            SCOPED_TRACE(caller.name + ", killed at " + std::string(s.step));
            TempRepo repo;
            repo.git({"config", "user.name", "Ada"});
            repo.git({"config", "user.email", "ada@example.com"});
            repo.commit("first", {{page(1), "<p>one</p>\n"}, {page(2), "<p>two</p>\n"}});
            killed_at(s.step, [&] { (void)caller.request(repo, 1); });

            auto next = caller.request(repo, 2);
            if (!next) {
                // Only locks nothing can prove the killed request's own, each named, all at once.
                const auto git_folder = fs::canonical(repo.root()) / ".git";
                const std::vector<fs::path> held = {
                    git_folder / "HEAD.lock", git_folder / "refs/heads/main.lock", git_folder / "index.lock"};
                EXPECT_EQ(next.error(), lock_texts::files_locked(held));
                for (const auto &lock : held)
                    fs::remove(lock);
                next = caller.request(repo, 2);
            }
            ASSERT_TRUE(next) << next.error();
            EXPECT_TRUE(in_head(repo, caller, 2));
            EXPECT_EQ(in_head(repo, caller, 1), s.committed);
            EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
            EXPECT_FALSE(fs::exists(repo / ".git" / git::IMPORT_JOURNAL));
            for (const auto &entry : fs::recursive_directory_iterator(repo / ".git"))
                EXPECT_FALSE(entry.path().filename().string().ends_with(".lock")) << entry.path();
        }
}
