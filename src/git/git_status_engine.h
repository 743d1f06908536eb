#pragma once
// Pieces of the status engine shared by its files. Private to the git module.
#include <string>
#include <vector>

#include "git/git_impl.h"
#include "git/git_index.h"

namespace git {

// HEAD's tree against the index, appending one item per staged path (INDEX_* bits). Folders whose
// cached tree is valid and names HEAD's subtree are skipped without reading a tree.
Status staged_changes(git_repository &repository, const IndexData &index, std::vector<StatusItem> &items);

} // namespace git
