#pragma once
// The configuration of a repository read from its files by ourselves, so that a status in a fresh
// process needs no libgit2 set-up: the system file, the user's XDG and home files and the
// repository's own, a later level winning as in libgit2, and within a file the last value. Only the
// plain form is read; an include, a continued line or anything else this reader is not sure of
// makes it answer none, and libgit2 reads the repository instead. Private to the git module.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/config_text.h"
#include "git/config_view.h"

namespace git {

// Where the configuration outside a repository is read from: by default git's own places (the
// system file, $XDG_CONFIG_HOME/git or ~/.config/git, and the home folder). Confined to `home`,
// only `home`/.gitconfig is read, by libgit2 and by this reader alike; tests confine it so that
// the user's own configuration never leaks in. nullopt goes back to the default places.
void confine_user_configuration(const std::optional<std::filesystem::path> &home);

// The merged configuration of a repository whose git folder is `git_dir`.
class ConfigFiles final : public ConfigSource {
public:
    // The configuration of the repository whose shared folder is `common_dir`, with the worktree's
    // own file ("config.worktree" of `git_dir`) on top where the repository's file turns it on,
    // as git reads it. None when a file cannot be read or is not in the plain form, or the places
    // it would come from are unclear (HOME unset, a relative XDG_CONFIG_HOME).
    static std::optional<ConfigFiles> load(const std::filesystem::path &common_dir,
                                           const std::filesystem::path &git_dir);

    std::optional<std::string> text(const char *name) const override;
    bool flag(const char *name, bool otherwise) const override;
    std::optional<std::filesystem::path> path(const char *name) const override;
    std::optional<std::filesystem::path> user_file(const char *name) const override;
    bool reads_worktree_file() const override { return worktree_file_; }

    // Whether a read above met a value libgit2 might read differently (a boolean in a form other
    // than the plain ones, a path "~user"): the caller must then not trust what it read.
    bool doubtful() const { return doubt_; }
    // The variable, or none when unset; an unset value inside is a variable written without "=".
    const std::optional<std::string> *find(std::string_view key) const;
    // The variables set in a section ("extensions"), as keys ("extensions.worktreeconfig").
    std::vector<std::string> section_keys(std::string_view section) const;

private:
    std::map<std::string, std::optional<std::string>, std::less<>> values_;
    std::optional<std::filesystem::path> home_, xdg_;
    bool worktree_file_ = false;
    mutable bool doubt_ = false;
};

} // namespace git
