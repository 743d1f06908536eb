// Writers on an index that git made and libgit2 cannot write (a sparse index, a split index): every
// command that would write the repository refuses in words that say how to turn the form off with
// git, before anything in the repository changes; once it is off, the same commands work.
#include <gtest/gtest.h>

#include <map>

#include "git/impl.h"
#include "project/project.h"
#include "support/git_window.h"

using support::Json;
namespace fs = std::filesystem;

namespace {

class UnwritableIndex : public GitWindow {
protected:
    void SetUp() override {
        GitWindow::SetUp();
        repo.git({"config", "user.name", "Ada"});
        repo.git({"config", "user.email", "ada@example.com"});
        repo.commit("base", {{"site/a.html", "a\n"}, {"other/o.html", "o\n"}, {"other/deep/d.html", "d\n"}});
        repo.git({"branch", "side"});
    }

    // Every file below the root, the git folder included, with its bytes: a refusal leaves each as
    // it was and adds none (no reference, no object, no lock, no journal).
    std::map<std::string, std::string> files() const {
        std::map<std::string, std::string> out;
        for (const auto &entry : fs::recursive_directory_iterator(repo.root()))
            if (entry.is_regular_file())
                out[fs::relative(entry.path(), repo.root()).string()] =
                    repo.read(fs::relative(entry.path(), repo.root()).string());
        return out;
    }

    // The writers of the git panel, the scoped commit and the branch switches, as a page calls them.
    std::vector<std::pair<std::string, Json>> writers() const {
        Json added = Json::array({{{"path", "site/new.html"}, {"content", "n\n"}}});
        Json edited = Json::array({{{"path", "site/a.html"},
                                    {"content", "a3\n"},
                                    {"expected", project::digest(repo.read("site/a.html"))}}});
        auto scoped = [&](const Json &edits) {
            return Json{{"root", root()},       {"message", "Import"},
                        {"name", "Ada"},        {"email", "ada@example.com"},
                        {"head", repo.head()},  {"edits", edits},
                        {"operation", "import"}};
        };
        return {
            {"git_stage", {{"path", "site/a.html"}, {"staged", true}}},
            {"git_stage", {{"path", "site/a.html"}, {"staged", false}}},
            {"git_stage_all", {{"root", root()}, {"staged", true}}},
            {"git_stage_all", {{"root", root()}, {"staged", false}}},
            {"git_stage_folder", {{"root", root()}, {"path", "site"}, {"staged", true}}},
            {"git_stage_folder", {{"root", root()}, {"path", "site"}, {"staged", false}}},
            {"git_commit", {{"message", "Commit"}, {"name", "Ada"}, {"email", "ada@example.com"}}},
            {"git_scoped_commit", scoped(added)},
            {"git_scoped_commit", scoped(edited)},
            {"git_switch_branch", {{"branch", "nb"}, {"create", true}}},
            {"git_switch_branch", {{"branch", "side"}, {"create", false}}},
            {"git_switch_status_branch", {{"root", root()}, {"branch", "side"}}},
        };
    }
};

TEST_F(UnwritableIndex, WritersRefuseInWordsThatSayHowToTurnItOffAndChangeNothing) {
    struct Form {
        const char *name;
        std::vector<std::vector<std::string>> make, undo;
        const char *extension;
        const char *refusal;
    };
    const Form forms[] = {
        {"sparse index",
         {{"sparse-checkout", "set", "--cone", "site", "--sparse-index"}},
         {{"sparse-checkout", "reapply", "--no-sparse-index"}},
         "sdir",
         git::SPARSE_INDEX_UNWRITABLE},
        // Sparse checkout turned off in the configuration leaves the index sparse, and `reapply`
        // refuses to run.
        {"sparse index without sparse checkout",
         {{"sparse-checkout", "set", "--cone", "site", "--sparse-index"},
          {"config", "--worktree", "core.sparseCheckout", "false"}},
         {{"sparse-checkout", "disable"}},
         "sdir",
         git::SPARSE_INDEX_UNWRITABLE},
        {"split index",
         {{"sparse-checkout", "disable"},
          {"config", "core.splitIndex", "true"},
          {"update-index", "--split-index"}},
         {{"config", "core.splitIndex", "false"}, {"update-index", "--no-split-index"}},
         "link",
         git::SPLIT_INDEX_UNWRITABLE},
    };
    for (const auto &form : forms) {
        SCOPED_TRACE(form.name);
        for (const auto &command : form.make)
            repo.git(command);
        repo.write("site/a.html", "a2\n");
        repo.write("site/b.html", "b\n");
        ASSERT_NE(repo.read(".git/index").find(form.extension), std::string::npos);
        auto before = files();
        for (const auto &[command, args] : writers()) {
            SCOPED_TRACE(command + " " + support::dump(args));
            auto reply = invoke(command, args);
            ASSERT_FALSE(reply) << support::dump(*reply);
            EXPECT_EQ(reply.error(), form.refusal);
            EXPECT_TRUE(files() == before);
        }
        EXPECT_EQ(repo.git_status_code({"rev-parse", "--verify", "-q", "refs/heads/nb"}), 1);

        // What the refusal says turns the form off; the writers then work, the new branch included.
        for (const auto &command : form.undo) {
            std::string named = "`git";
            for (const auto &word : command)
                named += " " + word;
            EXPECT_NE(std::string_view(form.refusal).find(named + "`"), std::string_view::npos) << named;
            repo.git(command);
        }
        ASSERT_EQ(repo.read(".git/index").find(form.extension), std::string::npos);
        auto staged = invoke("git_stage", Json{{"path", "site/a.html"}, {"staged", true}});
        ASSERT_TRUE(staged) << staged.error();
        EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "site/a.html\n");
        auto created = invoke("git_switch_branch", Json{{"branch", "nb"}, {"create", true}});
        ASSERT_TRUE(created) << created.error();
        EXPECT_EQ(repo.git({"symbolic-ref", "--short", "HEAD"}), "nb\n");
        repo.git({"checkout", "-q", "main"});
        repo.git({"branch", "-D", "nb"});
        repo.git({"reset", "-q", "--hard"});
        fs::remove(repo / "site/b.html");
    }
}

} // namespace
