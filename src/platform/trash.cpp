#include "platform/trash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <system_error>
#include <vector>

#include "platform/shell.h"
#include "support/fd_io.h"
#include "support/random.h"
#include "support/unicode.h"

namespace platform::trash {

namespace {

namespace fs = std::filesystem;
using support::Descriptor;
using support::os_error;

// Numbered names tried in one Trash, "page.html", "page.2.html", "page.3.html", ..., before random
// ones ("page.Xq3v9TbL0c2K.html"): 62^12 of them, so the few tries after never all meet taken names.
constexpr int NAME_TRIES = 1000;
constexpr std::size_t UNIQUE_LENGTH = 12;
constexpr int UNIQUE_TRIES = 16;
constexpr std::string_view INFO_SUFFIX = ".trashinfo";
// The longest ending kept whole when a name is cut to fit: longer, it is no extension.
constexpr std::size_t EXTENSION_LIMIT = 32;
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

// The longest name the Trash's file system takes; a file system that does not say is taken to
// allow what Linux's own do.
std::size_t longest_name(int folder) {
    const long longest = ::fpathconf(folder, _PC_NAME_MAX);
    return longest > 0 && longest < NAME_MAX ? static_cast<std::size_t>(longest) : NAME_MAX;
}

// The name `name` takes in a Trash with `tag` (".2", or none for the name itself) put before its
// extensions. Where the information file's name would be longer than `longest` bytes, the part
// before the extensions (before the last one where all are too long to be one) is cut at a
// character boundary so that it fits, with the tag. Path= keeps the real name for a restore.
std::string trashed_name(const std::string &name, const std::string &tag, std::size_t longest) {
    const std::size_t first_dot = std::min(name.find('.', 1), name.size());
    const std::string whole = name.substr(0, first_dot) + tag + name.substr(first_dot);
    const std::size_t room = longest > INFO_SUFFIX.size() ? longest - INFO_SUFFIX.size() : 0;
    if (whole.size() <= room)
        return whole;
    std::size_t split = name.size();
    for (std::size_t dot : {first_dot, name.rfind('.')})
        if (dot > 0 && dot < name.size() && name.size() - dot <= EXTENSION_LIMIT) {
            split = dot;
            break;
        }
    const std::string_view base = std::string_view(name).substr(0, split);
    const std::string_view extensions = std::string_view(name).substr(split);
    // No room for a whole character of the base (a file system of very short names): the system
    // refuses the name as it is.
    if (room < tag.size() + extensions.size() + 4)
        return whole;
    const std::size_t fits = room - tag.size() - extensions.size();
    std::string_view kept = support::cut_at_char_boundary(base, fits);
    if (kept.empty()) // bytes that are no UTF-8: cut where they fill the room
        kept = base.substr(0, fits);
    return std::string(kept) + tag + std::string(extensions);
}

// The tag of the n-th name tried: none, then ".2", ".3", ..., then random letters no name in use
// has, so a Trash full of one name still takes another item of it.
Result<std::string> name_tag(int n) {
    if (n == 1)
        return std::string();
    if (n <= NAME_TRIES)
        return "." + std::to_string(n);
    try {
        return "." + support::random_text(UNIQUE_LENGTH);
    } catch (const std::exception &e) {
        return fail(e.what());
    }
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
    const std::size_t longest = longest_name(trash.info.get());
    for (int n = 1; n <= NAME_TRIES + UNIQUE_TRIES; ++n) {
        const std::string trashed = trashed_name(name, LX_TRY(name_tag(n)), longest);
        const std::string info_name = trashed + std::string(INFO_SUFFIX);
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
