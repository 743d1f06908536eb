// One path's changes along HEAD's history, from our own object reader. The order is libgit2's
// default walk (a list kept by commit time, a commit's parents added as it is taken, equal times in
// the order they were met), so pages read before and after this path took over join up. Trees are
// followed by their object ids: where a parent's subtree on the way to the path is the very one its
// child has, the rest of the way is the same and is not read again.
#include "git/path_history.h"

#include <queue>
#include <unordered_map>

#include "git/history_walk.h"
#include "git/objects.h"
#include "git/path_way.h"
#include "git/refs.h"

namespace git {

namespace fs = std::filesystem;

namespace {

class PathReader {
public:
    PathReader(ObjectStore &store, std::vector<std::string_view> components)
        : store_(store), components_(std::move(components)) {}

    // The way through `root`; `beside`, the way through a tree that shares subtrees with this one
    // (a child's), spares reading the ones they share. None when a tree cannot be read.
    const Way *way(const ObjectId &root, const Way *beside) {
        if (auto known = ways_.find(root); known != ways_.end())
            return &known->second;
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
    auto components = components_of(path);
    if (!components || !owned_git_folder(root))
        return std::nullopt;
    auto git_dir = root / ".git";
    auto store = ObjectStore::open(git_dir);
    if (!store)
        return std::nullopt;
    auto refs = read_local_refs(git_dir);
    if (!refs || !refs->head)
        return std::nullopt;

    std::vector<Node> nodes;
    std::unordered_map<ObjectId, std::uint32_t, ObjectIdHash> known;
    auto node_for = [&](const ObjectId &id) -> std::optional<std::uint32_t> {
        if (auto it = known.find(id); it != known.end())
            return it->second;
        auto object = store->read(id);
        if (!object || object->type != ObjectType::Commit)
            return std::nullopt;
        auto facts = commit_facts(object->data);
        if (!facts)
            return std::nullopt;
        auto n = static_cast<std::uint32_t>(nodes.size());
        nodes.push_back(Node{id, facts->tree, std::move(facts->parents), facts->time});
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

    PathReader reader(*store, *components);
    PathHistory history;
    std::uint64_t changes = 0;
    for (std::uint64_t taken = 0; taken < walk_limit && !queue.empty(); ++taken) {
        auto n = queue.top().node;
        queue.pop();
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
        const Way *mine = reader.way(commit.tree, nullptr);
        if (!mine)
            return std::nullopt;
        if (!mine->found)
            continue;
        if (!commit.parents.empty()) {
            const Way *before = reader.way(nodes[known.at(commit.parents.front())].tree, mine);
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
