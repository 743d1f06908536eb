// Commits read ahead of a history walk: what a helper leaves in the table is what the walk would
// read, helpers keep no more than a short stretch ahead of the walk, a walk they do not keep ahead
// of stops them, and they start only on cores nothing else wants.
#include <gtest/gtest.h>

#include "git/history_walk.h"
#include "git/objects.h"
#include "git/prefetch.h"
#include "imported_history.h"
#include "support/temp_repo.h"

namespace {

// What the tests read ahead of a commit.
struct Ahead {
    std::int64_t time = 0;
    git::ObjectId first_parent{};
};

class AheadReader {
public:
    struct Context {};
    AheadReader(const git::ObjectStore &, const Context &) {}
    bool read(git::PackReader &packs, const git::PrefetchTable::Found &found, const Ahead *, Ahead &ahead) {
        if (!packs.read_whole(found.entry.pack, found.offset, object_))
            return false;
        auto facts = git::commit_facts(object_.data);
        if (!facts)
            return false;
        ahead.time = facts->time;
        ahead.first_parent = facts->parents.empty() ? git::ObjectId{} : facts->parents.front();
        return true;
    }

private:
    git::RawObject object_;
};

using AheadPrefetch = git::Prefetch<Ahead, AheadReader>;

// The first-parent line from the head, newest first.
std::vector<git::ObjectId> first_parents(git::ObjectStore &store, git::ObjectId id) {
    std::vector<git::ObjectId> line;
    for (;;) {
        line.push_back(id);
        auto object = store.read(id);
        auto facts = object ? git::commit_facts(object->data) : std::nullopt;
        if (!facts || facts->parents.empty())
            return line;
        id = facts->parents.front();
    }
}

struct Layout {
    const char *name;
    bool repacked; // as git writes packs: commits together, newest first
};
const Layout LAYOUTS[] = {{"imported", false}, {"repacked", true}};

TEST(Prefetch, HelpersKeepAShortStretchAheadOfTheWalk) {
    for (const auto &layout : LAYOUTS) {
        SCOPED_TRACE(layout.name);
        TempRepo repo;
        import_history(repo, 600, 6000);
        if (layout.repacked)
            repo.git({"repack", "-q", "-a", "-d", "-f"});
        auto store = std::make_shared<git::ObjectStore>(*git::ObjectStore::open(repo.path() / ".git"));
        auto line = first_parents(*store, *git::parse_object_id(repo.head()));
        ASSERT_EQ(line.size(), 600u);
        auto head = store->locate(line.front());
        ASSERT_TRUE(head);

        AheadPrefetch prefetch(store, head, head, SIZE_MAX, 0, false);
        prefetch.help_to_lead();
        auto before_walk = prefetch.tally().read;
        EXPECT_GT(before_walk, 0u);
        EXPECT_LT(before_walk, line.size() / 2);

        // The walk takes each commit from the table, or reads it where no helper has gone yet; as it
        // goes on, helpers read further.
        std::size_t from_table = 0;
        for (std::size_t i = 0; i < line.size(); ++i) {
            if (i % 20 == 0)
                prefetch.help_to_lead();
            auto entry = store->locate(line[i]);
            ASSERT_TRUE(entry);
            if (const Ahead *ahead = prefetch.take(*entry)) {
                ++from_table;
                auto facts = git::commit_facts(store->read(line[i])->data);
                EXPECT_EQ(ahead->time, facts->time) << i;
                EXPECT_EQ(ahead->first_parent, facts->parents.empty() ? git::ObjectId{} : facts->parents.front()) << i;
            }
        }
        EXPECT_GT(from_table, line.size() * 9 / 10);
        auto tally = prefetch.tally();
        EXPECT_EQ(tally.taken, from_table);
        EXPECT_EQ(tally.taken + tally.missed, line.size());
        EXPECT_FALSE(tally.stopped);
    }
}

TEST(Prefetch, AWalkTheHelpersDoNotKeepAheadOfStopsThem) {
    TempRepo repo;
    import_history(repo, 600, 6000);
    auto store = std::make_shared<git::ObjectStore>(*git::ObjectStore::open(repo.path() / ".git"));
    auto line = first_parents(*store, *git::parse_object_id(repo.head()));
    auto head = store->locate(line.front());
    ASSERT_TRUE(head);
    for (bool governed : {true, false}) {
        SCOPED_TRACE(governed ? "governed" : "not governed");
        AheadPrefetch prefetch(store, head, head, SIZE_MAX, 0, governed);
        prefetch.help_to_lead();
        EXPECT_TRUE(prefetch.take(*head));
        // The walk jumps far past the helpers and reads on alone: every one it takes is a miss.
        for (std::size_t i = line.size() - 300; i < line.size(); ++i)
            EXPECT_FALSE(prefetch.take(*store->locate(line[i])));
        auto tally = prefetch.tally();
        EXPECT_EQ(tally.stopped, governed);
        auto read = tally.read;
        prefetch.help_to_lead();
        if (governed)
            EXPECT_EQ(prefetch.tally().read, read);
        else
            EXPECT_GT(prefetch.tally().read, read);
    }
}

TEST(Prefetch, HelpersOnlyOnCoresNothingElseWants) {
    const struct {
        const char *name;
        unsigned allowed, online;
        std::optional<unsigned> running;
        unsigned most, helpers;
    } CASES[] = {
        {"an idle machine", 8, 8, 1, 7, 7},
        {"fewer wanted", 8, 8, 1, 3, 3},
        {"six cores busy", 8, 8, 7, 7, 1},
        {"seven cores busy", 8, 8, 8, 7, 0},
        {"more ready than cores", 8, 8, 20, 7, 0},
        {"pinned to two cores", 2, 8, 1, 7, 1},
        {"pinned to one core", 1, 8, 1, 7, 0},
        {"a large machine", 64, 64, 1, 63, 7},
        {"the load unknown", 8, 8, std::nullopt, 7, 7},
        {"a count that leaves out the walk", 8, 8, 0, 7, 7},
    };
    for (const auto &c : CASES)
        EXPECT_EQ(git::prefetch_helpers(c.allowed, c.online, c.running, c.most), c.helpers) << c.name;
}

} // namespace
