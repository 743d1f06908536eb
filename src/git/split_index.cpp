// A split or sparse index handed to libgit2, which refuses their "link" and "sdir" extensions, as
// the entries our own reader merges from a split index and its shared index, or expands from a
// sparse index's folders.
#include <git2/sys/repository.h>

#include <algorithm>

#include "git/impl.h"
#include "git/index.h"
#include "git/sparse_index.h"

namespace git {

Status readable_index(git_repository &repo) {
    ensure_libgit2();
    // An index libgit2 reads itself is kept for the calls that follow, which would read it anyway.
    git_index *loaded = nullptr;
    if (git_repository_index(&loaded, &repo) == 0) {
        git_index_free(loaded);
        return {};
    }
    git_error_clear();
    fs::path git_dir = git_folder(repo);
    auto index = read_index(git_dir / "index");
    if (!index || !(index->split || index->sparse))
        return {}; // libgit2 gives its own error
    LX_TRY_VOID(expand_sparse(*index, repo));
    git_index *raw = nullptr;
    LX_TRY_VOID(git(git_index_new(&raw)));
    Index memory(raw);
    for (const auto &entry : index->entries) {
        std::string path(entry.path);
        git_index_entry out{};
        out.ctime = {static_cast<std::int32_t>(entry.ctime_s), entry.ctime_ns};
        out.mtime = {static_cast<std::int32_t>(entry.mtime_s), entry.mtime_ns};
        // An index in memory has no time of its own, so libgit2 takes no entry for racily clean:
        // one written within the index's second is smudged, as git smudges it, to be hashed again.
        if (index->file_mtime != 0 && static_cast<std::int64_t>(entry.mtime_s) >= index->file_mtime)
            out.mtime = {0, 0};
        out.dev = entry.dev;
        out.ino = entry.ino;
        out.mode = entry.mode;
        out.uid = entry.uid;
        out.gid = entry.gid;
        out.file_size = entry.size;
        std::copy(entry.id.begin(), entry.id.end(), out.id.id);
        out.flags = static_cast<std::uint16_t>((entry.flags & (GIT_INDEX_ENTRY_VALID | GIT_INDEX_ENTRY_STAGEMASK)) |
                                               std::min<std::size_t>(path.size(), GIT_INDEX_ENTRY_NAMEMASK));
        out.flags_extended = entry.extended & (GIT_INDEX_ENTRY_INTENT_TO_ADD | GIT_INDEX_ENTRY_SKIP_WORKTREE);
        out.path = path.c_str();
        LX_TRY_VOID(git(git_index_add(memory.get(), &out)));
    }
    git_repository_set_index(&repo, memory.get());
    return {};
}

} // namespace git
