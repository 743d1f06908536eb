/*
 * Wraps POSIX descriptor calls so that failures come back as a Status or Result with the system's
 * message, and interrupted reads, writes and syncs are retried. Descriptor owns one descriptor and
 * closes it when dropped; the free functions taking a plain number leave it open for the caller.
 */
#include "support/fd_io.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <system_error>
#include <unistd.h>

namespace support {

std::string os_error(int code) {
    return std::generic_category().message(code);
}

Status flush(int fd) {
    while (::fsync(fd) != 0) {
        // fsync gives EINVAL for descriptors that cannot be synced, such as pipes, and this counts
        // as success.
        if (errno == EINVAL)
            return {};
        if (errno != EINTR)
            return fail(os_error(errno));
    }
    return {};
}

Descriptor &Descriptor::operator=(Descriptor &&other) noexcept {
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        // `release` empties the other object, so the two never close the same descriptor.
        fd_ = other.release();
    }
    return *this;
}

Descriptor::~Descriptor() {
    if (fd_ >= 0)
        ::close(fd_);
}

Status Descriptor::close() {
    // Given up before closing, so the destructor cannot close the number again. EINTR counts as
    // closed: Linux has freed the descriptor by then, and a retry could hit one another thread
    // just opened.
    int fd = release();
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR)
        return fail(os_error(errno));
    return {};
}

Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // A full non-blocking descriptor is waited on without a time limit; an error on it
                // shows up in the next write.
                pollfd ready{fd, POLLOUT, 0};
                if (::poll(&ready, 1, -1) >= 0 || errno == EINTR)
                    continue;
            }
            return fail(os_error(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Status write_all_to_pipe(int fd, std::string_view bytes) {
    sigset_t pipe_only, previous;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    // Writing to a pipe without a reader raises SIGPIPE, which by default ends the process. While
    // it is blocked in this thread the write just fails with EPIPE.
    pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
    Status result;
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            result = fail(os_error(errno));
            break;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (!result) {
        // Take the pending SIGPIPE off this thread before unblocking it.
        timespec zero{0, 0};
        while (sigtimedwait(&pipe_only, nullptr, &zero) > 0) {
        }
    }
    // Restores the earlier mask, so a caller that had SIGPIPE blocked keeps it blocked.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return result;
}

Result<std::string> read_bounded(int fd, std::uint64_t size_hint, std::uint64_t limit) {
    std::string bytes;
    // The hint affects the reservation alone and is capped by the limit, so a wrong size costs no
    // correctness.
    bytes.reserve(static_cast<size_t>(std::min(size_hint, limit) + 1));
    char buffer[65536];
    for (;;) {
        // bytes.size() <= limit here; the sum saturates for a limit of the type's maximum.
        std::uint64_t left = limit - bytes.size();
        // Asks for one byte past the limit to tell a file that just fits from a longer one: with
        // limit 10 and 10 bytes read, `room` is 1, and getting a byte means refusal.
        std::uint64_t room = left == UINT64_MAX ? left : left + 1;
        ssize_t n = ::read(fd, buffer, static_cast<size_t>(std::min<std::uint64_t>(sizeof buffer, room)));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(os_error(errno));
        }
        if (n == 0)
            break;
        bytes.append(buffer, static_cast<size_t>(n));
        if (bytes.size() > limit)
            return fail("File exceeds the size limit");
    }
    return bytes;
}

Result<std::vector<std::string>> folder_names(int folder_fd) {
    // closedir closes the descriptor under the listing, so a duplicate is used and the caller's
    // stays open.
    Descriptor own(::dup(folder_fd));
    if (!own.valid())
        return fail(os_error(errno));
    DIR *listing = ::fdopendir(own.get());
    if (!listing)
        return fail(os_error(errno));
    // The listing owns the descriptor from here; had fdopendir failed, `own` would still have
    // closed it.
    own.release();
    struct Closer {
        DIR *d;
        ~Closer() { ::closedir(d); }
    } closer{listing};
    // The copy shares the folder's read position, which an earlier listing may have moved.
    ::rewinddir(listing);
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on error, and only errno tells them apart, so
        // it is cleared before each call.
        errno = 0;
        const dirent *entry = ::readdir(listing);
        if (!entry) {
            if (errno != 0)
                return fail(os_error(errno));
            return names;
        }
        std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
}

} // namespace support
