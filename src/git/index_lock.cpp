// git's lock on the index, held by a writer from before it changes the first working file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "git/impl.h"
#include "project/temporaries.h"
#include "support/fd_io.h"

namespace git {

namespace {
namespace lx_git_index_lock {

// The repository's own git folder (a linked worktree's, a submodule's under the superproject's), so
// the refusal names the file to remove where it really is; opened beneath the working tree, never
// through a link, where it lies there.
Result<GitFolder> own_folder(git_repository &repository) {
    const char *workdir = git_repository_workdir(&repository);
    return GitFolder::open(repository, workdir ? fs::path(workdir) : git_folder(repository));
}

} // namespace lx_git_index_lock
} // namespace

Result<IndexLock> IndexLock::take(git_repository &repository) {
    return take(LX_TRY(lx_git_index_lock::own_folder(repository)));
}

Result<IndexLock> IndexLock::take(git_repository &repository, const BeforeLock &before) {
    return take(LX_TRY(lx_git_index_lock::own_folder(repository)), before);
}

Result<IndexLock> IndexLock::take(const GitFolder &opened, const BeforeLock &before) {
    auto folder = LX_TRY(opened.duplicate());
    if (!before) {
        int fd =
            ::openat(folder.fd(), "index.lock", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0)
            return fail(errno == EEXIST ? index_locked((folder.shown() / "index.lock").string())
                                        : support::os_error(errno));
        ::close(fd);
        return IndexLock(std::move(folder));
    }
    auto temporary = LX_TRY(project::LiveTemporary::create(folder.fd(), 0666));
    auto taken = [&]() -> Status {
        struct stat st {};
        if (::fstat(temporary.file().get(), &st) != 0)
            return fail(support::os_error(errno));
        LX_TRY_VOID(temporary.file().close());
        LX_TRY_VOID(before(folder, st));
        const char *name = temporary.name().c_str();
        if (::renameat2(folder.fd(), name, folder.fd(), "index.lock", RENAME_NOREPLACE) == 0)
            return {};
        int error = errno;
        if (error == EINVAL || error == ENOSYS) {
            // A file system without the flag: a link is made as exclusively, then the name goes.
            if (::linkat(folder.fd(), name, folder.fd(), "index.lock", 0) == 0) {
                ::unlinkat(folder.fd(), name, 0);
                return {};
            }
            error = errno;
        }
        return fail(error == EEXIST ? index_locked((folder.shown() / "index.lock").string())
                                    : support::os_error(error));
    }();
    if (!taken) {
        ::unlinkat(folder.fd(), temporary.name().c_str(), 0);
        return fail(taken.error());
    }
    return IndexLock(std::move(folder));
}

std::string IndexLock::path() const {
    return (folder_.handle_path() / "index.lock").string();
}

Status IndexLock::commit() {
    if (::renameat(folder_.fd(), "index.lock", folder_.fd(), "index") != 0)
        return fail(support::os_error(errno));
    held_ = false;
    return {};
}

void IndexLock::release() {
    if (held_)
        ::unlinkat(folder_.fd(), "index.lock", 0);
    held_ = false;
}

} // namespace git
