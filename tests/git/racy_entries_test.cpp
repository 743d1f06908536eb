// Entries git compares by content whose stat data libgit2 would trust. Racily clean ones: a file
// modified in the second its index file was written may have changed in that second without its
// stat data showing it; git's racy rule compares whole seconds and has git compare its content,
// where libgit2 compares nanoseconds and trusts an entry written a moment before its index. And for
// a checkout, which compares only the modification time, size and mode, a file replaced with those
// kept. Every road of ours and every writer that goes through libgit2 treats them as git does, with
// git's own commands as the oracle.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <functional>

#include "git/impl.h"
#include "git/status_oracle.h"
#include "support/git_window.h"

using support::Json;
using namespace status_oracle;
namespace fs = std::filesystem;

namespace {

void set_mtime(const fs::path &path, timespec mtime) {
    timespec times[2] = {{0, UTIME_OMIT}, mtime};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// How a.txt came to differ from its index entry with nothing of the stat data libgit2 compares
// showing it: rewritten in place with other bytes of the same size and its modification time put
// back, in the second the index file was written and a moment before it, with core.trustctime off
// (Staged: its entry that of a content `git add` staged before the rewrite; Committed: the committed
// one); or Replaced by a new file of the same size and modification time, long after the index.
enum class Form { Staged, Committed, Replaced };

const char *name(Form form) {
    return form == Form::Staged ? "staged before" : form == Form::Committed ? "as committed" : "replaced";
}

// A repository whose a.txt changed so (the times are set, not waited for), `files` more files beside
// it, none of them racy; a branch "other" holds another a.txt.
void changed_unseen(TempRepo &repo, Form form, int files = 0) {
    repo.commit("base", {{"a.txt", "one\n"}, {"b.txt", "bee\n"}, {"dir/c.txt", "sea\n"}});
    for (int k = 0; k < files; ++k)
        repo.write("many/m" + std::to_string(k / 100) + "/f" + std::to_string(k) + ".txt", std::to_string(k));
    if (files)
        repo.commit("many");
    repo.git({"branch", "other"});
    repo.git({"checkout", "-q", "other"});
    repo.commit("other", {{"a.txt", "three\n"}});
    repo.git({"checkout", "-q", "main"});
    std::time_t now = std::time(nullptr);
    for (const auto &entry : fs::recursive_directory_iterator(repo.root()))
        if (entry.is_regular_file() && entry.path().string().find("/.git/") == std::string::npos)
            set_mtime(entry.path(), {now - 200, 0});
    repo.git({"update-index", "-q", "--refresh"});
    if (form == Form::Replaced) {
        repo.write("a.txt.new", "ONE\n");
        fs::rename(repo / "a.txt.new", repo / "a.txt");
        set_mtime(repo / "a.txt", {now - 200, 0});
        return;
    }
    repo.git({"config", "core.trustctime", "false"});
    timespec recorded = {now - 100, 500'000'000};
    bool staged = form == Form::Staged;
    if (staged)
        repo.write("a.txt", "two\n");
    set_mtime(repo / "a.txt", recorded);
    repo.git({staged ? "add" : "update-index", staged ? "a.txt" : "--refresh"});
    set_mtime(repo / ".git/index", {recorded.tv_sec, recorded.tv_nsec + 1000});
    repo.write("a.txt", staged ? "TWO\n" : "ONE\n");
    set_mtime(repo / "a.txt", recorded);
}

// git's status, without the optional lock with which it would rewrite the index.
std::string git_status(const TempRepo &repo) {
    return repo.git({"--no-optional-locks", "status", "--porcelain=v1", "--untracked-files=all"});
}

// What a writer leaves: the index's entries and the status git lists next, and the changed file.
std::string written_state(const TempRepo &repo) {
    return repo.git({"ls-files", "-s"}) + git_status(repo) + "a.txt: " + repo.read("a.txt");
}

class ChangedUnseen : public GitWindow {};

} // namespace

// The status lists a racy change on every road, libgit2's whole walk and its walk in pieces too.
TEST(RacyEntries, EveryRoadComparesTheirContent) {
    for (int files : {0, 1200}) {
        TempRepo repo;
        changed_unseen(repo, Form::Staged, files);
        ASSERT_EQ(git_status(repo), "MM a.txt\n") << files;
        FlagMap expected = git_flags(repo);
        EXPECT_EQ(text(engine_flags(repo)), text(expected)) << files;
        for (int call = 0; call < 2; ++call) // the smudge is for one call, made again on the next
            EXPECT_EQ(text(fallback_flags(repo)), text(expected))
                << files << " (libgit2, call " << call << ")";
        repo.git({"config", "core.fsmonitor", "true"}); // a setting that sends the view there
        auto view = git::status(repo.root());
        ASSERT_TRUE(view && *view) << files;
        FlagMap shown;
        for (const auto &entry : (*view)->files)
            shown[entry.path] = {entry.staged, entry.working};
        EXPECT_EQ(text(shown), text(git_flags(repo))) << files << " (view)";
        // The status never writes what it smudged for libgit2.
        EXPECT_EQ(git_status(repo), "MM a.txt\n") << files;
    }
}

// Each writer leaves the index as git's own command leaves it on a twin of the repository: the
// change is staged where git stages it, and still listed by git where git leaves it unstaged. A
// branch switch that would overwrite it refuses, as git's does.
TEST_F(ChangedUnseen, WritersLeaveWhatGitLeaves) {
    struct Case {
        const char *name;
        std::function<void(TempRepo &)> edit; // on both, before the writer
        std::string command;
        Json args; // and the root, where the command takes one
        bool rooted;
        std::vector<std::string> git;
        std::vector<Form> forms = {Form::Staged, Form::Committed};
    };
    auto nothing = [](TempRepo &) {};
    std::vector<Case> cases = {
        {"stage all",
         nothing,
         "git_stage_all",
         Json{{"staged", true}},
         true,
         {"add", "-A"},
         {Form::Staged, Form::Committed, Form::Replaced}},
        {"stage another file",
         [](TempRepo &r) { r.write("b.txt", "BEE\n"); },
         "git_stage",
         Json{{"path", "b.txt"}, {"staged", true}},
         false,
         {"add", "b.txt"}},
        {"stage a folder",
         [](TempRepo &r) { r.write("dir/c.txt", "SEA\n"); },
         "git_stage_folder",
         Json{{"path", "dir"}, {"staged", true}},
         true,
         {"add", "dir"}},
        {"unstage all", nothing, "git_stage_all", Json{{"staged", false}}, true, {"reset", "-q"}},
        {"unstage the file",
         nothing,
         "git_stage",
         Json{{"path", "a.txt"}, {"staged", false}},
         false,
         {"reset", "-q", "--", "a.txt"}},
        {"switch to a branch that changes it",
         nothing,
         "git_switch_branch",
         Json{{"branch", "other"}, {"create", false}},
         false,
         {"checkout", "-q", "other"},
         {Form::Committed, Form::Replaced}},
    };
    for (const auto &c : cases)
        for (Form form : c.forms) {
            SCOPED_TRACE(std::string(c.name) + ", " + name(form));
            TempRepo ours, twin;
            changed_unseen(ours, form);
            changed_unseen(twin, form);
            workspace->lock("main")->set(ours.root());
            c.edit(ours);
            c.edit(twin);
            ASSERT_EQ(written_state(ours), written_state(twin));
            bool git_wrote = twin.git_status_code(c.git) == 0;
            Json args = c.args;
            if (c.rooted)
                args["root"] = ours.root().string();
            auto reply = invoke(c.command, args);
            EXPECT_EQ(bool(reply), git_wrote) << (reply ? "" : reply.error());
            EXPECT_EQ(written_state(ours), written_state(twin));
        }
}

// The unstaged patch of a racy change shows it as git's does, also where libgit2 prints it (a
// configured form of the header lines).
TEST_F(ChangedUnseen, TheUnstagedPatchShowsIt) {
    for (bool libgit2_prints : {false, true}) {
        SCOPED_TRACE(libgit2_prints ? "printed by libgit2" : "printed by ourselves");
        TempRepo repo;
        changed_unseen(repo, Form::Committed);
        if (libgit2_prints)
            repo.git({"config", "diff.noprefix", "true"});
        workspace->lock("main")->set(repo.root());
        ASSERT_NE(repo.git({"--no-optional-locks", "diff", "a.txt"}).find("-one\n+ONE\n"), std::string::npos);
        auto patch = invoke("git_file_diff",
                            Json{{"root", repo.root().string()}, {"path", "a.txt"}, {"staged", false}});
        ASSERT_TRUE(patch && patch->is_string()) << (patch ? support::dump(*patch) : patch.error());
        EXPECT_NE(patch->get<std::string>().find("-one\n+ONE\n"), std::string::npos) << support::dump(*patch);
    }
}
