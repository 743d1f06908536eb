// Staging committed contents in the repository's index without touching the working tree.
#include <cstring>

#include "git/impl.h"

namespace git {

// The entry borrows the characters of `path`, so that string must outlive it and stay unchanged.
git_index_entry index_entry(const std::string &path, const git_oid &blob, std::uint32_t file_size,
                            std::uint32_t mode) {
    git_index_entry entry;
    // Zeroing leaves the timestamps and other stat fields empty and the stage at 0, an ordinary
    // unconflicted entry.
    std::memset(&entry, 0, sizeof entry);
    entry.mode = mode;
    entry.file_size = file_size;
    entry.id = blob;
    entry.path = path.c_str();
    return entry;
}

Status update_scoped_index(git_repository &repository, const std::vector<StagedEntry> &entries) {
    auto index = LX_TRY(LockedIndex::take(repository));
    return update_scoped_index(index, entries);
}

Status update_scoped_index(LockedIndex &index, const std::vector<StagedEntry> &entries) {
    LX_TRY_VOID(add_scoped_entries(index, entries));
    return index.write();
}

// Changes only the index in memory. If an entry fails, the earlier ones stay added there, but
// update_scoped_index returns before writing.
Status add_scoped_entries(LockedIndex &index, const std::vector<StagedEntry> &entries) {
    for (const auto &staged : entries) {
        git_index_entry entry = staged.entry();
        LX_TRY_VOID(git(git_index_add(index.get(), &entry)));
    }
    return {};
}

} // namespace git
