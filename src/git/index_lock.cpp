// git's lock on the index, held by a writer from before it changes the first working file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "git/impl.h"
#include "support/fd_io.h"

namespace git {

std::string index_locked(std::string_view lock) {
    std::string file = "\"" + std::string(lock) + "\"";
    return "The index is locked by another Git program, or by one that stopped before it finished. If "
           "no other Git program is running, remove " +
           file +
           " and try again. / El índice está bloqueado por otro programa de Git, o por uno que se detuvo "
           "antes de terminar. Si no hay otro programa de Git en marcha, elimina " +
           file + " y vuelve a intentarlo.";
}

Result<IndexLock> IndexLock::take(git_repository &repository) {
    // The git folder is the repository's own (a linked worktree's, a submodule's under the
    // superproject's), so the refusal names the file to remove where it really is.
    std::string path = (git_folder(repository) / "index.lock").string();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0)
        return fail(errno == EEXIST ? index_locked(path) : support::os_error(errno));
    ::close(fd);
    return IndexLock(std::move(path));
}

Status IndexLock::commit() {
    constexpr std::string_view SUFFIX = ".lock";
    std::string index = path_.substr(0, path_.size() - SUFFIX.size());
    if (::rename(path_.c_str(), index.c_str()) != 0)
        return fail(support::os_error(errno));
    path_.clear();
    return {};
}

void IndexLock::release() {
    if (!path_.empty())
        ::unlink(path_.c_str());
    path_.clear();
}

} // namespace git
