#pragma once
// The patch of one file of a diff whose new side is the working tree, built from the working file
// read beneath the opened project folder rather than loaded by libgit2. libgit2 loads a working file
// by its path, where a folder swapped for a link would hand it another file, and libgit2 1.5.1 frees
// the static buffer it loads for an empty working file under a line-end or ident filter, which aborts
// the process: here it compares only blobs and the bytes handed to it. Include it from .cpp files
// only: it brings in <git2.h>.
#include <git2.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "git/impl.h"
#include "project/opened_root.h"
#include "support/result.h"

namespace git {

inline constexpr const char *CHANGED_WHILE_READ = "The file changed while its changes were read";

struct FilePatch {
    // The working bytes the patch reads (none where it reads blobs alone), kept at one address for as
    // long as the patch lives.
    std::unique_ptr<std::string> working;
    // Declared after what it reads, so that it is freed first. None where there is nothing to show.
    std::unique_ptr<git_patch, Deleter<git_patch_free>> patch;
};

// The patch of delta `k` of `diff`, a comparison under `options` of `index` (or of a tree through
// it) with the working tree. The old side is its blob; the new side is the working file beneath
// `root`, cleaned by the filters a diff applies, or the index's blob where the diff took the
// index's word for the file (an entry marked assume-unchanged or skip-worktree, a stat-clean one),
// as git shows it then. The header says what the diff found: its status and both modes. A delta
// without a working side (a deletion, a submodule's commit) is libgit2's own patch, which loads no
// working file. Errors: the held root's refusals, the read's, unrun_filter_refusal (with `git
// diff`), CHANGED_WHILE_READ where the diff compared other content than the file holds, and
// libgit2's texts.
// What the working tree is compared with: the index, or a tree through the index.
enum class WorkingBase { index, tree };

Result<FilePatch> working_patch(git_repository &repository, const std::filesystem::path &root, git_diff &diff,
                                std::size_t k, const git_diff_options &options, git_index *index,
                                WorkingBase base = WorkingBase::index);
// The same beneath the project folder the request opened already.
Result<FilePatch> working_patch(git_repository &repository, const project::OpenedRoot &root, git_diff &diff,
                                std::size_t k, const git_diff_options &options, git_index *index,
                                WorkingBase base = WorkingBase::index);

} // namespace git
