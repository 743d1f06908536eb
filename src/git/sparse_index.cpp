// A sparse index keeps a folder outside the checkout as one entry naming its tree. libgit2 refuses
// such an index ("sdir" is a mandatory extension), and a reader that compares entries one by one
// needs the files: the folder is expanded from its tree, as git does before a command that needs
// every entry, or only along the paths a command concerns.
#include "git/sparse_index.h"

#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "git/config_view.h"
#include "git/impl.h"

namespace git {

namespace {

constexpr std::uint32_t SPARSE_FOLDER_MODE = 040000;
constexpr std::uint16_t SKIP_WORKTREE = 0x4000;

// The paths of the expanded entries; a deque never moves the strings it holds.
using ExpandedPaths = std::deque<std::string>;

IndexEntry expanded_entry(ExpandedPaths &paths, std::string path, const git_tree_entry &item) {
    IndexEntry entry;
    entry.mode = static_cast<std::uint32_t>(git_tree_entry_filemode(&item));
    std::copy_n(git_tree_entry_id(&item)->id, entry.id.size(), entry.id.begin());
    entry.flags = 0x4000; // extended flags follow: skip-worktree
    entry.extended = SKIP_WORKTREE;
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

// Takes `count` from what one reading may still reach below sparse folders.
Status take_budget(std::size_t &budget, std::size_t count) {
    if (count > budget)
        return fail(SPARSE_TOO_LARGE);
    budget -= count;
    return {};
}

// Every file below `tree`, depth first in the tree's order, which is the index's order.
Status expand_tree(git_repository &repo, const git_tree &tree, const std::string &prefix,
                   ExpandedPaths &paths, std::vector<IndexEntry> &out, int depth, std::size_t &budget) {
    if (depth > 4096)
        return fail("tree nesting too deep");
    std::size_t count = git_tree_entrycount(&tree);
    LX_TRY_VOID(take_budget(budget, count));
    for (std::size_t k = 0; k < count; ++k) {
        const git_tree_entry *item = git_tree_entry_byindex(&tree, k);
        std::string path = prefix + git_tree_entry_name(item);
        if (git_tree_entry_type(item) == GIT_OBJECT_TREE) {
            git_tree *raw = nullptr;
            LX_TRY_VOID(git(git_tree_lookup(&raw, &repo, git_tree_entry_id(item))));
            Tree below(raw);
            LX_TRY_VOID(expand_tree(repo, *below, path + "/", paths, out, depth + 1, budget));
        } else {
            out.push_back(expanded_entry(paths, std::move(path), *item));
        }
    }
    return {};
}

// The entries and trees an expansion of `tree` reaches, each tree read once however often it is
// named, so that a folder naming one tree many times is measured before anything is made of it.
// SPARSE_LIMIT + 1 past the limit.
Result<std::size_t> expanded_size(git_repository &repo, const git_tree &tree,
                                  std::map<ObjectId, std::size_t> &known, int depth) {
    if (depth > 4096)
        return fail("tree nesting too deep");
    std::size_t total = 0;
    for (std::size_t k = 0, n = git_tree_entrycount(&tree); k < n && total <= SPARSE_LIMIT; ++k) {
        const git_tree_entry *item = git_tree_entry_byindex(&tree, k);
        ++total;
        if (git_tree_entry_type(item) != GIT_OBJECT_TREE)
            continue;
        ObjectId id;
        std::copy_n(git_tree_entry_id(item)->id, id.size(), id.begin());
        auto at = known.find(id);
        if (at == known.end()) {
            auto below = LX_TRY(tree_of(repo, id));
            at = known.emplace(id, LX_TRY(expanded_size(repo, *below, known, depth + 1))).first;
        }
        total += at->second;
    }
    return std::min(total, SPARSE_LIMIT + 1);
}

// The entries in place of the index's own, in the index's order, their paths kept beside the
// bytes the index was read from.
void replace_entries(IndexData &index, std::vector<IndexEntry> entries,
                     std::shared_ptr<ExpandedPaths> paths) {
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
    index.expanded = true;
    struct Both {
        std::shared_ptr<const void> read, expanded;
    };
    index.storage = std::make_shared<const Both>(Both{std::move(index.storage), std::move(paths)});
}

// The folders on the way to each path below `folder` (relative to it: "" for the folder itself,
// else "a/b/"), each once.
std::vector<std::string_view> folders_along(std::span<const std::string_view> paths,
                                            std::string_view folder) {
    std::vector<std::string_view> folders = {std::string_view()};
    for (auto path : paths) {
        std::string_view rest = path.substr(folder.size());
        for (auto slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/', slash + 1))
            folders.push_back(rest.substr(0, slash + 1));
    }
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    return folders;
}

} // namespace

bool sparse_folder(const IndexEntry &entry) {
    return entry.mode == SPARSE_FOLDER_MODE && entry.path.ends_with('/');
}

Status expand_sparse(IndexData &index, git_repository &repo) {
    if (!index.sparse)
        return {};
    auto paths = std::make_shared<ExpandedPaths>();
    std::map<ObjectId, std::size_t> known;
    std::size_t size = 0;
    for (const auto &entry : index.entries)
        if (sparse_folder(entry)) {
            auto tree = LX_TRY(tree_of(repo, entry.id));
            size += LX_TRY(expanded_size(repo, *tree, known, 0));
            if (size > SPARSE_LIMIT)
                return fail(SPARSE_TOO_LARGE);
        }
    std::vector<IndexEntry> entries;
    entries.reserve(index.entries.size() + size);
    std::size_t budget = SPARSE_LIMIT;
    for (const auto &entry : index.entries) {
        if (!sparse_folder(entry)) {
            entries.push_back(entry);
            continue;
        }
        auto tree = LX_TRY(tree_of(repo, entry.id));
        LX_TRY_VOID(expand_tree(repo, *tree, std::string(entry.path), *paths, entries, 0, budget));
    }
    replace_entries(index, std::move(entries), std::move(paths));
    return {};
}

Status expand_sparse(IndexData &index, git_repository &repo, std::span<const std::string_view> paths,
                     bool own) {
    if (!index.sparse)
        return {};
    std::vector<std::string_view> sorted(paths.begin(), paths.end());
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    auto stored = std::make_shared<ExpandedPaths>();
    std::vector<IndexEntry> entries;
    entries.reserve(index.entries.size());
    std::size_t budget = SPARSE_LIMIT;
    for (const auto &entry : index.entries) {
        if (!sparse_folder(entry)) {
            entries.push_back(entry);
            continue;
        }
        auto first = std::lower_bound(sorted.begin(), sorted.end(), entry.path);
        auto last = first;
        while (last != sorted.end() && last->starts_with(entry.path))
            ++last;
        if (first == last)
            continue; // nothing asked below it
        std::span<const std::string_view> below(&*first, static_cast<std::size_t>(last - first));
        // What libgit2 looks up for a path: the attribute files of the folders on its way, and the
        // path itself.
        std::vector<std::string> wanted;
        for (auto folder : folders_along(below, entry.path))
            wanted.push_back(std::string(folder) + ".gitattributes");
        if (own)
            for (auto path : below)
                wanted.emplace_back(path.substr(entry.path.size()));
        std::sort(wanted.begin(), wanted.end());
        wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
        LX_TRY_VOID(take_budget(budget, wanted.size()));
        auto tree = LX_TRY(tree_of(repo, entry.id));
        for (const auto &rest : wanted) {
            if (rest.empty())
                continue;
            git_tree_entry *raw = nullptr;
            int rc = git_tree_entry_bypath(&raw, tree.get(), rest.c_str());
            TreeEntry item(raw);
            if (rc == GIT_ENOTFOUND) {
                git_error_clear();
                continue;
            }
            LX_TRY_VOID(git(rc));
            if (git_tree_entry_type(item.get()) != GIT_OBJECT_TREE)
                entries.push_back(expanded_entry(*stored, std::string(entry.path) + rest, *item));
        }
    }
    replace_entries(index, std::move(entries), std::move(stored));
    return {};
}

bool clears_present_files(const ConfigSource &config, const fs::path &git_dir) {
    bool sparse = config.flag("core.sparsecheckout", false);
    bool expected = config.flag("sparse.expectfilesoutsideofpatterns", false);
    if (auto worktree = worktree_settings(config, git_dir)) {
        sparse = worktree->flag("core.sparsecheckout", sparse);
        expected = worktree->flag("sparse.expectfilesoutsideofpatterns", expected);
    }
    return sparse && !expected;
}

namespace {

bool is_attributes(std::string_view path) {
    return path == ".gitattributes" || path.ends_with("/.gitattributes");
}

} // namespace

AttributeSources AttributeSources::of(const ConfigSource &config, const fs::path &git_dir) {
    AttributeSources sources;
    sources.checkout_ = SparseCheckout::of(config, git_dir);
    return sources;
}

AttributeSources AttributeSources::of(git_repository &repo) {
    AttributeSources sources;
    sources.checkout_ = SparseCheckout::of(repo);
    return sources;
}

bool hide_attributes(IndexData &index, const AttributeSources &sources, const std::string &root,
                     std::span<const std::string_view> keep) {
    if (!sources.cone() || !index.has_attributes)
        return false;
    auto hidden = [&](const IndexEntry &entry) {
        if (!is_attributes(entry.path) || entry.stage() != 0 || sources.from_index(entry.path) ||
            std::find(keep.begin(), keep.end(), entry.path) != keep.end())
            return false;
        struct stat st {};
        return ::lstat((root + std::string(entry.path)).c_str(), &st) != 0;
    };
    auto removed = std::erase_if(index.entries, hidden);
    if (removed == 0)
        return false;
    index.has_attributes = std::any_of(index.entries.begin(), index.entries.end(),
                                       [](const IndexEntry &entry) { return is_attributes(entry.path); });
    index.hidden_attributes = true;
    return true;
}

void clear_present_files(IndexData &index, git_repository &repo) {
    const char *workdir = git_repository_workdir(&repo);
    auto marked = [](const IndexEntry &entry) { return entry.skip_worktree() && !sparse_folder(entry); };
    if (!workdir || std::none_of(index.entries.begin(), index.entries.end(), marked))
        return;
    git_config *raw = nullptr;
    if (git_repository_config_snapshot(&raw, &repo) < 0) {
        git_error_clear();
        return;
    }
    ConfigView config{Config(raw)};
    if (!clears_present_files(config, git_folder(repo)))
        return;
    std::string root = workdir; // with a trailing "/"
    for (auto &entry : index.entries) {
        struct stat st {};
        // Present is whatever stands there, as git's check takes it: a folder in a file's place
        // then reads as the file deleted.
        if (marked(entry) && ::lstat((root + std::string(entry.path)).c_str(), &st) == 0)
            entry.extended &= static_cast<std::uint16_t>(~SKIP_WORKTREE);
    }
}

Result<std::optional<IndexData>> whole_index(git_repository &repo, std::optional<std::string_view> only) {
    fs::path file = git_folder(repo) / "index";
    auto index = read_index(file, only);
    // Read for one path, a sparse index has dropped the folder that may hold it.
    if (index && index->sparse && only)
        index = read_index(file);
    if (!index)
        return std::optional<IndexData>();
    if (only) {
        LX_TRY_VOID(expand_sparse(*index, repo, std::span(&*only, 1), true));
        std::erase_if(index->entries, [&](const IndexEntry &entry) { return entry.path != *only; });
    } else {
        LX_TRY_VOID(expand_sparse(*index, repo));
    }
    clear_present_files(*index, repo);
    return index;
}

Result<bool> index_folder(const IndexData &index, git_repository &repo, std::string_view path) {
    std::string folder = std::string(path) + "/";
    auto below =
        std::lower_bound(index.entries.begin(), index.entries.end(), folder,
                         [](const IndexEntry &entry, const std::string &key) { return entry.path < key; });
    if (below != index.entries.end() && below->path.starts_with(folder))
        return true;
    // A folder entry above the path stands for every folder of its tree.
    for (const auto &entry : index.entries) {
        if (!sparse_folder(entry) || !folder.starts_with(entry.path))
            continue;
        auto tree = LX_TRY(tree_of(repo, entry.id));
        std::string rest = std::string(path.substr(entry.path.size()));
        git_tree_entry *raw = nullptr;
        int rc = git_tree_entry_bypath(&raw, tree.get(), rest.c_str());
        TreeEntry item(raw);
        if (rc == GIT_ENOTFOUND) {
            git_error_clear();
            return false;
        }
        LX_TRY_VOID(git(rc));
        return git_tree_entry_type(item.get()) == GIT_OBJECT_TREE;
    }
    return false;
}

bool skips_worktree(const IndexData &index, std::string_view path) {
    return std::any_of(index.entries.begin(), index.entries.end(), [&](const IndexEntry &entry) {
        return entry.path == path && entry.stage() == 0 && entry.skip_worktree();
    });
}

} // namespace git
