#pragma once
// The way from a commit's root tree down to one path: the trees and the entry met on it, read by
// our own object reader. Private to the git module.
#include <span>
#include <string_view>
#include <vector>

#include "git/objects.h"

namespace git {

// The ids met on the way from a root tree to the path: the root tree, then the entry of each
// component in turn. All of them when the path is there.
struct Way {
    std::vector<ObjectId> ids;
    bool found = false;
};

// The way through `root` into `way`; `beside`, the way through a tree that shares subtrees with
// this one (a child's), spares reading the ones they share. False when a tree on the way cannot be
// read or is one libgit2 would refuse.
bool read_way(ObjectStore &store, std::span<const std::string_view> components, const ObjectId &root,
              const Way *beside, Way &way);

} // namespace git
