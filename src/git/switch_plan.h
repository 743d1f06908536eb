#pragma once
// What a branch switch does to each working file, decided before it changes anything, by git's
// two-way rules for a switch (unpack-trees' twoway_merge, with verify_uptodate and verify_absent):
// an index entry that still holds the current tree's content follows the target, over a working
// file that holds that entry (or none at all); an entry that already holds the target's content
// stays with its working file, whatever that holds; a path the target adds takes the place of
// nothing but an ignored item, or a folder holding nothing but ignored files and files the switch
// removes. Anything else is a conflict, and a switch with any conflict changes nothing.
// A gitlink that changes with no file around it is the checkout plan's (checkout_plan_impl.h).
// Include it from .cpp files only: it brings in <git2.h>.
#include <git2.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/working_tree.h"
#include "support/result.h"

namespace git {

struct SwitchStep {
    enum class Kind {
        Aside, // what stands at `path` goes aside: a file the target removes, an ignored item in the
               // way, a folder that a file replaces
        Write, // the target's entry is written at `path` (a gitlink: its folder made), what stands
               // there (a file or link) going aside first
    };
    Kind kind = Kind::Aside;
    std::string path;
    // What stands at `path`, as the plan found it: none where nothing does.
    std::optional<Identity> standing;
    bool standing_folder = false;
    // Write: the entry. A gitlink whose folder stands already changes the index alone.
    std::uint32_t mode = 0;
    git_oid id{};
    bool on_disk = true;
};

struct SwitchPlan {
    // In the order they run: the items going aside, deepest first, then the writes, shallowest
    // first, so that a folder is free before anything is written into it or in its place.
    std::vector<SwitchStep> steps;
    // Index entries the switch removes (the writes replace theirs).
    std::vector<std::string> removed;

    bool empty() const { return steps.empty() && removed.empty(); }
};

// The plan of the switch from `from` (null: an unborn branch) to `to` (named `branch` in refusals)
// over the working tree and `index` (the repository's, taken under its lock) for the paths `written`
// takes (a sparse checkout's). Refuses with "<n> conflict(s) prevent(s) checkout" where git's switch
// would refuse for local changes; by name where telling a working file's content needs a filter
// driver or an encoding that git runs and this app does not; where a path is one git does not write.
//
// `index_time` is the index file's modification time (seconds): an entry modified in that second or
// later is compared by content, as git compares a racily clean entry. Those the switch leaves in
// the index are compared too, and smudged where they changed, as git smudges them before it writes
// an index.
Result<SwitchPlan> plan_switch(git_repository &repository, git_index &index, git_tree *from, git_tree &to,
                               const std::function<bool(std::string_view)> &written,
                               const std::string &branch, WorkingTree &tree, std::int64_t index_time);

// Whether anything but the working tree's and the index's attribute files may ask git to convert a
// file on its way in or out: line-end settings, an attributes file of the repository's, the user's
// or the system's. Where none does and no attribute file is at hand, a file's bytes are its blob's.
// The repository's own attribute file is read beneath the project folder opened as `root`.
bool conversions_configured(git_repository &repository, const project::OpenedRoot &root);

} // namespace git
