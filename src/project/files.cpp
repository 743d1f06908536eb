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
#include <vector>

#include "project/files_testing.h"
#include "project/paths_impl.h"
#include "project/project.h"
#include "project/temporaries.h"
#include "support/digest.h"
#include "support/fd_io.h"

namespace project {

using support::Descriptor;
using support::os_error;
using support::write_all;

namespace {

std::atomic<testing::WriteFault> write_fault{nullptr};

Status flush_to_device(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR)
            return fail(os_error(errno));
    }
    return {};
}

// A new or replaced name lives in its folder's entries: until the folder itself reaches the device,
// a power loss can bring back the old file, or no file, after a save was answered. File systems
// that cannot sync a folder say EINVAL; they have nothing to flush.
Status flush_folder(int folder) {
    return support::flush(folder);
}

// The folders that creating `folder` would add, outermost first.
std::vector<fs::path> missing_folders(const fs::path &folder) {
    std::vector<fs::path> missing;
    std::error_code ec;
    for (fs::path at = folder; !at.empty() && !fs::exists(at, ec); at = at.parent_path()) {
        missing.push_back(at);
        if (at == at.parent_path())
            break;
    }
    return {missing.rbegin(), missing.rend()};
}

// Folders made for a write are entries of their parents too: each parent is flushed, so the new
// file is not left in a folder that a power loss takes away.
Status flush_created(const std::vector<fs::path> &created) {
    for (const auto &folder : created) {
        Descriptor parent(::open(folder.parent_path().empty() ? "." : folder.parent_path().c_str(),
                                 O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!parent.valid())
            return fail(os_error(errno));
        LX_TRY_VOID(flush_folder(parent.get()));
    }
    return {};
}

// Gives the temporary file the target's name only when nothing exists there. The exclusive
// rename is one step; file systems without it fall back to a hard link, which is just as
// exclusive, and the temporary name is dropped afterwards.
Status move_exclusive(int folder, const std::string &temporary, const std::string &target) {
    if (::renameat2(folder, temporary.c_str(), folder, target.c_str(), RENAME_NOREPLACE) == 0)
        return {};
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        return fail(os_error(errno));
    if (::linkat(folder, temporary.c_str(), folder, target.c_str(), 0) != 0)
        return fail(os_error(errno));
    ::unlinkat(folder, temporary.c_str(), 0);
    return {};
}

Status fill_temporary(int folder, const fs::path &shown_folder, LiveTemporary &temporary,
                      const std::string &target, std::string_view bytes, bool replace) {
    int fd = temporary.file().get();
    if (replace) {
        struct stat existing;
        if (::fstatat(folder, target.c_str(), &existing, 0) == 0 &&
            ::fchmod(fd, existing.st_mode & 07777) != 0)
            return fail(os_error(errno));
    }
    LX_TRY_VOID(write_all(fd, bytes));
    LX_TRY_VOID(flush_to_device(fd));
    if (auto fault = write_fault.load())
        LX_TRY_VOID(fault(shown_folder / temporary.name()));
    return {};
}

// The regular file open on `file`: "File does not exist" for anything else.
Result<std::string> read_regular(const Descriptor &file, std::uint64_t limit) {
    if (!file.valid())
        return fail(os_error(errno));
    struct stat info;
    if (::fstat(file.get(), &info) != 0)
        return fail(os_error(errno));
    if (!S_ISREG(info.st_mode))
        return fail("File does not exist");
    return support::read_bounded(file.get(), static_cast<std::uint64_t>(info.st_size), limit);
}

} // namespace

Result<std::string> bounded_read(const fs::path &path, std::uint64_t limit) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return fail("File does not exist");
    // Non-blocking, so a FIFO swapped in after the check cannot hang the caller; it is refused below.
    return read_regular(Descriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)),
                        limit);
}

Result<std::string> read_at(int folder, const std::string &name, std::uint64_t limit) {
    Descriptor file(
        ::openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
    if (!file.valid()) {
        if (errno == ENOENT)
            return fail("File does not exist");
        if (errno == ELOOP)
            return fail(SYMBOLIC_LINK);
    }
    return read_regular(file, limit);
}

Status atomic_write(const fs::path &path, std::string_view bytes, bool replace) {
    if (path.empty() || path == path.root_path())
        return fail("File needs a parent folder");
    fs::path folder = path.parent_path();
    if (folder.empty())
        folder = ".";
    const auto created = missing_folders(folder);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
        return fail(ec.message());
    Descriptor opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!opened.valid())
        return fail(os_error(errno));
    LX_TRY_VOID(write_at(opened.get(), folder, path.filename().string(), bytes, replace));
    return flush_created(created);
}

Status write_at(int folder, const fs::path &shown_folder, const std::string &name, std::string_view bytes,
                bool replace) {
    LiveTemporary temporary = LX_TRY(LiveTemporary::create(folder));
    // From here on the temporary name goes away on every failure: the target is never touched
    // before the final, single-step move, and both names are taken in the one opened folder.
    auto result = [&]() -> Status {
        LX_TRY_VOID(fill_temporary(folder, shown_folder, temporary, name, bytes, replace));
        LX_TRY_VOID(temporary.file().close());
        if (replace) {
            if (::renameat(folder, temporary.name().c_str(), folder, name.c_str()) != 0)
                return fail(os_error(errno));
            return {};
        }
        return move_exclusive(folder, temporary.name(), name);
    }();
    if (!result) {
        ::unlinkat(folder, temporary.name().c_str(), 0);
        return result;
    }
    return flush_folder(folder);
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
