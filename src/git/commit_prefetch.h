#pragma once
// Commits read ahead for a history walk on helper threads. A walk reads every commit it reaches,
// one after the other, and inflating them is most of its time; which commits it will reach is only
// known as it goes, but a pack's commits can be read in any order. Helpers go through the packs'
// entries by their place in the pack, inflate and parse every commit stored whole, and leave what
// the walk needs of it in a table by entry; the walk takes a commit from the table when it is there
// and reads it itself otherwise (a loose commit, a delta, one no helper has reached, anything a
// helper could not parse). Each entry is read by one thread only: whoever claims it first. Private
// to the git module.
#include <cstdint>
#include <memory>

#include "git/index.h"
#include "git/objects.h"

namespace git {

class CommitPrefetch {
public:
    // What a walk needs of a commit, as commit_facts reads it.
    struct Commit {
        std::int64_t time = 0; // the committer's
        std::uint32_t parent_count = 0;
        ObjectId parents[2];
    };
    // Commits with more parents are left to the walk.
    static constexpr std::uint32_t MAX_PARENTS = 2;

    // Nothing read ahead.
    CommitPrefetch() = default;
    // Reads ahead in the packs of `store` on `helpers` threads of the blocking pool, from the pack
    // region of `from` (the walk's place, if it is packed) on, in the way the walk went there from
    // `head`, then through the rest. The store is shared with the helpers, which may still be
    // finishing an entry once this is gone.
    CommitPrefetch(std::shared_ptr<ObjectStore> store, std::optional<PackEntry> head, std::optional<PackEntry> from,
                   unsigned helpers);
    CommitPrefetch(CommitPrefetch &&) noexcept;
    CommitPrefetch &operator=(CommitPrefetch &&) noexcept;
    // Stops the helpers; they leave after the entry at hand.
    ~CommitPrefetch();

    bool active() const { return state_ != nullptr; }

    // The commit at `entry` when a helper has read it. Otherwise none, and no helper will read
    // it anymore: the caller reads it. The commit stays valid as long as this object.
    const Commit *take(PackEntry entry);

    // Reads ahead on the calling thread until every entry is read or the helpers are stopped (tests
    // use it to have every commit read ahead before the walk starts).
    void help();

    struct State;

private:
    std::shared_ptr<State> state_;
};

// How many helper threads a history walk may use: one less than the hardware threads this process
// may run on, so a process on one core uses none.
unsigned prefetch_helpers();

} // namespace git
