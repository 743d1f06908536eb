#pragma once
// A sparse index as git reads it: a folder outside the sparse checkout kept as one entry naming its
// tree. Such a folder may name any number of files at no cost to store, so nothing here expands
// one without a bound: readers expand only along the paths they are asked about, and a whole
// expansion refuses past SPARSE_LIMIT. Private to the git module.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "git/index.h"
#include "git/sparse_checkout.h"
#include "support/result.h"

struct git_repository;

namespace git {

class ConfigSource;

// Files (and trees) reached below a sparse index's folders by one reading, past which it answers
// SPARSE_TOO_LARGE rather than exhaust memory: libgit2 holds an entry in a few hundred bytes.
constexpr std::size_t SPARSE_LIMIT = 500'000;
inline constexpr const char *SPARSE_TOO_LARGE = "The sparse index is too large to expand";

// A folder entry of a sparse index: mode 040000 and a path ending in "/".
bool sparse_folder(const IndexEntry &entry);

// Replaces every folder entry of a sparse index by the files of its tree, each marked
// skip-worktree with no stat data, as git expands it. SPARSE_TOO_LARGE past SPARSE_LIMIT; libgit2's
// text when a tree cannot be read.
Status expand_sparse(IndexData &index, git_repository &repository);

// Replaces every folder entry of a sparse index by what libgit2 reads of it for `paths` alone: the
// ".gitattributes" of each folder on their way and, with `own`, the paths' own entries. A folder
// holding none of the paths is dropped, so the index answers only for them.
Status expand_sparse(IndexData &index, git_repository &repository, std::span<const std::string_view> paths,
                     bool own);

// Whether git, reading the index, clears the skip-worktree mark of a file that is present in the
// working tree (and so compares it as any other): sparse checkout is on and
// "sparse.expectFilesOutsideOfPatterns" is not. The repository's configuration is read with, under
// "extensions.worktreeConfig", the "config.worktree" file of `git_dir` on top, as git reads it.
bool clears_present_files(const ConfigSource &config, const std::filesystem::path &git_dir);

// Where git takes the ".gitattributes" of a folder whose working file is absent: from the index,
// except in a cone-mode sparse checkout, where it reads none from outside the cone (such a file is
// there only for folders the checkout leaves out, and reading it would expand a sparse index).
class AttributeSources {
public:
    // The settings and the cone as SparseCheckout reads them.
    static AttributeSources of(const ConfigSource &config, const std::filesystem::path &git_dir);
    static AttributeSources of(git_repository &repository);
    // Whether the checkout is a cone whose outside holds attribute files git does not read.
    bool cone() const { return checkout_.cone(); }
    // Whether git reads the ".gitattributes" at `path` from the index.
    bool from_index(std::string_view path) const { return !checkout_.cone() || checkout_.includes(path); }

private:
    SparseCheckout checkout_;
};

// Leaves out of `index` the ".gitattributes" entries git does not read (AttributeSources) and that
// the working tree (`root`, with a trailing "/") lacks, but for those named in `keep`: handed to
// libgit2, the index then gives it the attributes git applies. Whether any was left out.
bool hide_attributes(IndexData &index, const AttributeSources &sources, const std::string &root,
                     std::span<const std::string_view> keep = {});

// Clears the skip-worktree mark of every file entry present in the repository's working tree,
// where the configuration asks git to.
void clear_present_files(IndexData &index, git_repository &repository);

// The repository's index file read by ourselves (a split index merged, a sparse index's folders
// expanded, the marks of present files cleared) as git reads it; with `only`, the entries of that
// path alone, and only the folder holding it expanded along it. None when the file cannot be read;
// the errors of expand_sparse.
Result<std::optional<IndexData>> whole_index(git_repository &repository,
                                             std::optional<std::string_view> only = std::nullopt);

// Whether the index holds a folder at `path` (no trailing "/"): entries below it, or a folder
// entry of a sparse index at it or above it whose tree has a folder there. libgit2's error text
// when a tree cannot be read.
Result<bool> index_folder(const IndexData &index, git_repository &repository, std::string_view path);

// Whether git leaves the working file of `path` alone: its entry is marked skip-worktree (a file
// a sparse checkout leaves out).
bool skips_worktree(const IndexData &index, std::string_view path);

} // namespace git
