// A split index handed to libgit2, which refuses the "link" extension, as the entries our own
// reader merges from it and its shared index.
#include <git2/sys/repository.h>

#include <algorithm>

#include "git/impl.h"
#include "git/index.h"

namespace git {

Status readable_index(git_repository &repo) {
    ensure_libgit2();
    fs::path git_dir = git_folder(repo);
    // A split index always has its shared index beside it: without one nothing needs reading.
    std::error_code ec;
    bool shared = false;
    for (fs::directory_iterator it(git_dir, ec), end; !ec && it != end && !shared; it.increment(ec))
        shared = it->path().filename().string().starts_with("sharedindex.");
    if (!shared)
        return {};
    auto index = read_index(git_dir / "index");
    if (!index || !index->split)
        return {}; // libgit2 reads it itself, or gives its own error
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
