// The journaled import commit.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "git/fault.h"
#include "git/git.h"
#include "git/impl.h"
#include "git/writer_state.h"
#include "project/project.h"
#include "support/fault_scope.h"
#include "support/lock_texts.h"
#include "support/temp_repo.h"

namespace fs = std::filesystem;

namespace {

// The digest is read from the working tree when the edit is built, so the edit is tied to the
// content on disk at that moment, committed or not, and a later write to the file makes it stale.
// `path` is copied into the first member rather than moved because the third initializer still
// reads it.
git::Edit replace(const TempRepo &repo, std::string path, std::string content) {
    return {path, std::move(content), project::digest(repo.read(path))};
}
// An empty digest marks a file the import is to add: where the path is already taken, the import
// is refused instead of overwriting it.
git::Edit create(std::string path, std::string content) {
    return {std::move(path), std::move(content), std::nullopt};
}

// One import as a callable, so that a test can vary the message, the permission for dirty files or
// the expected position and repeat the call. Each call opens the repository anew and so sees what
// git commands or writes did in between. The `TempRepo` is held by reference and must outlive it.
struct Import {
    TempRepo &repo;
    std::string message = "Import";
    bool allow_dirty = false;
    std::optional<git::ExpectedContext> expected;
    Result<std::string> operator()(const std::vector<git::Edit> &edits) const {
        auto opened = repo.open();
        return git::commit_selected(*opened, repo.root(), message, "Importer", "importer@example.com", edits,
                                    allow_dirty, expected);
    }
};

// Whether this path exists tells how an import ended: it is gone after a success or a rolled back
// write, and stays when the branch moved but the index step failed.
fs::path journal(const TempRepo &repo) {
    return repo.root() / ".git" / git::IMPORT_JOURNAL;
}

} // namespace

// Two bystanders surround the edits: `staged.html` differs from HEAD in the index, `keep.html`
// only in the working tree. The import must leave each in its own state, so neither may slip into
// the commit and the staged one must not be lost when the index is written.
TEST(CommitSelected, CommitsWritesAndStagesOnlyTheEdits) {
    TempRepo repo;
    repo.commit("first", {{"a.html", "old a"}, {"keep.html", "keep"}, {"staged.html", "s1"}});
    std::string parent = repo.head();
    repo.write("staged.html", "s2");
    repo.git({"add", "staged.html"});
    repo.write("keep.html", "keep, edited but not staged");

    // The spaces around the message are deliberate: the commit object must keep them, while the
    // reflog line checked at the end loses the trailing ones.
    Import import{repo, "  Import two files  "};
    auto id = import({replace(repo, "a.html", "new a"), create("emails/b.html", "new b")});
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(*id, repo.head());
    EXPECT_EQ(repo.git({"rev-parse", *id + "^"}), parent + "\n");
    // The raw object shows the message byte for byte: after the blank line that ends the headers
    // come the given spaces, and no newline is added at the end.
    std::string raw = repo.git({"cat-file", "commit", *id});
    EXPECT_TRUE(raw.ends_with("\n\n  Import two files  ")) << raw;
    EXPECT_EQ(repo.git({"log", "-1", "--format=%an <%ae>%n%cn <%ce>"}),
              "Importer <importer@example.com>\nImporter <importer@example.com>\n");
    EXPECT_EQ(repo.git({"show", "--name-status", "--format=", *id}), "M\ta.html\nA\temails/b.html\n");

    EXPECT_EQ(repo.read("a.html"), "new a");
    EXPECT_EQ(repo.read("emails/b.html"), "new b");
    EXPECT_EQ(repo.read("keep.html"), "keep, edited but not staged");
    // The index holds the committed entries and still the other staged change.
    EXPECT_EQ(repo.git({"status", "--porcelain=v1"}), " M keep.html\nM  staged.html\n");
    EXPECT_FALSE(fs::exists(journal(repo)));
    // Three spaces follow the id: one from the format string and two from the start of the
    // message.
    EXPECT_EQ(repo.git({"reflog", "-1", "--format=%H %gs", "main"}), *id + "   Import two files\n");
}

// All the cases share one repository, which works only because a refusal changes nothing: each
// case starts from the state the one before it left. The checks after the loop therefore cover
// every case at once.
TEST(CommitSelected, RefusesBeforeTouchingAnything) {
    TempRepo repo;
    repo.commit("first", {{"a.html", "a"}, {"deleted.html", "d"}, {"dirty.html", "d1"}, {"dir/x.html", "x"}});
    fs::remove(repo / "deleted.html");
    repo.write("dirty.html", "d2");
    std::vector<git::Edit> too_many;
    for (int i = 0; i < 25; ++i)
        too_many.push_back(create("n" + std::to_string(i) + ".html", "n"));

    struct Case {
        std::string name;
        std::vector<git::Edit> edits;
        std::string message;
        std::string error;
    };
    // Each case is built to fail for one reason. "stale revision" names a clean file with a digest
    // that does not match, while "dirty file" has the right digest for "d2" on disk and is refused
    // because HEAD holds "d1". "new over deleted" names a file missing from the disk but still
    // tracked, so looking at the disk alone would not refuse it.
    std::vector<Case> cases = {
        {"no edits", {}, "m", "Provide a commit message and reviewed changes"},
        {"25 edits", too_many, "m", "Provide a commit message and reviewed changes"},
        {"blank message", {create("n.html", "n")}, " \t\n", "Provide a commit message and reviewed changes"},
        {"duplicate", {create("n.html", "1"), create("n.html", "2")}, "m", "Duplicate path in commit"},
        {"new over existing", {create("a.html", "x")}, "m", "The import would replace an existing file"},
        {"new over deleted", {create("deleted.html", "x")}, "m", "The import would replace an existing file"},
        {"file over folder", {create("dir", "x")}, "m", "The import would replace an existing file"},
        {"stale revision",
         {{"a.html", "x", project::digest("other")}},
         "m",
         "A selected file has uncommitted or external changes"},
        {"dirty file",
         {replace(repo, "dirty.html", "d3")},
         "m",
         "A selected file has uncommitted or external changes"},
        {"same content", {replace(repo, "a.html", "a")}, "m", "There are no changes to commit"},
        {"outside", {create("../x.html", "x")}, "m", "Path must stay inside the project"},
    };
    // `ls-files -s` lists mode, blob id and stage with each path, so the comparison also notices
    // an entry whose content changed under the same name.
    std::string index = repo.git({"ls-files", "-s"});
    for (const auto &c : cases) {
        Import import{repo, c.message};
        EXPECT_EQ(import(c.edits).error(), c.error) << c.name;
    }
    EXPECT_EQ(repo.git({"ls-files", "-s"}), index);
    EXPECT_EQ(repo.read("a.html"), "a");
    EXPECT_FALSE(fs::exists(repo / "n.html"));
    EXPECT_FALSE(fs::exists(journal(repo)));
    // Nothing is left locked.
    for (const char *lock : {"HEAD.lock", "refs/heads/main.lock", "index.lock"})
        EXPECT_FALSE(fs::exists(repo.root() / ".git" / lock)) << lock;
}

// A matching digest is not enough without permission: "d2" is what the edit expects and what the
// disk holds, yet the strict import refuses it because it was never committed. With `allow_dirty`
// set, the same edit goes through.
TEST(CommitSelected, DirtyFilesNeedPermissionAndConflictsAreRefused) {
    TempRepo repo;
    repo.commit("first", {{"dirty.html", "d1"}, {"c.html", "base"}});
    repo.write("dirty.html", "d2");
    Import strict{repo};
    EXPECT_EQ(strict({replace(repo, "dirty.html", "d3")}).error(),
              "A selected file has uncommitted or external changes");
    Import lenient{repo, "Import", true};
    ASSERT_TRUE(lenient({replace(repo, "dirty.html", "d3")}));
    EXPECT_EQ(repo.read("dirty.html"), "d3");

    repo.git({"checkout", "-q", "-b", "side"});
    repo.commit("side", {{"c.html", "side"}});
    repo.git({"checkout", "-q", "main"});
    repo.commit("main", {{"c.html", "main"}});
    // The merge has to fail: both branches changed `c.html` from "base", which leaves the conflict
    // the next two refusals need.
    EXPECT_NE(repo.git_status_code({"merge", "-q", "side"}), 0);
    // Mid-merge the repository refuses every import; the conflicted file is refused in any case.
    EXPECT_EQ(lenient({replace(repo, "c.html", "resolved")}).error(),
              "Finish the current Git operation first");
    // Without `MERGE_HEAD` the repository no longer counts as merging, but the index still holds
    // the conflict entries of `c.html`. The refusal now comes from the file itself, even though
    // this import allows dirty files.
    fs::remove(repo.root() / ".git" / "MERGE_HEAD");
    EXPECT_EQ(lenient({replace(repo, "c.html", "resolved")}).error(),
              "A selected file has uncommitted or external changes");
}

TEST(CommitSelected, BranchStateChecks) {
    TempRepo repo;
    std::string first = repo.commit("first", {{"a.html", "a"}});
    Import import{repo};
    import.expected = git::ExpectedContext{first, "refs/heads/main"};
    // Passes because HEAD is still `first`. This import itself moves the branch, so the same
    // expected position no longer holds for the next one.
    ASSERT_TRUE(import({replace(repo, "a.html", "b")}));
    // The position moved on: the assistant's view is stale.
    EXPECT_EQ(import({replace(repo, "a.html", "c")}).error(), "chat_git_changed");
    import.expected = git::ExpectedContext{repo.head(), "main"};
    // The commit id is current here and only the branch name differs: the position is compared by
    // full reference name, so "main" does not match "refs/heads/main".
    EXPECT_EQ(import({replace(repo, "a.html", "c")}).error(), "chat_git_changed");

    repo.git({"checkout", "-q", "--detach"});
    Import detached{repo};
    // No position is expected here, so the refusal comes from the detached HEAD alone.
    EXPECT_EQ(detached({replace(repo, "a.html", "c")}).error(), "Switch to a branch before importing");
    repo.git({"checkout", "-q", "main"});

    // Another process holds the branch: libgit2's lock error, nothing changed.
    repo.write(".git/refs/heads/main.lock", "");
    auto locked = Import{repo}({replace(repo, "a.html", "c")});
    ASSERT_FALSE(locked);
    EXPECT_NE(locked.error().find("lock"), std::string::npos) << locked.error();
    EXPECT_EQ(repo.read("a.html"), "b");
    // The refused import must leave a lock it did not take, since its owner may still be at work.
    EXPECT_TRUE(fs::exists(repo / ".git/refs/heads/main.lock"));
}

// With no commit yet there is no parent to record: `rev-list --parents` prints the id followed by
// its parents, so a line with the id alone proves a root commit.
TEST(CommitSelected, UnbornBranchMakesARootCommit) {
    TempRepo repo;
    repo.write("untracked.html", "not part of it");
    Import import{repo};
    auto id = import({create("a.html", "a"), create("b/c.html", "c")});
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(repo.git({"rev-list", "--parents", "-1", "HEAD"}), *id + "\n");
    EXPECT_EQ(repo.git({"ls-tree", "-r", "--name-only", "HEAD"}), "a.html\nb/c.html\n");
    EXPECT_EQ(repo.git({"status", "--porcelain=v1"}), "?? untracked.html\n");
}

TEST(CommitSelected, ExecutableModeIsKept) {
    TempRepo repo;
    repo.write("run.html", "x");
    // The bit is set before the first commit so that git records the file as 100755; the import
    // then has to carry that mode over to the new content.
    fs::permissions(repo / "run.html", fs::perms::owner_exec, fs::perm_options::add);
    repo.commit("first");
    Import import{repo};
    ASSERT_TRUE(import({replace(repo, "run.html", "y"), create("new.html", "n")}));
    // `ls-tree` sorts by name, so the first six characters are the mode of `new.html`, which comes
    // before `run.html`.
    EXPECT_EQ(repo.git({"ls-tree", "HEAD"}).substr(0, 6), "100644");
    EXPECT_NE(repo.git({"ls-tree", "HEAD", "run.html"}).find("100755"), std::string::npos);
}

TEST(CommitSelected, AnExistingJournalStopsTheImportBeforeAnyFile) {
    TempRepo repo;
    repo.commit("first", {{"a.html", "a"}});
    std::string head = repo.head();
    // The name is spelled out here and must stay equal to `git::IMPORT_JOURNAL`, or the import
    // would find no journal and go through. The content is checked afterwards because a journal
    // already there may belong to an unfinished import and must not be overwritten.
    repo.write(".git/lanternix-import.json", "{}");
    auto result = Import{repo}({replace(repo, "a.html", "b")});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "File exists");
    EXPECT_EQ(repo.read("a.html"), "a");
    EXPECT_EQ(repo.head(), head);
    EXPECT_EQ(repo.read(".git/lanternix-import.json"), "{}");
}

TEST(CommitSelected, AFailedWriteRollsTheFilesBack) {
    TempRepo repo;
    repo.commit("first", {{"a.html", "a"}, {"b.html", "b"}, {"c.html", "c"}});
    std::string head = repo.head();
    std::string index = repo.git({"ls-files", "-s"});
    // The index counts from zero, so the failure comes at the third of five writes, with earlier
    // ones to undo. The edits mix both kinds of undoing: a replaced file gets its old content
    // back, and a created one is removed.
    FaultScope fault([](std::string_view step, size_t i) -> Status {
        if (step == "write" && i == 2)
            return fail("disk full");
        return {};
    });
    auto result =
        Import{repo}({replace(repo, "a.html", "A"), create("new.html", "N"), replace(repo, "b.html", "B"),
                      replace(repo, "c.html", "C"), create("new2.html", "N2")});
    EXPECT_EQ(result.error(), "disk full");
    EXPECT_EQ(repo.head(), head);
    EXPECT_EQ(repo.read("a.html"), "a");
    EXPECT_FALSE(fs::exists(repo / "new.html"));
    EXPECT_EQ(repo.read("b.html"), "b");
    EXPECT_EQ(repo.git({"ls-files", "-s"}), index);
    EXPECT_FALSE(fs::exists(journal(repo)));
}

// The index is written into its lock before the branch moves and put in place after: where that
// last step fails, the answer says the change was committed, and the journal stays for the repair.
TEST(CommitSelected, AFailedIndexUpdateKeepsTheJournalForRepair) {
    TempRepo repo;
    repo.commit("first", {{"a.html", "a"}});
    std::string result_id;
    {
        // The inner block ends the fault before the repair below runs.
        FaultScope fault([](std::string_view step, size_t) -> Status {
            return step == "index" ? fail("No space left on device") : Status{};
        });
        auto failed = Import{repo}({replace(repo, "a.html", "b")});
        ASSERT_FALSE(failed);
        // `repo.head()` is read after the failed call, so the text matches only if the id named in
        // the answer is the commit the branch now points at.
        EXPECT_EQ(failed.error(), "The change was committed as " + repo.head() +
                                      ", but Git's index was not updated (No space left on device). The next "
                                      "import here, or the Git recovery, brings the index up to date.");
    }
    EXPECT_FALSE(fs::exists(repo / ".git/index.lock"));
    EXPECT_TRUE(fs::exists(journal(repo)));
    // HEAD and the working tree now hold "b" while the index still holds "a". That gives both
    // letters of the "MM" below: index against HEAD, then working tree against index.
    EXPECT_EQ(repo.git({"show", "HEAD:a.html"}), "b");
    // HEAD moved but the index still holds the old blob: git sees a staged revert.
    EXPECT_EQ(repo.git({"status", "--porcelain=v1"}), "MM a.html\n");

    auto opened = repo.open();
    auto repaired = git::repair_import(*opened, repo.root());
    ASSERT_TRUE(repaired) << repaired.error();
    EXPECT_TRUE(*repaired);
    EXPECT_EQ(repo.git({"status", "--porcelain=v1"}), "");
    EXPECT_FALSE(fs::exists(journal(repo)));
}

// An edit comes as an object or as an array of path, content and digest. The object may leave the
// digest out and carry unknown keys, but the array needs all three elements, and a digest that is
// a number is refused.
TEST(CommitSelected, EditsReadFromJson) {
    auto object =
        git::edit_from_json(nlohmann::ordered_json::parse(R"({"path":"a.html","content":"x","extra":1})"));
    ASSERT_TRUE(object);
    EXPECT_EQ(object->expected, std::nullopt);
    auto array = git::edit_from_json(nlohmann::ordered_json::parse(R"(["a.html","x","abc"])"));
    ASSERT_TRUE(array);
    EXPECT_EQ(array->expected, "abc");
    EXPECT_FALSE(git::edit_from_json(nlohmann::ordered_json::parse(R"(["a.html","x"])")));
    EXPECT_FALSE(git::edit_from_json(nlohmann::ordered_json::parse(R"({"path":"a.html"})")));
    EXPECT_FALSE(
        git::edit_from_json(nlohmann::ordered_json::parse(R"({"path":"a","content":"x","expected":1})")));
}

// A lock another program holds on the index, HEAD or the branch, or left when it stopped: the import
// refuses before anything is written, naming every such lock at once, and goes through once they
// are removed.
TEST(CommitSelected, HeldLocksRefuseWithNothingChangedAllNamedAtOnce) {
    // Within each case the locks stand in the order HEAD, branch, index, because the expected text
    // is built from this list and compared exactly.
    const std::vector<std::vector<std::string>> cases = {
        {"index.lock"},
        {"HEAD.lock", "refs/heads/main.lock"},
        {"refs/heads/main.lock", "index.lock"},
        {"HEAD.lock", "refs/heads/main.lock", "index.lock"},
    };
    for (const auto &locks : cases) {
        TempRepo repo;
        repo.commit("first", {{"a.html", "a"}, {"b.html", "b"}});
        repo.write("b.html", "b2");
        repo.git({"add", "b.html"});
        repo.write("a.html", "a, edited");
        std::vector<fs::path> held;
        for (const auto &lock : locks) {
            repo.write(".git/" + lock, "held");
            // The message names the resolved path, which differs from `repo.root()` where the
            // temporary folder is reached through a link.
            held.push_back(fs::canonical(repo.root()) / ".git" / lock);
        }
        SCOPED_TRACE(lock_texts::files_locked(held));
        const auto before = writer_state::files(repo);
        // Dirty files are allowed because `a.html` was edited above; otherwise the import would
        // have a second reason to refuse, and the locks would not be what is tested.
        Import import{repo, "Import", true};
        // Built once and used for both calls: the digest of `a.html` still fits the second time
        // only because the refused import left the file alone.
        const std::vector<git::Edit> edits = {replace(repo, "a.html", "a2"), create("n.html", "n")};
        EXPECT_EQ(import(edits).error(), lock_texts::files_locked(held));
        EXPECT_EQ(writer_state::files(repo), before);

        for (const auto &lock : held)
            fs::remove(lock);
        auto id = import(edits);
        ASSERT_TRUE(id) << id.error();
        EXPECT_EQ(repo.head(), *id);
        EXPECT_EQ(repo.git({"status", "--porcelain"}), "M  b.html\n");
    }
}

// git's own commit of every changed file (`git commit -a`, which holds the index's lock while its
// pre-commit hook runs), and the import asked for meanwhile: the import refuses with nothing
// changed, git's commit goes through, and the import asked again commits on top of it. The hook
// waits for the test's word, not for a time.
TEST(CommitSelected, ALiveGitCommitKeepsItsLockAndBothCommitsStand) {
    TempRepo repo;
    // git's own commit needs an identity from the configuration, while the import passes its
    // author itself.
    repo.git({"config", "user.name", "Ada"});
    repo.git({"config", "user.email", "ada@example.com"});
    repo.commit("first", {{"a.html", "a"}, {"theirs.html", "t"}});
    repo.write("theirs.html", "t2");
    TempDir signals;
    const auto started = signals / "started", release = signals / "release";
    // The hook creates `started`, then polls for `release` up to 600 times at 0.05 s, about 30
    // seconds, so git ends even if the test never gives its word.
    repo.write(".git/hooks/pre-commit", "#!/bin/sh\n: > '" + started.string() + "'\ni=0\nwhile [ ! -e '" +
                                            release.string() +
                                            "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n");
    // git runs a hook only if it is executable.
    fs::permissions(repo / ".git/hooks/pre-commit", fs::perms::owner_all);

    int git_status = -1;
    // The thread writes `git_status`, so it may be read only after the join.
    std::thread theirs([&] { git_status = repo.git_status_code({"commit", "-a", "-q", "-m", "theirs"}); });
    for (int i = 0; i < 3000 && !fs::exists(started); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The result is kept and asserted only after the join: a failed `ASSERT_TRUE` returns from the
    // test at once, and destroying a thread that was not joined ends the whole process.
    const bool hooked = fs::exists(started);
    if (hooked) {
        const auto before = writer_state::files(repo);
        auto refused = Import{repo, "Import", true}({replace(repo, "a.html", "a2")});
        // The whole result is compared, so an import that wrongly succeeded shows up as a plain
        // mismatch.
        EXPECT_EQ(refused, Result<std::string>(fail(lock_texts::index_locked(
                               (fs::canonical(repo.root()) / ".git/index.lock").string()))));
        EXPECT_EQ(writer_state::files(repo), before);
    }
    // The file's existence is the signal, so empty content is enough. It is created even when the
    // hook was not seen, so that a hook starting late does not hold up the join.
    std::ofstream(release.string()) << "";
    theirs.join();
    ASSERT_TRUE(hooked) << "git's hook never ran";
    EXPECT_EQ(git_status, 0);

    // The edit is built afresh, and its digest is again that of "a", since git's commit changed
    // only `theirs.html`.
    auto id = Import{repo, "Import", true}({replace(repo, "a.html", "a2")});
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(repo.git({"log", "--format=%s"}), "Import\ntheirs\nfirst\n");
    EXPECT_EQ(repo.git({"show", "HEAD:theirs.html"}), "t2");
    EXPECT_EQ(repo.git({"show", "HEAD:a.html"}), "a2");
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
}
