// Opening a project's repository and reading files as committed.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "git/git.h"
#include "git/impl.h"
#include "support/temp_repo.h"

namespace fs = std::filesystem;

namespace {

git_oid oid(const std::string &text) {
    return *git::parse_oid(text);
}

} // namespace

TEST(Repository, OpensOnlyTheWorktreeRoot) {
    TempRepo repo;
    repo.commit("first", {{"sub/a.html", "<p>a</p>"}});
    EXPECT_TRUE(git::repository(repo.root()).has_value());
    EXPECT_TRUE(git::repository(repo.root().string() + "/").has_value());

    // A subfolder has no ".git" of its own and no parent folder is searched: libgit2's own text.
    auto sub = git::repository(repo / "sub");
    ASSERT_FALSE(sub);
    EXPECT_NE(sub.error(), "Open the Git worktree root");
    EXPECT_FALSE(sub.error().empty());

    // A ".git" whose repository has its working tree elsewhere.
    TempRepo moved;
    TempDir elsewhere;
    moved.git({"config", "core.worktree", elsewhere.path().string()});
    EXPECT_EQ(git::repository(moved.root()).error(), "Open the Git worktree root");

    // A bare repository has no working tree.
    TempDir bare;
    TempRepo runner(false);
    runner.git({"init", "-q", "--bare", bare.path().string()});
    EXPECT_EQ(git::repository(bare.path()).error(), "Open the Git worktree root");
}

TEST(Repository, AcceptsALinkedWorktreeWhoseRootIsTheFolder) {
    TempRepo repo;
    repo.commit("first", {{"a.html", "a"}});
    TempDir parent;
    fs::path linked = parent.path() / "linked";
    repo.git({"worktree", "add", "-q", "-b", "side", linked.string()});
    ASSERT_TRUE(fs::is_regular_file(linked / ".git"));
    auto opened = git::repository(linked);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(git::current_head(**opened), repo.head());
}

TEST(Repository, RefusesAGitFolderThatIsASymbolicLink) {
    TempRepo elsewhere;
    elsewhere.commit("first", {{"a.html", "a"}});
    TempProject project;
    project.symlink(".git", elsewhere.root() / ".git");
    EXPECT_EQ(git::repository(project.root()).error(), "Symbolic links are outside the project file scope");
    EXPECT_EQ(git::optional_repository(project.root()).error(),
              "Symbolic links are outside the project file scope");
}

// The format extensions git 2.39 reads that change nothing libgit2 reads open, and the status is
// git's; those that change what the objects or references mean are refused with what they are,
// whatever the format version says.
TEST(Repository, OpensTheExtensionsItCanReadAndRefusesTheOthers) {
    struct Case {
        const char *version, *key, *value;
        std::string refusal; // empty: opens
        bool git_opens;
    };
    const std::vector<Case> cases = {
        {"1", "extensions.partialClone", "origin", "", true},
        {"0", "extensions.partialClone", "origin", "", true},
        {"1", "extensions.preciousObjects", "true", "", true},
        {"1", "extensions.worktreeConfig", "true", "", true},
        {"1", "extensions.noop", "true", "", true},
        {"1", "extensions.noop-v1", "true", "", true},
        {"1", "extensions.objectFormat", "sha1", "", true},
        {"1", "extensions.objectFormat", "SHA256", git::object_format_unreadable("SHA256"), false},
        // git takes it for a newer version's and refuses; libgit2 reads no extension at version 0.
        {"0", "extensions.objectFormat", "sha256", git::object_format_unreadable("sha256"), false},
        {"1", "extensions.refStorage", "reftable", git::REF_STORAGE_UNREADABLE, false},
        // git 2.39 passes over what it does not know at version 0, as libgit2 does, and reads branches
        // that such a repository does not keep there; later versions refuse it.
        {"0", "extensions.refStorage", "reftable", git::REF_STORAGE_UNREADABLE, true},
        {"1", "extensions.someday", "true", "unsupported extension name extensions.someday", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.key) + " at version " + c.version);
        TempRepo repo;
        repo.commit("first", {{"a.txt", "a\n"}});
        repo.write("a.txt", "changed\n");
        repo.git({"config", "core.repositoryformatversion", c.version});
        repo.git({"config", c.key, c.value});
        EXPECT_EQ(repo.git_status_code({"status", "--porcelain"}) == 0, c.git_opens);
        auto opened = git::repository(repo.root());
        auto status = git::status(repo.root());
        if (c.refusal.empty()) {
            EXPECT_TRUE(opened) << opened.error();
            ASSERT_TRUE(status) << status.error();
            ASSERT_TRUE(*status);
            ASSERT_EQ((*status)->files.size(), 1u);
            EXPECT_EQ((*status)->files[0].path, "a.txt");
        } else {
            EXPECT_EQ(opened ? "" : opened.error(), c.refusal);
            EXPECT_EQ(status ? "" : status.error(), c.refusal);
        }
    }

    // A repository git made with SHA-256 names: git reads it, libgit2 would not.
    TempRepo sha256(false);
    sha256.git({"init", "-q", "-b", "main", "--object-format=sha256"});
    sha256.commit("first", {{"a.txt", "a\n"}});
    EXPECT_EQ(sha256.git_status_code({"status", "--porcelain"}), 0);
    EXPECT_EQ(git::repository(sha256.root()).error(), git::object_format_unreadable("sha256"));
    EXPECT_EQ(git::status(sha256.root()).error(), git::object_format_unreadable("sha256"));
}

TEST(Repository, OptionalRepositoryIsNoneWithoutGit) {
    TempProject plain;
    auto none = git::optional_repository(plain.root());
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    TempRepo repo;
    auto some = git::optional_repository(repo.root());
    ASSERT_TRUE(some);
    EXPECT_TRUE(*some);
}

TEST(Repository, CurrentHeadIsNoneOnAnUnbornBranch) {
    TempRepo repo;
    auto opened = repo.open();
    EXPECT_EQ(git::current_head(*opened), std::nullopt);
    std::string id = repo.commit("first", {{"a.html", "a"}});
    EXPECT_EQ(git::current_head(*opened), id);
    EXPECT_EQ(id.size(), 40u);
}

TEST(Revision, ReadsCommittedFilesWithTheCommitId) {
    TempRepo repo;
    std::string first = repo.commit("first", {{"a.html", "one"}, {"b.html", "kept"}});
    std::string second = repo.commit("second", {{"a.html", "two"}});
    auto opened = repo.open();

    auto at_first = git::read_revision(*opened, repo.root(), "a.html", first);
    ASSERT_TRUE(at_first && *at_first);
    EXPECT_EQ((*at_first)->content, "one");
    EXPECT_EQ((*at_first)->id, first);

    // No commit: HEAD. The id is the commit's even where the file did not change.
    auto kept = git::read_revision(*opened, repo.root(), "b.html");
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ((*kept)->id, second);
    EXPECT_EQ(nlohmann::ordered_json(**kept).dump(), R"({"id":")" + second + R"(","content":"kept"})");

    auto absent = git::read_revision(*opened, repo.root(), "missing.html");
    ASSERT_TRUE(absent);
    EXPECT_FALSE(*absent);
    EXPECT_EQ(git::revision(*opened, oid(second), "missing.html").error(), "Committed source does not exist");
}

TEST(Revision, RefusesWhatIsNotAnEditableCommittedFile) {
    TempRepo repo;
    std::string exact(git::COMMITTED_LIMIT, 'x');
    repo.write("exact.html", exact);
    repo.write("big.html", exact + "x");
    repo.write("latin1.html", "caf\xe9");
    repo.write("dir/inner.html", "inner");
    repo.symlink("link.html", "exact.html");
    std::string id = repo.commit("files");
    auto opened = repo.open();
    auto read = [&](std::string_view path) { return git::read_revision(*opened, repo.root(), path, id); };

    ASSERT_TRUE(read("exact.html"));
    EXPECT_EQ((*read("exact.html"))->content.size(), git::COMMITTED_LIMIT);
    EXPECT_EQ(read("big.html").error(), "Committed source exceeds the size limit");
    EXPECT_EQ(read("latin1.html").error(), "Committed source must be UTF-8");
    EXPECT_EQ(read("dir").error(), "Unsupported committed file type");
    // The link is checked by the project rules first when it exists on disk; the tree says the same.
    EXPECT_EQ(git::find_revision(*opened, oid(id), "link.html").error(), "Unsupported committed file type");
}

TEST(Revision, AppliesProjectPathRulesAndParsesCommitIds) {
    TempRepo repo;
    std::string id = repo.commit("first", {{"a.html", "a"}});
    auto opened = repo.open();
    for (auto path : {"../a.html", ".git/config", "a/../a.html", ""})
        EXPECT_EQ(git::read_revision(*opened, repo.root(), path).error(), "Path must stay inside the project")
            << path;

    auto not_hex = git::read_revision(*opened, repo.root(), "a.html", "zz" + id.substr(2));
    ASSERT_FALSE(not_hex);
    auto too_long = git::read_revision(*opened, repo.root(), "a.html", id + "0");
    ASSERT_FALSE(too_long);
    // An abbreviated id is zero-padded, so it names no commit: libgit2's lookup text.
    auto abbreviated = git::read_revision(*opened, repo.root(), "a.html", id.substr(0, 12));
    ASSERT_FALSE(abbreviated);
    EXPECT_FALSE(abbreviated.error().empty());
}

TEST(Revision, UnbornBranchReadsNone) {
    TempRepo repo;
    repo.write("a.html", "a");
    auto opened = repo.open();
    auto none = git::read_revision(*opened, repo.root(), "a.html");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

TEST(Revision, CommittedProviderSourceOpensTheRoot) {
    TempRepo repo;
    std::string id = repo.commit("first", {{"email.html", "<p>hi</p>"}});
    auto source = git::committed_provider_source(repo.root(), "email.html", id);
    ASSERT_TRUE(source && *source);
    EXPECT_EQ((*source)->content, "<p>hi</p>");
    TempProject plain;
    EXPECT_FALSE(git::committed_provider_source(plain.root(), "email.html", id));
}

TEST(GitErrors, FullDescriptionNamesClassAndCode) {
    TempRepo repo;
    repo.commit("first", {{"a.html", "a"}});
    auto opened = repo.open();
    git_object *object = nullptr;
    int rc = git_revparse_single(&object, opened.get(), "no-such-ref");
    ASSERT_EQ(rc, GIT_ENOTFOUND);
    std::string text = git::full_error_text(rc);
    EXPECT_EQ(text, git::error_text() + "; class=Reference (4); code=NotFound (-3)");
}

TEST(Tls, UsesTheSystemBundle) {
    EXPECT_TRUE(git::init_tls());
}

// libgit2's mbedTLS would parse the whole CA bundle inside git_libgit2_init, which every command
// opening a repository pays; that parse waits for the first network operation (init_tls).
TEST(Tls, Libgit2SetUpParsesNoTrustStore) {
    // libgit2 (and its TLS library with it) is loaded on its first call.
    git::ensure_libgit2();
    if (!::dlopen("libmbedx509.so.1", RTLD_LAZY | RTLD_NOLOAD))
        GTEST_SKIP() << "libgit2 does not use mbedTLS here";
    EXPECT_EQ(git::deferred_trust_stores(), 1u);
    EXPECT_TRUE(git::init_tls());
    EXPECT_EQ(git::deferred_trust_stores(), 1u);
}

// The repository's settings file rewritten in place after a handle opened it (an editor saving it,
// or the folder at the repository's path exchanged meanwhile), so that reading it again fails: the
// handle's filters still write a file with git's line ends, and take a file's carriage returns in
// as they are. libgit2's line-end filter takes a failed reading for settings that add a carriage
// return to every line on the way out and strip them on the way in; a handle reads its settings
// once, when it opens, as each of git's commands does.
TEST(Repository, AHandleKeepsTheSettingsItOpenedWith) {
    TempRepo repo;
    repo.write(".gitattributes", "*.bin binary\n");
    repo.commit("first", {{"a.html", "<p>a</p>\n"}});
    auto handle = git::open_handle(repo.root());
    ASSERT_TRUE(handle) << handle.error();
    // An attribute read first, as a writer reads them before its first filter.
    const char *value = nullptr;
    ASSERT_EQ(git_attr_get(&value, handle->get(), 0, "a.html", "text"), 0);
    std::ofstream(repo / ".git/config", std::ios::trunc) << "[core\n";
    struct Case {
        git_filter_mode_t mode;
        std::string in;
    };
    for (const auto &c :
         {Case{GIT_FILTER_TO_WORKTREE, "<p>a</p>\n"}, Case{GIT_FILTER_TO_ODB, "<p>a</p>\r\n"}}) {
        SCOPED_TRACE(c.mode == GIT_FILTER_TO_WORKTREE ? "to the working tree" : "to the index");
        git_filter_list *raw = nullptr;
        ASSERT_EQ(git_filter_list_load(&raw, handle->get(), nullptr, "a.html", c.mode, GIT_FILTER_DEFAULT),
                  0);
        std::unique_ptr<git_filter_list, git::Deleter<git_filter_list_free>> filters(raw);
        git_buf out = GIT_BUF_INIT;
        ASSERT_EQ(git_filter_list_apply_to_buffer(&out, filters.get(), c.in.data(), c.in.size()), 0);
        EXPECT_EQ(std::string(out.ptr, out.size), c.in);
        git_buf_dispose(&out);
    }
}
