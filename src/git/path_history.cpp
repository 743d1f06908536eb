// One path's changes along HEAD's history, from our own object reader. The order is libgit2's
// default walk (a list kept by commit time, a commit's parents added as it is taken, equal times in
// the order they were met), so pages read before and after this path took over join up. Trees are
// followed by their object ids: where a parent's subtree on the way to the path is the very one its
// child has, the rest of the way is the same and is not read again.
#include "git/path_history.h"

#include <cstring>
#include <queue>
#include <unordered_map>

#include "git/history_walk.h"
#include "git/objects.h"
#include "git/refs.h"

namespace git {

namespace fs = std::filesystem;

namespace {

enum class Scan { Found, Absent, Damaged };

// Finds `name` in a tree object, every entry checked as libgit2 checks it when it parses the tree
// (an octal mode, a name of 1 to 65,535 bytes, a whole id), so that a tree libgit2 would refuse is
// refused here too.
Scan find_entry(std::string_view tree, std::string_view name, ObjectId &id, bool &is_tree) {
    Scan result = Scan::Absent;
    std::size_t at = 0;
    while (at < tree.size()) {
        std::uint32_t mode = 0;
        std::size_t digits = 0;
        for (; at < tree.size() && tree[at] >= '0' && tree[at] <= '7' && digits < 7; ++at, ++digits)
            mode = mode * 8 + static_cast<std::uint32_t>(tree[at] - '0');
        if (digits == 0 || at >= tree.size() || tree[at] != ' ')
            return Scan::Damaged;
        auto nul = tree.find('\0', ++at);
        if (nul == std::string_view::npos || nul == at || nul - at > 65'535 || tree.size() - (nul + 1) < 20)
            return Scan::Damaged;
        if (result == Scan::Absent && tree.substr(at, nul - at) == name) {
            std::memcpy(id.data(), tree.data() + nul + 1, 20);
            is_tree = (mode & 0170000) == 040000;
            result = Scan::Found;
        }
        at = nul + 21;
    }
    return result;
}

// The ids met on the way from a root tree to the path: the root tree, then the entry of each
// component in turn. All of them when the path is there.
struct Way {
    std::vector<ObjectId> ids;
    bool found = false;
};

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
        way.ids.push_back(root);
        for (std::size_t k = 0; k < components_.size(); ++k) {
            if (beside && beside->ids.size() > k && beside->ids[k] == way.ids[k]) {
                way.ids.assign(beside->ids.begin(), beside->ids.end());
                way.found = beside->found;
                return &ways_.emplace(root, std::move(way)).first->second;
            }
            auto tree = store_.read(way.ids[k]);
            if (!tree || tree->type != ObjectType::Tree)
                return nullptr;
            ObjectId id;
            bool is_tree = false;
            auto scan = find_entry(tree->data, components_[k], id, is_tree);
            if (scan == Scan::Damaged)
                return nullptr;
            // A component on the way that is not a folder ends it, as a file named like a folder does.
            if (scan == Scan::Absent || (!is_tree && k + 1 < components_.size()))
                return &ways_.emplace(root, std::move(way)).first->second;
            way.ids.push_back(id);
        }
        way.found = true;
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

    PathReader reader(*store, std::move(*components));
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
