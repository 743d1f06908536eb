// git's lock on the index, held by a writer from before it changes the first working file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "git/impl.h"
#include "support/fd_io.h"

namespace git {

Result<IndexLock> IndexLock::take(git_repository &repository) {
    std::string path = (git_folder(repository) / "index.lock").string();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0)
        return fail(errno == EEXIST ? std::string(INDEX_LOCKED) : support::os_error(errno));
    ::close(fd);
    return IndexLock(std::move(path));
}

void IndexLock::release() {
    if (!path_.empty())
        ::unlink(path_.c_str());
    path_.clear();
}

} // namespace git
