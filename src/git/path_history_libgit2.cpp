// One path's changes along HEAD's history through libgit2: the reference for our own reader, and
// the road for whatever that reader declines.
#include <git2.h>

#include "git/impl.h"
#include "git/path_history.h"

namespace git {

namespace {
namespace lx_git_path_history_libgit2 {

using Revwalk = std::unique_ptr<git_revwalk, Deleter<git_revwalk_free>>;

// The blob id at `path` in the first parent's tree; none when there is no parent, its tree cannot
// be read or it has no such path.
std::optional<git_oid> parent_entry(::git_commit *commit, const char *path) {
    if (git_commit_parentcount(commit) == 0)
        return std::nullopt;
    ::git_commit *raw_parent = nullptr;
    if (git_commit_parent(&raw_parent, commit, 0) < 0)
        return std::nullopt;
    Commit parent(raw_parent);
    git_tree *raw_tree = nullptr;
    if (git_commit_tree(&raw_tree, parent.get()) < 0)
        return std::nullopt;
    Tree tree(raw_tree);
    git_tree_entry *raw_entry = nullptr;
    if (git_tree_entry_bypath(&raw_entry, tree.get(), path) < 0)
        return std::nullopt;
    TreeEntry entry(raw_entry);
    return *git_tree_entry_id(entry.get());
}

} // namespace lx_git_path_history_libgit2
} // namespace

std::optional<PathHistory> path_history_through_libgit2(git_repository &repo, const std::string &path,
                                                        std::uint64_t skip, std::size_t page,
                                                        std::uint64_t walk_limit) {
    using lx_git_path_history_libgit2::Revwalk, lx_git_path_history_libgit2::parent_entry;
    git_revwalk *raw_walk = nullptr;
    if (git_revwalk_new(&raw_walk, &repo) < 0)
        return std::nullopt;
    Revwalk walk(raw_walk);
    if (git_revwalk_push_head(walk.get()) < 0)
        return std::nullopt;
    PathHistory found;
    std::uint64_t changes = 0;
    for (std::uint64_t taken = 0; taken < walk_limit; ++taken) {
        git_oid id;
        int rc = git_revwalk_next(&id, walk.get());
        if (rc == GIT_ITEROVER)
            break;
        if (rc < 0)
            return std::nullopt;
        auto loaded = load_commit(repo, id);
        if (!loaded)
            return std::nullopt;
        git_tree_entry *raw_entry = nullptr;
        if (git_tree_entry_bypath(&raw_entry, loaded->tree.get(), path.c_str()) < 0)
            continue;
        TreeEntry entry(raw_entry);
        auto before = parent_entry(loaded->commit.get(), path.c_str());
        if (before && git_oid_equal(&*before, git_tree_entry_id(entry.get())))
            continue;
        if (++changes <= skip)
            continue;
        const char *summary = git_commit_summary(loaded->commit.get());
        found.changes.push_back(PathChange{oid_text(id), summary ? summary : "",
                                           std::int64_t(git_commit_time(loaded->commit.get()))});
        if (found.changes.size() > page)
            break;
    }
    return found;
}

} // namespace git
