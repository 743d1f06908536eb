// One path's changes read from the objects must be libgit2's, entry for entry, whatever the
// history's shape and however the objects are stored; on a straight history they are what git log
// lists for the path.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "git/impl.h"
#include "git/objects.h"
#include "git/path_history.h"
#include "imported_history.h"
#include "support/scoped_env.h"
#include "support/temp_repo.h"
#include "tangled_history.h"

namespace {

std::string text(const git::PathHistory &history) {
    std::ostringstream out;
    for (const auto &change : history.changes)
        out << change.commit << ' ' << change.timestamp << ' ' << change.message << '\n';
    return out.str();
}

// Every page from every offset, for each path, both ways.
void expect_same_changes(const TempRepo &repo, std::initializer_list<std::string> paths, std::size_t page = 3,
                         std::uint64_t walk_limit = 10'000) {
    auto handle = repo.open();
    auto total = std::stoul(repo.git({"rev-list", "--count", "HEAD"}));
    for (const auto &path : paths)
        for (std::uint64_t skip = 0; skip <= total + 1; ++skip) {
            auto ours = git::path_history_from_objects(repo.path(), path, skip, page, walk_limit);
            ASSERT_TRUE(ours) << "declined " << path << " at " << skip;
            auto theirs = git::path_history_through_libgit2(*handle, path, skip, page, walk_limit);
            ASSERT_TRUE(theirs);
            EXPECT_EQ(text(*ours), text(*theirs)) << path << " at " << skip;
        }
}

TEST(PathHistory, BranchesMergesAndEqualTimesAsLibgit2Walks) {
    TempRepo repo;
    // One time for every commit: only the order commits are met in orders them.
    ScopedEnv author("GIT_AUTHOR_DATE", "1700000000 +0000");
    ScopedEnv committer("GIT_COMMITTER_DATE", "1700000000 +0000");
    repo.commit("base", {{"emails/a.html", "0"}, {"emails/b.html", "0"}, {"other.txt", "0"}});
    for (int branch = 0; branch < 3; ++branch) {
        repo.git({"checkout", "-q", "-b", "b" + std::to_string(branch), "main"});
        for (int i = 0; i < 3; ++i)
            repo.commit("b" + std::to_string(branch) + "." + std::to_string(i),
                        {{branch == 1 ? "emails/a.html" : "emails/b.html", std::to_string(branch * 10 + i)}});
    }
    repo.git({"checkout", "-q", "main"});
    repo.commit("main one", {{"emails/a.html", "main"}});
    // The merge takes b1's a.html over main's: a change against its first parent.
    repo.git({"merge", "-q", "--no-ff", "--no-commit", "-s", "ours", "b0", "b1", "b2"});
    repo.git({"checkout", "b1", "--", "emails/a.html"});
    repo.git({"commit", "-q", "-m", "octopus\n\nbody"});
    repo.commit("only other files", {{"other.txt", "1"}});
    expect_same_changes(repo, {"emails/a.html", "emails/b.html", "emails", "other.txt", "missing.html"});
    expect_same_changes(repo, {"emails/a.html"}, 20, 4);
    repo.git({"gc", "-q"});
    expect_same_changes(repo, {"emails/a.html", "emails/b.html", "emails", "other.txt", "missing.html"});
}

TEST(PathHistory, DeletionsFoldersModesAndPackedDeltas) {
    TempRepo repo;
    std::string long_text(4000, 'x');
    for (int i = 0; i < 24; ++i) {
        // Times go back and forth, as rebased or imported histories do.
        auto when = std::to_string(1700000000 + (i % 3 ? -i : i) * 60) + " +0100";
        ScopedEnv author("GIT_AUTHOR_DATE", when.c_str());
        ScopedEnv committer("GIT_COMMITTER_DATE", when.c_str());
        if (i == 6) {
            repo.git({"rm", "-q", "d/page.html"});
            repo.git({"commit", "-q", "-m", "delete"});
        } else if (i == 9) {
            // A file where the folder was: the path through it is not there.
            repo.git({"rm", "-q", "-r", "d"});
            repo.commit("d is a file", {{"d", "file"}});
        } else if (i == 10) {
            repo.git({"rm", "-q", "d"});
            repo.commit("d is a folder again", {{"d/page.html", "back"}});
        } else if (i == 15) {
            repo.git({"update-index", "--chmod=+x", "d/page.html"});
            repo.git({"commit", "-q", "-m", "mode only"});
        } else {
            // Large, nearly equal trees and files make the packer store them as deltas.
            repo.commit("change " + std::to_string(i) + "\n\nmore",
                        {{"d/page.html", long_text + std::to_string(i % 4 == 0 ? i : 0)},
                         {"d/f" + std::to_string(i) + ".html", long_text}});
        }
    }
    expect_same_changes(repo, {"d/page.html", "d", "d/f1.html"});
    repo.git({"repack", "-q", "-a", "-d", "-f", "--window=250", "--depth=50"});
    expect_same_changes(repo, {"d/page.html", "d", "d/f1.html"});
}

// However the objects are stored: a history with branches and times back and forth, whose commits
// are stored whole and as deltas, in two packs at once, in an incremental pack and loose; then a
// long history in one pack, written oldest first as importers do and newest first as git does.
TEST(PathHistory, AgreesOverEveryPackLayout) {
    TempRepo repo;
    auto same = [&] { expect_same_changes(repo, {"d/a.html", "d/f5.html", "d"}, 7); };
    tangled_history(repo, "d/", true, same, same);

    TempRepo imported;
    import_history(imported, 600);
    auto handle = imported.open();
    for (bool repacked : {false, true}) {
        if (repacked)
            imported.git({"repack", "-q", "-a", "-d", "-f"});
        for (std::uint64_t skip : {0, 5, 11, 12})
            for (std::uint64_t walk_limit : {50, 10'000}) {
                auto ours = git::path_history_from_objects(imported.path(), "f7.html", skip, 3, walk_limit);
                ASSERT_TRUE(ours) << skip;
                auto theirs = git::path_history_through_libgit2(*handle, "f7.html", skip, 3, walk_limit);
                ASSERT_TRUE(theirs);
                EXPECT_EQ(text(*ours), text(*theirs))
                    << skip << " of " << walk_limit << (repacked ? ", repacked" : "");
            }
    }
}

// A tree libgit2 refuses is refused, loose or packed: a way that could not be read is no way without
// the path.
TEST(PathHistory, RefusesDamagedTreesHoweverRead) {
    const struct {
        const char *name;
        std::string entry;
    } DAMAGES[] = {
        {"a digit beyond octal", "100648 b.html"},
        {"no space after the mode", "100644b.html"},
        {"an empty name", "100644 "},
        {"a mode of eight digits", "10000644 b.html"},
    };
    for (const auto &damage : DAMAGES)
        for (bool packed : {false, true}) {
            TempRepo repo;
            auto base = repo.commit("base", {{"a.html", "0"}});
            auto blob = repo.git({"rev-parse", "HEAD:a.html"}).substr(0, 40);
            auto raw = git::parse_object_id(blob);
            ASSERT_TRUE(raw);
            std::string id(reinterpret_cast<const char *>(raw->data()), raw->size());
            repo.write("tree.bin", std::string("100644 a.html") + '\0' + id + damage.entry + '\0' + id);
            auto tree =
                repo.git({"hash-object", "-t", "tree", "-w", "--literally", "tree.bin"}).substr(0, 40);
            auto damaged = repo.git({"commit-tree", tree, "-p", base, "-m", "damaged"}).substr(0, 40);
            auto base_tree = repo.git({"rev-parse", "HEAD^{tree}"}).substr(0, 40);
            auto top = repo.git({"commit-tree", base_tree, "-p", damaged, "-m", "top"}).substr(0, 40);
            repo.git({"update-ref", "refs/heads/main", top});
            if (packed) {
                // Packed by name: a pack built from the history would stop at the damaged tree.
                auto command = "cd '" + repo.path().string() +
                               "' && find .git/objects -type f -path '*/??/*' | sed 's|.*/\\(..\\)/|\\1|' | "
                               "git pack-objects -q .git/objects/pack/pack > /dev/null && git prune-packed";
                ASSERT_EQ(std::system(command.c_str()), 0) << damage.name;
            }
            EXPECT_FALSE(git::path_history_from_objects(repo.path(), "a.html", 0, 20, 10'000))
                << damage.name << (packed ? ", packed" : ", loose");
            EXPECT_FALSE(git::path_history_through_libgit2(*repo.open(), "a.html", 0, 20, 10'000))
                << damage.name;
        }
}

TEST(PathHistory, StraightHistoryListsWhatGitLogLists) {
    TempRepo repo;
    for (int i = 0; i < 16; ++i) {
        auto when = std::to_string(1700000000 + i * 60) + " +0000";
        ScopedEnv committer("GIT_COMMITTER_DATE", when.c_str());
        repo.commit("change " + std::to_string(i),
                    {{i % 3 ? "emails/other.html" : "emails/page.html", std::to_string(i)}});
    }
    repo.git({"gc", "-q"});
    for (std::uint64_t skip : {0, 2, 5, 6}) {
        auto ours = git::path_history_from_objects(repo.path(), "emails/page.html", skip, 20, 10'000);
        ASSERT_TRUE(ours);
        std::string ids;
        for (const auto &change : ours->changes)
            ids += change.commit + "\n";
        EXPECT_EQ(ids, repo.git({"log", "--format=%H", "--max-count=21", "--skip=" + std::to_string(skip),
                                 "--", "emails/page.html"}))
            << skip;
    }
}

TEST(PathHistory, DeclinesWhatItDoesNotCover) {
    TempRepo repo;
    EXPECT_FALSE(git::path_history_from_objects(repo.path(), "a.html", 0, 20, 10'000)); // unborn branch
    auto head = repo.commit("base", {{"a.html", "0"}});
    for (auto path : {"", "/a.html", "a.html/", "d//a.html"})
        EXPECT_FALSE(git::path_history_from_objects(repo.path(), path, 0, 20, 10'000)) << path;
    ASSERT_TRUE(git::path_history_from_objects(repo.path(), "a.html", 0, 20, 10'000));
    // A shallow clone's boundary: libgit2 reads it as it does.
    repo.write(".git/shallow", head + "\n");
    EXPECT_FALSE(git::path_history_from_objects(repo.path(), "a.html", 0, 20, 10'000));
    std::filesystem::remove(repo.path() / ".git/shallow");
    // A commit object that cannot be read.
    auto tree = repo.git({"rev-parse", "HEAD^{tree}"}).substr(0, 40);
    auto object = repo.path() / ".git/objects" / head.substr(0, 2) / head.substr(2, 38);
    std::filesystem::permissions(object, std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add);
    repo.write(".git/objects/" + head.substr(0, 2) + "/" + head.substr(2, 38), "damaged");
    EXPECT_FALSE(git::path_history_from_objects(repo.path(), "a.html", 0, 20, 10'000));
    EXPECT_FALSE(git::path_history_through_libgit2(*repo.open(), "a.html", 0, 20, 10'000));
}

} // namespace
