#pragma once
// Commits and their ways to one path read ahead of a path-limited history walk on helper threads.
// The walk reads each commit it takes and the way to the path through its tree and its first
// parent's, one commit after the other, and that is nearly all its time; the way through a commit's
// tree depends on nothing but that tree, so it can be read before the walk gets there. Helpers go
// through a pack's commits by their place in it from the walk's commit on (git writes commits
// newest first, about the order the walk takes them), each with a store of its own over the same
// packs, and leave the commit's facts and its way in a table by entry; the walk takes them from the
// table when they are there and reads them itself otherwise. Each entry is read by one thread only:
// whoever claims it first. Private to the git module.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "git/objects.h"
#include "git/path_way.h"

namespace git {

class WayPrefetch {
public:
    // What a helper read of a commit: its facts as commit_facts reads them and the way through its
    // tree. `way_read` is false when a tree on the way could not be read: the walk reads it then.
    struct Commit {
        ObjectId tree;
        std::int64_t time = 0; // the committer's
        std::uint32_t parent_count = 0;
        ObjectId parents[2];
        Way way;
        bool way_read = false;
    };
    // Commits with more parents are left to the walk.
    static constexpr std::uint32_t MAX_PARENTS = 2;

    // Nothing read ahead.
    WayPrefetch() = default;
    // Reads ahead in the packs of `store` on `helpers` threads of the blocking pool, from the commit
    // at `from` on through the pack, then back from it, `most` of them at most (about as many as the
    // walk may take); `components` are the path's. The store is shared with the helpers, which may
    // still be finishing an entry once this is gone.
    WayPrefetch(std::shared_ptr<ObjectStore> store, std::vector<std::string> components, PackEntry from,
                std::size_t most, unsigned helpers);
    WayPrefetch(WayPrefetch &&) noexcept;
    WayPrefetch &operator=(WayPrefetch &&) noexcept;
    // Stops the helpers; they leave after the entry at hand.
    ~WayPrefetch();

    bool active() const { return state_ != nullptr; }

    // The commit at `entry` when a helper has read it. Otherwise none, and no helper will read it
    // anymore: the caller reads it. The commit stays valid as long as this object.
    const Commit *take(PackEntry entry);

    // Reads ahead on the calling thread until every commit is read or the helpers are stopped (tests
    // use it to have every commit read ahead before the walk starts).
    void help();

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace git
