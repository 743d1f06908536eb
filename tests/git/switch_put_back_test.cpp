// A switch that refuses once its files changed puts back only what it wrote, beneath the project
// folder: a refusal for local changes writes nothing, not even with a folder swapped for a link to
// one outside, and a HEAD that cannot move (its reflog unwritable) takes the files and the index
// back, waiting a moment for another git's lock, or says what is left and how to end it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>

#include "git/commands.h"
#include "git/working_tree.h"
#include "git/writer_state.h"
#include "support/fault_scope.h"
#include "support/link_swap.h"
#include "support/lock_taker.h"
#include "support/temp_repo.h"

namespace switch_put_back_test {

namespace fs = std::filesystem;

namespace {

class SwitchPutBack : public ::testing::Test {
protected:
    // main and target differ in a changed, an added and a removed file, one in a folder, and in a
    // file the user stages as the target holds it.
    void SetUp() override {
        repo.commit("main", {{"page.html", "page\n"},
                             {"old.html", "old\n"},
                             {"notes.html", "notes\n"},
                             {"same.html", "same\n"},
                             {"sub/a.html", "a\n"},
                             {"sub/b.html", "b\n"}});
        repo.git({"checkout", "-q", "-b", "target"});
        repo.git({"rm", "-q", "old.html"});
        repo.commit("target", {{"page.html", "their page\n"},
                               {"new.html", "new\n"},
                               {"same.html", "their same\n"},
                               {"sub/a.html", "their a\n"}});
        repo.git({"checkout", "-q", "main"});
    }

    Status switch_to(const std::string &branch) {
        auto handle = repo.open();
        return git::checkout_branch(*handle, branch, false);
    }
    std::string head() const { return repo.git({"symbolic-ref", "--short", "HEAD"}); }
    std::string status() const {
        return repo.git({"--no-optional-locks", "status", "--porcelain", "--untracked-files=all"});
    }
    // The user's work that every put-back keeps: an edit the switch leaves alone, an untracked file,
    // and a staged edit equal to the target, which git carries over.
    void user_work() {
        repo.write("notes.html", "my notes\n");
        repo.write("loose.html", "my loose file\n");
        repo.write("same.html", "their same\n");
        repo.git({"add", "same.html"});
    }
    // HEAD's reflog made a folder that holds a file, as a HEAD whose log cannot be written (an
    // empty one libgit2 would remove): HEAD cannot move.
    void unwritable_reflog() {
        fs::remove(repo / ".git/logs/HEAD");
        repo.write(".git/logs/HEAD/in-the-way", "");
    }
    void writable_reflog() { fs::remove_all(repo / ".git/logs/HEAD"); }

    TempRepo repo;
};

} // namespace

// Another process swaps "sub" for a link to a folder outside while switches are refused for a local
// edit: each refusal writes nothing, inside or outside.
TEST_F(SwitchPutBack, RefusedUnderAFolderSwappedForALinkItWritesNothingOutside) {
    TempDir outside;
    outside.write("a.html", "outside a\n");
    outside.write("b.html", "outside b\n");
    auto outside_before = testing_support::folder_contents(outside.path());
    repo.write("page.html", "my page edit\n");
    repo.write("sub/b.html", "my b edit\n");
    int refused = 0, rounds = 0;
    {
        testing_support::LinkSwap swap(repo / "sub", outside.path());
        rounds = testing_support::LinkSwap::run(20, std::chrono::seconds(5), [&](int) {
            if (!switch_to("target"))
                ++refused;
        });
    }
    EXPECT_EQ(refused, rounds);
    EXPECT_TRUE(testing_support::folder_contents(outside.path()) == outside_before);
    EXPECT_EQ(repo.read("page.html"), "my page edit\n");
    EXPECT_EQ(repo.read("sub/b.html"), "my b edit\n");
    EXPECT_EQ(repo.read("sub/a.html"), "a\n");
    EXPECT_EQ(head(), "main\n");
}

// HEAD cannot move once the files and the index are on the target: both go back, the user's work
// with them (the staged edit equal to the target stays), and nothing is left locked.
TEST_F(SwitchPutBack, HeadThatCannotMovePutsTheFilesAndTheIndexBack) {
    user_work();
    unwritable_reflog();
    auto before = writer_state::standing(repo.root());
    auto reply = switch_to("target");
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().find("git switch"), std::string::npos) << reply.error();
    EXPECT_EQ(head(), "main\n");
    EXPECT_TRUE(writer_state::standing(repo.root()) == before) << status();
    EXPECT_FALSE(fs::exists(repo / ".git/index.lock"));
    EXPECT_FALSE(fs::exists(repo / ".git/HEAD.lock"));
    writable_reflog();
    ASSERT_TRUE(switch_to("target"));
    EXPECT_EQ(repo.read("same.html"), "their same\n");
    EXPECT_EQ(repo.read("notes.html"), "my notes\n");
    EXPECT_EQ(repo.read("page.html"), "their page\n");
}

// Another git takes the index's lock as HEAD fails to move, and keeps it: the undo waits a moment,
// then answers what is left (HEAD on main, the index and the files on the target) and the commands
// that end it; `git switch target` then does.
TEST_F(SwitchPutBack, UndoThatCannotRetakeTheLockSaysWhatIsLeft) {
    user_work();
    unwritable_reflog();
    Status reply;
    {
        FaultScope fault([&](std::string_view step, std::size_t) -> Status {
            if (step == "switch-head")
                ::close(::open((repo / ".git/index.lock").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                               0666));
            return {};
        });
        reply = switch_to("target");
    }
    ASSERT_FALSE(reply);
    EXPECT_NE(reply.error().find("`git switch target`"), std::string::npos) << reply.error();
    EXPECT_NE(reply.error().find("`git reset`"), std::string::npos) << reply.error();
    EXPECT_EQ(head(), "main\n");
    EXPECT_EQ(repo.read("page.html"), "their page\n");
    EXPECT_EQ(repo.read("notes.html"), "my notes\n");
    fs::remove(repo / ".git/index.lock");
    writable_reflog();
    repo.git({"switch", "-q", "target"});
    EXPECT_EQ(status(), " M notes.html\n?? loose.html\n");
    EXPECT_EQ(repo.read("same.html"), "their same\n");
}

// Another git keeps taking the index's lock for moments while HEAD cannot move: each switch is
// refused, naming the lock, with nothing changed, or reaches HEAD and puts everything back, its
// undo waiting for the lock to be free.
TEST_F(SwitchPutBack, UndoWaitsForAGitHoldingTheLockForAMoment) {
    user_work();
    unwritable_reflog();
    auto before = writer_state::standing(repo.root());
    testing_support::LockTaker taker(repo / ".git/index.lock", std::chrono::milliseconds(30),
                                     std::chrono::milliseconds(20));
    ASSERT_TRUE(taker.started());
    int undone = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int round = 0; round < 12 && std::chrono::steady_clock::now() < deadline; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto reply = switch_to("target");
        ASSERT_FALSE(reply);
        if (reply.error().find(".git/index.lock") == std::string::npos) {
            ++undone;
            EXPECT_EQ(reply.error().find("git switch"), std::string::npos) << reply.error();
        }
        EXPECT_EQ(head(), "main\n");
        auto now = writer_state::standing(repo.root());
        now.erase(".git/index.lock");
        EXPECT_TRUE(now == before) << reply.error();
    }
    taker.stop();
    EXPECT_GT(undone, 0);
}

// A switch over more folders than it keeps open: folders it closed after its plan are exchanged,
// before it writes in them, for links to a folder outside, or for other folders holding the same
// names. Opened again beneath its parent, such a folder is not the one the plan found: the switch
// refuses, puts back what it wrote and writes nothing outside. Once the folders are back, the next
// switch removes the prepared files the first could not reach and ends where `git switch` ends.
TEST(SwitchFarFolders, AFolderExchangedAfterItWasClosedIsNotWrittenIn) {
    constexpr int FOLDERS = static_cast<int>(git::WorkingTree::OPEN_FOLDERS) * 2;
    auto folder = [](int k) {
        std::string number = std::to_string(k);
        return "f/" + std::string(3 - number.size(), '0') + number;
    };
    // Closed since the plan, and written in only after the tenth file: the prepared files of every
    // folder were written before, so no more than the last ones stay open. The target adds a link in
    // the first, which nothing at its path stands in the way of, and changes the second's page,
    // whose prepared file waits in it.
    constexpr int LINKED = 30, CHANGED = 31;
    struct Case {
        const char *name;
        bool link;
        std::vector<int> exchanged;
    };
    const Case cases[] = {{"links to a folder outside", true, {LINKED, CHANGED}},
                          {"another folder", false, {LINKED}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempRepo repo;
        for (int k = 0; k < FOLDERS; ++k)
            repo.write(folder(k) + "/page.html", "main " + std::to_string(k) + "\n");
        repo.commit("main");
        repo.git({"checkout", "-q", "-b", "target"});
        for (int k = 0; k < FOLDERS; ++k)
            if (k != LINKED)
                repo.write(folder(k) + "/page.html", "target " + std::to_string(k) + "\n");
        repo.symlink(folder(LINKED) + "/to-page.html", "page.html");
        repo.commit("target");
        repo.git({"checkout", "-q", "main"});
        TempRepo plain(false);
        writer_state::copy(repo, plain);
        plain.git({"switch", "-q", "target"});
        TempDir outside;
        outside.write("page.html", "outside\n");
        const auto outside_before = testing_support::folder_contents(outside.path());

        Status reply;
        {
            FaultScope fault([&](std::string_view step, std::size_t k) -> Status {
                if (step != "switch-rename" || k != 10)
                    return {};
                for (int far : c.exchanged) {
                    fs::rename(repo / folder(far), repo / ("moved-" + std::to_string(far)));
                    if (c.link)
                        fs::create_symlink(outside.path(), repo / folder(far));
                    else
                        repo.write(folder(far) + "/page.html", "main " + std::to_string(far) + "\n");
                }
                return {};
            });
            auto handle = repo.open();
            reply = git::checkout_branch(*handle, "target", false);
        }
        EXPECT_FALSE(reply);
        EXPECT_TRUE(testing_support::folder_contents(outside.path()) == outside_before);
        EXPECT_EQ(repo.git({"symbolic-ref", "--short", "HEAD"}), "main\n");
        EXPECT_EQ(repo.read(folder(0) + "/page.html"), "main 0\n");

        for (int far : c.exchanged) {
            fs::remove_all(repo / folder(far));
            fs::rename(repo / ("moved-" + std::to_string(far)), repo / folder(far));
        }
        auto handle = repo.open();
        auto again = git::checkout_branch(*handle, "target", false);
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(writer_state::state(repo), writer_state::state(plain));
    }
}

} // namespace switch_put_back_test
