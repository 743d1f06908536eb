#pragma once
// The unstaged patch of a tracked text file edited in one place, made by ourselves: a fresh process
// asking for it would otherwise spend most of its time loading and setting up libgit2. Private to
// the git module.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "git/commands.h"
#include "git/index.h"
#include "git/plain_repository.h"

namespace git {

// Whether git and libgit2 print the path in a patch's header as it is: both quote one with control
// bytes, bytes beyond ASCII, quotes or backslashes.
bool printed_as_is(std::string_view path);

// The working file at `path` of at most `limit` bytes, reached beneath the held project folder
// `root` and never through a link; none when it is not a plain, non-executable file or cannot be
// read whole. A link on the way, or a root that is no longer the project: its error.
Result<std::optional<std::string>> read_plain_file(const std::filesystem::path &root, const std::string &path,
                                                   std::size_t limit);

// The index entry of `path` where it is the plain case both unstaged roads answer: one stage-0
// entry of a regular, non-executable file, neither intent-to-add, skip-worktree nor assumed
// unchanged (whose working file git and libgit2 do not look at). Null otherwise.
const IndexEntry *plain_entry(const IndexData &index, const std::string &path);

// The patch libgit2 would print for `path` (its working file read beneath `plain.root`) against its
// index entry, where the answer is certain: a plain entry, no filters or attributes, no configured
// form of the header lines, text on both sides, and one run of changed lines that the diff cannot
// place anywhere else. None otherwise: the libgit2 road answers. The working file's read error
// where a link stands on the way.
// `index` is the repository's index as read for `path`.
std::optional<Result<PrintedPatch>> single_edit_patch(Plain &plain, const std::string &path,
                                                      const std::optional<IndexData> &index);

} // namespace git
