#pragma once
// How a superproject's status sees its submodules, as git's does. Private to the git module.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "git/impl.h"
#include "git/index.h"

namespace git {

struct EngineRepository;

// What a superproject looks at in a submodule besides the commit checked out.
struct SubmoduleCheck {
    bool dirty = true;     // modified content
    bool untracked = true; // untracked content
};

// The gitlinks of `index` (by entry) whose folders the working tree holds, each compared with its
// submodule under the settings that apply to it: one item appended for each that differs. False
// where a setting, the ".gitmodules" file or a submodule has a form the engine does not model.
// `staged` is what HEAD holds that the index does not (where git would read ".gitmodules" from).
bool submodule_items(const EngineRepository &repository, const IndexData &index,
                     const std::vector<StatusItem> &staged, const std::vector<std::uint32_t> &gitlinks,
                     std::vector<StatusItem> &items);

// Where the submodule whose working tree is `root` stands against the commit its gitlink records,
// as the superproject's status sees it: 0 for nothing to report (also where nothing is checked
// out), else WT_MODIFIED, marked UNTRACKED_CONTENT_MARK where untracked content is all that
// differs. None where the engine does not model the submodule.
std::optional<unsigned> submodule_state(const std::filesystem::path &root, const ObjectId &recorded,
                                        SubmoduleCheck check);

} // namespace git
