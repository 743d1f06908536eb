// What is staged: HEAD's tree against the index. The index's cached tree names, for every folder
// written since its last change, the tree it would make; where that equals HEAD's subtree nothing
// below is staged, so only the folders along changed paths are read from the object database.
#include <algorithm>
#include <cstring>
#include <map>

#include "git/objects.h"
#include "git/sparse_index.h"
#include "git/status_engine.h"

namespace git {

namespace {

class Staged {
public:
    Staged(const TreeLoader &load, const IndexData &index, std::vector<StatusItem> &items)
        : load_(load), entries_(index.entries), items_(items),
          too_large_(index.sparse ? SPARSE_TOO_LARGE : STAGED_TOO_LARGE) {}

    Status compare(const std::string &prefix, const TreeItems &head, std::size_t begin, std::size_t end,
                   const CacheTree *cached) {
        std::size_t t = 0, tree_count = head.size();
        std::size_t next_child = 0;
        std::size_t i = begin;
        std::string key;
        while (t < tree_count || i < end) {
            // The next index item: a file directly in this folder, or a whole subfolder.
            std::string_view index_key;
            std::size_t item_end = i;
            bool index_folder = false;
            if (i < end) {
                std::string_view rest = std::string_view(entries_[i].path).substr(prefix.size());
                auto slash = rest.find('/');
                index_folder = slash != std::string_view::npos;
                index_key = index_folder ? rest.substr(0, slash + 1) : rest;
                item_end = i + 1;
                if (index_folder)
                    while (item_end < end && std::string_view(entries_[item_end].path)
                                                 .substr(prefix.size())
                                                 .starts_with(index_key))
                        ++item_end;
                else // the stages of an unmerged path
                    while (item_end < end && entries_[item_end].path == entries_[i].path)
                        ++item_end;
            }
            // A sparse index's folder: one entry naming the folder's tree.
            const IndexEntry *sparse = index_folder && item_end == i + 1 && sparse_folder(entries_[i]) &&
                                               entries_[i].path.size() == prefix.size() + index_key.size()
                                           ? &entries_[i]
                                           : nullptr;
            const TreeItem *tree_entry = t < tree_count ? &head[t] : nullptr;
            bool tree_folder = tree_entry && tree_entry->folder();
            if (tree_entry) {
                key = tree_entry->name;
                if (tree_folder)
                    key += '/';
            }
            int order = !tree_entry ? 1 : i >= end ? -1 : std::string_view(key).compare(index_key);
            if (order < 0) { // only in HEAD
                LX_TRY_VOID(removed(prefix, *tree_entry));
                ++t;
            } else if (order > 0) { // only in the index
                // A folder entry, here or deeper down, stands for the files of its tree; an unmerged
                // path is in conflict, which the working tree's side reports.
                for (std::size_t k = i; k < item_end; ++k)
                    if (sparse_folder(entries_[k]))
                        LX_TRY_VOID(added(std::string(entries_[k].path), entries_[k].id));
                    else if (!entries_[k].intent_to_add() && entries_[k].stage() == 0)
                        items_.push_back({std::string(entries_[k].path), GIT_STATUS_INDEX_NEW});
                i = item_end;
            } else if (tree_folder && sparse) {
                if (sparse->id != tree_entry->id)
                    LX_TRY_VOID(changed(prefix + key, tree_entry->id, sparse->id));
                ++t;
                i = item_end;
            } else if (tree_folder) {
                const CacheTree *child = cached_child(cached, tree_entry->name, next_child);
                if (!unchanged(child, tree_entry->id, item_end - i)) {
                    auto subtree = LX_TRY(load_(tree_entry->id));
                    LX_TRY_VOID(compare(prefix + key, subtree, i, item_end, child));
                }
                ++t;
                i = item_end;
            } else {
                const IndexEntry &entry = entries_[i];
                unsigned mode = tree_entry->mode;
                if (entries_[item_end - 1].stage() != 0)
                    ; // in conflict: reported as such by the working tree's side
                else if (entry.intent_to_add())
                    items_.push_back({std::string(entry.path), GIT_STATUS_INDEX_DELETED});
                else if (mode != entry.mode || tree_entry->id != entry.id)
                    items_.push_back({std::string(entry.path), ((mode ^ entry.mode) & 0170000)
                                                                   ? GIT_STATUS_INDEX_TYPECHANGE
                                                                   : GIT_STATUS_INDEX_MODIFIED});
                ++t;
                i = item_end;
            }
        }
        return {};
    }

    // The cached node of a subfolder. Nodes lie in the order of the index, as the tree's folders
    // do, so the search starts after the node found last; a folder with thousands of subfolders
    // is then not searched from the start for each.
    static const CacheTree *cached_child(const CacheTree *cached, std::string_view name, std::size_t &next) {
        if (!cached)
            return nullptr;
        const auto &children = cached->children;
        for (std::size_t k = next; k < children.size(); ++k)
            if (children[k].name == name) {
                next = k + 1;
                return &children[k];
            }
        return cached->child(name);
    }

    // Whether the cached tree of a folder (of `count` index entries) is valid and names `tree`: then
    // nothing below it is staged, and the tree need not be read at all.
    static bool unchanged(const CacheTree *cached, const ObjectId &tree, std::size_t count) {
        return cached && cached->valid() && static_cast<std::size_t>(cached->entries) == count &&
               cached->id == tree;
    }

private:
    // Every file of HEAD below a path the index lacks. HEAD may name one tree any number of times
    // at no cost to store, and nothing in the index bounds what it holds below a folder the index
    // dropped (`git rm -r --cached`, a reset to another commit): counted against the bound.
    Status removed(const std::string &prefix, const TreeItem &entry) {
        std::string path = prefix + entry.name;
        if (!entry.folder()) {
            items_.push_back({std::move(path), GIT_STATUS_INDEX_DELETED});
            return {};
        }
        LX_TRY_VOID(fits(entry.id));
        return removed_below(path + '/', entry.id);
    }

    Status removed_below(const std::string &folder, const ObjectId &id) {
        auto tree = LX_TRY(load_(id));
        LX_TRY_VOID(spend(tree.size()));
        for (const auto &item : tree)
            if (item.folder())
                LX_TRY_VOID(removed_below(folder + item.name + '/', item.id));
            else
                items_.push_back({folder + item.name, GIT_STATUS_INDEX_DELETED});
        return {};
    }

    // Every file of a tree the index holds below a folder (`folder`, "a/b/") that HEAD lacks.
    Status added(const std::string &folder, const ObjectId &id) {
        LX_TRY_VOID(fits(id));
        auto tree = LX_TRY(load_(id));
        LX_TRY_VOID(spend(tree.size()));
        for (const auto &item : tree) {
            if (item.folder())
                LX_TRY_VOID(added(folder + item.name + "/", item.id));
            else
                items_.push_back({folder + item.name, GIT_STATUS_INDEX_NEW});
        }
        return {};
    }

    // HEAD's tree `before` against the tree `after` a sparse folder (`folder`, "a/b/") names: only
    // the subtrees whose ids differ are read.
    Status changed(const std::string &folder, const ObjectId &before, const ObjectId &after) {
        auto old_items = LX_TRY(load_(before));
        auto new_items = LX_TRY(load_(after));
        LX_TRY_VOID(spend(old_items.size() + new_items.size()));
        // A tree's order is its names', a folder's taken with a "/" after it.
        auto key = [](const TreeItem &item) { return item.folder() ? item.name + "/" : item.name; };
        std::size_t o = 0, n = 0;
        while (o < old_items.size() || n < new_items.size()) {
            int order = o == old_items.size()   ? 1
                        : n == new_items.size() ? -1
                                                : key(old_items[o]).compare(key(new_items[n]));
            if (order < 0) {
                LX_TRY_VOID(removed(folder, old_items[o++]));
            } else if (order > 0) {
                const TreeItem &item = new_items[n++];
                if (item.folder())
                    LX_TRY_VOID(added(folder + item.name + "/", item.id));
                else
                    items_.push_back({folder + item.name, GIT_STATUS_INDEX_NEW});
            } else {
                const TreeItem &was = old_items[o++], &is = new_items[n++];
                if (was.folder()) {
                    if (was.id != is.id)
                        LX_TRY_VOID(changed(folder + is.name + "/", was.id, is.id));
                } else if (was.mode != is.mode || was.id != is.id) {
                    items_.push_back({folder + is.name, ((was.mode ^ is.mode) & 0170000)
                                                            ? GIT_STATUS_INDEX_TYPECHANGE
                                                            : GIT_STATUS_INDEX_MODIFIED});
                }
            }
        }
        return {};
    }

    // Refuses before listing anything of a tree whose files and trees exceed what may still be
    // read: each tree is measured once however often it is named.
    Status fits(const ObjectId &tree) {
        if (LX_TRY(size_of(tree, 0)) > budget_)
            return fail(too_large_);
        return {};
    }

    Result<std::size_t> size_of(const ObjectId &tree, int depth) {
        if (auto at = sizes_.find(tree); at != sizes_.end())
            return at->second;
        if (depth > 4096)
            return fail("tree nesting too deep");
        auto items = LX_TRY(load_(tree));
        std::size_t total = 0;
        for (const auto &item : items) {
            total += 1 + (item.folder() ? LX_TRY(size_of(item.id, depth + 1)) : 0);
            if (total > SPARSE_LIMIT)
                break;
        }
        total = std::min(total, SPARSE_LIMIT + 1);
        sizes_.emplace(tree, total);
        return total;
    }

    Status spend(std::size_t count) {
        if (count > budget_)
            return fail(too_large_);
        budget_ -= count;
        return {};
    }

    std::size_t budget_ = SPARSE_LIMIT;
    std::map<ObjectId, std::size_t> sizes_;

    const TreeLoader &load_;
    const std::vector<IndexEntry> &entries_;
    std::vector<StatusItem> &items_;
    const char *too_large_;
};

} // namespace

Status staged_changes(const std::optional<ObjectId> &head_tree, const TreeLoader &load,
                      const IndexData &index, std::vector<StatusItem> &items) {
    const CacheTree *cached = index.tree ? &*index.tree : nullptr;
    TreeItems head;
    if (head_tree) {
        // The usual case, nothing staged, costs one commit read: HEAD's tree is never inflated.
        if (Staged::unchanged(cached, *head_tree, index.entries.size()))
            return {};
        head = LX_TRY(load(*head_tree));
    }
    Staged staged(load, index, items);
    return staged.compare("", head, 0, index.entries.size(), cached);
}

std::optional<TreeItems> parse_tree(std::string_view data) {
    TreeItems items;
    while (!data.empty()) {
        auto space = data.find(' ');
        if (space == std::string_view::npos || space == 0 || space > 6)
            return std::nullopt;
        std::uint32_t mode = 0;
        for (char c : data.substr(0, space)) {
            if (c < '0' || c > '7')
                return std::nullopt;
            mode = mode * 8 + static_cast<std::uint32_t>(c - '0');
        }
        // Only the modes git writes; older odd ones are read by libgit2.
        if (mode != 040000 && mode != 0100644 && mode != 0100755 && mode != 0120000 && mode != 0160000)
            return std::nullopt;
        data.remove_prefix(space + 1);
        auto nul = data.find('\0');
        if (nul == std::string_view::npos || nul == 0 || data.size() - nul - 1 < 20)
            return std::nullopt;
        TreeItem &item = items.emplace_back();
        item.name = std::string(data.substr(0, nul));
        item.mode = mode;
        std::memcpy(item.id.data(), data.data() + nul + 1, 20);
        data.remove_prefix(nul + 21);
    }
    return items;
}

std::optional<ObjectId> commit_tree(std::string_view commit) {
    if (!commit.starts_with("tree ") || commit.size() < 46 || commit[45] != '\n')
        return std::nullopt;
    return parse_object_id(commit.substr(5, 40));
}

} // namespace git
