#pragma once
// The sparse checkout's definition as git reads it ("core.sparseCheckout", the patterns of
// "info/sparse-checkout", in cone form or as ignore-file patterns): which paths the checkout holds.
// git's writers stage, reset and check out by it; so do ours. Private to the git module.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/config_view.h"
#include "project/ignore_rules.h"

struct git_repository;

namespace git {

// The worktree's own settings, where `git sparse-checkout` writes its own: libgit2 1.5 has no
// worktree level. None when the repository keeps none ("extensions.worktreeConfig" off), its file
// cannot be read, or `config` reads it in already.
std::optional<ConfigView> worktree_settings(const ConfigSource &config, const std::filesystem::path &git_dir);

class SparseCheckout {
public:
    // The repository's configuration with, under "extensions.worktreeConfig", the "config.worktree"
    // file of `git_dir` on top, and the patterns of `git_dir`'s "info/sparse-checkout".
    static SparseCheckout of(const ConfigSource &config, const std::filesystem::path &git_dir);
    static SparseCheckout of(git_repository &repository);

    // "core.sparseCheckout" is on: git's writers leave the paths outside alone.
    bool on() const { return on_; }
    // The patterns are in cone form and read as such: whole folders, and the files of the folders
    // on the way to them.
    bool cone() const { return cone_; }
    // Whether the checkout holds `path` (a file, "/"-separated), as git decides it: every path when
    // the checkout is off or has no patterns; in cone form, the files at the top, the files of a
    // folder on the way to a cone and everything below a cone; otherwise the last pattern that
    // matches the path, or else the nearest folder above it that one matches, decides.
    bool includes(std::string_view path) const;
    // What `git sparse-checkout add` takes to bring `path` into the checkout: its folder in cone
    // form, a pattern of its folder (or of the file at the top) otherwise.
    std::string widening(std::string_view path) const;

private:
    bool on_ = false;
    bool everything_ = true;
    bool cone_ = false;
    bool ignorecase_ = false;
    std::vector<std::string> recursive_, parents_; // cone form: "/a/b", sorted
    project::IgnoreRules patterns_;                // any other form
};

// `word` as one word of a command the user may paste into a shell: as it is where that is safe,
// else in single quotes.
std::string command_word(std::string_view word);

} // namespace git
