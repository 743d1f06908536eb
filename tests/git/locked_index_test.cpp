// A writer holds git's lock on the index from its read of the index to its write, as git's own
// writers do: an index git writes in between (here, deterministically, from the step right after
// the read) cannot land, so the writer never undoes it.
#include <gtest/gtest.h>

#include "git/superproject.h"
#include "project/project.h"
#include "support/fault_scope.h"
#include "support/git_window.h"

using support::Json;
namespace fs = std::filesystem;

namespace {

class LockedIndexWriters : public GitWindow {};

std::string bytes(const fs::path &file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string staged(const TempRepo &repo, const std::string &path) {
    return repo.git({"diff", "--cached", "--name-only", "--", path});
}

} // namespace

TEST_F(LockedIndexWriters, AnIndexGitWritesBetweenTheReadAndTheWriteIsNeverUndone) {
    struct Case {
        const char *name;
        std::function<void(TempRepo &)> before;
        std::function<Json(const TempRepo &)> args;
        std::string command;
        std::string path;  // the writer's own path
        bool staged_after; // whether the writer leaves it staged
    };
    const std::vector<Case> cases = {
        {"stage", [](TempRepo &r) { r.write("a.html", "a2"); },
         [](const TempRepo &) {
             return Json{{"path", "a.html"}, {"staged", true}};
         },
         "git_stage", "a.html", true},
        {"unstage",
         [](TempRepo &r) {
             r.write("a.html", "a2");
             r.git({"add", "a.html"});
         },
         [](const TempRepo &) {
             return Json{{"path", "a.html"}, {"staged", false}};
         },
         "git_stage", "a.html", false},
        {"stage the folder", [](TempRepo &r) { r.write("emails/b.html", "b2"); },
         [](const TempRepo &r) {
             return Json{{"root", r.root().string()}, {"path", "emails"}, {"staged", true}};
         },
         "git_stage_folder", "emails/b.html", true},
        {"unstage the folder",
         [](TempRepo &r) {
             r.write("emails/b.html", "b2");
             r.git({"add", "emails/b.html"});
         },
         [](const TempRepo &r) {
             return Json{{"root", r.root().string()}, {"path", "emails"}, {"staged", false}};
         },
         "git_stage_folder", "emails/b.html", false},
        // The import stages its file as committed: nothing left staged against the new HEAD.
        {"import", [](TempRepo &) {},
         [](const TempRepo &r) {
             Json edits = Json::array(
                 {{{"path", "a.html"}, {"content", "a3"}, {"expected", project::digest(r.read("a.html"))}}});
             return Json{{"root", r.root().string()},  {"message", "Import"}, {"name", "Ada"},
                         {"email", "ada@example.com"}, {"head", r.head()},    {"edits", edits},
                         {"operation", "import"},      {"commit", true}};
         },
         "git_scoped_commit", "a.html", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempRepo r;
        r.commit("first", {{"a.html", "a1"}, {"emails/b.html", "b1"}, {"other/o.html", "o1"}});
        r.write("other/o.html", "o2");
        r.git({"add", "other/o.html"});
        c.before(r);
        workspace->lock("main")->set(r.root());

        std::optional<int> git_reset;
        Result<Json> reply;
        {
            FaultScope between([&](std::string_view step, std::size_t) -> Status {
                if (step == "index-read" && !git_reset)
                    git_reset = r.git_status_code({"reset", "-q", "--", "other/o.html"});
                return {};
            });
            reply = invoke(c.command, c.args(r));
        }
        ASSERT_TRUE(reply) << reply.error();
        ASSERT_TRUE(git_reset) << "the writer read no index to write";
        // git's reset went through only if its change is still there.
        EXPECT_EQ(staged(r, "other/o.html").empty(), *git_reset == 0);
        EXPECT_EQ(staged(r, c.path).empty(), !c.staged_after);
        EXPECT_FALSE(fs::exists(r / ".git/index.lock"));
        EXPECT_EQ(r.git_status_code({"reset", "-q", "--", "other/o.html"}), 0);
    }
}

// A lock another git holds, or one that crashed left: every writer refuses before it reads, naming
// the lock file where the repository keeps it (a linked worktree's and a submodule's under the main
// git folder) and saying to remove it where no git program runs; the index and the lock stay.
TEST_F(LockedIndexWriters, AHeldLockRefusesNamingItsFileAndStays) {
    repo.git({"config", "user.name", "Ada"});
    repo.git({"config", "user.email", "ada@example.com"});
    repo.commit("first", {{"a.html", "a1"}, {"emails/b.html", "b1"}});
    repo.git({"branch", "other"});
    TempDir side;
    repo.git({"worktree", "add", "-q", (side / "wt").string()});
    TempRepo lib;
    lib.commit("lib", {{"a.html", "l1"}});
    repo.git(superproject::submodule({"add", lib.root().string(), "sub"}));
    repo.commit("sub");
    for (const auto &changed :
         {repo / "a.html", repo / "emails/b.html", side / "wt/a.html", repo / "sub/a.html"})
        std::ofstream(changed) << "changed";
    repo.git({"add", "emails/b.html"});

    struct Case {
        const char *name;
        fs::path root, git_folder;
        std::string command;
        Json args;
    };
    const fs::path top = repo.root(), wt = side / "wt", sub = repo / "sub", git = repo / ".git";
    const Json one = {{"path", "a.html"}, {"staged", true}};
    const Json folder = {{"root", root()}, {"path", "emails"}, {"staged", false}};
    const Case cases[] = {
        {"stage", top, git, "git_stage", one},
        {"stage all", top, git, "git_stage_all", {{"root", root()}, {"staged", true}}},
        {"stage the folder", top, git, "git_stage_folder", folder},
        {"commit", top, git, "git_commit", {{"message", "staged"}, {"name", ""}, {"email", ""}}},
        {"switch", top, git, "git_switch_branch", {{"branch", "other"}, {"create", false}}},
        {"in a linked worktree", wt, git / "worktrees/wt", "git_stage", one},
        {"in a submodule", sub, git / "modules/sub", "git_stage", one},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        workspace->lock("main")->set(c.root);
        auto lock = (c.git_folder / "index.lock").string();
        std::ofstream(lock) << "held";
        auto index = bytes(c.git_folder / "index");
        auto head = repo.head();
        auto reply = invoke(c.command, c.args);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(),
                  "The index is locked by another Git program, or by one that stopped before it finished. If "
                  "no other Git program is running, remove \"" +
                      lock +
                      "\" and try again. / El índice está bloqueado por otro programa de Git, o por uno que "
                      "se detuvo antes de terminar. Si no hay otro programa de Git en marcha, elimina \"" +
                      lock + "\" y vuelve a intentarlo.");
        EXPECT_EQ(bytes(lock), "held");
        EXPECT_EQ(bytes(c.git_folder / "index"), index);
        EXPECT_EQ(repo.head(), head);
        fs::remove(lock);
    }
}

// The status a folder's staging reads between its read of the index and its write may hash a file
// through its filters, which lets go of the index the repository holds: the writer's stays in use.
TEST_F(LockedIndexWriters, AFolderIsStagedWhereTheStatusHashesThroughFilters) {
    repo.write(".gitattributes", "*.html text eol=crlf\n");
    repo.commit("first", {{"emails/a.html", "a\r\n"}, {"emails/b.html", "b\r\n"}});
    // The same content with other stat data, so that the status hashes it.
    auto file = repo / "emails/a.html";
    fs::last_write_time(file, fs::last_write_time(file) - std::chrono::seconds(100));
    repo.write("emails/b.html", "b2\r\n");
    auto reply = invoke("git_stage_folder", Json{{"root", root()}, {"path", "emails"}, {"staged", true}});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "emails/b.html\n");
}
