#include "git/way_prefetch.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <mutex>
#include <utility>

#include "git/history_walk.h"
#include "git/read_ahead.h"
#include "platform/runtime.h"

namespace git {

namespace {

// Helpers take the pack a region at a time, regions of at least this many bytes (2^14), and of no
// more than 2^16 regions a pack; a region's commits are read in their order in the pack, mostly
// each the parent of the one before, whose trees share most of the way: a helper reads only what
// changed from the last one.
constexpr unsigned MIN_REGION_BITS = 14;
constexpr unsigned MAX_REGION_COUNT_BITS = 16;
// git writes a pack's commits together, then trees and blobs: past this many bytes without a
// commit, helpers stop looking for more. A pack laid out otherwise is still read whole by the walk,
// only with less help.
constexpr std::uint64_t COMMIT_GAP = 4u << 20;

// An entry's state in the table: no one has claimed it, a helper reads it, it is the walk's, or
// where the commit is, plus FIRST_COMMIT: the lane of the thread that read it and its place there.
constexpr std::uint32_t UNCLAIMED = 0;
constexpr std::uint32_t CLAIMED = 1;
constexpr std::uint32_t LEFT = 2;
constexpr std::uint32_t FIRST_COMMIT = 3;
constexpr unsigned LANE_BITS = 5;
constexpr unsigned PLACE_BITS = 24;
constexpr std::uint32_t NO_REGION = UINT32_MAX;
// Each thread keeps its commits in chunks of its own, allocated and first written by it.
constexpr std::size_t CHUNK = 1024;
constexpr std::size_t MAX_CHUNKS = (std::size_t(1) << PLACE_BITS) / CHUNK;

} // namespace

struct WayPrefetch::State {
    std::shared_ptr<ObjectStore> store;
    std::vector<std::string> names;
    std::vector<std::string_view> components;
    PackEntry from;
    std::atomic<bool> stopped{false};

    // The entries of the walk's pack by region, sorted by the first helper; the others wait for it
    // and the walk takes nothing before.
    std::once_flag sorted_once;
    std::atomic<bool> sorted{false};
    unsigned shift = 0; // a region is 2^shift bytes of the pack
    std::uint32_t regions = 0;
    std::uint32_t gap = 0; // COMMIT_GAP in regions
    // Region r's entries are order[starts[r]] to order[starts[r + 1]], by their numbers.
    std::vector<std::uint32_t> starts;
    std::vector<std::uint32_t> order;
    std::vector<std::uint32_t> slots; // each entry's state, by its number

    // Regions are taken from the walk's on to the end of the pack, then back from it to the start;
    // in each way, none beyond the gap past the last one a commit was seen in.
    std::uint32_t first_region = 0;
    std::atomic<std::size_t> next_region{0};
    std::atomic<std::uint32_t> last_commit[2] = {NO_REGION, NO_REGION};

    struct Lane {
        // The chunks' table is allocated whole and never moves, so the walk reads it while the
        // lane's thread adds chunks; its pages are touched as it fills.
        std::unique_ptr<std::unique_ptr<Commit[]>[]> chunks;
        std::size_t used = 0;
    };
    std::array<Lane, std::size_t(1) << LANE_BITS> lanes;
    std::atomic<unsigned> lanes_used{0};
    std::size_t most = 0; // commits to read at most
    std::atomic<std::size_t> commits{0};

    std::atomic_ref<std::uint32_t> slot(std::uint32_t number) { return std::atomic_ref(slots[number]); }
    const Commit *commit(std::uint32_t value) const {
        value -= FIRST_COMMIT;
        std::size_t place = value & ((1u << PLACE_BITS) - 1);
        return &lanes[value >> PLACE_BITS].chunks[place / CHUNK][place % CHUNK];
    }
    bool sort(const PackReader &reader);
    void help();
};

// The pack's entries by region: counted, then placed.
bool WayPrefetch::State::sort(const PackReader &reader) {
    std::uint64_t size = reader.size(from.pack);
    auto bits = static_cast<unsigned>(std::bit_width(size));
    shift = std::max(MIN_REGION_BITS, bits - std::min(bits, MAX_REGION_COUNT_BITS));
    regions = static_cast<std::uint32_t>((size >> shift) + 1);
    gap = static_cast<std::uint32_t>(std::max<std::uint64_t>(1, COMMIT_GAP >> shift));
    auto start = reader.offset(from);
    if (!start || *start >= size)
        return false;
    first_region = static_cast<std::uint32_t>(*start >> shift);
    std::uint32_t entries = reader.entries(from.pack);
    starts.assign(std::size_t(regions) + 1, 0);
    order.resize(entries);
    slots.assign(entries, UNCLAIMED);
    // An entry whose place the index garbles is in no region.
    auto region_of = [&](std::uint32_t n) {
        auto offset = reader.offset({from.pack, n});
        return offset && *offset < size ? static_cast<std::uint32_t>(*offset >> shift) : regions;
    };
    for (std::uint32_t n = 0; n < entries; ++n) {
        if (n % 4096 == 0 && stopped.load(std::memory_order_relaxed))
            return false;
        if (auto r = region_of(n); r < regions)
            ++starts[r + 1];
    }
    for (std::uint32_t r = 0; r < regions; ++r)
        starts[r + 1] += starts[r];
    std::vector<std::uint32_t> placed(starts.begin(), starts.end() - 1);
    for (std::uint32_t n = 0; n < entries; ++n)
        if (auto r = region_of(n); r < regions)
            order[placed[r]++] = n;
    return true;
}

void WayPrefetch::State::help() {
    PackReader reader(*store);
    std::call_once(sorted_once, [&] { sorted.store(sort(reader), std::memory_order_release); });
    unsigned lane_number = lanes_used.fetch_add(1, std::memory_order_relaxed);
    if (!sorted.load(std::memory_order_acquire) || lane_number >= lanes.size())
        return;
    Lane &lane = lanes[lane_number];
    lane.chunks = std::make_unique<std::unique_ptr<Commit[]>[]>(MAX_CHUNKS);
    ObjectStore mine = store->sibling();
    std::vector<std::pair<std::uint64_t, std::uint32_t>> commits_here;
    for (;;) {
        std::size_t flat = next_region.fetch_add(1, std::memory_order_relaxed);
        if (flat >= regions)
            return;
        int way = flat < regions - first_region ? 0 : 1;
        std::uint32_t region = way == 0 ? static_cast<std::uint32_t>(first_region + flat)
                                        : static_cast<std::uint32_t>(regions - 1 - flat);
        // How far the region lies past the last one a commit was seen in, in this way.
        auto beyond = [&](std::uint32_t last) {
            return last == NO_REGION ? 0 : way == 0 ? std::int64_t(region) - last : std::int64_t(last) - region;
        };
        if (beyond(last_commit[way].load(std::memory_order_relaxed)) > gap)
            continue;
        commits_here.clear();
        for (std::uint32_t i = starts[region]; i < starts[region + 1]; ++i) {
            auto offset = reader.offset({from.pack, order[i]});
            if (offset && reader.type_at(from.pack, *offset) == static_cast<int>(ObjectType::Commit))
                commits_here.emplace_back(*offset, order[i]);
        }
        if (commits_here.empty())
            continue;
        std::uint32_t last = last_commit[way].load(std::memory_order_relaxed);
        while ((last == NO_REGION || beyond(last) > 0) &&
               !last_commit[way].compare_exchange_weak(last, region, std::memory_order_relaxed)) {
        }
        std::sort(commits_here.begin(), commits_here.end());
        const Way *previous = nullptr;
        for (auto [offset, number] : commits_here) {
            if (stopped.load(std::memory_order_relaxed))
                return;
            auto state = slot(number);
            std::uint32_t expected = UNCLAIMED;
            if (!state.compare_exchange_strong(expected, CLAIMED, std::memory_order_relaxed))
                continue;
            // Beyond the commits the walk may take, the helpers are done (and hold no more memory).
            if (commits.fetch_add(1, std::memory_order_relaxed) >= most) {
                state.store(LEFT, std::memory_order_release);
                return;
            }
            std::uint32_t value = LEFT;
            auto object = mine.read(PackEntry{from.pack, number});
            auto facts = object && object->type == ObjectType::Commit ? commit_facts(object->data) : std::nullopt;
            if (facts && facts->parents.size() <= MAX_PARENTS && lane.used < MAX_CHUNKS * CHUNK) {
                if (lane.used % CHUNK == 0)
                    lane.chunks[lane.used / CHUNK] = std::make_unique<Commit[]>(CHUNK);
                Commit &commit = lane.chunks[lane.used / CHUNK][lane.used % CHUNK];
                commit.tree = facts->tree;
                commit.time = facts->time;
                commit.parent_count = static_cast<std::uint32_t>(facts->parents.size());
                std::copy(facts->parents.begin(), facts->parents.end(), commit.parents);
                commit.way_read = read_way(mine, components, commit.tree, previous, commit.way);
                previous = commit.way_read ? &commit.way : nullptr;
                value = FIRST_COMMIT + (lane_number << PLACE_BITS | static_cast<std::uint32_t>(lane.used));
                ++lane.used;
            }
            state.store(value, std::memory_order_release);
        }
    }
}

WayPrefetch::WayPrefetch(std::shared_ptr<ObjectStore> store, std::vector<std::string> components, PackEntry from,
                         std::size_t most, unsigned helpers)
    : state_(std::make_shared<State>()) {
    State &state = *state_;
    state.store = std::move(store);
    state.names = std::move(components);
    for (const auto &name : state.names)
        state.components.emplace_back(name);
    state.from = from;
    state.most = most;
    if (helpers == 0)
        return;
    start_read_ahead(state_, helpers);
}

WayPrefetch::WayPrefetch(WayPrefetch &&) noexcept = default;
WayPrefetch &WayPrefetch::operator=(WayPrefetch &&other) noexcept {
    if (this != &other) {
        if (state_)
            state_->stopped.store(true, std::memory_order_relaxed);
        state_ = std::move(other.state_);
    }
    return *this;
}

WayPrefetch::~WayPrefetch() {
    if (state_)
        state_->stopped.store(true, std::memory_order_relaxed);
}

const WayPrefetch::Commit *WayPrefetch::take(PackEntry entry) {
    if (!state_ || entry.pack != state_->from.pack || !state_->sorted.load(std::memory_order_acquire))
        return nullptr;
    auto slot = state_->slot(entry.number);
    std::uint32_t value = slot.load(std::memory_order_acquire);
    if (value == UNCLAIMED && slot.compare_exchange_strong(value, LEFT, std::memory_order_acquire))
        return nullptr;
    return value >= FIRST_COMMIT ? state_->commit(value) : nullptr;
}

void WayPrefetch::help() {
    if (state_)
        state_->help();
}

} // namespace git
