#include "platform/trash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <system_error>
#include <vector>

#include "platform/shell.h"
#include "support/fd_io.h"

namespace platform::trash {

namespace {

namespace fs = std::filesystem;
using support::Descriptor;
using support::os_error;

// Names tried in one Trash before giving up: "page.html", "page.2.html", "page.3.html", ...
constexpr int NAME_TRIES = 1000;
// Folders walked up from the item's folder to the top of its file system, deeper than any path.
constexpr int DEPTH_LIMIT = 4096;

struct TrashFolders {
    Descriptor files, info;
};

// The folder `name` inside `at`, made with `mode` when missing; a link there is refused unless
// `follow` (the user's own home trash may be a link they made).
Result<Descriptor> open_or_make(int at, const char *name, mode_t mode, bool follow) {
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
    for (int attempt = 0; attempt < 2; ++attempt) {
        Descriptor folder(::openat(at, name, flags));
        if (folder.valid())
            return folder;
        if (errno != ENOENT)
            return fail(os_error(errno));
        // Another process may make it between the two calls: the next open finds it.
        if (::mkdirat(at, name, mode) != 0 && errno != EEXIST)
            return fail(os_error(errno));
    }
    return fail(os_error(ENOENT));
}

Result<TrashFolders> trash_folders(int trash) {
    auto files = LX_TRY(open_or_make(trash, "files", 0700, false));
    auto info = LX_TRY(open_or_make(trash, "info", 0700, false));
    return TrashFolders{std::move(files), std::move(info)};
}

// The home trash, made with the folders above it when missing. XDG ignores a relative value.
Result<TrashFolders> home_trash() {
    fs::path data;
    if (const char *xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/')
        data = xdg;
    else if (const char *home = std::getenv("HOME"); home && *home == '/')
        data = fs::path(home) / ".local/share";
    else
        return fail("No home folder for the Trash");
    std::error_code ec;
    fs::create_directories(data, ec);
    if (ec)
        return fail(ec.message());
    Descriptor opened(::open(data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!opened.valid())
        return fail(os_error(errno));
    auto trash = LX_TRY(open_or_make(opened.get(), "Trash", 0700, true));
    return trash_folders(trash.get());
}

// The top of the file system that holds `folder` (its device `device`), walked up through ".." from
// the folder itself, and how many folders up it is.
struct Top {
    Descriptor folder;
    int levels = 0;
};

Result<Top> top_of(int folder, dev_t device) {
    Descriptor current(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat here;
    if (!current.valid() || ::fstat(current.get(), &here) != 0)
        return fail(os_error(errno));
    for (int levels = 0; levels < DEPTH_LIMIT; ++levels) {
        Descriptor parent(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat above;
        if (!parent.valid() || ::fstat(parent.get(), &above) != 0)
            return fail(os_error(errno));
        if (above.st_dev != device || (above.st_dev == here.st_dev && above.st_ino == here.st_ino))
            return Top{std::move(current), levels};
        current = std::move(parent);
        here = above;
    }
    return fail(os_error(ELOOP));
}

// A trash folder of this user's own inside `at`, made private when missing: never a link, never
// another user's.
Result<Descriptor> own_folder(int at, const std::string &name) {
    auto folder = LX_TRY(open_or_make(at, name.c_str(), 0700, false));
    struct stat info;
    if (::fstat(folder.get(), &info) != 0)
        return fail(os_error(errno));
    if (info.st_uid != ::getuid())
        return fail(os_error(EPERM));
    return folder;
}

// The trash at the top of a file system: the user's folder in an administrator's shared ".Trash"
// (a real folder with the sticky bit, so no user can remove another's), else ".Trash-$uid".
Result<TrashFolders> top_trash(int top) {
    const std::string uid = std::to_string(::getuid());
    Descriptor shared(::openat(top, ".Trash", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info;
    if (shared.valid() && ::fstat(shared.get(), &info) == 0 && (info.st_mode & S_ISVTX)) {
        if (auto own = own_folder(shared.get(), uid))
            if (auto folders = trash_folders(own->get()))
                return folders;
    }
    auto own = LX_TRY(own_folder(top, ".Trash-" + uid));
    return trash_folders(own.get());
}

// The n-th name tried for `name` in a Trash: the name itself, then ".n" before its extensions.
std::string numbered(const std::string &name, int n) {
    if (n == 1)
        return name;
    const std::string suffix = "." + std::to_string(n);
    auto dot = name.find('.', 1);
    return dot == std::string::npos ? name + suffix : name.substr(0, dot) + suffix + name.substr(dot);
}

std::string information(const fs::path &recorded) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    // The path is kept as the bytes the file system has, escaped as in a URL.
    std::string path = shell::file_url(recorded).substr(std::string_view("file://").size());
    return "[Trash Info]\nPath=" + path + "\nDeletionDate=" + date + "\n";
}

// Renames without replacing; on a file system without the exclusive rename, the name is looked at
// first (a Trash is the user's own: only their own programs add to it).
int rename_exclusive(int from, const char *name, int to, const char *target) {
    if (::renameat2(from, name, to, target, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        return errno;
    struct stat existing;
    if (::fstatat(to, target, &existing, AT_SYMLINK_NOFOLLOW) == 0)
        return EEXIST;
    return ::renameat(from, name, to, target) == 0 ? 0 : errno;
}

// Reserves a name with its information file (made exclusively, so two moves never share one), then
// renames the item in under that name; the information file goes again when the move fails.
Status move_into(const TrashFolders &trash, int folder, const std::string &name, const fs::path &recorded) {
    const std::string text = information(recorded);
    for (int n = 1; n <= NAME_TRIES; ++n) {
        const std::string trashed = numbered(name, n);
        const std::string info_name = trashed + ".trashinfo";
        Descriptor info(::openat(trash.info.get(), info_name.c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!info.valid()) {
            if (errno == EEXIST)
                continue;
            return fail(os_error(errno));
        }
        // Flushed before the move, so the item is never in the Trash without its record.
        auto moved = support::write_all(info.get(), text);
        if (moved)
            moved = support::flush(info.get());
        if (moved)
            moved = info.close();
        int error = 0;
        if (moved) {
            error = rename_exclusive(folder, name.c_str(), trash.files.get(), trashed.c_str());
            if (error != 0)
                moved = fail(os_error(error));
        }
        if (moved)
            return {};
        ::unlinkat(trash.info.get(), info_name.c_str(), 0);
        if (error != EEXIST) // an entry left without its information file holds the name
            return moved;
    }
    return fail(os_error(EEXIST));
}

// The last `count` components of `path`: where the item is below the top of its file system.
fs::path last_components(const fs::path &path, int count) {
    std::vector<fs::path> parts(path.begin(), path.end());
    fs::path relative;
    for (std::size_t i = parts.size() > static_cast<std::size_t>(count) ? parts.size() - count : 0;
         i < parts.size(); ++i)
        relative /= parts[i];
    return relative;
}

} // namespace

Status move_to_trash(int folder, const std::string &name, const fs::path &original) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return fail(os_error(EINVAL));
    struct stat at;
    if (::fstat(folder, &at) != 0)
        return fail(os_error(errno));
    // Nothing under the name: refused before any Trash is made for it.
    struct stat item;
    if (::fstatat(folder, name.c_str(), &item, AT_SYMLINK_NOFOLLOW) != 0)
        return fail(os_error(errno));
    auto home = LX_TRY(home_trash());
    struct stat home_files;
    if (::fstat(home.files.get(), &home_files) != 0)
        return fail(os_error(errno));
    if (home_files.st_dev == at.st_dev) {
        auto moved = move_into(home, folder, name, original);
        // The same file system mounted twice is still another place: its own top may take it.
        if (moved || moved.error() != os_error(EXDEV))
            return moved;
    }
    auto top = LX_TRY(top_of(folder, at.st_dev));
    auto trash = LX_TRY(top_trash(top.folder.get()));
    return move_into(trash, folder, name, last_components(original, top.levels + 1));
}

} // namespace platform::trash
