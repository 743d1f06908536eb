// The author identity in the repository configuration.
#include <git2.h>
#include <gtest/gtest.h>

#include <fstream>

#include "context/build_info_testing.h"
#include "git/author.h"
#include "git/fault.h"
#include "project/project.h"
#include "project/temporaries.h"
#include "support/temp_repo.h"

namespace fs = std::filesystem;
using git_author::Identity;

namespace {

// Plays a window named "main" whose open project is root. Both calls pass nullopt as the expected
// root, which leaves out the check that the caller and the window mean the same project.
struct Window {
    project::Workspace workspace;
    explicit Window(const fs::path &root) { workspace.lock("main")->set(root); }
    // The answer has three levels: an error when the command is refused, an empty optional when
    // the folder has no repository, and an Identity with empty strings when a repository has no
    // identity set.
    Result<std::optional<Identity>> read() {
        return git_author::git_author_identity(workspace, "main", std::nullopt);
    }
    Result<Identity> save(std::string_view name, std::string_view email) {
        return git_author::save_git_author_identity(workspace, "main", std::nullopt, name, email);
    }
};

// Nothing of a save is left beside the configuration.
void expect_no_leftovers(const TempRepo &repo) {
    // A save can leave two kinds of file under .git: its own temporary copy, known by the prefix,
    // and a lock, known by the suffix.
    for (const auto &name : repo.names(".git"))
        EXPECT_FALSE(name.starts_with(project::TEMPORARY_PREFIX) || name.ends_with(".lock")) << name;
}

} // namespace

TEST(GitAuthor, SavedAndReadBackThroughTheRepositoryConfiguration) {
    TempRepo repo;
    repo.git({"config", "core.custom", "kept"});
    repo.git({"config", "remote.origin.url", "https://example.com/x.git"});
    Window window(repo.root());
    // A repository without an identity answers two empty strings; nullopt is kept for a folder
    // without a repository.
    ASSERT_EQ(window.read(), Result<std::optional<Identity>>(Identity{"", ""}));

    // Spaces and tabs around both values are trimmed before they are stored, and the answer holds
    // the stored form.
    auto saved = window.save("  Ada Lovelace \t", " ada@example.com ");
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, (Identity{"Ada Lovelace", "ada@example.com"}));
    EXPECT_EQ(window.read(), Result<std::optional<Identity>>(Identity{"Ada Lovelace", "ada@example.com"}));
    // --local reads the repository's configuration alone, so a value from a global file could not
    // satisfy this check.
    EXPECT_EQ(repo.git({"config", "--local", "user.name"}), "Ada Lovelace\n");
    EXPECT_EQ(repo.git({"config", "--local", "user.email"}), "ada@example.com\n");
    // Every other setting survives the rewrite.
    EXPECT_EQ(repo.git({"config", "core.custom"}), "kept\n");
    EXPECT_EQ(repo.git({"config", "remote.origin.url"}), "https://example.com/x.git\n");
    expect_no_leftovers(repo);

    // A second save replaces the values instead of adding new ones.
    ASSERT_TRUE(window.save("Grace", "grace@example.com"));
    // --get-all prints every value of the key, so a save that appended would show "Ada Lovelace"
    // above "Grace".
    EXPECT_EQ(repo.git({"config", "--local", "--get-all", "user.name"}), "Grace\n");
}

// An identity set by an included file is read through the include; a save writes the repository's
// own file and keeps the include sections (both forms, any letter case) exactly as they were.
TEST(GitAuthor, IncludedIdentityIsReadAndTheSaveWritesTheRepositoryFile) {
    TempRepo repo;
    repo.write(".git/identity.cfg", "[user]\n\tname = Included\n\temail = included@example.com\n");
    repo.write(".git/other.cfg", "[core]\n\tcustom = other\n");
    std::string config = repo.read(".git/config");
    // The relative path is resolved from the including file's folder, .git. The IncludeIf names a
    // folder that does not match, so other.cfg stays unread; its indentation and letter case are
    // there to be preserved.
    config += "[include]\n\tpath = identity.cfg\n  [IncludeIf \"gitdir:/nowhere/\"]\n\tpath = other.cfg\n"
              "[lanternix-held-x]\n\tkept = yes\n";
    repo.write(".git/config", config);
    Window window(repo.root());
    EXPECT_EQ(window.read(), Result<std::optional<Identity>>(Identity{"Included", "included@example.com"}));

    auto saved = window.save("Ada", "ada@example.com");
    ASSERT_TRUE(saved) << saved.error();
    // Git lets the last value of a key win. The old text stays as a prefix of the file, so the
    // saved section comes after the include and overrides the included name.
    EXPECT_EQ(window.read(), Result<std::optional<Identity>>(Identity{"Ada", "ada@example.com"}));
    // With --file git does not follow includes by default, so this value has to stand in
    // .git/config itself.
    EXPECT_EQ(repo.git({"config", "--file", ".git/config", "user.name"}), "Ada\n");
    auto written = repo.read(".git/config");
    EXPECT_TRUE(written.starts_with(config)) << written;
    EXPECT_EQ(repo.read(".git/identity.cfg"), "[user]\n\tname = Included\n\temail = included@example.com\n");
    expect_no_leftovers(repo);
}

TEST(GitAuthor, GlobalIdentityIsShownAndTheRepositoryFileWins) {
    TempRepo repo;
    std::string global = "[user]\n\tname = Global\n\temail = global@example.com\n";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // first read.
    std::ofstream(repo.home() / ".gitconfig") << global;
    Window window(repo.root());
    EXPECT_EQ(window.read(), Result<std::optional<Identity>>(Identity{"Global", "global@example.com"}));
    ASSERT_TRUE(window.save("Local", "local@example.com"));
    EXPECT_EQ(window.read(), Result<std::optional<Identity>>(Identity{"Local", "local@example.com"}));
    std::ifstream in(repo.home() / ".gitconfig");
    // The global file is compared byte for byte, since a save may write the repository's
    // configuration but not the user's.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), global);
}

TEST(GitAuthor, RefusesInvalidIdentities) {
    TempRepo repo;
    Window window(repo.root());
    std::string config = repo.read(".git/config");
    const std::string at = "@example.com";
    struct Case {
        std::string name, email;
        bool valid;
    };
    // Both limits are tested on each side. The suffix has 12 characters, so 500 letters plus 12
    // make an accepted address of 512, and 501 plus 12 make 513, which is refused. The U+0085
    // literal is split because "b" is a hexadecimal digit and would otherwise be read as part of
    // the escape.
    const Case cases[] = {
        {std::string(256, 'n'), "a@b.c", true},
        {std::string(257, 'n'), "a@b.c", false},
        {"n", std::string(512 - at.size(), 'e') + at, true},
        {"n", std::string(513 - at.size(), 'e') + at, false},
        {"a\tb", "a@b.c", false},
        {"a\nb", "a@b.c", false},
        {"a\xc2\x85"
         "b",
         "a@b.c", false}, // U+0085
        {"   ", "a@b.c", false},
        {"n", "", false},
        {"n", "<a@b.c", false},
        {"n>", "a@b.c", false},
        {"Zoë", "zoe@example.com", true},
    };
    for (const auto &c : cases) {
        auto result = window.save(c.name, c.email);
        if (c.valid) {
            EXPECT_TRUE(result) << c.name << " " << result.error();
        } else {
            EXPECT_EQ(result.error(), "git_author_invalid") << c.name << " / " << c.email;
        }
    }
    repo.write(".git/config", config);
}

TEST(GitAuthor, LockedChangedAndLinkedConfigurations) {
    TempRepo repo;
    Window window(repo.root());
    std::string config = repo.read(".git/config");

    // Git holds a file of this name while it rewrites the configuration. The save must refuse and
    // leave the lock, which belongs to its holder, with its content.
    repo.write(".git/config.lock", "held by git");
    EXPECT_EQ(window.save("A", "a@b.c").error(), "git_author_locked");
    EXPECT_EQ(repo.read(".git/config.lock"), "held by git");
    fs::remove(repo / ".git/config.lock");

    {
        // Another program rewrites the file while the save prepares its copy.
        git::set_fault_hook([&](std::string_view step, size_t) -> Status {
            if (step == "author-compare")
                repo.write(".git/config", config + "[other]\n\tkey = value\n");
            return {};
        });
        EXPECT_EQ(window.save("A", "a@b.c").error(), "git_author_changed");
        // The hook captures locals of this test by reference, so it must be cleared before they go
        // out of scope.
        git::set_fault_hook({});
    }
    // The other program's text survives whole, with nothing of the refused save mixed in.
    EXPECT_EQ(repo.read(".git/config"), config + "[other]\n\tkey = value\n");
    expect_no_leftovers(repo);

    TempDir elsewhere;
    fs::copy_file(repo / ".git/config", elsewhere / "config");
    fs::remove(repo / ".git/config");
    repo.symlink(".git/config", elsewhere / "config");
    // The link leads out of the repository, so the save refuses it rather than change a file
    // elsewhere.
    EXPECT_EQ(window.save("A", "a@b.c").error(), "git_author_config");
    EXPECT_EQ(elsewhere.read("config"), config + "[other]\n\tkey = value\n");
    expect_no_leftovers(repo);
}

TEST(GitAuthor, WorktreeConfigurationIsWrittenWhenEnabled) {
    TempRepo repo;
    // With this extension git also reads a configuration of the worktree's own. It is set before
    // the copy of .git/config is taken, so the comparison below sees the save alone.
    repo.git({"config", "extensions.worktreeconfig", "true"});
    std::string config = repo.read(".git/config");
    Window window(repo.root());
    ASSERT_TRUE(window.save("Worktree", "wt@example.com"));
    EXPECT_EQ(repo.read(".git/config"), config);
    EXPECT_EQ(repo.git({"config", "--worktree", "user.name"}), "Worktree\n");
    EXPECT_EQ(window.read(), Result<std::optional<Identity>>(Identity{"Worktree", "wt@example.com"}));
}

TEST(GitAuthor, CommandsWithoutRepositoryAndBehindGates) {
    TempRepo plain(false);
    Window window(plain.root());
    EXPECT_EQ(window.read(), Result<std::optional<Identity>>(std::nullopt));
    EXPECT_EQ(window.save("A", "a@b.c").error(), "git_author_no_repository");

    project::Workspace empty;
    EXPECT_EQ(git_author::git_author_identity(empty, "main", std::nullopt).error(), "Open a project first");
    // The third argument is the root the caller believes to be open; one that differs from the
    // window's project is refused.
    EXPECT_EQ(git_author::git_author_identity(window.workspace, "main", std::string("/elsewhere")).error(),
              "The active project changed");

    // Either key alone closes both commands. The folder has no repository, yet the answer is
    // git_author_disabled and not git_author_no_repository, so the gate is checked first.
    for (auto key : {"git.enabled", "git.identitySettings"}) {
        build_info::testing::ScopedDisable off(key);
        EXPECT_EQ(window.read().error(), "git_author_disabled") << key;
        EXPECT_EQ(window.save("A", "a@b.c").error(), "git_author_disabled") << key;
    }
}

TEST(GitAuthor, Signatures) {
    TempRepo repo;
    auto opened = repo.open();
    // With false as the last argument the given values are used, trimmed; with true the configured
    // identity is used and the given one ignored, as the last case shows.
    auto given = git_author::signature(*opened, " Given ", " given@example.com ", false);
    ASSERT_TRUE(given);
    EXPECT_STREQ((*given)->name, "Given");
    EXPECT_STREQ((*given)->email, "given@example.com");

    // Without a configured identity libgit2 says what is missing.
    auto missing = git_author::signature(*opened, "", "", true);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("user.name"), std::string::npos) << missing.error();

    ASSERT_TRUE(git_author::save(*opened, repo.root(), "Configured", "c@example.com"));
    // A handle keeps the settings it read when it opened, as each command opens its own.
    opened = repo.open();
    auto configured = git_author::signature(*opened, "ignored", "ignored", true);
    ASSERT_TRUE(configured) << configured.error();
    EXPECT_STREQ((*configured)->name, "Configured");
}
