// A sparse index keeps a folder outside the checkout as one entry naming its tree. libgit2 refuses
// such an index ("sdir" is a mandatory extension), and every reader that compares entries one by
// one needs the files: the folder is expanded from its tree, as git does before any command that
// needs every entry.
#include "git/sparse_index.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <string>

#include "git/impl.h"

namespace git {

namespace {

constexpr std::uint32_t SPARSE_FOLDER_MODE = 040000;

bool sparse_folder(const IndexEntry &entry) {
    return entry.mode == SPARSE_FOLDER_MODE && entry.path.ends_with('/');
}

// The paths of the expanded entries; a deque never moves the strings it holds.
using ExpandedPaths = std::deque<std::string>;

IndexEntry expanded_entry(ExpandedPaths &paths, std::string path, const git_tree_entry &item) {
    IndexEntry entry;
    entry.mode = static_cast<std::uint32_t>(git_tree_entry_filemode(&item));
    std::copy_n(git_tree_entry_id(&item)->id, entry.id.size(), entry.id.begin());
    entry.flags = 0x4000; // extended flags follow: skip-worktree
    entry.extended = 0x4000;
    entry.path = paths.emplace_back(std::move(path));
    return entry;
}

Result<Tree> tree_of(git_repository &repo, const ObjectId &id) {
    git_oid oid;
    std::copy(id.begin(), id.end(), oid.id);
    git_tree *raw = nullptr;
    LX_TRY_VOID(git(git_tree_lookup(&raw, &repo, &oid)));
    return Tree(raw);
}

// Every file below `tree`, depth first in the tree's order, which is the index's order.
Status expand_tree(git_repository &repo, const git_tree &tree, const std::string &prefix,
                   ExpandedPaths &paths, std::vector<IndexEntry> &out, int depth) {
    if (depth > 4096)
        return fail("tree nesting too deep");
    for (std::size_t k = 0, n = git_tree_entrycount(&tree); k < n; ++k) {
        const git_tree_entry *item = git_tree_entry_byindex(&tree, k);
        std::string path = prefix + git_tree_entry_name(item);
        if (git_tree_entry_type(item) == GIT_OBJECT_TREE) {
            git_tree *raw = nullptr;
            LX_TRY_VOID(git(git_tree_lookup(&raw, &repo, git_tree_entry_id(item))));
            Tree below(raw);
            LX_TRY_VOID(expand_tree(repo, *below, path + "/", paths, out, depth + 1));
        } else {
            out.push_back(expanded_entry(paths, std::move(path), *item));
        }
    }
    return {};
}

} // namespace

Status expand_sparse(IndexData &index, git_repository &repo, std::optional<std::string_view> only) {
    if (!index.sparse)
        return {};
    auto paths = std::make_shared<ExpandedPaths>();
    std::vector<IndexEntry> entries;
    entries.reserve(index.entries.size());
    for (const auto &entry : index.entries) {
        if (!sparse_folder(entry)) {
            entries.push_back(entry);
            continue;
        }
        if (only && !only->starts_with(entry.path))
            continue;
        auto tree = LX_TRY(tree_of(repo, entry.id));
        std::string folder(entry.path);
        if (!only) {
            LX_TRY_VOID(expand_tree(repo, *tree, folder, *paths, entries, 0));
            continue;
        }
        // One file is wanted: only its own path is walked.
        std::string rest(only->substr(folder.size()));
        git_tree_entry *raw = nullptr;
        int rc = git_tree_entry_bypath(&raw, tree.get(), rest.c_str());
        TreeEntry item(raw);
        if (rc == GIT_ENOTFOUND) {
            git_error_clear();
            continue;
        }
        LX_TRY_VOID(git(rc));
        if (git_tree_entry_type(item.get()) != GIT_OBJECT_TREE)
            entries.push_back(expanded_entry(*paths, std::string(*only), *item));
    }
    auto key = [](const IndexEntry &a, const IndexEntry &b) {
        int order = a.path.compare(b.path);
        return order != 0 ? order < 0 : a.stage() < b.stage();
    };
    std::stable_sort(entries.begin(), entries.end(), key);
    index.entries = std::move(entries);
    index.has_attributes =
        std::any_of(index.entries.begin(), index.entries.end(), [](const IndexEntry &entry) {
            return entry.path == ".gitattributes" || entry.path.ends_with("/.gitattributes");
        });
    index.sparse = false;
    struct Both {
        std::shared_ptr<const void> read, expanded;
    };
    index.storage = std::make_shared<const Both>(Both{std::move(index.storage), std::move(paths)});
    return {};
}

std::optional<IndexData> whole_index(git_repository &repo, std::optional<std::string_view> only) {
    fs::path file = git_folder(repo) / "index";
    auto index = read_index(file, only);
    // Read for one path, a sparse index has dropped the folder that may hold it.
    if (index && index->sparse && only)
        index = read_index(file);
    if (!index || !expand_sparse(*index, repo, only))
        return std::nullopt;
    if (only)
        std::erase_if(index->entries, [&](const IndexEntry &entry) { return entry.path != *only; });
    return index;
}

bool skips_worktree(const IndexData &index, std::string_view path) {
    return std::any_of(index.entries.begin(), index.entries.end(), [&](const IndexEntry &entry) {
        return entry.path == path && entry.stage() == 0 && entry.skip_worktree();
    });
}

} // namespace git
