#pragma once
// A branch switch around the repositories nested in the working tree, as git's switch makes it
// without "--recurse-submodules": a gitlink changes in the index alone, its folder made where
// missing and removed only while empty, whatever the submodule holds; libgit2's checkout, which
// would remove a submodule's folder whole or refuse for its content, never sees one. Where a switch
// would write into a repository of its own or remove one, it is refused before anything changes.
// Private to the git module.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/impl.h"

namespace git {

class CheckoutPlan {
public:
    // The switch from `from` (null: an unborn branch) to `to` (named `branch` in refusals), whose
    // working files are those `written` holds (the others change in the index alone, as a sparse
    // checkout's outside does). Refuses, naming the paths and what to do, where the index holds a
    // change to a gitlink that the switch would drop, where something other than a folder stands
    // where a gitlink's folder goes, and where libgit2 would write into or remove a folder that holds
    // a repository of its own or a submodule's files.
    static Result<CheckoutPlan> make(git_repository &repository, git_index &index, git_tree *from,
                                     git_tree &to, const std::function<bool(std::string_view)> &written,
                                     const std::string &branch);

    // What libgit2's checkout is handed as its target: `to` with each gitlink this plan switches
    // itself as `from` holds it, so that libgit2 finds nothing to do there.
    Result<Tree> libgit2_target(git_repository &repository, git_tree &to) const;
    // What libgit2's checkout takes the working tree to hold (null for an unborn branch): `from`
    // less each gitlink that `to` replaces with files, so that libgit2 writes those files as new
    // rather than take the gitlink's place itself, which it would leave unwritten.
    Result<Tree> libgit2_baseline(git_repository &repository, git_tree *from) const;
    // Before libgit2's checkout, in the index in memory (which a refused switch never writes): the
    // entries of the gitlinks that `to` replaces with files leave it, or libgit2 would take their
    // empty folders for submodules in the way.
    Status leave_replaced(git_index &index) const;
    // Once libgit2's checkout has run: the gitlinks' index entries as `to` holds them, where the
    // index held `from`'s; then their folders as git leaves them: one that `to` holds is made where
    // missing, one that `to` drops is removed only while empty, with the folders above it that this
    // empties. A folder that cannot be made or removed is left, as git leaves it with a warning.
    Status apply(git_repository &repository, git_index &index) const;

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
