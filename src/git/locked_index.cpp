// The index read and written under git's lock on it (LockedIndex in impl.h).
#include <fcntl.h>
#include <git2/sys/repository.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "git/fault.h"
#include "git/impl.h"
#include "git/sha1.h"
#include "support/fd_io.h"

namespace git {

namespace {

// An index without entries, as git writes one (version 2): what a repository without an index file
// reads as.
std::string empty_index() {
    std::string bytes = {'D', 'I', 'R', 'C', 0, 0, 0, 2, 0, 0, 0, 0};
    Sha1 sha;
    sha.update(bytes.data(), bytes.size());
    auto id = sha.finish();
    bytes.append(reinterpret_cast<const char *>(id.data()), id.size());
    return bytes;
}

// Copies the index file into the lock file, with its modification time: libgit2 and git's racy rule
// weigh the entries against it.
Status copy_index(const GitFolder &folder) {
    support::Descriptor out(::openat(folder.fd(), "index.lock", O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
    if (!out.valid())
        return fail(support::os_error(errno));
    support::Descriptor in(::openat(folder.fd(), "index", O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in.valid()) {
        if (errno != ENOENT)
            return fail(support::os_error(errno));
        LX_TRY_VOID(support::write_all(out.get(), empty_index()));
        return out.close();
    }
    struct stat st {};
    if (::fstat(in.get(), &st) != 0)
        return fail(support::os_error(errno));
    char buffer[65536];
    while (true) {
        ssize_t n = ::read(in.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(support::os_error(errno));
        if (n == 0)
            break;
        LX_TRY_VOID(support::write_all(out.get(), std::string_view(buffer, static_cast<std::size_t>(n))));
    }
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out.get(), times) != 0)
        return fail(support::os_error(errno));
    return out.close();
}

} // namespace

Result<LockedIndex> LockedIndex::take(git_repository &repository) {
    auto locked = LX_TRY(take(repository, {}));
    smudge_to_write(repository, *locked);
    return locked;
}

Result<LockedIndex> LockedIndex::take(git_repository &repository, const IndexLock::BeforeLock &before) {
    ensure_libgit2();
    auto lock = LX_TRY(before ? IndexLock::take(repository, before) : IndexLock::take(repository));
    return read(repository, std::move(lock));
}

Result<LockedIndex> LockedIndex::take(git_repository &repository, const GitFolder &folder,
                                      const IndexLock::BeforeLock &before) {
    ensure_libgit2();
    return read(repository, LX_TRY(IndexLock::take(folder, before)));
}

Result<LockedIndex> LockedIndex::read(git_repository &repository, IndexLock lock) {
    LX_TRY_VOID(copy_index(lock.folder()));
    git_index *raw = nullptr;
    int rc = git_index_open(&raw, lock.path().c_str());
    Index index(raw);
    LX_TRY_VOID(git(rc));
    LockedIndex locked(repository, std::move(lock), std::move(index));
    LX_TRY_VOID(git(git_index_set_caps(locked.get(), GIT_INDEX_CAPABILITY_FROM_OWNER)));
    LX_TRY_VOID(fault("index-read"));
    return locked;
}

LockedIndex::~LockedIndex() {
    // The repository reads its index afresh from the file the next time it needs it.
    if (index_)
        git_repository_set_index(repository_, nullptr);
}

git_index *LockedIndex::get() {
    if (index_ && git_index_owner(index_.get()) != repository_)
        git_repository_set_index(repository_, index_.get());
    return index_.get();
}

Status LockedIndex::write() {
    LX_TRY_VOID(write_into_lock());
    return commit();
}

Status LockedIndex::write_into_lock() {
    // libgit2 writes through a lock of its own on the lock file, then renames it over the lock file.
    return git(git_index_write(get()));
}

Status LockedIndex::commit() {
    return lock_.commit();
}

} // namespace git
