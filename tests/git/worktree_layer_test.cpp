// The worktree's own settings as a repository handle reads them: over the repository's file where
// the repository turns them on, never written to, never read through a link.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "git/impl.h"
#include "project/held_files.h"
#include "support/temp_repo.h"

namespace worktree_layer_test {

namespace {

namespace fs = std::filesystem;

std::string value(git_config *config, const char *name) {
    git_config_entry *entry = nullptr;
    if (git_config_get_entry(&entry, config, name) < 0) {
        git_error_clear();
        return "unset";
    }
    std::string text = entry->value;
    git_config_entry_free(entry);
    return text;
}

TEST(WorktreeLayer, TheHandleReadsTheWorktreeSettingsOverTheRepositorys) {
    struct Case {
        const char *name;
        bool enabled;
        const char *expected;
    };
    const Case cases[] = {
        {"turned on", true, "true"},
        {"turned off: git reads no such file", false, "false"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempRepo r;
        r.git({"config", "core.autocrlf", "false"});
        r.git({"config", "core.repositoryformatversion", "1"});
        r.git({"config", "extensions.worktreeConfig", "true"});
        r.git({"config", "--worktree", "core.autocrlf", "true"});
        r.git({"config", "--worktree", "core.fileMode", "false"});
        if (!c.enabled)
            r.git({"config", "extensions.worktreeConfig", "false"});
        const std::string worktree_file = r.read(".git/config.worktree");

        auto repo = r.open();
        git_config *raw = nullptr;
        ASSERT_EQ(git_repository_config(&raw, repo.get()), 0);
        git::Config config(raw);
        EXPECT_EQ(value(config.get(), "core.autocrlf"), c.expected);
        git_config *raw_snapshot = nullptr;
        ASSERT_EQ(git_repository_config_snapshot(&raw_snapshot, repo.get()), 0);
        git::Config snapshot(raw_snapshot);
        EXPECT_EQ(value(snapshot.get(), "core.autocrlf"), c.expected);

        // What libgit2 reads through its own settings: the index's trust in file modes.
        git_index *index = nullptr;
        ASSERT_EQ(git_repository_index(&index, repo.get()), 0);
        const bool distrusts = git_index_caps(index) & GIT_INDEX_CAPABILITY_NO_FILEMODE;
        git_index_free(index);
        EXPECT_EQ(distrusts, c.enabled);

        // The handle keeps the settings it read when it opened: nothing is written through it, to
        // either file.
        const std::string repository_file = r.read(".git/config");
        EXPECT_LT(git_config_set_string(config.get(), "lanternix.written", "yes"), 0);
        git_error_clear();
        EXPECT_EQ(r.read(".git/config"), repository_file);
        EXPECT_EQ(r.read(".git/config.worktree"), worktree_file);
    }
}

TEST(WorktreeLayer, ALinkInTheFilesPlaceIsRefused) {
    TempRepo r;
    TempDir elsewhere;
    r.git({"config", "core.repositoryformatversion", "1"});
    r.git({"config", "extensions.worktreeConfig", "true"});
    std::ofstream(elsewhere.path() / "settings") << "[core]\n\tautocrlf = true\n";
    fs::create_symlink(elsewhere.path() / "settings", r / ".git/config.worktree");
    auto repo = git::repository(r.root());
    ASSERT_FALSE(repo);
    EXPECT_EQ(repo.error(), project::SYMBOLIC_LINK);
}

} // namespace

} // namespace worktree_layer_test
