// The file layer every subsystem writes and reads through: size-capped reads of regular files,
// and whole-file writes that a reader sees either entirely old or entirely new.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <system_error>

#include "project/files_testing.h"
#include "project/project.h"
#include "support/digest.h"
#include "support/fd_io.h"
#include "support/random.h"

namespace project {

using support::os_error;
using support::write_all;

namespace {

std::atomic<testing::WriteFault> write_fault{nullptr};

// Closes on every path out of the function, so no descriptor leaks on an early error.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    ~Descriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }
    // Close reports its error: on some file systems a failed write only shows up here.
    Status close() {
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0 && errno != EINTR)
            return fail(os_error(errno));
        return {};
    }

private:
    int fd_;
};

Status flush_to_device(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR)
            return fail(os_error(errno));
    }
    return {};
}

// Gives the temporary file the target's name only when nothing exists there. The exclusive
// rename is one step; file systems without it fall back to a hard link, which is just as
// exclusive, and the temporary name is dropped afterwards.
Status move_exclusive(const fs::path &temporary, const fs::path &target) {
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
        return {};
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        return fail(os_error(errno));
    if (::link(temporary.c_str(), target.c_str()) != 0)
        return fail(os_error(errno));
    ::unlink(temporary.c_str());
    return {};
}

struct Temporary {
    fs::path path;
    int fd;
};

Result<Temporary> create_temporary(const fs::path &folder) {
    // Six characters from 62 make a clash rare; a few draws settle one, and a folder where every
    // draw clashes is broken in a way more draws would not fix.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name;
        try {
            name = ".tmp" + support::random_text(6);
        } catch (const std::exception &e) {
            return fail(e.what());
        }
        fs::path path = folder / name;
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0)
            return Temporary{std::move(path), fd};
        if (errno != EEXIST)
            return fail(os_error(errno));
    }
    return fail(os_error(EEXIST));
}

Status fill_temporary(int fd, const fs::path &temporary, const fs::path &target, std::string_view bytes,
                      bool replace) {
    if (replace) {
        struct stat existing;
        if (::stat(target.c_str(), &existing) == 0 && ::fchmod(fd, existing.st_mode & 07777) != 0)
            return fail(os_error(errno));
    }
    LX_TRY_VOID(write_all(fd, bytes));
    LX_TRY_VOID(flush_to_device(fd));
    if (auto fault = write_fault.load())
        LX_TRY_VOID(fault(temporary));
    return {};
}

} // namespace

Result<std::string> bounded_read(const fs::path &path, std::uint64_t limit) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return fail("File does not exist");
    // Non-blocking, so a FIFO swapped in after the check cannot hang the caller; it is refused below.
    Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (file.get() < 0)
        return fail(os_error(errno));
    if (::fstat(file.get(), &info) != 0)
        return fail(os_error(errno));
    if (!S_ISREG(info.st_mode))
        return fail("File does not exist");

    return support::read_bounded(file.get(), static_cast<std::uint64_t>(info.st_size), limit);
}

Status atomic_write(const fs::path &path, std::string_view bytes, bool replace) {
    if (path.empty() || path == path.root_path())
        return fail("File needs a parent folder");
    fs::path folder = path.parent_path();
    if (folder.empty())
        folder = ".";
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
        return fail(ec.message());

    Temporary temporary = LX_TRY(create_temporary(folder));
    Descriptor file(temporary.fd);
    // From here on the temporary name goes away on every failure: the target is never touched
    // before the final, single-step move.
    auto result = [&]() -> Status {
        LX_TRY_VOID(fill_temporary(file.get(), temporary.path, path, bytes, replace));
        LX_TRY_VOID(file.close());
        if (replace) {
            if (::rename(temporary.path.c_str(), path.c_str()) != 0)
                return fail(os_error(errno));
            return {};
        }
        return move_exclusive(temporary.path, path);
    }();
    if (!result)
        ::unlink(temporary.path.c_str());
    return result;
}

std::string digest(std::string_view bytes) {
    return support::sha256_hex(bytes);
}

namespace testing {

void set_write_fault(WriteFault fault) {
    write_fault.store(fault);
}

} // namespace testing

} // namespace project
