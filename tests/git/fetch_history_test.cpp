// Fetch history: the choice of mode, plain writes with their rollback, and the interface's scoped
// commit on real repositories.
#include <gtest/gtest.h>

#include "context/build_info_testing.h"
#include "git/fetch_history.h"
#include "project/project.h"
#include "support/temp_repo.h"

namespace fs = std::filesystem;
using fetch_history::Mode;

namespace {

// Gives the revision an edit must carry to replace an existing file. It digests the bytes on disk
// at the moment of the call, so take it before the file changes.
std::string digest_of(const TempDir &dir, std::string_view path) {
    return project::digest(dir.read(path));
}

} // namespace

TEST(FetchHistory, SelectsByWishAndRepository) {
    TempRepo repo;
    TempRepo plain(false);
    // An explicit false wins over the repository that is there. With no wish the folder decides:
    // Commit here, FilesOnly for the plain folder below.
    EXPECT_EQ(fetch_history::select(repo.root(), false).value(), Mode::FilesOnly);
    EXPECT_EQ(fetch_history::select(repo.root(), std::nullopt).value(), Mode::Commit);
    EXPECT_EQ(fetch_history::select(repo.root(), true).value(), Mode::Commit);
    EXPECT_EQ(fetch_history::select(plain.root(), std::nullopt).value(), Mode::FilesOnly);
    EXPECT_EQ(fetch_history::select(plain.root(), true).error(), "git_required");
    {
        // With this key off, a true wish on a plain folder answers InitializeAndCommit instead of
        // git_required, and a false wish is refused.
        build_info::testing::ScopedDisable off("integrations.providers.fetchHistory.enabled");
        EXPECT_EQ(fetch_history::select(plain.root(), true).value(), Mode::InitializeAndCommit);
        EXPECT_EQ(fetch_history::select(plain.root(), false).error(), "operation_disabled");
    }
    build_info::testing::ScopedDisable off("integrations.providers.enabled");
    EXPECT_EQ(fetch_history::select(repo.root(), false).error(), "operation_disabled");
}

TEST(FetchHistory, RepositoryCheckIsStrictAboutDotGit) {
    TempRepo repo;
    TempRepo other;
    TempDir linked;
    // The link leads to a real repository and is refused all the same.
    linked.symlink(".git", repo.root() / ".git");
    EXPECT_EQ(fetch_history::repository(linked.path()).error(), "invalid_source");
    // A ".git" file that names a repository whose working tree is elsewhere.
    other.git({"config", "core.worktree", other.root().string()});
    TempDir elsewhere;
    // The pointer can be followed, but core.worktree names other's folder and not this one, hence
    // wrong_workspace and not invalid_source.
    elsewhere.write(".git", "gitdir: " + (other.root() / ".git").string() + "\n");
    EXPECT_EQ(fetch_history::repository(elsewhere.path()).error(), "wrong_workspace");
    TempDir none;
    // A missing .git is a success that holds an empty optional, not an error.
    EXPECT_FALSE(fetch_history::repository(none.path()).value().has_value());
}

TEST(FetchHistory, InitialisesOnMainAndCommitsWithTheFallbackIdentity) {
    TempRepo plain(false);
    Mode mode = Mode::InitializeAndCommit;
    auto id = mode.apply(plain.root(), "Import template", {{"emails/a.html", "<p>a</p>", std::nullopt}});
    ASSERT_TRUE(id) << id.error();
    ASSERT_TRUE(id->has_value());
    EXPECT_EQ(plain.git({"rev-parse", "HEAD"}), **id + "\n");
    EXPECT_EQ(plain.git({"symbolic-ref", "HEAD"}), "refs/heads/main\n");
    EXPECT_EQ(plain.git({"log", "-1", "--format=%an <%ae>"}),
              std::string(fetch_history::FALLBACK_NAME) + " <" + std::string(fetch_history::FALLBACK_EMAIL) +
                  ">\n");
    // Commit does not create a repository. The temporary TempRepo lives to the end of the full
    // expression, so its folder exists during the call.
    EXPECT_EQ(Mode(Mode::Commit).repository(TempRepo(false).root()).error(), "git_required");
}

TEST(FetchHistory, WriteFilesChecksEverythingFirst) {
    TempProject p;
    p.write("a.html", "a1");
    struct Case {
        std::vector<git::Edit> edits;
        std::string error;
    };
    const Case cases[] = {
        {{}, "invalid_source"},
        {{{"a.html", "x", std::nullopt}}, "review_again"},            // exists, but no revision given
        {{{"gone.html", "x", project::digest("x")}}, "review_again"}, // expected, but gone
        {{{"a.html", "x", project::digest("a0")}}, "review_again"},
        {{{"b.html", "1", std::nullopt}, {"b.html", "2", std::nullopt}}, "invalid_source"},
        {{{"b.exe", "1", std::nullopt}}, "invalid_source"},
        {{{"b.html", std::string(project::SOURCE_LIMIT + 1, 'x'), std::nullopt}}, "invalid_source"},
        {{{"../b.html", "1", std::nullopt}}, "Path must stay inside the project"},
    };
    // The cases share one project, so each refusal must leave a.html as a1 and add no file; a
    // write made before the last check would show up here.
    for (const auto &c : cases) {
        EXPECT_EQ(fetch_history::write_files(p.root(), c.edits).error(), c.error) << c.error;
        EXPECT_EQ(p.names(), std::vector<std::string>{"a.html"});
        EXPECT_EQ(p.read("a.html"), "a1");
    }
}

TEST(FetchHistory, AFailedWriteRestoresTheEarlierFiles) {
    TempProject p;
    p.write("a.html", "a1");
    p.write("x.html", "x");
    // The third path passes the checks (nothing there) but cannot be written under a file.
    std::vector<git::Edit> edits{{"a.html", "a2", digest_of(p, "a.html")},
                                 {"b.html", "b2", std::nullopt},
                                 {"x.html/d.html", "d", std::nullopt}};
    // The rollback takes two forms: a.html gets its old bytes back, and b.html, which did not
    // exist before, is removed.
    EXPECT_FALSE(fetch_history::write_files(p.root(), edits));
    EXPECT_EQ(p.read("a.html"), "a1");
    EXPECT_FALSE(fs::exists(p / "b.html"));

    // The first edit still carries the digest of a1, so this retry passes the revision check
    // because the rollback brought back those exact bytes.
    edits.pop_back();
    ASSERT_TRUE(fetch_history::write_files(p.root(), edits));
    EXPECT_EQ(p.read("a.html"), "a2");
    EXPECT_EQ(p.read("b.html"), "b2");
}
