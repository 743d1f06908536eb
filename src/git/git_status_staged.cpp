// What is staged: HEAD's tree against the index. The index's cached tree names, for every folder
// written since its last change, the tree it would make; where that equals HEAD's subtree nothing
// below is staged, so only the folders along changed paths are read from the object database.
#include <cstring>

#include "git/git_status_engine.h"

namespace git {

namespace {

// One name of a folder as both sides see it: a file, or a folder with its index range.
struct Side {
    std::string_view key; // the name, with "/" after a folder's name so that it sorts as git sorts
    bool folder = false;
};

class Staged {
public:
    Staged(git_repository &repo, const IndexData &index, std::vector<StatusItem> &items)
        : repo_(repo), entries_(index.entries), items_(items) {}

    Status compare(const std::string &prefix, const git_tree *head, std::size_t begin, std::size_t end,
                   const CacheTree *cached) {
        std::size_t t = 0, tree_count = head ? git_tree_entrycount(head) : 0;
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
            }
            const git_tree_entry *tree_entry = t < tree_count ? git_tree_entry_byindex(head, t) : nullptr;
            bool tree_folder = tree_entry && git_tree_entry_type(tree_entry) == GIT_OBJECT_TREE;
            if (tree_entry) {
                key = git_tree_entry_name(tree_entry);
                if (tree_folder)
                    key += '/';
            }
            int order = !tree_entry ? 1 : i >= end ? -1 : std::string_view(key).compare(index_key);
            if (order < 0) { // only in HEAD
                LX_TRY_VOID(removed(prefix, *tree_entry));
                ++t;
            } else if (order > 0) { // only in the index
                for (std::size_t k = i; k < item_end; ++k)
                    if (!entries_[k].intent_to_add())
                        items_.push_back({entries_[k].path, GIT_STATUS_INDEX_NEW});
                i = item_end;
            } else if (tree_folder) {
                std::string name = key.substr(0, key.size() - 1);
                const CacheTree *child = cached ? cached->child(name) : nullptr;
                if (unchanged(child, *git_tree_entry_id(tree_entry), item_end - i)) {
                    ++t;
                    i = item_end;
                    continue;
                }
                std::string sub = prefix + key;
                git_tree *raw = nullptr;
                LX_TRY_VOID(git(git_tree_lookup(&raw, &repo_, git_tree_entry_id(tree_entry))));
                Tree subtree(raw);
                LX_TRY_VOID(compare(sub, subtree.get(), i, item_end, child));
                ++t;
                i = item_end;
            } else {
                const IndexEntry &entry = entries_[i];
                unsigned mode = git_tree_entry_filemode(tree_entry);
                if (entry.intent_to_add())
                    items_.push_back({entry.path, GIT_STATUS_INDEX_DELETED});
                else if (mode != entry.mode || std::memcmp(git_tree_entry_id(tree_entry)->id, entry.id.data(),
                                                           entry.id.size()) != 0)
                    items_.push_back({entry.path, ((mode ^ entry.mode) & 0170000)
                                                      ? GIT_STATUS_INDEX_TYPECHANGE
                                                      : GIT_STATUS_INDEX_MODIFIED});
                ++t;
                i = item_end;
            }
        }
        return {};
    }

    // Whether the cached tree of a folder (of `count` index entries) is valid and names `tree`: then
    // nothing below it is staged, and the tree need not be read at all.
    static bool unchanged(const CacheTree *cached, const git_oid &tree, std::size_t count) {
        return cached && cached->valid() && static_cast<std::size_t>(cached->entries) == count &&
               std::memcmp(cached->id.data(), tree.id, cached->id.size()) == 0;
    }

private:
    // Every file of HEAD below a path the index lacks.
    Status removed(const std::string &prefix, const git_tree_entry &entry) {
        std::string path = prefix + git_tree_entry_name(&entry);
        if (git_tree_entry_type(&entry) != GIT_OBJECT_TREE) {
            items_.push_back({std::move(path), GIT_STATUS_INDEX_DELETED});
            return {};
        }
        git_tree *raw = nullptr;
        LX_TRY_VOID(git(git_tree_lookup(&raw, &repo_, git_tree_entry_id(&entry))));
        Tree tree(raw);
        path += '/';
        for (std::size_t k = 0, n = git_tree_entrycount(tree.get()); k < n; ++k)
            LX_TRY_VOID(removed(path, *git_tree_entry_byindex(tree.get(), k)));
        return {};
    }

    git_repository &repo_;
    const std::vector<IndexEntry> &entries_;
    std::vector<StatusItem> &items_;
};

} // namespace

Status staged_changes(git_repository &repo, const IndexData &index, std::vector<StatusItem> &items) {
    const CacheTree *cached = index.tree ? &*index.tree : nullptr;
    Tree head_tree;
    if (auto head = head_oid(repo)) {
        git_commit *raw = nullptr;
        LX_TRY_VOID(git(git_commit_lookup(&raw, &repo, &*head)));
        Commit commit(raw);
        // The usual case, nothing staged, costs one commit read: HEAD's tree is never inflated.
        if (Staged::unchanged(cached, *git_commit_tree_id(commit.get()), index.entries.size()))
            return {};
        git_tree *tree = nullptr;
        LX_TRY_VOID(git(git_commit_tree(&tree, commit.get())));
        head_tree.reset(tree);
    }
    Staged staged(repo, index, items);
    return staged.compare("", head_tree.get(), 0, index.entries.size(), cached);
}

} // namespace git
