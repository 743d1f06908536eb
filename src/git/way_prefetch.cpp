#include "git/way_prefetch.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

#include "git/history_walk.h"
#include "platform/runtime.h"

namespace git {

namespace {

// git writes a pack's commits together, then trees and blobs: past this many bytes without a
// commit, helpers stop looking for more. A pack laid out otherwise is still read whole by the walk,
// only with less help.
constexpr std::uint64_t COMMIT_GAP = 4u << 20;
// Helpers claim commits a run at a time: neighbours in a pack are mostly parent and child, whose
// trees share most of the way, so a helper reads only what changed from the last one.
constexpr std::size_t RUN = 16;

// An entry's state in the table: no one has claimed it, a helper reads it, it is the walk's, or
// FIRST_COMMIT plus the commit's place in the list.
constexpr std::uint32_t UNCLAIMED = 0;
constexpr std::uint32_t CLAIMED = 1;
constexpr std::uint32_t LEFT = 2;
constexpr std::uint32_t FIRST_COMMIT = 3;

} // namespace

struct WayPrefetch::State {
    std::shared_ptr<ObjectStore> store;
    std::vector<std::string> names;
    std::vector<std::string_view> components;
    PackEntry from;
    std::atomic<bool> stopped{false};

    // The commits of the walk's pack, in the order helpers take them, listed by the first helper;
    // the others wait for it and the walk takes nothing before.
    std::once_flag listed_once;
    std::atomic<bool> listed{false};
    std::vector<PackEntry> order;
    std::unique_ptr<Commit[]> commits; // by place in `order`
    std::vector<std::uint32_t> slots;  // each entry's state, by its number
    std::atomic<std::size_t> next{0};

    std::atomic_ref<std::uint32_t> slot(std::uint32_t number) { return std::atomic_ref(slots[number]); }
    bool list(const PackReader &reader);
    void help();
};

// The pack's entries by place, then its commits from the walk's on to the end and back from it to
// the start, each stretch as far as commits go on.
bool WayPrefetch::State::list(const PackReader &reader) {
    std::uint32_t count = reader.entries(from.pack);
    std::vector<std::pair<std::uint64_t, std::uint32_t>> placed;
    placed.reserve(count);
    for (std::uint32_t n = 0; n < count; ++n)
        if (auto offset = reader.offset({from.pack, n}); offset && *offset < reader.size(from.pack))
            placed.emplace_back(*offset, n);
    if (stopped.load(std::memory_order_relaxed))
        return false;
    std::sort(placed.begin(), placed.end());
    auto start = reader.offset(from);
    if (!start)
        return false;
    auto at = std::lower_bound(placed.begin(), placed.end(), std::pair{*start, std::uint32_t(0)}) - placed.begin();
    auto take = [&](std::ptrdiff_t i, std::uint64_t &last) {
        auto [offset, number] = placed[static_cast<std::size_t>(i)];
        if ((offset > last ? offset - last : last - offset) > COMMIT_GAP)
            return false;
        if (reader.type_at(from.pack, offset) == static_cast<int>(ObjectType::Commit)) {
            order.push_back({from.pack, number});
            last = offset;
        }
        return !(i % 4096 == 0 && stopped.load(std::memory_order_relaxed));
    };
    std::uint64_t last = *start;
    for (auto i = at; i < std::ssize(placed) && take(i, last); ++i) {
    }
    last = *start;
    for (auto i = at - 1; i >= 0 && take(i, last); --i) {
    }
    slots.assign(count, UNCLAIMED);
    commits = std::make_unique<Commit[]>(order.size());
    return !stopped.load(std::memory_order_relaxed);
}

void WayPrefetch::State::help() {
    {
        PackReader reader(*store);
        std::call_once(listed_once, [&] { listed.store(list(reader), std::memory_order_release); });
    }
    if (!listed.load(std::memory_order_acquire))
        return;
    ObjectStore mine = store->sibling();
    for (;;) {
        std::size_t first = next.fetch_add(RUN, std::memory_order_relaxed);
        if (first >= order.size())
            return;
        const Way *previous = nullptr;
        for (std::size_t i = first; i < std::min(first + RUN, order.size()); ++i) {
            if (stopped.load(std::memory_order_relaxed))
                return;
            auto state = slot(order[i].number);
            std::uint32_t expected = UNCLAIMED;
            if (!state.compare_exchange_strong(expected, CLAIMED, std::memory_order_relaxed))
                continue;
            std::uint32_t value = LEFT;
            auto object = mine.read(order[i]);
            auto facts = object && object->type == ObjectType::Commit ? commit_facts(object->data) : std::nullopt;
            if (facts && facts->parents.size() <= MAX_PARENTS) {
                Commit &commit = commits[i];
                commit.tree = facts->tree;
                commit.time = facts->time;
                commit.parent_count = static_cast<std::uint32_t>(facts->parents.size());
                std::copy(facts->parents.begin(), facts->parents.end(), commit.parents);
                commit.way_read = read_way(mine, components, commit.tree, previous, commit.way);
                if (commit.way_read)
                    previous = &commit.way;
                value = FIRST_COMMIT + static_cast<std::uint32_t>(i);
            }
            state.store(value, std::memory_order_release);
        }
    }
}

WayPrefetch::WayPrefetch(std::shared_ptr<ObjectStore> store, std::vector<std::string> components, PackEntry from,
                         unsigned helpers)
    : state_(std::make_shared<State>()) {
    State &state = *state_;
    state.store = std::move(store);
    state.names = std::move(components);
    for (const auto &name : state.names)
        state.components.emplace_back(name);
    state.from = from;
    if (helpers == 0)
        return;
    // The first helper starts the others, so that the walk does not wait on the pool.
    try {
        runtime::spawn_blocking([state = state_, helpers] {
            for (unsigned h = 1; h < helpers; ++h) {
                if (state->stopped.load(std::memory_order_relaxed))
                    return;
                try {
                    runtime::spawn_blocking([state] { state->help(); });
                } catch (...) {
                    break;
                }
            }
            state->help();
        });
    } catch (...) {
    }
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
    if (!state_ || entry.pack != state_->from.pack || !state_->listed.load(std::memory_order_acquire))
        return nullptr;
    auto slot = state_->slot(entry.number);
    std::uint32_t value = slot.load(std::memory_order_acquire);
    if (value == UNCLAIMED && slot.compare_exchange_strong(value, LEFT, std::memory_order_acquire))
        return nullptr;
    return value >= FIRST_COMMIT ? &state_->commits[value - FIRST_COMMIT] : nullptr;
}

void WayPrefetch::help() {
    if (state_)
        state_->help();
}

} // namespace git
