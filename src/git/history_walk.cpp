// History pages from our own object reader. The order must be libgit2's to the commit, equal commit
// times included, since pages fetched before and after this path took over must join up: the walk
// below keeps libgit2's in-degree counting and its binary heap (same sift steps, same comparison),
// so ties break the same way. The rows read the commit text as libgit2 parses it.
#include "git/history_walk.h"

#include <git2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "git/impl.h"
#include "git/objects.h"
#include "git/prefetch.h"
#include "support/utf8.h"

namespace git {

namespace fs = std::filesystem;

namespace {
namespace lx_git_history_walk {

// Beyond this the nodes grow as usual rather than reserving more address space up front.
constexpr std::size_t MAX_RESERVED = 1u << 20;
// Threads reading ahead at most: beyond some, the walk itself, which stays on one, is what they
// wait for.
constexpr unsigned MAX_HELPERS = 7;
// More commits than this are left to the walk.
constexpr std::size_t MAX_READ_AHEAD = 1u << 24;

// The time first: in this order a node takes 40 bytes, not 48.
struct Node {
    std::int64_t time = 0;
    ObjectId id{};
    std::uint32_t first_parent = 0; // into the walk's parents
    std::uint32_t parent_count = 0;
    std::uint32_t in_degree = 0;
};
static_assert(sizeof(Node) == 40);

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool is_space_not_lf(char c) {
    return c != '\n' && is_space(c);
}

// "<prefix><40 hex>\n" at the start of `rest`, consumed.
std::optional<ObjectId> id_line(std::string_view &rest, std::string_view prefix) {
    if (rest.size() < prefix.size() + 41 || !rest.starts_with(prefix) || rest[prefix.size() + 40] != '\n')
        return std::nullopt;
    auto id = parse_object_id(rest.substr(prefix.size(), 40));
    if (id)
        rest.remove_prefix(prefix.size() + 41);
    return id;
}

struct Signature {
    std::string_view name;
    std::int64_t time = 0;
};

// What libgit2 trims off both ends of a name, as git does: control bytes, spaces and punctuation
// that mail programs leave around names.
bool is_crud(char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c <= 32 || c == '.' || c == ',' || c == ':' || c == ';' || c == '<' || c == '>' || c == '"' ||
           c == '\\' || c == '\'';
}

std::string_view without_crud(std::string_view text) {
    while (!text.empty() && is_crud(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_crud(text.back()))
        text.remove_suffix(1);
    return text;
}

// "<header>Name <email> time zone\n" as libgit2 reads it: the last '<' and '>' of the line bound the
// address and the name is what stands before it.
std::optional<Signature> signature_line(std::string_view &rest, std::string_view header) {
    auto end = rest.find('\n');
    if (end == std::string_view::npos || end <= header.size() || !rest.starts_with(header))
        return std::nullopt;
    auto line = rest.substr(header.size(), end - header.size());
    rest.remove_prefix(end + 1);
    auto open = line.rfind('<');
    auto close = line.rfind('>');
    if (open == std::string_view::npos || close == std::string_view::npos || close <= open)
        return std::nullopt;
    Signature signature;
    signature.name = without_crud(line.substr(0, open));
    // libgit2 reads the time from the second byte after the '>' (a space, normally) and refuses a
    // time that is not a number, which ends its whole walk; that case is left to it.
    if (close + 2 >= line.size())
        return signature;
    auto after = line.substr(close + 2);
    while (!after.empty() && is_space(after.front()))
        after.remove_prefix(1);
    bool negative = !after.empty() && after.front() == '-';
    if (negative || (!after.empty() && after.front() == '+'))
        after.remove_prefix(1);
    std::int64_t value = 0;
    std::size_t digits = 0;
    for (char c : after) {
        if (c < '0' || c > '9')
            break;
        if (value > (INT64_MAX - 9) / 10)
            return std::nullopt;
        value = value * 10 + (c - '0');
        ++digits;
    }
    if (digits == 0)
        return std::nullopt;
    signature.time = negative ? -value : value;
    return signature;
}

struct ParsedCommit {
    ObjectId tree{};
    std::vector<ObjectId> parents;
    Signature author;
    Signature committer;
    std::string_view message; // before libgit2's skipping of leading newlines
};

// The commit header as libgit2 reads it: tree, parents, author, extra authors skipped, committer,
// further headers up to the first empty line, then the message.
std::optional<ParsedCommit> parse_commit(std::string_view bytes) {
    ParsedCommit commit;
    std::string_view rest = bytes;
    auto tree = id_line(rest, "tree ");
    if (!tree)
        return std::nullopt;
    commit.tree = *tree;
    while (rest.starts_with("parent ")) {
        auto parent = id_line(rest, "parent ");
        if (!parent)
            return std::nullopt;
        commit.parents.push_back(*parent);
    }
    auto author = signature_line(rest, "author ");
    if (!author)
        return std::nullopt;
    commit.author = *author;
    while (rest.starts_with("author ")) {
        auto end = rest.find('\n');
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    auto committer = signature_line(rest, "committer ");
    if (!committer)
        return std::nullopt;
    commit.committer = *committer;
    // Further header lines end at an empty line; the message starts after it.
    std::size_t at = bytes.size() - rest.size();
    while (at < bytes.size()) {
        if (bytes[at - 1] == '\n' && bytes[at] == '\n')
            break;
        auto end = bytes.find('\n', at);
        at = end == std::string_view::npos ? bytes.size() : end + 1;
    }
    std::size_t start = std::min(at + 1, bytes.size());
    commit.message = bytes.substr(start);
    if (auto nul = commit.message.find('\0'); nul != std::string_view::npos)
        commit.message = commit.message.substr(0, nul);
    return commit;
}

// libgit2's summary: the first paragraph, runs of white space that hold a line break folded into
// one space, other runs kept, trailing white space dropped.
std::string summary_of(std::string_view message) {
    while (!message.empty() && message.front() == '\n')
        message.remove_prefix(1);
    std::string summary;
    std::size_t space = std::string_view::npos;
    bool space_has_newline = false;
    for (std::size_t i = 0; i < message.size(); ++i) {
        char c = message[i];
        if (c == '\n') {
            if (i + 1 == message.size() || message[i + 1] == '\n')
                break;
            std::size_t next = i + 1;
            while (next < message.size() && is_space_not_lf(message[next]))
                ++next;
            if (next == message.size() || message[next] == '\n')
                break;
        }
        if (is_space(c)) {
            if (space == std::string_view::npos) {
                space = i;
                space_has_newline = false;
            }
            space_has_newline |= c == '\n';
        } else {
            if (space != std::string_view::npos) {
                if (space_has_newline)
                    summary += ' ';
                else
                    summary.append(message.substr(space, i - space));
                space = std::string_view::npos;
            }
            summary += c;
        }
    }
    return summary;
}

// Node numbers by commit id, in one open-addressed array: the walk looks up every parent of every
// commit, and a node-based map's allocation and pointer chasing per commit cost more than that.
// Slots are small, since each page the table spreads over costs a page fault.
class NodeTable {
public:
    explicit NodeTable(std::vector<Node> &nodes) : nodes_(nodes) {}

    // The node of `id`, adding it at the end of the nodes when it is new; the flag tells which.
    std::pair<std::uint32_t, bool> find_or_add(const ObjectId &id) {
        auto &nodes = nodes_;
        if ((nodes.size() + 1) * 4 > slots_.size() * 3)
            grow();
        std::size_t mask = slots_.size() - 1;
        std::uint32_t tag = tag_of(id);
        for (std::size_t at = index_of(id) & mask;; at = (at + 1) & mask) {
            Slot &slot = slots_[at];
            if (slot.node == EMPTY) {
                slot = {tag, static_cast<std::uint32_t>(nodes.size())};
                nodes.push_back(Node{.id = id});
                return {slot.node, true};
            }
            if (slot.tag == tag && std::memcmp(nodes[slot.node].id.data(), id.data(), id.size()) == 0)
                return {slot.node, false};
        }
    }

private:
    static constexpr std::uint32_t EMPTY = UINT32_MAX;
    struct Slot {
        std::uint32_t tag = 0;
        std::uint32_t node = EMPTY;
    };
    // Ids are uniform hashes already: their first bytes place a slot, the next ones tell most
    // different ids apart without reading the node.
    static std::size_t index_of(const ObjectId &id) {
        std::uint64_t index;
        std::memcpy(&index, id.data(), sizeof index);
        return static_cast<std::size_t>(index);
    }
    static std::uint32_t tag_of(const ObjectId &id) {
        std::uint32_t tag;
        std::memcpy(&tag, id.data() + 8, sizeof tag);
        return tag;
    }
    void grow() {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(std::max<std::size_t>(1024, old.size() * 2), Slot{});
        std::size_t mask = slots_.size() - 1;
        for (const Slot &slot : old) {
            if (slot.node == EMPTY)
                continue;
            std::size_t at = index_of(nodes_[slot.node].id) & mask;
            while (slots_[at].node != EMPTY)
                at = (at + 1) & mask;
            slots_[at] = slot;
        }
    }

    std::vector<Node> &nodes_;
    std::vector<Slot> slots_;
};

// libgit2's priority queue: a binary heap whose sift steps decide the order of equal times.
class Heap {
public:
    explicit Heap(const std::vector<Node> &nodes) : nodes_(nodes) {}
    bool empty() const { return items_.empty(); }
    void push(std::uint32_t item) {
        items_.push_back(item);
        std::size_t el = items_.size() - 1;
        while (el > 0) {
            std::size_t parent = (el - 1) / 2;
            if (compare(items_[parent], item) <= 0)
                break;
            items_[el] = items_[parent];
            el = parent;
        }
        items_[el] = item;
    }
    std::uint32_t pop() {
        std::uint32_t top = items_.front();
        if (items_.size() > 1) {
            items_.front() = items_.back();
            items_.pop_back();
            down();
        } else {
            items_.pop_back();
        }
        return top;
    }

private:
    // Newer first.
    int compare(std::uint32_t a, std::uint32_t b) const {
        auto ta = nodes_[a].time, tb = nodes_[b].time;
        return ta < tb ? 1 : ta > tb ? -1 : 0;
    }
    void down() {
        std::size_t el = 0;
        std::uint32_t parent = items_[0];
        for (;;) {
            std::size_t kid_el = 2 * el + 1;
            if (kid_el >= items_.size())
                break;
            std::uint32_t kid = items_[kid_el];
            if (kid_el + 1 < items_.size() && compare(kid, items_[kid_el + 1]) > 0) {
                ++kid_el;
                kid = items_[kid_el];
            }
            if (compare(parent, kid) <= 0)
                break;
            items_[el] = kid;
            el = kid_el;
        }
        items_[el] = parent;
    }

    const std::vector<Node> &nodes_;
    std::vector<std::uint32_t> items_;
};

std::optional<History> history_row(ObjectStore &store, const ObjectId &id) {
    auto object = store.read(id);
    if (!object || object->type != ObjectType::Commit)
        return std::nullopt;
    auto row = history_row_of(object->data);
    if (row)
        row->id = object_id_text(id);
    return row;
}

// What the walk needs of a commit, as parse_commit reads it, read ahead of it; commits with more
// parents are left to the walk.
struct CommitAhead {
    std::int64_t time = 0; // the committer's
    std::uint32_t parent_count = 0;
    ObjectId parents[2];
};

class CommitReader {
public:
    struct Context {};
    CommitReader(const ObjectStore &, const Context &) {}
    bool read(PackReader &packs, const PrefetchTable::Found &found, const CommitAhead *, CommitAhead &commit) {
        if (!packs.read_whole(found.entry.pack, found.offset, object_) || object_.type != ObjectType::Commit)
            return false;
        auto parsed = parse_commit(object_.data);
        if (!parsed || parsed->parents.size() > std::size(commit.parents))
            return false;
        commit.time = parsed->committer.time;
        commit.parent_count = static_cast<std::uint32_t>(parsed->parents.size());
        std::copy(parsed->parents.begin(), parsed->parents.end(), commit.parents);
        return true;
    }

private:
    RawObject object_;
};

using CommitPrefetch = Prefetch<CommitAhead, CommitReader>;

} // namespace lx_git_history_walk
} // namespace

std::optional<History> history_row_of(std::string_view commit_text) {
    using lx_git_history_walk::parse_commit, lx_git_history_walk::summary_of;
    auto commit = parse_commit(commit_text);
    if (!commit)
        return std::nullopt;
    History row;
    if (auto summary = summary_of(commit->message); support::is_utf8(summary))
        row.title = std::move(summary);
    // libgit2 hands the name out as a C string: it ends at a NUL.
    auto name = commit->author.name.substr(0, commit->author.name.find('\0'));
    if (support::is_utf8(name))
        row.author = std::string(name);
    row.timestamp = commit->committer.time;
    return row;
}

ReadAhead machine_read_ahead() {
    using lx_git_history_walk::MAX_HELPERS;
    return ReadAhead{.helpers = prefetch_helpers(MAX_HELPERS), .after = 128};
}

std::optional<HistoryPage> history_from_objects(const fs::path &root, std::string_view head,
                                                std::uint64_t offset, std::size_t page, std::size_t wanted) {
    return history_from_objects(root, head, offset, page, wanted, machine_read_ahead());
}

std::optional<HistoryPage> history_from_objects(const fs::path &root, std::string_view head,
                                                std::uint64_t offset, std::size_t page, std::size_t wanted,
                                                const ReadAhead &ahead) {
    using lx_git_history_walk::CommitPrefetch, lx_git_history_walk::Heap, lx_git_history_walk::MAX_READ_AHEAD,
        lx_git_history_walk::MAX_RESERVED, lx_git_history_walk::Node, lx_git_history_walk::NodeTable,
        lx_git_history_walk::history_row, lx_git_history_walk::parse_commit;
    auto start = parse_object_id(head);
    if (!start)
        return std::nullopt;
    if (!owned_git_folder(root))
        return std::nullopt;
    auto opened = ObjectStore::open(root / ".git", true);
    auto shallow = shallow_commits(root / ".git");
    if (!opened || !shallow)
        return std::nullopt;
    // Shared with the helpers that read ahead, which may finish an entry after the walk is done.
    auto store = std::make_shared<ObjectStore>(std::move(*opened));

    // Every commit reachable from the head, each read once.
    std::vector<Node> nodes;
    std::vector<std::uint32_t> parents;
    // Reserved for as many commits as the packs hold objects, so that the nodes never move (a
    // larger copy touches fresh pages at each step): only the pages used are ever touched.
    nodes.reserve(std::min<std::size_t>(store->packed_objects(), MAX_RESERVED) + 1);
    NodeTable index(nodes);
    std::vector<std::uint32_t> pending;
    std::vector<ObjectId> parent_ids;
    auto node_for = [&](const ObjectId &id) {
        auto [node, added] = index.find_or_add(id);
        if (added)
            pending.push_back(node);
        return node;
    };
    node_for(*start);
    auto head_entry = store->locate(*start);
    CommitPrefetch prefetch;
    if (ahead.first) {
        prefetch = CommitPrefetch(store, head_entry, head_entry, MAX_READ_AHEAD, 0, false);
        prefetch.help();
    }
    std::size_t walked = 0;
    while (!pending.empty()) {
        auto n = pending.back();
        pending.pop_back();
        auto entry = store->locate(nodes[n].id);
        if (ahead.helpers > 0 && !prefetch.active() && walked++ == ahead.after)
            prefetch = CommitPrefetch(store, head_entry, entry, MAX_READ_AHEAD, ahead.helpers, ahead.governed);
        if (auto *ready = entry ? prefetch.take(*entry) : nullptr) {
            nodes[n].time = ready->time;
            parent_ids.assign(ready->parents, ready->parents + ready->parent_count);
        } else {
            auto object = entry ? store->read(*entry) : store->read_loose(nodes[n].id);
            if (!object || object->type != ObjectType::Commit)
                return std::nullopt;
            auto commit = parse_commit(object->data);
            if (!commit)
                return std::nullopt;
            nodes[n].time = commit->committer.time;
            parent_ids = std::move(commit->parents);
        }
        // The walk ends at a shallow clone's boundary, as git's does: its parents are not there.
        if (!shallow->empty() && std::binary_search(shallow->begin(), shallow->end(), nodes[n].id))
            parent_ids.clear();
        nodes[n].first_parent = static_cast<std::uint32_t>(parents.size());
        nodes[n].parent_count = static_cast<std::uint32_t>(parent_ids.size());
        parents.resize(parents.size() + parent_ids.size());
        for (std::size_t i = 0; i < parent_ids.size(); ++i)
            parents[nodes[n].first_parent + i] = node_for(parent_ids[i]);
    }
    prefetch = CommitPrefetch(); // the helpers stop

    // Children counted, then the tips (here only the head) released newest first; a commit comes
    // out once every child that reaches it has.
    for (auto &node : nodes)
        node.in_degree = 1;
    for (auto &node : nodes)
        for (std::uint32_t i = 0; i < node.parent_count; ++i)
            ++nodes[parents[node.first_parent + i]].in_degree;
    Heap heap(nodes);
    for (std::uint32_t n = 0; n < nodes.size(); ++n)
        if (nodes[n].in_degree == 1)
            heap.push(n);

    HistoryPage result;
    std::uint64_t position = 0;
    std::size_t read = 0;
    while (!heap.empty() && read < wanted) {
        auto n = heap.pop();
        auto &node = nodes[n];
        for (std::uint32_t i = 0; i < node.parent_count; ++i) {
            auto &parent = nodes[parents[node.first_parent + i]];
            if (parent.in_degree == 0)
                continue;
            if (--parent.in_degree == 1)
                heap.push(parents[node.first_parent + i]);
        }
        node.in_degree = 0;
        if (position++ < offset)
            continue;
        ++read;
        if (result.rows.size() == page)
            continue; // the one beyond the page only tells that there is more
        auto row = history_row(*store, node.id);
        if (!row)
            return std::nullopt;
        result.rows.push_back(std::move(*row));
    }
    result.more = read > page;
    return result;
}

std::optional<CommitFacts> commit_facts(std::string_view commit_text) {
    using lx_git_history_walk::parse_commit;
    auto commit = parse_commit(commit_text);
    if (!commit)
        return std::nullopt;
    return CommitFacts{commit->tree, std::move(commit->parents), commit->committer.time, commit->message};
}

std::string commit_summary(std::string_view message) {
    using lx_git_history_walk::summary_of;
    return summary_of(message);
}

} // namespace git
