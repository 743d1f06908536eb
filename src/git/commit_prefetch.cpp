#include "git/commit_prefetch.h"

#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <mutex>
#include <thread>
#include <vector>

#include "git/history_walk.h"
#include "git/read_ahead.h"
#include "platform/runtime.h"

namespace git {

namespace {

// Beyond some threads the walk itself, which stays on one, is what they wait for.
constexpr unsigned MAX_THREADS = 8;
// Helpers take the pack a region at a time, regions of at least this many bytes (2^14), and of
// no more than 2^16 regions a pack.
constexpr unsigned MIN_REGION_BITS = 14;
constexpr unsigned MAX_REGION_COUNT_BITS = 16;
// git writes a pack's commits together (first, in the order of recency), then trees and blobs:
// past this many bytes without a commit, helpers stop reading a pack's headers. A pack laid out
// otherwise is still read whole by the walk, only with less help.
constexpr std::uint64_t COMMIT_GAP = 4u << 20;
// More commits than this are left to the walk.
constexpr std::size_t MAX_COMMITS = 1u << 24;

// An entry's state in the table: no one has claimed it, a helper reads it, it is the walk's, or
// where the commit is, plus FIRST_COMMIT: the lane of the thread that read it and its place there.
constexpr std::uint32_t UNCLAIMED = 0;
constexpr std::uint32_t CLAIMED = 1;
constexpr std::uint32_t LEFT = 2;
constexpr std::uint32_t FIRST_COMMIT = 3;
constexpr unsigned LANE_BITS = 5;
constexpr unsigned PLACE_BITS = 24;
constexpr std::uint32_t NO_REGION = UINT32_MAX;
// Each thread keeps its commits in chunks of its own, allocated and first written by it: threads
// filling one shared array fault its pages in together, and wait on each other in the kernel.
constexpr std::size_t CHUNK = 2048;
constexpr std::size_t MAX_CHUNKS = (std::size_t(1) << PLACE_BITS) / CHUNK;

} // namespace

struct CommitPrefetch::State {
    std::shared_ptr<ObjectStore> store;
    std::atomic<bool> stopped{false};

    struct Pack {
        unsigned shift = 0; // a region is 2^shift bytes of the pack
        std::uint32_t regions = 0;
        std::uint32_t gap = 0; // COMMIT_GAP in regions
        // Region r's entries are order[starts[r]] to order[starts[r + 1]], by their numbers.
        std::vector<std::uint32_t> starts;
        std::vector<std::uint32_t> order;
        // Each entry's state, written by the thread that claims it.
        std::vector<std::uint32_t> slots;
    };
    std::vector<Pack> packs;

    // The order helpers take regions in: stretches of a pack's regions, one after the other, each
    // going up or down the pack.
    struct Stretch {
        std::uint32_t pack = 0;
        std::uint32_t start = 0;
        std::uint32_t count = 0;
        int step = 1;
        std::size_t first = 0; // the number of regions in the stretches before
        // The last region a commit was seen in, NO_REGION before the first.
        std::atomic<std::uint32_t> last_commit{NO_REGION};
    };
    std::unique_ptr<Stretch[]> stretches;
    std::size_t regions = 0;
    std::atomic<std::size_t> next_region{0};

    struct Lane {
        // The chunks' table is allocated whole and never moves; its pages are touched as it fills.
        std::unique_ptr<Commit *[]> chunks;
        std::size_t used = 0;
        ~Lane() {
            for (std::size_t c = 0; c * CHUNK < used; ++c)
                delete[] chunks[c];
        }
    };
    std::array<Lane, std::size_t(1) << LANE_BITS> lanes;
    std::atomic<unsigned> lanes_used{0};
    std::atomic<std::size_t> commits{0};

    // The entries are sorted into regions by the first helper, the others wait for it; the walk
    // takes nothing before.
    std::once_flag sorted_once;
    std::atomic<bool> sorted{false};

    std::atomic_ref<std::uint32_t> slot(PackEntry entry) { return std::atomic_ref(packs[entry.pack].slots[entry.number]); }
    const Commit *commit(std::uint32_t value) const {
        value -= FIRST_COMMIT;
        std::size_t place = value & ((1u << PLACE_BITS) - 1);
        return &lanes[value >> PLACE_BITS].chunks[place / CHUNK][place % CHUNK];
    }
    bool sort(const PackReader &reader);
    void help();
};

// Every pack's entries by region: counted, then placed.
bool CommitPrefetch::State::sort(const PackReader &reader) {
    for (std::uint32_t p = 0; p < packs.size(); ++p) {
        auto &pack = packs[p];
        std::uint32_t entries = reader.entries(p);
        pack.starts.assign(std::size_t(pack.regions) + 1, 0);
        pack.order.resize(entries);
        pack.slots.assign(entries, UNCLAIMED);
        // An entry whose place the index garbles is in no region.
        auto region_of = [&](std::uint32_t n) {
            auto offset = reader.offset({p, n});
            return offset && *offset < reader.size(p) ? static_cast<std::uint32_t>(*offset >> pack.shift)
                                                      : pack.regions;
        };
        for (std::uint32_t n = 0; n < entries; ++n) {
            if (n % 4096 == 0 && stopped.load(std::memory_order_relaxed))
                return false;
            if (auto r = region_of(n); r < pack.regions)
                ++pack.starts[r + 1];
        }
        for (std::uint32_t r = 0; r < pack.regions; ++r)
            pack.starts[r + 1] += pack.starts[r];
        std::vector<std::uint32_t> placed(pack.starts.begin(), pack.starts.end() - 1);
        for (std::uint32_t n = 0; n < entries; ++n)
            if (auto r = region_of(n); r < pack.regions)
                pack.order[placed[r]++] = n;
    }
    return true;
}

void CommitPrefetch::State::help() {
    PackReader reader(*store);
    std::call_once(sorted_once, [&] { sorted.store(sort(reader), std::memory_order_release); });
    unsigned lane_number = lanes_used.fetch_add(1, std::memory_order_relaxed);
    if (!sorted.load(std::memory_order_acquire) || lane_number >= lanes.size())
        return;
    Lane &lane = lanes[lane_number];
    lane.chunks = std::make_unique_for_overwrite<Commit *[]>(MAX_CHUNKS);
    RawObject object;
    std::size_t at_stretch = 0;
    for (;;) {
        std::size_t flat = next_region.fetch_add(1, std::memory_order_relaxed);
        if (flat >= regions)
            return;
        while (flat >= stretches[at_stretch].first + stretches[at_stretch].count)
            ++at_stretch;
        Stretch &stretch = stretches[at_stretch];
        Pack &pack = packs[stretch.pack];
        std::uint32_t region = stretch.start + stretch.step * static_cast<std::int64_t>(flat - stretch.first);
        // How far the region lies past the last one a commit was seen in, in the stretch's way.
        auto beyond = [&](std::uint32_t last) {
            return last == NO_REGION ? 0 : std::int64_t(stretch.step) * (std::int64_t(region) - std::int64_t(last));
        };
        if (beyond(stretch.last_commit.load(std::memory_order_relaxed)) > pack.gap)
            continue;
        for (std::uint32_t i = pack.starts[region]; i < pack.starts[region + 1]; ++i) {
            if (stopped.load(std::memory_order_relaxed))
                return;
            PackEntry entry{stretch.pack, pack.order[i]};
            auto state = slot(entry);
            if (state.load(std::memory_order_relaxed) != UNCLAIMED)
                continue;
            auto offset = reader.offset(entry);
            if (!offset || reader.type_at(entry.pack, *offset) != static_cast<int>(ObjectType::Commit))
                continue;
            std::uint32_t last = stretch.last_commit.load(std::memory_order_relaxed);
            while ((last == NO_REGION || beyond(last) > 0) &&
                   !stretch.last_commit.compare_exchange_weak(last, region, std::memory_order_relaxed)) {
            }
            std::uint32_t expected = UNCLAIMED;
            if (!state.compare_exchange_strong(expected, CLAIMED, std::memory_order_relaxed))
                continue;
            std::uint32_t value = LEFT;
            if (reader.read_whole(entry.pack, *offset, object) && object.type == ObjectType::Commit) {
                auto facts = commit_facts(object.data);
                if (facts && facts->parents.size() <= MAX_PARENTS &&
                    commits.fetch_add(1, std::memory_order_relaxed) < MAX_COMMITS && lane.used < MAX_CHUNKS * CHUNK) {
                    if (lane.used % CHUNK == 0)
                        lane.chunks[lane.used / CHUNK] = new Commit[CHUNK];
                    Commit &commit = lane.chunks[lane.used / CHUNK][lane.used % CHUNK];
                    commit.time = facts->time;
                    commit.parent_count = static_cast<std::uint32_t>(facts->parents.size());
                    std::copy(facts->parents.begin(), facts->parents.end(), commit.parents);
                    value = FIRST_COMMIT + (lane_number << PLACE_BITS | static_cast<std::uint32_t>(lane.used));
                    ++lane.used;
                }
            }
            state.store(value, std::memory_order_release);
        }
    }
}

CommitPrefetch::CommitPrefetch(std::shared_ptr<ObjectStore> store, std::optional<PackEntry> head,
                               std::optional<PackEntry> from, unsigned helpers)
    : state_(std::make_shared<State>()) {
    State &state = *state_;
    PackReader reader(*store);
    std::uint32_t pack_count = static_cast<std::uint32_t>(reader.packs());
    state.packs.resize(pack_count);
    for (std::uint32_t p = 0; p < pack_count; ++p) {
        auto &pack = state.packs[p];
        std::uint64_t size = reader.size(p);
        auto bits = static_cast<unsigned>(std::bit_width(size));
        pack.shift = std::max(MIN_REGION_BITS, bits - std::min(bits, MAX_REGION_COUNT_BITS));
        pack.regions = static_cast<std::uint32_t>((size >> pack.shift) + 1);
        pack.gap = static_cast<std::uint32_t>(std::max<std::uint64_t>(1, COMMIT_GAP >> pack.shift));
    }

    // From the walk's region to the end of its pack, the other packs, then the rest of the walk's
    // pack: a walk goes through the commits about in the order a pack holds them, newest first
    // (as git writes them) or oldest first (as some importers do). Which one, the walk tells by
    // where it went since the head.
    auto region_of = [&](PackEntry entry) -> std::optional<std::uint32_t> {
        auto offset = reader.offset(entry);
        if (!offset || *offset >= reader.size(entry.pack))
            return std::nullopt;
        return static_cast<std::uint32_t>(*offset >> state.packs[entry.pack].shift);
    };
    std::uint32_t first_pack = 0, first_region = 0;
    int step = 1;
    if (auto region = from ? region_of(*from) : std::nullopt) {
        first_pack = from->pack;
        first_region = *region;
        auto head_region = head ? region_of(*head) : std::nullopt;
        if (head_region && head->pack == from->pack && *head_region > first_region)
            step = -1;
    }
    struct Plan {
        std::uint32_t pack, start, count;
    };
    std::vector<Plan> plans;
    auto whole = [&](std::uint32_t p) {
        std::uint32_t regions = state.packs[p].regions;
        plans.push_back({p, step > 0 ? 0 : regions - 1, regions});
    };
    if (pack_count > 0) {
        std::uint32_t regions = state.packs[first_pack].regions;
        std::uint32_t ahead = step > 0 ? regions - first_region : first_region + 1;
        plans.push_back({first_pack, first_region, ahead});
        for (std::uint32_t p = 0; p < pack_count; ++p)
            if (p != first_pack)
                whole(p);
        if (ahead < regions)
            plans.push_back({first_pack, step > 0 ? 0 : regions - 1, regions - ahead});
    }
    state.stretches = std::make_unique<State::Stretch[]>(plans.size());
    for (std::size_t s = 0; s < plans.size(); ++s) {
        auto &stretch = state.stretches[s];
        stretch.pack = plans[s].pack;
        stretch.start = plans[s].start;
        stretch.count = plans[s].count;
        stretch.step = step;
        stretch.first = state.regions;
        state.regions += stretch.count;
    }
    state.store = std::move(store);

    // Starting a thread can take a millisecond while others fault pages in: the walk goes on
    // meanwhile.
    if (helpers > 0)
        start_read_ahead(state_, helpers);
}

CommitPrefetch::CommitPrefetch(CommitPrefetch &&) noexcept = default;
CommitPrefetch &CommitPrefetch::operator=(CommitPrefetch &&other) noexcept {
    if (this != &other) {
        if (state_)
            state_->stopped.store(true, std::memory_order_relaxed);
        state_ = std::move(other.state_);
    }
    return *this;
}

CommitPrefetch::~CommitPrefetch() {
    if (state_)
        state_->stopped.store(true, std::memory_order_relaxed);
}

const CommitPrefetch::Commit *CommitPrefetch::take(PackEntry entry) {
    if (!state_ || !state_->sorted.load(std::memory_order_acquire))
        return nullptr;
    auto slot = state_->slot(entry);
    std::uint32_t value = slot.load(std::memory_order_acquire);
    if (value == UNCLAIMED && slot.compare_exchange_strong(value, LEFT, std::memory_order_acquire))
        return nullptr;
    return value >= FIRST_COMMIT ? state_->commit(value) : nullptr;
}

void CommitPrefetch::help() {
    if (state_)
        state_->help();
}

unsigned prefetch_helpers() {
    // The threads this process may run on: a process pinned to fewer cores than the machine has
    // (a container's limit, taskset) would otherwise have its helpers take turns with the walk.
    unsigned threads = std::thread::hardware_concurrency();
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
        threads = static_cast<unsigned>(CPU_COUNT(&allowed));
    return std::clamp(threads, 1u, MAX_THREADS) - 1;
}

} // namespace git
