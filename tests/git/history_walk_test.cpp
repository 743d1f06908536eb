// History pages read from the objects must be libgit2's pages, row for row, whatever the history's
// shape, the commits' text or how the objects are stored.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <iterator>
#include <sstream>

#include "git/history_walk.h"
#include "git/impl.h"
#include "git/objects.h"
#include "support/scoped_env.h"
#include "support/temp_repo.h"
#include "tangled_history.h"

namespace {

std::string dump(const git::HistoryPage &page) {
    return nlohmann::ordered_json(page).dump();
}

// The ways commits are read ahead of the walk: none, all of them before it on the calling thread
// (every commit a helper can read comes from the table), and helpers racing the walk from its
// first commit on, whatever the machine and the walk do.
const struct {
    const char *name;
    git::ReadAhead ahead;
} READ_AHEADS[] = {
    {"none", {}},
    {"all first", {.first = true}},
    {"three helpers", {.helpers = 3, .after = 0, .governed = false}},
};

// Every page from every offset, both ways, however commits are read ahead.
void expect_same_pages(const TempRepo &repo, const std::string &head, std::size_t page = 3) {
    auto handle = repo.open();
    auto total = std::stoul(repo.git({"rev-list", "--count", head}));
    for (const auto &[name, ahead] : READ_AHEADS) {
        for (std::uint64_t offset = 0; offset <= total + 1; ++offset) {
            auto ours = git::history_from_objects(repo.path(), head, offset, page, page + 1, ahead);
            ASSERT_TRUE(ours) << "declined at offset " << offset << " reading ahead: " << name;
            auto theirs = git::history_through_libgit2(*handle, head, offset, page, page + 1);
            ASSERT_TRUE(theirs) << theirs.error();
            EXPECT_EQ(dump(*ours), dump(*theirs)) << "offset " << offset << " reading ahead: " << name;
        }
    }
}

// A commit written as raw text, for headers and messages git's porcelain would not produce.
std::string raw_commit(const TempRepo &repo, const std::string &text) {
    repo.write(".raw-commit", text);
    auto id = repo.git({"hash-object", "-t", "commit", "-w", "--literally", ".raw-commit"});
    std::filesystem::remove(repo.path() / ".raw-commit");
    return id.substr(0, 40);
}

TEST(HistoryWalk, BranchesAndMergesWithEqualTimesComeInLibgit2Order) {
    TempRepo repo;
    // One time for every commit: only the heap's tie-breaking orders them.
    ScopedEnv author("GIT_AUTHOR_DATE", "1700000000 +0000");
    ScopedEnv committer("GIT_COMMITTER_DATE", "1700000000 +0000");
    repo.commit("base", {{"a.html", "0"}});
    for (int branch = 0; branch < 3; ++branch) {
        repo.git({"checkout", "-q", "-b", "b" + std::to_string(branch), "main"});
        for (int i = 0; i < 3; ++i)
            repo.commit("b" + std::to_string(branch) + "." + std::to_string(i),
                        {{"f" + std::to_string(branch) + ".html", std::to_string(i)}});
    }
    repo.git({"checkout", "-q", "main"});
    repo.commit("main one", {{"m.html", "1"}});
    repo.git({"merge", "-q", "--no-ff", "-m", "octopus", "b0", "b1", "b2"});
    repo.commit("after", {{"m.html", "2"}});
    expect_same_pages(repo, repo.head());
    expect_same_pages(repo, repo.head(), 20);
    // The same ties with the commits packed, where helpers read them ahead of the walk.
    repo.git({"repack", "-q", "-a", "-d"});
    expect_same_pages(repo, repo.head(), 20);
}

TEST(HistoryWalk, MixedTimesLooseAndPackedWithDeltas) {
    TempRepo repo;
    std::string long_text(3000, 'x');
    for (int i = 0; i < 30; ++i) {
        // Times go back and forth, as rebased or imported histories do.
        auto when = std::to_string(1700000000 + (i % 2 ? -i : i) * 60) + " +0100";
        ScopedEnv author("GIT_AUTHOR_DATE", when.c_str());
        ScopedEnv committer("GIT_COMMITTER_DATE", when.c_str());
        if (i == 10)
            repo.git({"checkout", "-q", "-b", "side"});
        if (i == 20) {
            repo.git({"checkout", "-q", "main"});
            repo.git({"merge", "-q", "--no-ff", "-m", "merge side", "side"});
        }
        // Long, nearly equal messages make the packer store commits as deltas of each other.
        repo.commit("change " + std::to_string(i) + "\n\n" + long_text + std::to_string(i),
                    {{"a.html", std::to_string(i)}});
    }
    auto head = repo.head();
    expect_same_pages(repo, head);
    repo.git({"repack", "-q", "-a", "-d", "-f", "--window=250", "--depth=50"});
    expect_same_pages(repo, head);
    // Some objects packed, newer ones loose beside the pack.
    repo.commit("loose", {{"b.html", "1"}});
    expect_same_pages(repo, repo.head());
}

// Commits read ahead come from whichever pack the walk itself would read them from, and what no
// helper reads (deltas, loose commits, octopus merges) the walk reads: a history with branches and
// times back and forth, whose commits are stored whole and as deltas, in two packs at once, in an
// incremental pack and loose.
TEST(HistoryWalk, ReadAheadOverEveryPackLayout) {
    TempRepo repo;
    auto packed = [&] {
        std::size_t delta_commits = 0, whole_commits = 0;
        for (const auto &file : std::filesystem::directory_iterator(repo.path() / ".git/objects/pack")) {
            if (file.path().extension() != ".idx")
                continue;
            std::istringstream lines(repo.git({"verify-pack", "-v", file.path().string()}));
            for (std::string line; std::getline(lines, line);) {
                std::istringstream fields(line);
                std::vector<std::string> words{std::istream_iterator<std::string>(fields), {}};
                delta_commits += words.size() == 7 && words[1] == "commit";
                whole_commits += words.size() == 5 && words[1] == "commit";
            }
        }
        ASSERT_GT(delta_commits, 0u);
        ASSERT_GT(whole_commits, 20u);
        expect_same_pages(repo, repo.head(), 7);
    };
    tangled_history(repo, "", false, packed, [&] { expect_same_pages(repo, repo.head(), 7); });
}

TEST(HistoryWalk, CommitTextReadAsLibgit2ReadsIt) {
    TempRepo repo;
    auto base = repo.commit("base", {{"a.html", "0"}});
    auto tree = repo.git({"rev-parse", "HEAD^{tree}"}).substr(0, 40);
    std::string parent = base;
    const char *messages[] = {
        "\n\n\nleading blank lines\nsecond line",
        "  indented title\n   \n\nbody",
        "tabs\tinside  and   runs\nfolded line\n \t \nnext paragraph",
        "crlf title\r\nsecond\r\n\r\nbody",
        "",
        "trailing space   \n",
        "one\n\n",
    };
    for (const char *message : messages) {
        parent = raw_commit(repo, "tree " + tree + "\nparent " + parent +
                                      "\nauthor  Spaced Name  <a@example.com> 1700000000 +0000\n"
                                      "committer C <c@example.com> 1700000100 +0000\n"
                                      "encoding UTF-8\n\n" +
                                      message);
    }
    // Odd headers: a second author, a name with '<' in it and punctuation around it, a continued
    // header, no time at all, a name that is not UTF-8.
    parent =
        raw_commit(repo, "tree " + tree + "\nparent " + parent +
                             "\nauthor First <f@example.com> 1 +0000\nauthor Second <s@example.com> 2 +0000\n"
                             "committer C <c@example.com> 1700000200 +0000\n"
                             "gpgsig -----BEGIN-----\n line\n -----END-----\n\nsigned");
    parent = raw_commit(
        repo, "tree " + tree + "\nparent " + parent +
                  "\nauthor \"'A. <b>\\, <c@example.com> 5 +0000\ncommitter C <c@example.com>\n\nno time");
    parent = raw_commit(repo, "tree " + tree + "\nparent " + parent +
                                  "\nauthor Caf\xe9 <c@example.com> 5 +0000\n"
                                  "committer C <c@example.com> 1700000300 -0700\n\nlatin-1 name");
    expect_same_pages(repo, parent, 20);
}

TEST(HistoryWalk, DeclinesWhatItDoesNotCover) {
    TempRepo repo;
    auto head = repo.commit("base", {{"a.html", "0"}});
    auto blob = repo.git({"rev-parse", "HEAD:a.html"}).substr(0, 40);
    // Not a full id, not a commit, a missing object: libgit2 answers (with its errors).
    EXPECT_FALSE(git::history_from_objects(repo.path(), head.substr(0, 12), 0, 20, 21));
    EXPECT_FALSE(git::history_from_objects(repo.path(), blob, 0, 20, 21));
    EXPECT_FALSE(git::history_from_objects(repo.path(), std::string(40, 'a'), 0, 20, 21));
    ASSERT_TRUE(git::history_from_objects(repo.path(), head, 0, 20, 21));

    // A commit whose time is no number: libgit2 refuses the walk, so must we.
    auto tree = repo.git({"rev-parse", "HEAD^{tree}"}).substr(0, 40);
    auto bad = raw_commit(
        repo, "tree " + tree + "\nparent " + head +
                  "\nauthor A <a@example.com> 1 +0000\ncommitter C <c@example.com> soon +0000\n\nx");
    EXPECT_FALSE(git::history_from_objects(repo.path(), bad, 0, 20, 21));
    EXPECT_FALSE(git::history_through_libgit2(*repo.open(), bad, 0, 20, 21));

    // Layouts another reader must handle: alternates, a moved working tree, format extensions.
    repo.write(".git/objects/info/alternates", "/nowhere\n");
    EXPECT_FALSE(git::history_from_objects(repo.path(), head, 0, 20, 21));
    std::filesystem::remove(repo.path() / ".git/objects/info/alternates");
    repo.git({"config", "core.repositoryformatversion", "1"});
    repo.git({"config", "extensions.objectformat", "sha1"});
    EXPECT_FALSE(git::history_from_objects(repo.path(), head, 0, 20, 21));
    repo.git({"config", "--unset", "extensions.objectformat"});
    repo.git({"config", "core.repositoryformatversion", "0"});
    repo.git({"config", "core.worktree", "/elsewhere"});
    EXPECT_FALSE(git::history_from_objects(repo.path(), head, 0, 20, 21));
}

// `git sparse-checkout` turns on per-worktree configuration ("extensions.worktreeConfig", settings
// in ".git/config.worktree"), which moves nothing the walk reads: its pages are libgit2's. What
// that file could say and the repository's own file may not (a moved working tree, a bare
// repository, a format extension, more configuration from elsewhere) still declines, and so does a
// file that cannot be read as it is or any other extension.
TEST(HistoryWalk, ReadsThroughPerWorktreeConfiguration) {
    TempRepo repo;
    repo.commit("base", {{"site/a.html", "a"}, {"other/o.html", "o"}});
    auto head = repo.commit("second", {{"site/a.html", "b"}});
    repo.git({"sparse-checkout", "set", "--cone", "site"});
    ASSERT_EQ(repo.git({"config", "--local", "extensions.worktreeConfig"}), "true\n");
    ASSERT_TRUE(std::filesystem::exists(repo.path() / ".git/config.worktree"));
    expect_same_pages(repo, head);
    std::filesystem::remove(repo.path() / ".git/config.worktree");
    EXPECT_TRUE(git::history_from_objects(repo.path(), head, 0, 20, 21));

    const std::string declined[] = {
        "[core]\n\tworktree = /elsewhere\n",     "[core]\n\tbare = true\n",
        "[extensions]\n\tobjectFormat = sha1\n", "[include]\n\tpath = /elsewhere/config\n",
        "[core]\n\tsparseCheckout = true\r\n",
    };
    for (const auto &text : declined) {
        repo.write(".git/config.worktree", text);
        EXPECT_FALSE(git::history_from_objects(repo.path(), head, 0, 20, 21)) << text;
    }
    repo.write(".git/elsewhere", "[core]\n\tsparseCheckout = true\n");
    std::filesystem::remove(repo.path() / ".git/config.worktree");
    std::filesystem::create_symlink("elsewhere", repo.path() / ".git/config.worktree");
    EXPECT_FALSE(git::history_from_objects(repo.path(), head, 0, 20, 21));
    std::filesystem::remove(repo.path() / ".git/config.worktree");
    repo.git({"config", "extensions.partialClone", "origin"});
    EXPECT_FALSE(git::history_from_objects(repo.path(), head, 0, 20, 21));
}

// Every object of a pack of some thousand entries, deltas included, reads back as the object its
// id names (the index lookup guesses where an id lies before it halves), and ids the pack lacks,
// however close to ones it holds, are not found.
TEST(ObjectStore, ReadsEveryPackedObjectAndNoOther) {
    TempRepo repo;
    // Over a thousand files in two commits, the second changing a part of them: similar texts that
    // the packer stores as deltas, and index ranges long enough for the search to guess in.
    for (int version = 0; version < 2; ++version) {
        for (int f = 0; f < 1200; ++f)
            if (version == 0 || f % 4 == 0)
                repo.write("d" + std::to_string(f % 40) + "/f" + std::to_string(f) + ".html",
                           "<p>" + std::to_string(f) + "</p>\n" + std::string(200, 'x') + "\nversion " +
                               std::to_string(version) + "\n");
        repo.commit("version " + std::to_string(version));
    }
    repo.git({"repack", "-q", "-a", "-d", "--threads=1"});
    auto listing = repo.git({"cat-file", "--batch-all-objects", "--batch-check=%(objectname)"});
    auto store = git::ObjectStore::open(repo.path() / ".git");
    ASSERT_TRUE(store);
    std::size_t count = 0;
    for (std::size_t at = 0; at + 40 <= listing.size(); at += 41, ++count) {
        auto id = git::parse_object_id(std::string_view(listing).substr(at, 40));
        ASSERT_TRUE(id);
        auto object = store->read(*id);
        ASSERT_TRUE(object) << listing.substr(at, 40);
        git_oid hashed;
        ASSERT_EQ(git_odb_hash(&hashed, object->data.data(), object->data.size(),
                               static_cast<git_object_t>(object->type)),
                  0);
        EXPECT_TRUE(std::equal(id->begin(), id->end(), hashed.id)) << listing.substr(at, 40);
        for (std::size_t byte : {std::size_t(0), std::size_t(7), std::size_t(19)}) {
            auto near = *id;
            near[byte] ^= 1;
            EXPECT_FALSE(store->read(near)) << listing.substr(at, 40) << " byte " << byte;
        }
    }
    EXPECT_GT(count, 1500u);
    EXPECT_EQ(store->packed_objects(), count);
    git::ObjectId lowest{}, highest;
    highest.fill(0xff);
    EXPECT_FALSE(store->read(lowest));
    EXPECT_FALSE(store->read(highest));
}

} // namespace
