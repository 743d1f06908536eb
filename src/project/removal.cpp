// The removal of an item looked at first, through a folder of our own (removal.h).
#include "project/removal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "support/fd_io.h"

namespace project {

// Named rather than anonymous: the removal's own state holds it.
namespace lx_project_removal_folder {
// A folder of this process's own, made in `folder`: empty, this user's, and closed to everyone else,
// as it must still be once opened, since its name lies where others may write.
struct OwnFolder {
    support::Descriptor fd;
    std::string name;
    struct stat st {};
};
} // namespace lx_project_removal_folder

namespace {
namespace lx_project_removal {

using lx_project_removal_folder::OwnFolder;

// The item's name inside the folder of our own.
constexpr const char *ITEM = "item";

bool same(const struct stat &st, std::uint64_t device, std::uint64_t inode) {
    return static_cast<std::uint64_t>(st.st_dev) == device && static_cast<std::uint64_t>(st.st_ino) == inode;
}

bool noted_at(int folder, const std::string &name, const NotedItem &noted, struct stat &st) {
    return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           same(st, noted.device, noted.inode) && (!noted.still || noted.still(folder, name, st));
}

int open_folder(int parent, const char *name) {
    return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Moves `from` of one opened folder to `to` of another, never over anything there.
bool move_free(int from_folder, const std::string &from, int to_folder, const std::string &to) {
    if (::renameat2(from_folder, from.c_str(), to_folder, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system without the flag: the name is looked at first, which is what it can do.
    struct stat st {};
    if (::fstatat(to_folder, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
        return false;
    return ::renameat(from_folder, from.c_str(), to_folder, to.c_str()) == 0;
}

// None, with `error` set, where no folder can be made.
std::optional<OwnFolder> make_own(int folder, const std::function<std::string()> &own_name, int &error) {
    error = EEXIST;
    for (int attempt = 0; attempt < 16; ++attempt) {
        OwnFolder own{support::Descriptor(), own_name(), {}};
        if (::mkdirat(folder, own.name.c_str(), 0700) != 0) {
            if (errno == EEXIST)
                continue;
            error = errno;
            return std::nullopt;
        }
        own.fd = support::Descriptor(open_folder(folder, own.name.c_str()));
        if (!own.fd.valid() || ::fstat(own.fd.get(), &own.st) != 0 || own.st.st_uid != ::geteuid() ||
            (own.st.st_mode & 077) != 0)
            continue; // another folder took its name at once: left alone
        auto names = support::folder_names(own.fd.get());
        if (names && names->empty())
            return own;
    }
    return std::nullopt;
}

// The folder of our own removed where its name still names it (it is empty by then).
void drop_own(int folder, const OwnFolder &own) {
    struct stat st {};
    if (::fstatat(folder, own.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == own.st.st_dev &&
        st.st_ino == own.st.st_ino)
        ::unlinkat(folder, own.name.c_str(), AT_REMOVEDIR);
}

// One folder of the tree being emptied: its descriptor while it is open, its identity, the names
// in it still to remove, and its name in the folder above.
struct Level {
    support::Descriptor fd;
    dev_t device = 0;
    ino_t inode = 0;
    std::vector<std::string> names;
    std::string name;
    bool kept = false; // something in it stayed, so it stays too
};

std::string shown(const std::vector<Level> &levels, const std::string &name) {
    std::string path;
    for (std::size_t k = 1; k < levels.size(); ++k)
        path += levels[k].name + "/";
    return path + name;
}

// Empties the opened folder `top`: every item in it and below it removed, never through a link nor
// into another file system, each folder opened beneath the one above and checked to be the folder
// its name gave a moment before. Only the deepest REMOVAL_OPEN_FOLDERS folders on the way stay open;
// one closed is opened again from the folder below it ("..") and must be the folder it was, or the
// walk stops there. The first item that stayed, and why.
Status empty_tree(support::Descriptor top) {
    struct stat top_st {};
    if (::fstat(top.get(), &top_st) != 0)
        return fail(support::os_error(errno));
    std::vector<Level> levels;
    auto top_names = support::folder_names(top.get());
    if (!top_names)
        return fail(top_names.error());
    levels.push_back({std::move(top), top_st.st_dev, top_st.st_ino, std::move(*top_names), {}, false});
    std::size_t first_open = 0; // levels from this one on are open
    Status first;
    auto keep = [&](Level &level, const std::string &name, std::string error) {
        level.kept = true;
        if (first)
            first = fail("\"" + shown(levels, name) + "\": " + error);
    };
    while (true) {
        Level &level = levels.back();
        if (level.names.empty()) {
            if (levels.size() == 1)
                break;
            Level done = std::move(levels.back());
            levels.pop_back();
            Level &above = levels.back();
            if (!above.fd.valid()) {
                support::Descriptor up(open_folder(done.fd.get(), ".."));
                struct stat st {};
                if (!up.valid() || ::fstat(up.get(), &st) != 0 || st.st_dev != above.device ||
                    st.st_ino != above.inode)
                    return fail("\"" + shown(levels, done.name) + "\" was moved while it was removed");
                above.fd = std::move(up);
                first_open = levels.size() - 1;
            }
            done.fd = support::Descriptor();
            struct stat st {};
            if (done.kept)
                above.kept = true;
            else if (::fstatat(above.fd.get(), done.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                     st.st_dev != done.device || st.st_ino != done.inode)
                keep(above, done.name, "changed while it was removed");
            else if (::unlinkat(above.fd.get(), done.name.c_str(), AT_REMOVEDIR) != 0)
                keep(above, done.name, support::os_error(errno));
            continue;
        }
        std::string name = std::move(level.names.back());
        level.names.pop_back();
        struct stat st {};
        if (::fstatat(level.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT)
                keep(level, name, support::os_error(errno));
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            if (::unlinkat(level.fd.get(), name.c_str(), 0) != 0 && errno != ENOENT)
                keep(level, name, support::os_error(errno));
            continue;
        }
        if (st.st_dev != top_st.st_dev) {
            keep(level, name, "another file system is mounted there");
            continue;
        }
        support::Descriptor inner(open_folder(level.fd.get(), name.c_str()));
        struct stat opened {};
        if (!inner.valid()) {
            if (errno != ENOENT)
                keep(level, name, support::os_error(errno));
            continue;
        }
        if (::fstat(inner.get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
            keep(level, name, "changed while it was removed");
            continue;
        }
        auto names = support::folder_names(inner.get());
        if (!names) {
            keep(level, name, names.error());
            continue;
        }
        levels.push_back({std::move(inner), st.st_dev, st.st_ino, std::move(*names), std::move(name), false});
        if (levels.size() - first_open > REMOVAL_OPEN_FOLDERS)
            levels[first_open++].fd = support::Descriptor();
    }
    return first;
}

// Where no folder of ours can be made (a full disk, which the removal is to free): the item is opened
// without following a link and checked, a folder is emptied through that opening, and its name is
// removed right after a look finds the item there still. Only an empty folder, or the file noted a
// moment before, can be lost to another item taking its name in that moment.
Result<Removal> remove_in_place(int folder, const std::string &name, const NotedItem &noted, bool contents) {
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? Result<Removal>(Removal::Missing) : fail(support::os_error(errno));
    if (!same(st, noted.device, noted.inode) || (noted.still && !noted.still(folder, name, st)))
        return Removal::Other;
    if (S_ISDIR(st.st_mode)) {
        support::Descriptor top(open_folder(folder, name.c_str()));
        struct stat opened {};
        if (!top.valid() || ::fstat(top.get(), &opened) != 0 || opened.st_ino != st.st_ino ||
            opened.st_dev != st.st_dev)
            return Removal::Other;
        if (contents)
            LX_TRY_VOID(empty_tree(std::move(top)));
        if (!noted_at(folder, name, noted, st))
            return Removal::Other;
        if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0)
            return fail(support::os_error(errno));
        return Removal::Removed;
    }
    if (::unlinkat(folder, name.c_str(), 0) != 0)
        return fail(support::os_error(errno));
    return Removal::Removed;
}

} // namespace lx_project_removal
} // namespace

struct NotedRemoval::Own {
    lx_project_removal_folder::OwnFolder folder;
};

NotedRemoval::NotedRemoval(int folder, std::function<std::string()> own_name)
    : folder_(folder), own_name_(std::move(own_name)) {}

NotedRemoval::~NotedRemoval() {
    if (own_)
        lx_project_removal::drop_own(folder_, own_->folder);
}

Result<Removal> NotedRemoval::remove(const std::string &name, const NotedItem &noted, bool contents) {
    using namespace lx_project_removal;
    struct stat st {};
    // A folder of the user's that no one else may write keeps its names as they are between a look
    // and a removal: only the user's own processes (and the superuser, who needs no race) could
    // change them. The item is removed from there at once, as it was looked at.
    if (!closed_) {
        struct stat folder_st {};
        closed_ = ::fstat(folder_, &folder_st) == 0 && folder_st.st_uid == ::geteuid() &&
                  (folder_st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    }
    if (*closed_)
        return remove_in_place(folder_, name, noted, contents);
    // Elsewhere the item is looked at where no one else can reach it: whatever stands at the name
    // goes into the folder of ours first, and back where it is not the item noted.
    if (!own_) {
        int error = 0;
        auto made = make_own(folder_, own_name_, error);
        if (!made) {
            if (error == ENOSPC || error == EDQUOT || error == EMLINK)
                return remove_in_place(folder_, name, noted, contents);
            return fail(support::os_error(error));
        }
        own_ = std::make_unique<Own>(Own{std::move(*made)});
    }
    const int own = own_->folder.fd.get();
    if (!move_free(folder_, name, own, ITEM)) {
        if (errno == ENOENT)
            return Removal::Missing;
        return fail(support::os_error(errno));
    }
    // What is in the folder of ours goes back to its name, where that is free; where it is not, the
    // folder of ours keeps it, and is left as it is.
    auto put_back = [&] {
        if (move_free(own, ITEM, folder_, name))
            return true;
        own_.reset();
        return false;
    };
    const std::string kept_in = "\"" + own_->folder.name + "\"";
    if (!noted_at(own, ITEM, noted, st)) {
        // Another item took the name between the look and the move: it stands there again, untouched.
        if (put_back())
            return Removal::Other;
        return fail("another item took its name meanwhile, and is now in " + kept_in);
    }
    Status removed;
    if (S_ISDIR(st.st_mode)) {
        support::Descriptor top(open_folder(own, ITEM));
        struct stat opened {};
        if (!top.valid() || ::fstat(top.get(), &opened) != 0 || opened.st_ino != st.st_ino ||
            opened.st_dev != st.st_dev)
            removed = fail(std::string("changed while it was removed"));
        else if (contents)
            removed = empty_tree(std::move(top));
        if (removed && ::unlinkat(own, ITEM, AT_REMOVEDIR) != 0)
            removed = fail(support::os_error(errno));
    } else if (::unlinkat(own, ITEM, 0) != 0) {
        removed = fail(support::os_error(errno));
    }
    if (!removed) {
        if (put_back())
            return fail(removed.error());
        return fail(removed.error() + "; what is left of it is in " + kept_in);
    }
    return Removal::Removed;
}

Result<Removal> remove_noted(int folder, const std::string &name, const NotedItem &noted,
                             const std::function<std::string()> &own_name, bool contents) {
    NotedRemoval removal(folder, own_name);
    return removal.remove(name, noted, contents);
}

} // namespace project
