// git's lock on the index, held by a writer from before it changes the first working file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "git/impl.h"
#include "support/fd_io.h"

namespace git {

Result<IndexLock> IndexLock::take(git_repository &repository) {
    // The folder is the repository's own git folder (a linked worktree's, a submodule's under the
    // superproject's), so the refusal names the file to remove where it really is. It is opened
    // beneath the working tree, never through a link, where it lies there.
    const char *workdir = git_repository_workdir(&repository);
    auto folder = LX_TRY(GitFolder::open(repository, workdir ? fs::path(workdir) : git_folder(repository)));
    int fd = ::openat(folder.fd(), "index.lock", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0)
        return fail(errno == EEXIST ? index_locked((folder.shown() / "index.lock").string())
                                    : support::os_error(errno));
    ::close(fd);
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
