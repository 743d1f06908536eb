// Staging committed contents in the repository's index without touching the working tree.
#include <cstring>

#include "git/impl.h"

namespace git {

git_index_entry index_entry(const std::string &path, const git_oid &blob, std::uint32_t file_size,
                            std::uint32_t mode) {
    git_index_entry entry;
    std::memset(&entry, 0, sizeof entry);
    entry.mode = mode;
    entry.file_size = file_size;
    entry.id = blob;
    entry.path = path.c_str();
    return entry;
}

Status update_scoped_index(git_repository &repository, const std::vector<StagedEntry> &entries) {
    git_index *raw = nullptr;
    int rc = git_repository_index(&raw, &repository);
    Index index(raw);
    LX_TRY_VOID(git(rc));
    // Forced, so that changes another process staged since this handle last read it survive.
    LX_TRY_VOID(git(git_index_read(index.get(), 1)));
    for (const auto &staged : entries) {
        git_index_entry entry = staged.entry();
        LX_TRY_VOID(git(git_index_add(index.get(), &entry)));
    }
    return git(git_index_write(index.get()));
}

} // namespace git
