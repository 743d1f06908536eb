// Which paths the repository holding a folder tracks, read from its index alone.
#include <sys/stat.h>

#include <set>

#include "git/git.h"
#include "git/impl.h"
#include "git/index.h"

namespace git {

namespace {

// The nearest folder at or above `folder` with a ".git" entry, of whatever kind: the working tree
// git would find there.
std::optional<fs::path> holding_worktree(const fs::path &folder) {
    for (fs::path at = folder;; at = at.parent_path()) {
        struct stat info {};
        if (::lstat((at / ".git").c_str(), &info) == 0)
            return at;
        if (at.empty() || at == at.parent_path())
            return std::nullopt;
    }
}

} // namespace

Result<std::vector<std::string>> tracked_paths(const fs::path &folder,
                                               const std::vector<std::string> &paths) {
    std::vector<std::string> tracked;
    if (paths.empty())
        return tracked;
    auto worktree = holding_worktree(folder);
    if (!worktree)
        return tracked;
    auto repo = LX_TRY(repository(*worktree));
    auto index = read_index(git_folder(*repo) / "index");
    if (!index)
        return fail("The repository's index cannot be read");
    std::string prefix = folder.lexically_relative(*worktree).generic_string();
    prefix = prefix == "." ? std::string() : prefix + "/";
    std::set<std::string, std::less<>> wanted;
    for (const auto &path : paths)
        wanted.insert(prefix + path);
    std::set<std::string, std::less<>> found;
    for (const auto &entry : index->entries) {
        if (entry.path.ends_with('/')) {
            // A folder of a sparse index stands for every file of its tree.
            for (auto it = wanted.lower_bound(entry.path); it != wanted.end() && it->starts_with(entry.path);
                 ++it)
                found.insert(*it);
        } else if (wanted.contains(entry.path)) {
            found.insert(std::string(entry.path));
        }
    }
    for (const auto &path : found)
        tracked.push_back(path.substr(prefix.size()));
    return tracked;
}

} // namespace git
