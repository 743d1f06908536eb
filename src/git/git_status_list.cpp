// The status list with the options of the status view: our own engine where it models the
// repository exactly, libgit2's status list everywhere else.
#include <algorithm>

#include "git/git_impl.h"
#include "git/git_index.h"

namespace git {

namespace {

// The entry's path as the status list reports it (the new path when only the index side exists).
const char *entry_path(const git_status_entry &entry) {
    if (entry.head_to_index && entry.head_to_index->old_file.path)
        return entry.head_to_index->old_file.path;
    if (entry.index_to_workdir && entry.index_to_workdir->old_file.path)
        return entry.index_to_workdir->old_file.path;
    return nullptr;
}

constexpr unsigned WORKING_TREE_BITS = GIT_STATUS_WT_NEW | GIT_STATUS_WT_MODIFIED | GIT_STATUS_WT_DELETED |
                                       GIT_STATUS_WT_TYPECHANGE | GIT_STATUS_WT_RENAMED |
                                       GIT_STATUS_WT_UNREADABLE;

// Index and working tree; every untracked file listed by itself (never an untracked folder as one
// entry); no ignored files and no rename detection in either direction.
Result<std::vector<StatusItem>> libgit2_status(git_repository &repo) {
    git_status_options options;
    git_status_options_init(&options, GIT_STATUS_OPTIONS_VERSION);
    options.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
    options.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS;
    git_status_list *raw = nullptr;
    int rc = git_status_list_new(&raw, &repo, &options);
    StatusList status(raw);
    LX_TRY_VOID(git(rc));

    // git does not look at the working file of a skip-worktree entry at all; libgit2 reports one
    // that is absent (as a sparse checkout leaves it) as deleted.
    std::vector<std::string> skipped;
    if (auto index = read_index(git_folder(repo) / "index"))
        for (const auto &entry : index->entries)
            if (entry.skip_worktree())
                skipped.emplace_back(entry.path);

    std::vector<StatusItem> items;
    size_t count = git_status_list_entrycount(status.get());
    items.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const git_status_entry *entry = git_status_byindex(status.get(), i);
        const char *path = entry ? entry_path(*entry) : nullptr;
        if (!path)
            continue;
        unsigned bits = entry->status;
        if (!skipped.empty() && std::binary_search(skipped.begin(), skipped.end(), std::string_view(path)))
            bits &= ~WORKING_TREE_BITS;
        if (bits)
            items.push_back({path, bits});
    }
    return items;
}

} // namespace

Result<std::vector<StatusItem>> status_items(git_repository &repo, StatusEngine engine) {
    ensure_libgit2();
    if (engine == StatusEngine::Automatic)
        if (auto native = LX_TRY(native_status(repo)))
            return std::move(*native);
    return libgit2_status(repo);
}

} // namespace git
