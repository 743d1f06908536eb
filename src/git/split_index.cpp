// A split or sparse index handed to libgit2, which refuses their "link" and "sdir" extensions, as
// the entries our own reader merges from a split index and its shared index, or expands from a
// sparse index's folders.
#include <git2/sys/repository.h>
#include <sys/stat.h>

#include <algorithm>

#include "git/config_view.h"
#include "git/impl.h"
#include "git/index.h"
#include "git/sparse_index.h"

namespace git {

namespace {

// Whether libgit2 reads the repository's index itself. An index it reads is kept for the calls that
// follow, which would read it anyway.
bool libgit2_reads(git_repository &repo) {
    git_index *loaded = nullptr;
    if (git_repository_index(&loaded, &repo) == 0) {
        git_index_free(loaded);
        return true;
    }
    git_error_clear();
    return false;
}

// Whether libgit2's own reading keeps a skip-worktree mark that git clears: libgit2 never compares
// a marked file, where git compares one that is back in the working tree.
bool keeps_cleared_marks(git_repository &repo) {
    git_index *raw = nullptr;
    const char *workdir = git_repository_workdir(&repo);
    if (!workdir || git_repository_index(&raw, &repo) != 0) {
        git_error_clear();
        return false;
    }
    Index index(raw);
    std::vector<std::string> marked;
    for (std::size_t k = 0, n = git_index_entrycount(index.get()); k < n; ++k)
        if (const git_index_entry *entry = git_index_get_byindex(index.get(), k);
            entry->flags_extended & GIT_INDEX_ENTRY_SKIP_WORKTREE)
            marked.emplace_back(entry->path);
    if (marked.empty())
        return false;
    git_config *raw_config = nullptr;
    if (git_repository_config_snapshot(&raw_config, &repo) < 0) {
        git_error_clear();
        return false;
    }
    ConfigView config{Config(raw_config)};
    if (!clears_present_files(config, git_folder(repo)))
        return false;
    struct stat st {};
    return std::any_of(marked.begin(), marked.end(),
                       [&](const std::string &path) { return ::lstat((workdir + path).c_str(), &st) == 0; });
}

} // namespace

Status hand_over_index(git_repository &repo, const IndexData &index, const std::vector<bool> *refreshed) {
    git_index *raw = nullptr;
    LX_TRY_VOID(git(git_index_new(&raw)));
    Index memory(raw);
    for (std::size_t k = 0; k < index.entries.size(); ++k) {
        const IndexEntry &entry = index.entries[k];
        if (sparse_folder(entry))
            continue; // libgit2 has no such entry: a caller that needs its files expands it
        std::string path(entry.path);
        git_index_entry out{};
        out.ctime = {static_cast<std::int32_t>(entry.ctime_s), entry.ctime_ns};
        out.mtime = {static_cast<std::int32_t>(entry.mtime_s), entry.mtime_ns};
        // An index in memory has no time of its own, so libgit2 takes no entry for racily clean:
        // one written within the index's second is smudged, as git smudges it, to be hashed again
        // (but for one whose stat data was refreshed from a verdict on its content).
        if (racily_clean(index.file_mtime, entry.mtime_s) && !(refreshed && (*refreshed)[k]))
            out.mtime = {0, 0};
        out.dev = entry.dev;
        out.ino = entry.ino;
        out.mode = entry.mode;
        out.uid = entry.uid;
        out.gid = entry.gid;
        out.file_size = entry.size;
        std::copy(entry.id.begin(), entry.id.end(), out.id.id);
        out.flags =
            static_cast<std::uint16_t>((entry.flags & (GIT_INDEX_ENTRY_VALID | GIT_INDEX_ENTRY_STAGEMASK)) |
                                       std::min<std::size_t>(path.size(), GIT_INDEX_ENTRY_NAMEMASK));
        out.flags_extended = entry.extended & (GIT_INDEX_ENTRY_INTENT_TO_ADD | GIT_INDEX_ENTRY_SKIP_WORKTREE);
        out.path = path.c_str();
        LX_TRY_VOID(git(git_index_add(memory.get(), &out)));
    }
    git_repository_set_index(&repo, memory.get());
    return {};
}

namespace {

// The index read by ourselves where libgit2 cannot read it because it is split or sparse, expanded
// by `expand` and with the marks of present files cleared, and handed over; so is one whose marks
// libgit2 would keep where git clears them. Nothing changes for any other index: libgit2 reads it,
// or gives its own error.
// So is one that holds attribute files git does not read (hide_attributes), less those files but
// for `keep`.
template <class Expand>
Status our_reading(git_repository &repo, Expand expand, std::span<const std::string_view> keep = {}) {
    ensure_libgit2();
    bool reads = libgit2_reads(repo);
    bool marks = reads && keeps_cleared_marks(repo);
    auto sources = AttributeSources::of(repo);
    if (reads && !marks && !sources.cone())
        return {};
    auto index = read_index(git_folder(repo) / "index");
    if (!index || !(reads || index->split || index->sparse))
        return {};
    LX_TRY_VOID(expand(*index));
    clear_present_files(*index, repo);
    const char *workdir = git_repository_workdir(&repo);
    bool hidden = workdir && hide_attributes(*index, sources, workdir, keep);
    if (reads && !marks && !hidden)
        return {};
    return hand_over_index(repo, *index);
}

} // namespace

Status readable_index(git_repository &repo) {
    return our_reading(repo, [&](IndexData &read) { return expand_sparse(read, repo); });
}

Status readable_index(git_repository &repo, std::span<const std::string_view> paths, bool own) {
    return our_reading(
        repo, [&](IndexData &read) { return expand_sparse(read, repo, paths, own); },
        own ? paths : std::span<const std::string_view>());
}

Status readable_index(git_repository &repo, const IndexData &index) {
    ensure_libgit2();
    if (index.incomplete || (!index.hidden_attributes && libgit2_reads(repo) && !keeps_cleared_marks(repo)))
        return {}; // libgit2 gives its own error, or needs nothing
    return hand_over_index(repo, index);
}

} // namespace git
