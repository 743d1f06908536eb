#pragma once
// A repository's configuration as the code beside libgit2 reads it, and whether clean filters
// (end-of-line conversion, attributes) may change a file's content before it is hashed. Private to
// the git module.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "git/impl.h"
#include "git/index.h"

namespace git {

// A configuration as the status engine reads it: libgit2's snapshot, or the files read by
// ourselves (git_config_files.h).
class ConfigSource {
public:
    virtual ~ConfigSource() = default;
    // The value; none when unset, "" for a variable written without "=".
    virtual std::optional<std::string> text(const char *name) const = 0;
    // git's reading of a boolean; `otherwise` when unset or not a boolean.
    virtual bool flag(const char *name, bool otherwise) const = 0;
    // A path value with a leading "~/" made the home folder; none when unset or unusable.
    virtual std::optional<std::filesystem::path> path(const char *name) const = 0;
    // A file of the user's git folder ($XDG_CONFIG_HOME/git or ~/.config/git) as libgit2 finds it.
    virtual std::optional<std::filesystem::path> user_file(const char *name) const = 0;
    // Whether the worktree's own file ("config.worktree") is read in already, where the repository
    // turns it on.
    virtual bool reads_worktree_file() const { return false; }
};

class ConfigView final : public ConfigSource {
public:
    explicit ConfigView(Config config);
    std::optional<std::string> text(const char *name) const override;
    bool flag(const char *name, bool otherwise) const override;
    std::optional<std::filesystem::path> path(const char *name) const override;
    std::optional<std::filesystem::path> user_file(const char *name) const override;
    // A handle's configuration holds the worktree's settings already where the opener layered them
    // in (worktree_layer.h), conditional includes and all: nothing reads that file again over it.
    bool reads_worktree_file() const override { return worktree_layered_; }

private:
    Config config_;
    bool worktree_layered_ = false;
};

// libgit2's snapshot of a repository's configuration; none where it cannot be read (the error
// cleared: whoever reads further meets it again).
std::optional<ConfigView> config_snapshot(git_repository &repository);

// A configuration with the worktree's own settings read over it, as git reads them.
class WorktreeLayered final : public ConfigSource {
public:
    WorktreeLayered(const ConfigSource &base, std::optional<ConfigView> worktree)
        : base_(base), worktree_(std::move(worktree)) {}
    std::optional<std::string> text(const char *name) const override;
    bool flag(const char *name, bool otherwise) const override;
    std::optional<std::filesystem::path> path(const char *name) const override;
    std::optional<std::filesystem::path> user_file(const char *name) const override;
    bool reads_worktree_file() const override { return true; }

private:
    const ConfigSource &base_;
    std::optional<ConfigView> worktree_;
};

// git's reading of a boolean that is unset or false.
bool is_false(const std::optional<std::string> &value);

// Whether content may need end-of-line conversion or a filter before it is hashed, as far as the
// configuration, the repository's and the user's attribute files and the index tell.
bool filters_possible(const ConfigSource &config, const IndexData &index,
                      const std::filesystem::path &git_dir);

// Whether the configuration has a say in a patch's header lines: the length of abbreviated ids, the
// prefixes of the paths. libgit2 reads these itself; a patch printed without it must not be made.
bool patch_form_configured(const ConfigSource &config);

// Whether a ".gitattributes" lies in the working tree's root or a folder on the way to `path`.
bool attributes_along(const std::filesystem::path &workdir, std::string_view path);

} // namespace git
