#include "git/prefetch.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/runtime.h"

namespace git {

namespace {

// Helpers take the packs a region at a time, regions of at least this many bytes (2^16), and of no
// more than 2^16 regions a pack; a region's commits are read in their order in the pack, mostly each
// the parent of the one before. A reader that follows trees builds each delta chain it meets anew in
// each region, so regions hold some hundred commits.
constexpr unsigned MIN_REGION_BITS = 16;
constexpr unsigned MAX_REGION_COUNT_BITS = 16;
// git writes a pack's commits together (first, in the order of recency), then trees and blobs: past
// this many bytes without a commit, helpers stop reading a pack's headers. A pack laid out otherwise
// is still read whole by the walk, only with less help.
constexpr std::uint64_t COMMIT_GAP = 4u << 20;
// Beyond some threads the walk itself, which stays on one, is what they wait for.
constexpr unsigned MAX_THREADS = 8;

// An entry's state in the table: no one has claimed it, a helper reads it, it is the walk's, or
// where the item is, plus FIRST_ITEM.
constexpr std::uint32_t UNCLAIMED = 0;
constexpr std::uint32_t CLAIMED = 1;
constexpr std::uint32_t LEFT = 2;
constexpr std::uint32_t FIRST_ITEM = 3;
constexpr std::uint32_t NO_REGION = UINT32_MAX;

// How far helpers may be ahead of the walk, in regions: enough that none waits for another's
// region, few enough that what they read beyond the walk's end is little beside the walk.
constexpr std::uint32_t MIN_LEAD = 8;
// The walk judges the helpers over this many commits at a time, from the first it takes from them
// on; if fewer than one in MIN_TAKEN_SHARE came from the table, they are not keeping ahead (a busy
// machine, a pack laid out so that they read elsewhere) and are stopped.
constexpr std::size_t WINDOW = 256;
constexpr std::size_t MIN_TAKEN_SHARE = 8;
// How often a helper looks whether the machine has got busy meanwhile; at most one leaves at each.
constexpr auto BUSY_CHECK = std::chrono::milliseconds(20);

// Threads of the machine ready to run, this one included (the kernel's count at this moment, as
// /proc/loadavg shows it); none when it cannot be read.
std::optional<unsigned> runnable_threads() {
    std::FILE *file = std::fopen("/proc/loadavg", "re");
    if (!file)
        return std::nullopt;
    double averages[3];
    unsigned running = 0, total = 0;
    int fields = std::fscanf(file, "%lf %lf %lf %u/%u", &averages[0], &averages[1], &averages[2], &running, &total);
    std::fclose(file);
    if (fields != 5 || running == 0)
        return std::nullopt;
    return running;
}

unsigned online_cores() {
    long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : std::max(1u, std::thread::hardware_concurrency());
}

// More threads want to run than there are cores: a helper takes a core from someone, maybe the walk.
bool machine_busy() {
    auto running = runnable_threads();
    return running && *running > online_cores();
}

} // namespace

struct PrefetchTable::State {
    std::shared_ptr<ObjectStore> store;
    std::size_t most = 0; // commits to read at most
    std::atomic<bool> stopped{false};
    // Helpers leave a busy machine and are stopped by a walk they do not keep ahead of.
    bool governed = true;

    struct Pack {
        unsigned shift = 0; // a region is 2^shift bytes of the pack
        std::uint32_t regions = 0;
        std::uint32_t gap = 0; // COMMIT_GAP in regions
        // Region r's entries are order[starts[r]] to order[starts[r + 1]], by their numbers.
        std::vector<std::uint32_t> starts;
        std::vector<std::uint32_t> order;
        // Each entry's region (NO_REGION where the index garbles its place) and state, the latter
        // written by the thread that claims it.
        std::vector<std::uint32_t> region_of;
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
        std::uint32_t first = 0; // the number of regions in the stretches before
        // The last region an unclaimed commit was seen in, NO_REGION before the first.
        std::atomic<std::uint32_t> last_commit{NO_REGION};
    };
    std::unique_ptr<Stretch[]> stretches;
    std::size_t stretch_count = 0;
    std::uint32_t regions = 0;
    std::atomic<std::uint32_t> next_region{0};

    // The entries are sorted into regions by the first helper, the others wait for it; the walk
    // takes nothing before.
    std::once_flag sorted_once;
    std::atomic<bool> sorted{false};
    std::atomic<unsigned> lanes_used{0};
    std::atomic<std::size_t> read{0};

    // Where the walk is, as the place in the helpers' order of the region of the commit it took
    // last; helpers more than `lead` regions ahead of it wait there.
    alignas(64) std::atomic<std::uint32_t> walk_at{0};
    std::atomic<unsigned> sleepers{0};
    std::uint32_t lead = MIN_LEAD;
    std::atomic<std::int64_t> next_busy_check{0};

    // The walk's own, on its thread.
    alignas(64) std::size_t taken = 0;
    std::size_t missed = 0;
    std::size_t window_seen = 0;
    std::size_t window_taken = 0;
    bool stopped_by_walk = false;

    std::atomic_ref<std::uint32_t> slot(PackEntry entry) {
        return std::atomic_ref(packs[entry.pack].slots[entry.number]);
    }
    bool sort(const PackReader &reader);
    std::uint32_t flat_of(PackEntry entry) const;
    bool keep_up(std::uint32_t flat);
    bool may_stay();
    void walked(bool from_table);
    void wake();
};

// Every pack's entries by region: counted, then placed.
bool PrefetchTable::State::sort(const PackReader &reader) {
    for (std::uint32_t p = 0; p < packs.size(); ++p) {
        auto &pack = packs[p];
        std::uint32_t entries = reader.entries(p);
        pack.starts.assign(std::size_t(pack.regions) + 1, 0);
        pack.order.resize(entries);
        pack.region_of.resize(entries);
        pack.slots.assign(entries, UNCLAIMED);
        for (std::uint32_t n = 0; n < entries; ++n) {
            if (n % 4096 == 0 && stopped.load(std::memory_order_relaxed))
                return false;
            auto offset = reader.offset({p, n});
            std::uint32_t r = offset && *offset < reader.size(p) ? static_cast<std::uint32_t>(*offset >> pack.shift)
                                                                 : NO_REGION;
            pack.region_of[n] = r;
            if (r != NO_REGION)
                ++pack.starts[r + 1];
        }
        for (std::uint32_t r = 0; r < pack.regions; ++r)
            pack.starts[r + 1] += pack.starts[r];
        std::vector<std::uint32_t> placed(pack.starts.begin(), pack.starts.end() - 1);
        for (std::uint32_t n = 0; n < entries; ++n)
            if (auto r = pack.region_of[n]; r != NO_REGION)
                pack.order[placed[r]++] = n;
    }
    return true;
}

// The place of the entry's region in the helpers' order; NO_REGION when it is in none.
std::uint32_t PrefetchTable::State::flat_of(PackEntry entry) const {
    std::uint32_t region = packs[entry.pack].region_of[entry.number];
    if (region == NO_REGION)
        return NO_REGION;
    for (std::size_t s = 0; s < stretch_count; ++s) {
        const Stretch &stretch = stretches[s];
        if (stretch.pack != entry.pack)
            continue;
        std::int64_t along = std::int64_t(stretch.step) * (std::int64_t(region) - std::int64_t(stretch.start));
        if (along >= 0 && along < stretch.count)
            return stretch.first + static_cast<std::uint32_t>(along);
    }
    return NO_REGION;
}

// Waits while the region at `flat` lies too far ahead of the walk; false once the helpers are
// stopped.
bool PrefetchTable::State::keep_up(std::uint32_t flat) {
    for (;;) {
        if (stopped.load(std::memory_order_relaxed))
            return false;
        std::uint32_t at = walk_at.load(std::memory_order_seq_cst);
        if (std::uint64_t(flat) <= std::uint64_t(at) + lead)
            return true;
        // The walk looks for sleepers after it moves: either it sees this one or this one sees it
        // moved.
        sleepers.fetch_add(1, std::memory_order_seq_cst);
        at = walk_at.load(std::memory_order_seq_cst);
        if (std::uint64_t(flat) > std::uint64_t(at) + lead && !stopped.load(std::memory_order_seq_cst))
            walk_at.wait(at, std::memory_order_seq_cst);
        sleepers.fetch_sub(1, std::memory_order_relaxed);
    }
}

// Whether a helper may go on; on a machine with more threads ready than cores, one helper leaves
// at each look.
bool PrefetchTable::State::may_stay() {
    if (!governed)
        return true;
    auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    auto due = next_busy_check.load(std::memory_order_relaxed);
    if (now < due ||
        !next_busy_check.compare_exchange_strong(
            due, now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(BUSY_CHECK).count(),
            std::memory_order_relaxed))
        return true;
    return !machine_busy();
}

// The walk took a commit, from the table or not.
void PrefetchTable::State::walked(bool from_table) {
    if (from_table)
        ++taken;
    else
        ++missed;
    if (!governed || stopped_by_walk || taken == 0)
        return;
    window_taken += from_table;
    if (++window_seen < WINDOW)
        return;
    if (window_taken * MIN_TAKEN_SHARE < WINDOW) {
        stopped_by_walk = true;
        stopped.store(true, std::memory_order_seq_cst);
        wake();
    }
    window_seen = window_taken = 0;
}

void PrefetchTable::State::wake() {
    walk_at.fetch_add(1, std::memory_order_seq_cst);
    walk_at.notify_all();
}

PrefetchTable::PrefetchTable(std::shared_ptr<ObjectStore> store, std::optional<PackEntry> head,
                             std::optional<PackEntry> from, std::size_t most, bool governed)
    : state_(std::make_unique<State>()) {
    State &state = *state_;
    state.most = most;
    state.governed = governed;
    PackReader reader(*store);
    auto pack_count = static_cast<std::uint32_t>(reader.packs());
    state.packs.resize(pack_count);
    for (std::uint32_t p = 0; p < pack_count; ++p) {
        auto &pack = state.packs[p];
        std::uint64_t size = reader.size(p);
        auto bits = static_cast<unsigned>(std::bit_width(size));
        pack.shift = std::max(MIN_REGION_BITS, bits - std::min(bits, MAX_REGION_COUNT_BITS));
        pack.regions = static_cast<std::uint32_t>((size >> pack.shift) + 1);
        pack.gap = static_cast<std::uint32_t>(std::max<std::uint64_t>(1, COMMIT_GAP >> pack.shift));
    }

    // From the walk's region on to the end of its pack in the way the walk goes, back from it to the
    // other end, then the other packs: a walk goes through the commits about in the order a pack
    // holds them, newest first (as git writes them) or oldest first (as some importers do). Which
    // one, the walk tells by where it went since the head; until it has gone anywhere, newest first
    // from its place, then back from it.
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
        int step;
    };
    std::vector<Plan> plans;
    if (pack_count > 0) {
        std::uint32_t regions = state.packs[first_pack].regions;
        std::uint32_t ahead = step > 0 ? regions - first_region : first_region + 1;
        plans.push_back({first_pack, first_region, ahead, step});
        if (ahead < regions)
            plans.push_back({first_pack, first_region - step, regions - ahead, -step});
        for (std::uint32_t p = 0; p < pack_count; ++p)
            if (p != first_pack)
                plans.push_back({p, step > 0 ? 0 : state.packs[p].regions - 1, state.packs[p].regions, step});
    }
    state.stretches = std::make_unique<State::Stretch[]>(plans.size());
    state.stretch_count = plans.size();
    for (std::size_t s = 0; s < plans.size(); ++s) {
        auto &stretch = state.stretches[s];
        stretch.pack = plans[s].pack;
        stretch.start = plans[s].start;
        stretch.count = plans[s].count;
        stretch.step = plans[s].step;
        stretch.first = state.regions;
        state.regions += stretch.count;
    }
    state.store = std::move(store);
}

PrefetchTable::~PrefetchTable() = default;

const std::shared_ptr<ObjectStore> &PrefetchTable::store() const {
    return state_->store;
}

void PrefetchTable::start(unsigned helpers) {
    state_->lead = std::max(MIN_LEAD, 2 * helpers);
    // Starting a thread can take a millisecond while others fault pages in: the walk goes on
    // meanwhile.
    auto self = shared_from_this();
    try {
        runtime::spawn_blocking([self, helpers] {
            for (unsigned h = 1; h < helpers; ++h) {
                if (self->state_->stopped.load(std::memory_order_relaxed))
                    return;
                try {
                    runtime::spawn_blocking([self] { self->run(Run::Helper); });
                } catch (...) {
                    break;
                }
            }
            self->run(Run::Helper);
        });
    } catch (...) {
    }
}

void PrefetchTable::help() {
    run(Run::Unbounded);
}

void PrefetchTable::help_to_lead() {
    run(Run::ToLead);
}

void PrefetchTable::stop() {
    state_->stopped.store(true, std::memory_order_seq_cst);
    if (state_->sleepers.load(std::memory_order_seq_cst) > 0)
        state_->wake();
}

PrefetchTable::Tally PrefetchTable::tally() const {
    return Tally{state_->taken, state_->missed, state_->read.load(std::memory_order_relaxed),
                 state_->stopped_by_walk};
}

std::optional<std::uint32_t> PrefetchTable::take(PackEntry entry) {
    State &state = *state_;
    if (!state.sorted.load(std::memory_order_acquire) || entry.pack >= state.packs.size())
        return std::nullopt;
    if (auto flat = state.flat_of(entry);
        flat != NO_REGION && flat != state.walk_at.load(std::memory_order_relaxed)) {
        state.walk_at.store(flat, std::memory_order_seq_cst);
        if (state.sleepers.load(std::memory_order_seq_cst) > 0)
            state.walk_at.notify_all();
    }
    auto slot = state.slot(entry);
    std::uint32_t value = slot.load(std::memory_order_acquire);
    if (value == UNCLAIMED && slot.compare_exchange_strong(value, LEFT, std::memory_order_acquire)) {
        state.walked(false);
        return std::nullopt;
    }
    if (value >= FIRST_ITEM) {
        state.walked(true);
        return value - FIRST_ITEM;
    }
    // One in a helper's hands is read twice; one a helper could not read the walk reads as well.
    state.walked(false);
    return std::nullopt;
}

void PrefetchTable::run(Run how) {
    State &state = *state_;
    PackReader packs(*state.store);
    std::call_once(state.sorted_once, [&] { state.sorted.store(state.sort(packs), std::memory_order_release); });
    unsigned lane = state.lanes_used.fetch_add(1, std::memory_order_relaxed);
    if (!state.sorted.load(std::memory_order_acquire) || lane >= LANES)
        return;
    auto items = reader(lane);
    std::vector<Found> found;
    std::size_t at_stretch = 0;
    for (;;) {
        if (state.stopped.load(std::memory_order_relaxed))
            return;
        if (how == Run::ToLead &&
            state.next_region.load(std::memory_order_relaxed) > std::uint64_t(state.walk_at.load()) + state.lead)
            return;
        std::uint32_t flat = state.next_region.fetch_add(1, std::memory_order_relaxed);
        if (flat >= state.regions)
            return;
        if (how == Run::Helper && (!state.keep_up(flat) || !state.may_stay()))
            return;
        while (flat >= state.stretches[at_stretch].first + state.stretches[at_stretch].count)
            ++at_stretch;
        State::Stretch &stretch = state.stretches[at_stretch];
        State::Pack &pack = state.packs[stretch.pack];
        auto region = static_cast<std::uint32_t>(stretch.start + stretch.step * std::int64_t(flat - stretch.first));
        // How far the region lies past the last one a commit was seen in, in the stretch's way.
        auto beyond = [&](std::uint32_t last) {
            return last == NO_REGION ? 0 : std::int64_t(stretch.step) * (std::int64_t(region) - std::int64_t(last));
        };
        if (beyond(stretch.last_commit.load(std::memory_order_relaxed)) > pack.gap)
            continue;
        found.clear();
        for (std::uint32_t i = pack.starts[region]; i < pack.starts[region + 1]; ++i) {
            PackEntry entry{stretch.pack, pack.order[i]};
            if (state.slot(entry).load(std::memory_order_relaxed) != UNCLAIMED)
                continue;
            auto offset = packs.offset(entry);
            if (offset && packs.type_at(entry.pack, *offset) == static_cast<int>(ObjectType::Commit))
                found.push_back(Found{entry, *offset});
        }
        if (found.empty())
            continue;
        std::uint32_t last = stretch.last_commit.load(std::memory_order_relaxed);
        while ((last == NO_REGION || beyond(last) > 0) &&
               !stretch.last_commit.compare_exchange_weak(last, region, std::memory_order_relaxed)) {
        }
        std::sort(found.begin(), found.end(), [](const Found &a, const Found &b) { return a.offset < b.offset; });
        items->next_region();
        for (const Found &commit : found) {
            if (state.stopped.load(std::memory_order_relaxed))
                return;
            auto slot = state.slot(commit.entry);
            std::uint32_t expected = UNCLAIMED;
            if (!slot.compare_exchange_strong(expected, CLAIMED, std::memory_order_relaxed))
                continue;
            // Beyond the commits the walk may take, the helpers are done (and hold no more memory).
            if (state.read.fetch_add(1, std::memory_order_relaxed) >= state.most) {
                slot.store(LEFT, std::memory_order_release);
                return;
            }
            auto place = items->read(packs, commit);
            slot.store(place ? FIRST_ITEM + *place : LEFT, std::memory_order_release);
        }
    }
}

unsigned prefetch_helpers(unsigned most) {
    // The cores this process may run on: a process pinned to fewer cores than the machine has (a
    // container's limit, taskset) would otherwise have its helpers take turns with the walk.
    unsigned allowed = std::max(1u, std::thread::hardware_concurrency());
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        allowed = static_cast<unsigned>(CPU_COUNT(&set));
    return prefetch_helpers(allowed, online_cores(), runnable_threads(), most);
}

unsigned prefetch_helpers(unsigned allowed, unsigned online, std::optional<unsigned> running, unsigned most) {
    // Of the cores allowed, the ones nothing else wants now, the walk's own among them: a helper on a
    // core another thread wants takes turns with it, and maybe with the walk.
    unsigned cores = allowed;
    if (running) {
        unsigned others = *running > 0 ? *running - 1 : 0;
        cores = std::min(cores, online > others ? online - others : 0u);
    }
    return std::min(std::clamp(cores, 1u, MAX_THREADS) - 1, most);
}

} // namespace git
