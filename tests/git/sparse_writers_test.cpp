// Writers in a sparse checkout, with git's own commands as the oracle: every writer, in every sparse
// form, leaves the index, HEAD, the working tree and the next status as git's command leaves them on
// a copy of the same repository, or refuses, before anything changes, in words that name the sparse
// checkout and the git command to use. No file outside the checkout is ever staged as deleted.
#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <map>
#include <sstream>

#include "chat/images.h"
#include "git/impl.h"
#include "git/sparse_checkout.h"
#include "git/writer_state.h"
#include "project/project.h"
#include "support/git_window.h"

using support::Json;
namespace fs = std::filesystem;

using namespace writer_state;

namespace {

using Commands = std::vector<std::vector<std::string>>;

class SparseWriters : public GitWindow {
protected:
    // main: a top file, a cone a/b, a folder a/c and a tree x outside it. other: changes inside the
    // cone and outside it (a file changed, one added, one deleted).
    void SetUp() override {
        GitWindow::SetUp();
        repo.git({"config", "user.name", "Ada"});
        repo.git({"config", "user.email", "ada@example.com"});
        repo.commit("base", {{"top.txt", "top\n"},
                             {"a/a1.txt", "a1\n"},
                             {"a/b/b1.txt", "b1\n"},
                             {"a/b/b2.txt", "b2\n"},
                             {"a/c/c1.txt", "c1\n"},
                             {"x/x1.txt", "x1\n"},
                             {"x/y/y1.txt", "y1\n"}});
        repo.git({"checkout", "-q", "-b", "other"});
        fs::remove(repo / "a/c/c1.txt");
        repo.commit("other", {{"a/b/b2.txt", "b2 other\n"},
                              {"a/b/o.txt", "o\n"},
                              {"x/x1.txt", "x1 other\n"},
                              {"x/new.txt", "new\n"}});
        repo.git({"checkout", "-q", "main"});
        fs::remove_all(repo / ".git/hooks"); // samples only: fewer files to copy
    }

    // The calling window's project becomes `root`.
    void open(const fs::path &root) { workspace->lock("main")->set(root); }
};

// A refusal names the sparse checkout (or the sparse index) and a git command to use.
void expect_refusal(const Result<Json> &reply) {
    ASSERT_FALSE(reply) << support::dump(*reply);
    EXPECT_NE(reply.error().find("sparse"), std::string::npos) << reply.error();
    EXPECT_NE(reply.error().find("`git "), std::string::npos) << reply.error();
}

} // namespace

TEST_F(SparseWriters, EveryWriterLeavesWhatGitLeavesOrRefusesBeforeAnythingChanges) {
    struct Form {
        const char *name;
        Commands make;
        bool sparse_index;
    };
    const Form forms[] = {
        {"cone", {{"sparse-checkout", "set", "--cone", "a/b"}}, false},
        {"non-cone", {{"sparse-checkout", "set", "--no-cone", "/a/b/", "/top.txt"}}, false},
        {"sparse index", {{"sparse-checkout", "set", "--cone", "--sparse-index", "a/b"}}, true},
        {"after reapply --no-sparse-index",
         {{"sparse-checkout", "set", "--cone", "--sparse-index", "a/b"},
          {"sparse-checkout", "reapply", "--no-sparse-index"}},
         false},
    };
    using Ours = std::function<Result<Json>(const TempRepo &)>;
    auto command = [&](std::string name, std::function<Json(const TempRepo &)> args) -> Ours {
        return [this, name, args](const TempRepo &repo) { return invoke(name, args(repo)); };
    };
    auto fixed = [&](std::string name, Json args) {
        return command(name, [args](const TempRepo &) { return args; });
    };
    auto rooted = [&](std::string name, Json args) {
        return command(name, [args](const TempRepo &repo) {
            Json with = args;
            with["root"] = repo.root().string();
            return with;
        });
    };
    // A file rewritten and committed alone, as a scoped commit and an image commit make it.
    const std::string rewritten = "b2 rewritten\n";
    auto scoped = command("git_scoped_commit", [&](const TempRepo &repo) {
        Json edits = Json::array({{{"path", "a/b/b2.txt"},
                                   {"content", rewritten},
                                   {"expected", project::digest(repo.read("a/b/b2.txt"))}}});
        return Json{{"root", repo.root().string()}, {"message", "Import"}, {"name", "Ada"},
                    {"email", "ada@example.com"},   {"head", repo.head()}, {"edits", edits},
                    {"operation", "import"}};
    });
    // The image file is written before its commit is made, whatever becomes of that (a step that
    // prepares both copies).
    Ours image = [&](const TempRepo &repo) -> Result<Json> {
        auto committed = chat_images::commit_image(repo / "a/b/b2.txt", rewritten, "Edit b2");
        if (!committed)
            return fail(committed.error());
        return Json(committed->value_or(""));
    };
    Commands commit_alone = {{"commit", "-q", "-m", "Edit b2", "--only", "a/b/b2.txt"}};
    auto nothing = [](const TempRepo &) {};

    // What a writer does where the index is not sparse: what git's commands do (which may fail
    // and change nothing), or it refuses.
    enum class Expect { Git, GitFails, Refused };
    struct Writer {
        const char *name;
        std::function<void(const TempRepo &)> prepare;
        Ours ours;
        Expect expect;
        Commands git = {};
        std::function<void(const TempRepo &)> before_git = [](const TempRepo &) {};
    };
    auto outside_file = [](const TempRepo &repo) { repo.write("x/z/new.txt", "new\n"); };
    auto put_back = [](const TempRepo &repo) { repo.write("a/c/c1.txt", "c1\n"); };
    auto rewrite = [&](const TempRepo &repo) { repo.write("a/b/b2.txt", rewritten); };
    const Writer writers[] = {
        {"stage a path",
         nothing,
         fixed("git_stage", {{"path", "a/b/b1.txt"}, {"staged", true}}),
         Expect::Git,
         {{"add", "a/b/b1.txt"}}},
        {"stage a path outside", nothing, fixed("git_stage", {{"path", "x/x1.txt"}, {"staged", true}}),
         Expect::Refused},
        {"unstage a path",
         nothing,
         fixed("git_stage", {{"path", "a/b/n.txt"}, {"staged", false}}),
         Expect::Git,
         {{"reset", "-q", "--", "a/b/n.txt"}}},
        {"unstage a path outside",
         nothing,
         fixed("git_stage", {{"path", "x/y/y1.txt"}, {"staged", false}}),
         Expect::Git,
         {{"reset", "-q", "--", "x/y/y1.txt"}}},
        {"stage a folder",
         nothing,
         rooted("git_stage_folder", {{"path", "a"}, {"staged", true}}),
         Expect::Git,
         {{"add", "a"}}},
        {"stage a folder outside",
         nothing,
         rooted("git_stage_folder", {{"path", "x"}, {"staged", true}}),
         Expect::GitFails,
         {{"add", "x"}}},
        {"stage a folder with a new file outside", outside_file,
         rooted("git_stage_folder", {{"path", "x"}, {"staged", true}}), Expect::Refused},
        {"unstage a folder",
         nothing,
         rooted("git_stage_folder", {{"path", "a"}, {"staged", false}}),
         Expect::Git,
         {{"reset", "-q", "--", "a"}}},
        {"unstage a folder outside",
         nothing,
         rooted("git_stage_folder", {{"path", "x"}, {"staged", false}}),
         Expect::Git,
         {{"reset", "-q", "--", "x"}}},
        {"stage all", nothing, rooted("git_stage_all", {{"staged", true}}), Expect::Git, {{"add", "-A"}}},
        {"stage all with a new file outside", outside_file, rooted("git_stage_all", {{"staged", true}}),
         Expect::Refused},
        {"unstage all",
         nothing,
         rooted("git_stage_all", {{"staged", false}}),
         Expect::Git,
         {{"reset", "-q"}}},
        {"commit",
         nothing,
         fixed("git_commit", {{"message", "m"}, {"name", "Ada"}, {"email", "ada@example.com"}}),
         Expect::Git,
         {{"commit", "-q", "-m", "m"}}},
        {"commit of selected files", nothing, scoped, Expect::Git, commit_alone, rewrite},
        {"image commit", rewrite, image, Expect::Git, commit_alone},
        {"switch",
         nothing,
         rooted("git_switch_status_branch", {{"branch", "other"}}),
         Expect::Git,
         {{"switch", "-q", "other"}}},
        {"switch in the window's project",
         nothing,
         fixed("git_switch_branch", {{"branch", "other"}, {"create", false}}),
         Expect::Git,
         {{"switch", "-q", "other"}}},
        {"create a branch",
         nothing,
         fixed("git_switch_branch", {{"branch", "nb"}, {"create", true}}),
         Expect::Git,
         {{"switch", "-q", "-c", "nb"}}},
        // git would remove the file, were it clean, or keep it and leave its mark off.
        {"switch with a file outside the checkout on disk", put_back,
         rooted("git_switch_status_branch", {{"branch", "other"}}), Expect::Refused},
    };

    for (const auto &form : forms) {
        SCOPED_TRACE(form.name);
        // The repository in the form, with work in progress: a change inside the checkout left
        // unstaged, a new file staged, and a file outside it staged as deleted.
        TempRepo model(false);
        copy(repo, model);
        // `sparse-checkout set` takes a file whose stamps changed for one changed, and keeps it.
        model.git({"update-index", "-q", "--refresh"});
        for (const auto &command : form.make)
            model.git(command);
        model.write("a/b/b1.txt", "b1 changed\n");
        model.write("a/b/n.txt", "n\n");
        model.git({"add", "a/b/n.txt"});
        model.git({"rm", "-q", "--cached", "--sparse", "x/y/y1.txt"});
        for (const auto &writer : writers) {
            SCOPED_TRACE(writer.name);
            TempRepo ours(false), theirs(false);
            copy(model, ours);
            copy(model, theirs);
            writer.prepare(ours);
            writer.prepare(theirs);
            bool refused = form.sparse_index || writer.expect == Expect::Refused;
            auto before = refused ? files(ours) : std::map<std::string, std::string>();
            open(ours.root());
            auto reply = writer.ours(ours);
            if (refused) {
                expect_refusal(reply);
                EXPECT_TRUE(files(ours) == before);
                continue;
            }
            if (!reply) {
                ADD_FAILURE() << reply.error();
                continue;
            }
            writer.before_git(theirs);
            for (const auto &command : writer.git)
                if (writer.expect == Expect::GitFails)
                    EXPECT_NE(theirs.git_status_code(command), 0);
                else
                    theirs.git(command);
            EXPECT_EQ(state(ours), state(theirs));
        }
    }
}

// Which paths the checkout holds, against the marks git's own `sparse-checkout set` leaves: cone
// folders and the files on the way to them, and ignore-file patterns whose last match decides, or
// else the nearest folder's.
TEST(SparseCheckout, HoldsThePathsGitChecksOut) {
    TempRepo repo;
    repo.commit("base", {{"top.txt", "t"},
                         {"a/a1.txt", "a"},
                         {"a/b/b1.txt", "b"},
                         {"a/b/deep/d.md", "d"},
                         {"a/c/c1.txt", "c"},
                         {"x/x1.txt", "x"},
                         {"x/y/y1.md", "y"},
                         {"b/b1.txt", "b"}});
    const std::vector<std::vector<std::string>> definitions = {
        {"--cone", "a/b"},
        {"--cone", "a/b", "x/y"},
        {"--cone"},
        {"--no-cone", "/a/b/", "/top.txt"},
        {"--no-cone", "/*", "!/x/"},
        {"--no-cone", "*.md"},
        {"--no-cone", "/*", "!/*/", "/a/"},
        {"--no-cone", "a/", "!a/c/"},
        {"--no-cone", "b1.txt", "/x/*", "!/x/y/"},
    };
    for (const auto &definition : definitions) {
        std::vector<std::string> command = {"sparse-checkout", "set"};
        command.insert(command.end(), definition.begin(), definition.end());
        repo.git(command);
        auto checkout = git::SparseCheckout::of(*repo.open());
        ASSERT_TRUE(checkout.on());
        std::istringstream listed(repo.git({"ls-files", "-t"}));
        for (std::string line; std::getline(listed, line);) {
            SCOPED_TRACE(support::dump(Json(definition)) + " " + line);
            EXPECT_EQ(checkout.includes(line.substr(2)), line[0] == 'H');
        }
    }
    repo.git({"sparse-checkout", "disable"});
    EXPECT_FALSE(git::SparseCheckout::of(*repo.open()).on());
    EXPECT_TRUE(git::SparseCheckout::of(*repo.open()).includes("x/x1.txt"));
}

// The command a staging refusal names brings the paths into the checkout, and the same staging then
// goes through.
TEST_F(SparseWriters, TheRefusalNamesACommandThatBringsThePathsIn) {
    for (const auto &form :
         {std::vector<std::string>{"--cone", "a/b"}, std::vector<std::string>{"--no-cone", "/a/b/"}}) {
        SCOPED_TRACE(form[0]);
        TempRepo copied(false);
        copy(repo, copied);
        copied.git({"update-index", "-q", "--refresh"});
        std::vector<std::string> set = {"sparse-checkout", "set"};
        set.insert(set.end(), form.begin(), form.end());
        copied.git(set);
        copied.write("x/z/new.txt", "new\n");
        copied.write("x/z/other.txt", "other\n");
        open(copied.root());
        Json args{{"root", copied.root().string()}, {"staged", true}};
        auto refused = invoke("git_stage_all", args);
        ASSERT_FALSE(refused);
        auto from = refused.error().find("`git "), to = refused.error().find('`', from + 1);
        ASSERT_NE(to, std::string::npos) << refused.error();
        std::istringstream words(refused.error().substr(from + 5, to - from - 5));
        std::vector<std::string> remedy{std::istream_iterator<std::string>(words), {}};
        EXPECT_EQ(copied.git({"diff", "--cached", "--name-only"}), "");
        copied.git(remedy);
        ASSERT_TRUE(invoke("git_stage_all", args));
        EXPECT_EQ(copied.git({"diff", "--cached", "--name-only"}), "x/z/new.txt\nx/z/other.txt\n");
    }
}

// A switch meeting a lock on the index or on HEAD (a git running, or one that crashed) refuses before
// it writes any file, and goes through once the lock is gone. git takes the index's lock before it
// touches a file too; it meets HEAD's only at the end, after the files, which it leaves changed.
TEST_F(SparseWriters, ASwitchRefusedForAHeldLockChangesNothing) {
    repo.write("a/b/b1.txt", "b1 changed\n");
    repo.write(".git/index.lock", "");
    EXPECT_NE(repo.git_status_code({"switch", "-q", "other"}), 0);
    EXPECT_EQ(repo.read("a/b/b2.txt"), "b2\n");
    fs::remove(repo / ".git/index.lock");
    const std::pair<std::string, Json> switches[] = {
        {"git_switch_status_branch", {{"root", root()}, {"branch", "other"}}},
        {"git_switch_branch", {{"branch", "other"}, {"create", false}}},
        {"git_switch_branch", {{"branch", "nb"}, {"create", true}}},
    };
    for (const char *lock : {".git/index.lock", ".git/HEAD.lock"}) {
        for (const auto &[command, args] : switches) {
            SCOPED_TRACE(std::string(lock) + " " + command + " " + support::dump(args));
            repo.write(lock, "");
            auto before = state(repo);
            auto refused = invoke(command, args);
            ASSERT_FALSE(refused);
            EXPECT_NE(refused.error().find("lock"), std::string::npos) << refused.error();
            EXPECT_EQ(state(repo), before);
            fs::remove(repo / lock);

            ASSERT_TRUE(invoke(command, args));
            EXPECT_EQ(repo.read("a/b/b2.txt"), args["branch"] == "other" ? "b2 other\n" : "b2\n");
            EXPECT_EQ(repo.git({"status", "--porcelain"}), " M a/b/b1.txt\n");
            repo.git({"switch", "-q", "main"});
            repo.git_status_code({"branch", "-q", "-D", "nb"});
        }
    }
}

// A switch with conflicts in the index refuses, as git does, even where no path inside the sparse
// checkout changes.
TEST_F(SparseWriters, ASwitchWithConflictsRefuses) {
    repo.git({"checkout", "-q", "-b", "theirs", "main"});
    repo.commit("theirs", {{"a/b/b1.txt", "theirs\n"}});
    repo.git({"checkout", "-q", "main"});
    repo.commit("ours", {{"a/b/b1.txt", "ours\n"}});
    repo.git({"checkout", "-q", "-b", "outside-only"});
    repo.commit("outside", {{"x/x1.txt", "x1 outside\n"}});
    repo.git({"checkout", "-q", "main"});
    repo.git({"sparse-checkout", "set", "--cone", "a/b"});
    EXPECT_NE(repo.git_status_code({"merge", "-q", "theirs"}), 0);
    auto before = files(repo);
    auto refused = invoke("git_switch_status_branch", Json{{"root", root()}, {"branch", "outside-only"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Finish the current Git operation first");
    EXPECT_TRUE(files(repo) == before);
    EXPECT_NE(repo.git_status_code({"switch", "-q", "outside-only"}), 0);
}

// A file marked skip-worktree by hand, without a sparse checkout, is left alone as git leaves it,
// whether its file is absent or there with a private edit (a local setting kept out of commits):
// staging every change stages neither its deletion nor its edit and keeps its mark, and staging it
// alone is refused.
TEST_F(SparseWriters, AFileMarkedByHandIsLeftAlone) {
    for (bool on_disk : {false, true}) {
        TempRepo ours(false), theirs(false);
        copy(repo, ours);
        open(ours.root());
        ours.git({"update-index", "--skip-worktree", "x/x1.txt"});
        if (on_disk)
            ours.write("x/x1.txt", "a private edit\n");
        else
            fs::remove(ours / "x/x1.txt");
        ours.write("a/b/b1.txt", "b1 changed\n");
        copy(ours, theirs);
        ASSERT_TRUE(invoke("git_stage_all", Json{{"root", ours.root().string()}, {"staged", true}}));
        theirs.git({"add", "-A"});
        EXPECT_EQ(state(ours), state(theirs)) << on_disk;
        EXPECT_EQ(ours.git({"diff", "--cached", "--name-only"}), "a/b/b1.txt\n") << on_disk;
        EXPECT_EQ(ours.git({"ls-files", "-t", "x/x1.txt"}), "S x/x1.txt\n") << on_disk;

        auto refused = invoke("git_stage", Json{{"path", "x/x1.txt"}, {"staged", true}});
        ASSERT_FALSE(refused) << on_disk;
        EXPECT_NE(refused.error().find("`git update-index --no-skip-worktree x/x1.txt`"), std::string::npos)
            << refused.error();
        EXPECT_NE(theirs.git_status_code({"add", "x/x1.txt"}), 0) << on_disk;
        EXPECT_EQ(state(ours), state(theirs)) << on_disk;
    }
}
