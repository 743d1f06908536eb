#pragma once
// A branch switch around the repositories nested in the working tree, as git's switch makes it
// without "--recurse-submodules": a gitlink changes in the index alone, its folder made where
// missing and removed only while empty, whatever the submodule holds; the switch's own writer
// never writes into one nor removes one. Where a switch would write into a repository of its own
// or remove one, it is refused before anything changes.
// Private to the git module.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/impl.h"
#include "git/working_tree.h"

namespace git {

class CheckoutPlan {
public:
    // The switch from `from` (null: an unborn branch) to `to` (named `branch` in refusals), whose
    // working files are those `written` holds (the others change in the index alone, as a sparse
    // checkout's outside does). Refuses, naming the paths and what to do, where the index holds a
    // change to a gitlink that the switch would drop, where something other than a folder stands
    // where a gitlink's folder goes, and where the switch would write into or remove a folder that holds
    // a repository of its own or a submodule's files.
    // The working tree is looked at through `tree`, beneath the switch's opening of the project
    // folder.
    static Result<CheckoutPlan> make(git_repository &repository, git_index &index, git_tree *from,
                                     git_tree &to, const std::function<bool(std::string_view)> &written,
                                     const std::string &branch, WorkingTree &tree);

    // Before the switch's plan, in the index in memory (which a refused switch never writes): the
    // entries of the gitlinks that `to` replaces with files leave it, so that the files are new to
    // the index, as git's switch takes them.
    Status leave_replaced(git_index &index) const;
    // Once the working files are written: the gitlinks' index entries as `to` holds them, where the
    // index held `from`'s; then their folders as git leaves them: one that `to` holds is made where
    // missing, one that `to` drops is removed only while empty, with the folders above it that this
    // empties. A folder that cannot be made or removed is left, as git leaves it with a warning.
    // The folders are reached through `tree`.
    Status apply(git_index &index, WorkingTree &tree) const;

private:
    struct Gitlink {
        std::string path;
        std::optional<git_oid> from, to; // none: that tree holds no gitlink there
        bool switched; // false: git keeps the index as it is (`to`'s entry, or files staged below)
    };
    std::vector<Gitlink> gitlinks_;
    std::vector<std::string> replaced_; // gitlinks whose place `to` gives files, their folders empty
};

} // namespace git
