#pragma once
// Commits read ahead of a history walk on helper threads of the runtime's blocking pool. A walk
// reads the commits it reaches one after the other, and that reading is most of its time; which
// commits it will reach is known only as it goes, but a pack's commits can be read in any order.
// Helpers go through the packs' entries by their place in the pack, from the walk's place on in the
// way the walk went there, read each commit stored whole into an item (what the walk needs of it)
// and leave the item in a table by entry; the walk takes an item when it is there and reads the
// commit itself otherwise (a loose commit, a delta, one no helper has reached, anything a helper
// could not read). Each entry is read by one thread only: whoever claims it first.
//
// A helper pays only while it reads, on a core nothing else wants, commits the walk then takes: it
// starts only on a core the machine leaves idle, keeps at most a short stretch ahead of the walk
// (whatever lies beyond the walk's end is read in vain), leaves when the machine gets busy, and all
// are stopped when the walk finds too few of its commits read. Private to the git module.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "git/objects.h"

namespace git {

// The table and its helpers, whatever they read of a commit; Prefetch below keeps the items.
class PrefetchTable : public std::enable_shared_from_this<PrefetchTable> {
public:
    // A commit stored whole in a pack, as a helper finds it.
    struct Found {
        PackEntry entry;
        std::uint64_t offset = 0;
    };
    // What the walk found of the read-ahead so far.
    struct Tally {
        std::size_t taken = 0;  // commits it took from the table
        std::size_t missed = 0; // commits it read itself, none of them read ahead
        std::size_t read = 0;   // commits helpers read (some perhaps still in hand)
        bool stopped = false;   // by the walk, when too few of its commits were read
    };

    // Helper threads at most, and the items one keeps at most (its places fit in 24 bits).
    static constexpr unsigned LANES = 32;
    static constexpr std::size_t MAX_PLACES = std::size_t(1) << 24;

    PrefetchTable(const PrefetchTable &) = delete;
    PrefetchTable &operator=(const PrefetchTable &) = delete;
    virtual ~PrefetchTable();

    // Starts `helpers` threads; the first starts the others, so that the walk never waits on the
    // pool. A pool that cannot start one leaves the walk to read for itself.
    void start(unsigned helpers);
    // The place of the item a helper read of the commit at `entry`. Otherwise none, and no helper
    // will read that commit anymore: the caller reads it. For the walk's thread only.
    std::optional<std::uint32_t> take(PackEntry entry);
    // Reads ahead on the calling thread until every entry is read or the helpers are stopped, with
    // no bound ahead of the walk (tests use it to have every commit read before the walk starts).
    void help();
    // Reads ahead on the calling thread as a helper does, up to where a helper would wait for the
    // walk to come nearer.
    void help_to_lead();
    // Helpers leave after the entry at hand.
    void stop();
    Tally tally() const;

protected:
    // Reads in the packs of `store` from the pack region of `from` (the walk's place, if it is
    // packed) on to the end of its pack in the way the walk went there from `head`, back from it to
    // the other end, then the other packs, `most` commits at most. Unless `governed`, helpers read
    // on whatever the machine and the walk do (still no further ahead of the walk), as tests want
    // them.
    PrefetchTable(std::shared_ptr<ObjectStore> store, std::optional<PackEntry> head, std::optional<PackEntry> from,
                  std::size_t most, bool governed);

    // What one helper thread reads of the commits it claims, into items of its own.
    class Reader {
    public:
        virtual ~Reader() = default;
        // The item of the commit at `found`, by its place among this thread's items; none when the
        // commit could not be read. Commits come in their order in the pack, each region's apart.
        virtual std::optional<std::uint32_t> read(PackReader &packs, const Found &found) = 0;
        // The next commit is from another region of the pack.
        virtual void next_region() = 0;
    };
    // The reader of the thread whose items are the `lane`th.
    virtual std::unique_ptr<Reader> reader(unsigned lane) = 0;

    const std::shared_ptr<ObjectStore> &store() const;

private:
    enum class Run { Unbounded, Helper, ToLead };
    void run(Run how);

    struct State;
    std::unique_ptr<State> state_;
};

// A table of `Item`s. Each helper reads with an `ItemReader` of its own, made from the table's store
// and `ItemReader::Context`: `bool read(PackReader &, const Found &, const Item *previous, Item &)`, where
// `previous` is what the thread read of the commit before, when it was in the same region.
template <class Item, class ItemReader> class Prefetch {
public:
    // Nothing read ahead.
    Prefetch() = default;
    // Reads ahead on `helpers` threads of the blocking pool (none: only when help() is called), as
    // PrefetchTable says. The store is shared with the helpers, which may still be finishing an entry
    // once this is gone.
    Prefetch(std::shared_ptr<ObjectStore> store, std::optional<PackEntry> head, std::optional<PackEntry> from,
             std::size_t most, unsigned helpers, bool governed, typename ItemReader::Context context = {})
        : table_(std::make_shared<Table>(std::move(store), head, from, most, governed, std::move(context))) {
        if (helpers > 0)
            table_->start(helpers);
    }
    Prefetch(Prefetch &&) noexcept = default;
    Prefetch &operator=(Prefetch &&other) noexcept {
        if (this != &other) {
            if (table_)
                table_->stop();
            table_ = std::move(other.table_);
        }
        return *this;
    }
    ~Prefetch() {
        if (table_)
            table_->stop();
    }

    bool active() const { return table_ != nullptr; }
    // The item of the commit at `entry` when a helper has read it; otherwise none, and the caller
    // reads the commit. The item stays valid as long as this object.
    const Item *take(PackEntry entry) {
        auto place = table_ ? table_->take(entry) : std::nullopt;
        return place ? &table_->item(*place) : nullptr;
    }
    void help() {
        if (table_)
            table_->help();
    }
    void help_to_lead() {
        if (table_)
            table_->help_to_lead();
    }
    PrefetchTable::Tally tally() const { return table_ ? table_->tally() : PrefetchTable::Tally{}; }

private:
    // Each thread keeps its items in chunks of its own, allocated and first written by it: threads
    // filling one shared array fault its pages in together, and wait on each other in the kernel.
    static constexpr std::size_t CHUNK = std::max<std::size_t>(64, (std::size_t(1) << 17) / sizeof(Item));
    static constexpr std::size_t MAX_CHUNKS = PrefetchTable::MAX_PLACES / CHUNK;

    struct Lane {
        // The chunks' table is allocated whole and never moves, so the walk reads it while the
        // lane's thread adds chunks; its pages are touched as it fills.
        std::unique_ptr<std::unique_ptr<Item[]>[]> chunks;
        std::size_t used = 0;
    };

    class Table : public PrefetchTable {
    public:
        Table(std::shared_ptr<ObjectStore> store, std::optional<PackEntry> head, std::optional<PackEntry> from,
              std::size_t most, bool governed, typename ItemReader::Context context)
            : PrefetchTable(std::move(store), head, from, most, governed), context_(std::move(context)) {}
        const Item &item(std::uint32_t place) const {
            const Lane &lane = lanes_[place / MAX_PLACES];
            std::size_t at = place % MAX_PLACES;
            return lane.chunks[at / CHUNK][at % CHUNK];
        }

    private:
        class LaneReader : public PrefetchTable::Reader {
        public:
            LaneReader(Table &table, unsigned lane)
                : lane_(table.lanes_[lane]), number_(lane), reader_(*table.store(), table.context_) {
                lane_.chunks = std::make_unique<std::unique_ptr<Item[]>[]>(MAX_CHUNKS);
            }
            std::optional<std::uint32_t> read(PackReader &packs, const Found &found) override {
                if (lane_.used >= MAX_CHUNKS * CHUNK)
                    return std::nullopt;
                auto &chunk = lane_.chunks[lane_.used / CHUNK];
                if (!chunk)
                    chunk = std::make_unique<Item[]>(CHUNK);
                Item &item = chunk[lane_.used % CHUNK];
                if (!reader_.read(packs, found, previous_, item))
                    return std::nullopt;
                previous_ = &item;
                return static_cast<std::uint32_t>(number_ * MAX_PLACES + lane_.used++);
            }
            void next_region() override { previous_ = nullptr; }

        private:
            Lane &lane_;
            unsigned number_;
            ItemReader reader_;
            const Item *previous_ = nullptr;
        };

        std::unique_ptr<PrefetchTable::Reader> reader(unsigned lane) override {
            return std::make_unique<LaneReader>(*this, lane);
        }

        typename ItemReader::Context context_;
        Lane lanes_[LANES];
    };

    std::shared_ptr<Table> table_;
};

// How many helper threads a history walk may use now: one less than the cores this process may run
// on that nothing else is running on, at most `most`; none on one core or a busy machine.
unsigned prefetch_helpers(unsigned most);
// The same for a process allowed `allowed` cores of a machine of `online`, on which `running`
// threads are ready to run, the walk's among them (none: not known).
unsigned prefetch_helpers(unsigned allowed, unsigned online, std::optional<unsigned> running, unsigned most);

} // namespace git
