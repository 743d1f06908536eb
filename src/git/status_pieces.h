#pragma once
// libgit2 walks the working tree on one thread, a stat call per file, where git spreads its stat
// calls over threads: on a large tree libgit2's status costs as much as git's whole command. The
// tree is split into pieces that libgit2 walks at once, each piece a list of paths handed to it
// literally (a file, or a folder with everything below it). Private to the git module.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "git/impl.h"
#include "git/index.h"

namespace git {

// Pieces that together hold every path of the index and every name on disk below `root` (with a
// trailing "/"), each path in one piece only, about equal in the index entries they hold: at most
// `count`, none where the tree is too small to gain by it or a name would not be read literally by
// libgit2 (a pattern character, a leading "!" or "#", trailing blanks).
std::vector<std::vector<std::string>> status_pieces(const std::string &root, const IndexData &index,
                                                    std::size_t count);

// libgit2's status list of `repository` with `options`, in its order, its entries' paths as the
// list reports them; `hashed` counts the files libgit2 hashed. The working tree's half alone is
// walked in pieces of `index`, each by a repository and an index of its own holding the entries
// of the index `repository` has, where the tree is worth splitting; whole where it is not, or
// where any piece fails, and why in `whole` where given.
Result<std::vector<StatusItem>> walked_status(git_repository &repository, const git_status_options &options,
                                              const IndexData *index, std::size_t &hashed,
                                              std::string *whole = nullptr);

// How many pieces were walked at once: tests tell by it that a tree was split.
std::uint64_t pieces_walked_by_libgit2();

} // namespace git
