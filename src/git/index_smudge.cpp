// Entries git compares by content whose stat data libgit2 would trust, smudged for libgit2
// (RacySmudge and smudge_to_write in impl.h).
#include <sys/stat.h>

#include <algorithm>
#include <string_view>

#include "git/impl.h"
#include "git/index.h"

namespace git {

namespace {

// libgit2 hashes an entry whose modification time is not its file's; none is zero.
constexpr git_index_time SMUDGED = {0, 0};

// The index file's modification time (seconds), where libgit2 read the index from its file; 0 for
// one in memory or whose file is not there.
std::int64_t file_time(const git_index &index) {
    const char *path = git_index_path(&index);
    struct stat st {};
    return path && ::stat(path, &st) == 0 ? static_cast<std::int64_t>(st.st_mtim.tv_sec) : 0;
}

// Files and links at stage 0 whose working file git looks at. libgit2's entry records may be
// written to: its own smudge of racy entries writes them so.
std::vector<git_index_entry *> compared_entries(git_index &index) {
    std::vector<git_index_entry *> entries;
    for (std::size_t k = 0, n = git_index_entrycount(&index); k < n; ++k) {
        auto *entry = const_cast<git_index_entry *>(git_index_get_byindex(&index, k));
        if (entry && GIT_INDEX_ENTRY_STAGE(entry) == 0 && (entry->mode & S_IFMT) != GIT_FILEMODE_COMMIT &&
            !(entry->flags_extended &
              (GIT_INDEX_ENTRY_SKIP_WORKTREE | GIT_INDEX_ENTRY_INTENT_TO_ADD | GIT_INDEX_ENTRY_UPTODATE)))
            entries.push_back(entry);
    }
    return entries;
}

// Those of them git takes for racily clean: modified in the index file's second or later.
std::vector<git_index_entry *> racy_entries(git_index &index) {
    std::vector<git_index_entry *> racy;
    if (std::int64_t time = file_time(index))
        for (git_index_entry *entry : compared_entries(index))
            if (racily_clean(time, static_cast<std::uint32_t>(entry->mtime.seconds)))
                racy.push_back(entry);
    return racy;
}

// Smudges those of `entries` whose content no longer matches their files, as git smudges racy
// entries before it writes an index: libgit2 compares each one's content, through the filters its
// attributes ask for. The others keep their stat data.
void smudge_changed(git_repository &repository, git_index &index, std::vector<git_index_entry *> entries) {
    std::sort(entries.begin(), entries.end());
    entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
    if (entries.empty() || !git_repository_workdir(&repository))
        return;
    std::vector<git_index_time> kept;
    std::vector<char *> paths;
    for (git_index_entry *entry : entries) {
        kept.push_back(entry->mtime);
        entry->mtime = SMUDGED;
        paths.push_back(const_cast<char *>(entry->path));
    }
    git_diff_options options = GIT_DIFF_OPTIONS_INIT;
    options.flags =
        GIT_DIFF_INCLUDE_TYPECHANGE | GIT_DIFF_IGNORE_SUBMODULES | GIT_DIFF_DISABLE_PATHSPEC_MATCH;
    options.pathspec = {paths.data(), paths.size()};
    git_diff *raw = nullptr;
    int rc = git_diff_index_to_workdir(&raw, &repository, &index, &options);
    std::unique_ptr<git_diff, Deleter<git_diff_free>> diff(raw);
    if (rc < 0) {
        git_error_clear();
        return; // left smudged: whoever reads them compares their content
    }
    std::vector<std::string_view> changed;
    for (std::size_t d = 0, n = git_diff_num_deltas(diff.get()); d < n; ++d)
        if (const git_diff_delta *delta = git_diff_get_delta(diff.get(), d);
            delta && delta->status == GIT_DELTA_MODIFIED && delta->old_file.path)
            changed.emplace_back(delta->old_file.path);
    std::sort(changed.begin(), changed.end());
    for (std::size_t k = 0; k < entries.size(); ++k)
        if (!std::binary_search(changed.begin(), changed.end(), std::string_view(entries[k]->path)))
            entries[k]->mtime = kept[k];
}

} // namespace

RacySmudge::RacySmudge(git_repository &repository) {
    git_index *raw = nullptr;
    if (git_repository_index(&raw, &repository) < 0) {
        git_error_clear();
        return;
    }
    index_.reset(raw);
    // One handed over (hand_over_index) is smudged already, and has no file to read again.
    if (!git_index_path(index_.get()))
        return;
    if (git_index_read(index_.get(), false) < 0)
        git_error_clear();
    for (git_index_entry *entry : racy_entries(*index_)) {
        smudged_.emplace_back(entry->path, entry->mtime);
        entry->mtime = SMUDGED;
    }
}

RacySmudge::~RacySmudge() {
    // Looked up again: an index read anew meanwhile holds other entries, none of them smudged.
    for (const auto &[path, mtime] : smudged_) {
        auto *entry = const_cast<git_index_entry *>(git_index_get_bypath(index_.get(), path.c_str(), 0));
        if (entry && entry->mtime.seconds == SMUDGED.seconds &&
            entry->mtime.nanoseconds == SMUDGED.nanoseconds)
            entry->mtime = mtime;
        else
            git_error_clear();
    }
}

void smudge_to_write(git_repository &repository, git_index &index) {
    smudge_changed(repository, index, racy_entries(index));
}

} // namespace git
