// The rows of a superproject's gitlinks on libgit2's road, judged by our engine. libgit2 weighs a
// submodule by its own reading of the settings ("submodule.<name>.ignore" from ".gitmodules" alone,
// a submodule found only by the path ".gitmodules" names) and asks the submodule's status by its own
// rules rather than the submodule's ("status.showUntrackedFiles", a nested submodule's untracked
// content): where a setting sends the superproject to libgit2, a new commit would be hidden, or
// content git leaves alone listed. The engine's judgement needs no stat data, so it holds on that
// road too.
#include <sys/stat.h>

#include <algorithm>

#include "git/status_engine.h"
#include "git/submodules.h"

namespace git {

void judge_gitlinks(git_repository &repo, const IndexData *index, std::vector<StatusItem> &items) {
    constexpr unsigned WORKING_TREE_BITS = GIT_STATUS_WT_NEW | GIT_STATUS_WT_MODIFIED |
                                           GIT_STATUS_WT_DELETED | GIT_STATUS_WT_TYPECHANGE |
                                           GIT_STATUS_WT_RENAMED | GIT_STATUS_WT_UNREADABLE;
    const char *workdir = git_repository_workdir(&repo);
    if (!index || !workdir)
        return;
    // git looks at no folder of a skip-worktree or assumed-unchanged entry.
    std::vector<const IndexEntry *> gitlinks;
    for (const auto &entry : index->entries)
        if ((entry.mode & 0170000) == 0160000 && entry.stage() == 0 && !entry.skip_worktree() &&
            !entry.assume_valid())
            gitlinks.push_back(&entry);
    if (gitlinks.empty())
        return;
    auto settings = SubmoduleSettings::of(repo, gitmodules_place(*index, items));
    if (!settings)
        return;
    std::string root = workdir; // with a trailing "/"
    for (const IndexEntry *entry : gitlinks) {
        std::string path(entry->path);
        // A folder gone or replaced by a file reads the same to libgit2 as to the engine, but where
        // the settings ignore the submodule.
        struct stat st {};
        bool folder = ::lstat((root + path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        if (!folder && !settings->ignored(path))
            continue;
        unsigned state = 0;
        if (auto check = settings->status_check(path); check && folder) {
            auto judged = submodule_state(root + path, entry->id, *check);
            if (!judged)
                continue; // a submodule the engine does not model keeps libgit2's row
            state = *judged & ~(UNTRACKED_MARK | UNTRACKED_CONTENT_MARK);
        }
        auto row = std::find_if(items.begin(), items.end(),
                                [&](const StatusItem &item) { return item.path == path; });
        if (row != items.end()) {
            row->status = (row->status & ~WORKING_TREE_BITS) | state;
        } else if (state) {
            auto at =
                std::lower_bound(items.begin(), items.end(), path,
                                 [](const StatusItem &item, const std::string &p) { return item.path < p; });
            items.insert(at, {std::move(path), state});
        }
    }
    std::erase_if(items, [](const StatusItem &item) { return item.status == 0; });
}

} // namespace git
