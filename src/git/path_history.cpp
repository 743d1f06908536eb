// One path's changes along HEAD's history, from our own object reader. The order is libgit2's
// default walk (a list kept by commit time, a commit's parents added as it is taken, equal times in
// the order they were met), so pages read before and after this path took over join up. Trees are
// followed by their object ids: where a parent's subtree on the way to the path is the very one its
// child has, the rest of the way is the same and is not read again.
#include "git/path_history.h"

#include <algorithm>
#include <memory>
#include <queue>
#include <unordered_map>

#include "git/history_walk.h"
#include "git/objects.h"
#include "git/path_way.h"
#include "git/prefetch.h"
#include "git/refs.h"

namespace git {

namespace fs = std::filesystem;

namespace {

constexpr unsigned MAX_HELPERS = 3;
// Packs holding fewer objects are walked in a few milliseconds: helpers would start for nothing.
constexpr std::size_t MIN_PACKED_FOR_HELPERS = 16'384;
// Commits read ahead at most: beyond, the walk reads alone.
constexpr std::uint64_t MAX_READ_AHEAD = 1u << 22;

// What a helper read of a commit: its facts as commit_facts reads them and the way through its
// tree. `way_read` is false when a tree on the way could not be read: the walk reads it then.
// Commits with more parents are left to the walk.
struct WayAhead {
    ObjectId tree;
    std::int64_t time = 0; // the committer's
    std::uint32_t parent_count = 0;
    ObjectId parents[2];
    Way way;
    bool way_read = false;
};

// A helper reads with a store of its own over the same packs; a region's commits, mostly each the
// parent of the one before, share most of the way, and it reads only what changed from the last.
class WayReader {
public:
    using Context = std::vector<std::string>; // the path's components
    WayReader(const ObjectStore &store, const Context &names)
        : store_(store.sibling()), components_(names.begin(), names.end()) {}
    bool read(PackReader &packs, const PrefetchTable::Found &found, const WayAhead *previous, WayAhead &commit) {
        if (!packs.read_whole(found.entry.pack, found.offset, object_) || object_.type != ObjectType::Commit)
            return false;
        auto facts = commit_facts(object_.data);
        if (!facts || facts->parents.size() > std::size(commit.parents))
            return false;
        commit.tree = facts->tree;
        commit.time = facts->time;
        commit.parent_count = static_cast<std::uint32_t>(facts->parents.size());
        std::copy(facts->parents.begin(), facts->parents.end(), commit.parents);
        const Way *beside = previous && previous->way_read ? &previous->way : nullptr;
        commit.way_read = read_way(store_, components_, commit.tree, beside, commit.way);
        return true;
    }

private:
    ObjectStore store_;
    std::vector<std::string_view> components_;
    RawObject object_;
};

using WayPrefetch = Prefetch<WayAhead, WayReader>;

class PathReader {
public:
    PathReader(ObjectStore &store, std::vector<std::string_view> components)
        : store_(store), components_(std::move(components)) {}

    // The way through `root`; `beside`, the way through a tree that shares subtrees with this one
    // (a child's), spares reading the ones they share, and `ahead` is what a helper read of the
    // commit. None when a tree cannot be read.
    const Way *way(const ObjectId &root, const Way *beside, const WayAhead *ahead) {
        if (auto known = ways_.find(root); known != ways_.end())
            return &known->second;
        if (ahead && ahead->way_read && ahead->way.ids.front() == root)
            return &ways_.emplace(root, ahead->way).first->second;
        Way way;
        if (!read_way(store_, components_, root, beside, way))
            return nullptr;
        return &ways_.emplace(root, std::move(way)).first->second;
    }

private:
    ObjectStore &store_;
    std::vector<std::string_view> components_;
    std::unordered_map<ObjectId, Way, ObjectIdHash> ways_;
};

struct Node {
    ObjectId id;
    ObjectId tree;
    std::vector<ObjectId> parents;
    std::int64_t time = 0;
    bool seen = false;
    std::optional<PackEntry> entry;
    const WayAhead *ahead = nullptr; // what a helper read of it
};

// Plain components only; anything else is libgit2's to read as it does.
std::optional<std::vector<std::string_view>> components_of(std::string_view path) {
    std::vector<std::string_view> parts;
    if (path.empty() || path.find('\0') != std::string_view::npos)
        return std::nullopt;
    for (std::size_t at = 0;;) {
        auto slash = path.find('/', at);
        auto part = path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
        if (part.empty())
            return std::nullopt;
        parts.push_back(part);
        if (slash == std::string_view::npos)
            return parts;
        at = slash + 1;
    }
}

} // namespace

std::optional<PathHistory> path_history_from_objects(const fs::path &root, std::string_view path,
                                                     std::uint64_t skip, std::size_t page,
                                                     std::uint64_t walk_limit) {
    // A few helpers keep well ahead of the walk; more only take cores from it when the machine is
    // busy. They start with the walk: each commit costs it the reading of a tree or two besides
    // the commit, and the first hundred commits, read before the caches are warm, cost the most.
    ReadAhead ahead{.helpers = prefetch_helpers(MAX_HELPERS), .after = 0};
    return path_history_from_objects(root, path, skip, page, walk_limit, ahead);
}

std::optional<PathHistory> path_history_from_objects(const fs::path &root, std::string_view path,
                                                     std::uint64_t skip, std::size_t page, std::uint64_t walk_limit,
                                                     const ReadAhead &ahead) {
    auto components = components_of(path);
    if (!components || !owned_git_folder(root))
        return std::nullopt;
    auto git_dir = root / ".git";
    auto opened = ObjectStore::open(git_dir);
    if (!opened)
        return std::nullopt;
    // Shared with the helpers that read ahead, which may finish an entry after the walk is done.
    auto store = std::make_shared<ObjectStore>(std::move(*opened));
    auto refs = read_local_refs(git_dir);
    if (!refs || !refs->head)
        return std::nullopt;

    WayPrefetch prefetch;
    std::vector<Node> nodes;
    std::unordered_map<ObjectId, std::uint32_t, ObjectIdHash> known;
    auto node_for = [&](const ObjectId &id) -> std::optional<std::uint32_t> {
        if (auto it = known.find(id); it != known.end())
            return it->second;
        auto n = static_cast<std::uint32_t>(nodes.size());
        auto entry = store->locate(id);
        if (auto *ready = entry ? prefetch.take(*entry) : nullptr) {
            nodes.push_back(Node{id, ready->tree, {ready->parents, ready->parents + ready->parent_count}, ready->time,
                                 false, entry, ready});
        } else {
            auto object = entry ? store->read(*entry) : store->read_loose(id);
            if (!object || object->type != ObjectType::Commit)
                return std::nullopt;
            auto facts = commit_facts(object->data);
            if (!facts)
                return std::nullopt;
            nodes.push_back(Node{id, facts->tree, std::move(facts->parents), facts->time, false, entry, nullptr});
        }
        known.emplace(id, n);
        return n;
    };

    // Newest first; equal times in the order they were queued.
    struct Queued {
        std::int64_t time;
        std::uint64_t order;
        std::uint32_t node;
        bool operator<(const Queued &other) const {
            return time != other.time ? time < other.time : order > other.order;
        }
    };
    std::priority_queue<Queued> queue;
    std::uint64_t queued = 0;
    auto enqueue = [&](std::uint32_t n) {
        nodes[n].seen = true;
        queue.push(Queued{nodes[n].time, queued++, n});
    };
    auto head = node_for(*refs->head);
    if (!head)
        return std::nullopt;
    enqueue(*head);
    auto read_ahead = [&](PackEntry from, unsigned helpers) {
        // The walk takes at most `walk_limit` commits and reads their parents: a few more, merges aside.
        auto most = static_cast<std::size_t>(std::min<std::uint64_t>(walk_limit, MAX_READ_AHEAD)) + 64;
        prefetch = WayPrefetch(store, nodes[*head].entry, from, most, helpers, ahead.governed,
                               std::vector<std::string>(components->begin(), components->end()));
    };
    if (ahead.first && nodes[*head].entry) {
        read_ahead(*nodes[*head].entry, 0);
        prefetch.help();
    }

    unsigned helpers = ahead.governed && store->packed_objects() < MIN_PACKED_FOR_HELPERS ? 0 : ahead.helpers;
    PathReader reader(*store, *components);
    PathHistory history;
    std::uint64_t changes = 0;
    for (std::uint64_t taken = 0; taken < walk_limit && !queue.empty(); ++taken) {
        auto n = queue.top().node;
        queue.pop();
        if (helpers > 0 && !prefetch.active() && taken == ahead.after && nodes[n].entry)
            read_ahead(*nodes[n].entry, helpers);
        // Parents are read as the commit is taken, so one that cannot be read stops the walk here,
        // where it stops libgit2's.
        for (std::size_t i = 0; i < nodes[n].parents.size(); ++i) {
            auto parent = node_for(nodes[n].parents[i]);
            if (!parent)
                return std::nullopt;
            if (!nodes[*parent].seen)
                enqueue(*parent);
        }
        const Node &commit = nodes[n];
        const Way *mine = reader.way(commit.tree, nullptr, commit.ahead);
        if (!mine)
            return std::nullopt;
        if (!mine->found)
            continue;
        if (!commit.parents.empty()) {
            const Node &parent = nodes[known.at(commit.parents.front())];
            const Way *before = reader.way(parent.tree, mine, parent.ahead);
            if (!before)
                return std::nullopt;
            if (before->found && before->ids.back() == mine->ids.back())
                continue;
        }
        if (++changes <= skip)
            continue;
        auto object = store->read(commit.id);
        auto facts = object ? commit_facts(object->data) : std::nullopt;
        if (!facts)
            return std::nullopt;
        history.changes.push_back(
            PathChange{object_id_text(commit.id), commit_summary(facts->message), commit.time});
        if (history.changes.size() > page)
            break;
    }
    return history;
}

} // namespace git
