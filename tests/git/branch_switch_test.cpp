// A branch switch ends whole or not at all: it holds git's lock on the index from its read of the
// index to the rename of the new one, moves HEAD after that, and a step that refuses once files
// have changed puts the working tree, the index and HEAD back as they were.
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "git/writer_state.h"
#include "support/fault_scope.h"
#include "support/git_window.h"
#include "support/lock_taker.h"

using support::Json;
namespace fs = std::filesystem;

namespace {

constexpr int FILES = 300;

class BranchSwitch : public GitWindow {
protected:
    // main and other differ in every one of FILES files, spread over a few folders, and share two.
    void SetUp() override {
        GitWindow::SetUp();
        repo.write("same.html", "same\n");
        repo.write("notes.txt", "notes\n");
        for (const char *branch : {"main", "other"}) {
            if (std::string_view(branch) == "other")
                repo.git({"checkout", "-q", "-b", "other"});
            for (int k = 0; k < FILES; ++k)
                repo.write(file(k), std::string(branch) + " " + std::to_string(k) + "\n");
            repo.commit(branch);
        }
        repo.git({"checkout", "-q", "main"});
    }
    static std::string file(int k) {
        return "emails/" + std::to_string(k % 7) + "/" + std::to_string(k) + ".html";
    }

    Result<Json> switch_to(const std::string &branch) {
        return invoke("git_switch_branch", Json{{"branch", branch}, {"create", false}});
    }
    std::string head() const { return repo.git({"symbolic-ref", "--short", "HEAD"}); }
    // git's status, without the optional lock with which it would rewrite the index.
    std::string status() const {
        return repo.git({"--no-optional-locks", "status", "--porcelain", "--untracked-files=all"});
    }
};

// Commits to `branch`, in the object database alone, a file at `path` with the content of `like`.
void commit_file(const TempRepo &repo, const std::string &branch, const std::string &path,
                 const std::string &like) {
    auto handle = repo.open();
    git_object *raw_commit = nullptr, *raw_blob = nullptr;
    ASSERT_EQ(git_revparse_single(&raw_commit, handle.get(), branch.c_str()), 0);
    std::unique_ptr<git_object, git::Deleter<git_object_free>> commit(raw_commit);
    ASSERT_EQ(git_revparse_single(&raw_blob, handle.get(), (branch + ":" + like).c_str()), 0);
    std::unique_ptr<git_object, git::Deleter<git_object_free>> blob(raw_blob);
    git_tree *raw_tree = nullptr;
    ASSERT_EQ(git_commit_tree(&raw_tree, reinterpret_cast<git_commit *>(raw_commit)), 0);
    git::Tree tree(raw_tree);
    git_tree_update update{GIT_TREE_UPDATE_UPSERT, *git_object_id(raw_blob), GIT_FILEMODE_BLOB, path.c_str()};
    git_oid tree_id, id;
    ASSERT_EQ(git_tree_create_updated(&tree_id, handle.get(), tree.get(), 1, &update), 0)
        << git::error_text();
    git_tree *raw_updated = nullptr;
    ASSERT_EQ(git_tree_lookup(&raw_updated, handle.get(), &tree_id), 0);
    git::Tree updated(raw_updated);
    git_signature *raw_signature = nullptr;
    ASSERT_EQ(git_signature_now(&raw_signature, "Ada", "ada@example.com"), 0);
    std::unique_ptr<git_signature, git::Deleter<git_signature_free>> signature(raw_signature);
    const git_commit *parents[] = {reinterpret_cast<git_commit *>(raw_commit)};
    ASSERT_EQ(git_commit_create(&id, handle.get(), ("refs/heads/" + branch).c_str(), signature.get(),
                                signature.get(), nullptr, "more", updated.get(), 1, parents),
              0);
}

} // namespace

// Another git keeps taking the index's lock (held 30 ms, a 20 ms pause). Each switch either goes
// through whole (HEAD on the branch, nothing left to commit) or refuses, naming the lock, with
// nothing changed; a switch that lets the lock go before its index is written leaves every file on
// the branch with HEAD and the index on the other.
TEST_F(BranchSwitch, AgainstAGitTakingTheIndexLockItEndsWholeOrNotAtAll) {
    testing_support::LockTaker taker(repo / ".git/index.lock", std::chrono::milliseconds(30),
                                     std::chrono::milliseconds(20));
    ASSERT_TRUE(taker.started());
    std::string on = "main", next = "other";
    int switched = 0, refused = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (int round = 0; round < 24 && std::chrono::steady_clock::now() < deadline; ++round) {
        SCOPED_TRACE("round " + std::to_string(round) + " to " + next);
        auto before = writer_state::standing(repo.root());
        auto reply = switch_to(next);
        if (reply) {
            ++switched;
            ASSERT_EQ(head(), next + "\n");
            ASSERT_EQ(status(), "");
            std::swap(on, next);
        } else {
            ++refused;
            EXPECT_NE(reply.error().find(".git/index.lock"), std::string::npos) << reply.error();
            ASSERT_EQ(head(), on + "\n");
            ASSERT_TRUE(writer_state::standing(repo.root()) == before) << status();
        }
    }
    taker.stop();
    EXPECT_GT(taker.taken(), 0u);
    EXPECT_GT(switched, 0) << refused << " refused";
}

// A step that refuses after the switch has written files (the index's write, HEAD's move, a file the
// system will not write) leaves HEAD, the index and the working tree as they were, and no lock; the
// switch then goes through.
TEST_F(BranchSwitch, RefusedAfterItsFilesChangedItPutsEverythingBack) {
    struct Case {
        const char *name;
        const char *step; // the step made to fail; none: the system refuses a file
        bool long_name;   // other holds a file whose name is too long for the file system
    };
    const Case cases[] = {
        {"the index's write", "switch-index", false},
        {"HEAD's move", "switch-head", false},
        {"a file the system will not write", nullptr, true},
    };
    // A name of 300 bytes, past the 255 a file system takes, sorted after every other path.
    const std::string too_long = "zz/" + std::string(300, 'z');
    repo.write("same.html", "same, staged\n"); // a change the switch carries over
    repo.git({"add", "same.html"});
    repo.write("notes.txt", "notes, changed\n"); // and one it leaves unstaged
    repo.write("loose.txt", "untracked\n");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.long_name)
            commit_file(repo, "other", too_long, file(1));
        auto before = writer_state::files(repo);
        Result<Json> reply;
        {
            FaultScope fault([&](std::string_view step, std::size_t) -> Status {
                if (c.step && step == c.step)
                    return fail("refused at " + std::string(step));
                return {};
            });
            reply = switch_to("other");
        }
        ASSERT_FALSE(reply);
        EXPECT_NE(reply.error().find(c.long_name ? "File name too long" : "refused at"), std::string::npos)
            << reply.error();
        EXPECT_EQ(head(), "main\n");
        EXPECT_TRUE(writer_state::files(repo) == before) << status().substr(0, 300);
        EXPECT_FALSE(fs::exists(repo / ".git/index.lock"));
        if (!c.long_name) {
            auto reply = switch_to("other");
            ASSERT_TRUE(reply) << reply.error();
            EXPECT_EQ(head(), "other\n");
            EXPECT_EQ(repo.read("same.html"), "same, staged\n");
            EXPECT_EQ(repo.read("notes.txt"), "notes, changed\n");
            EXPECT_EQ(repo.read(file(2)), "other 2\n");
            ASSERT_TRUE(switch_to("main"));
        }
    }
}
