// Project files reached only through the folder a window holds: the one road for writers and
// readers outside this module, so none of them joins a path name and lets the kernel follow it.
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "project/held_files.h"
#include "project/paths_impl.h"
#include "project/project.h"

namespace project {

namespace {

ItemType type_of(mode_t mode) {
    if (S_ISLNK(mode))
        return ItemType::link;
    if (S_ISDIR(mode))
        return ItemType::folder;
    if (S_ISREG(mode))
        return ItemType::file;
    return ItemType::other;
}

// The folder at `relative` itself, opened ("" is the root).
Result<support::Descriptor> open_folder(const fs::path &root, std::string_view relative, bool make) {
    if (relative.empty())
        return open_root(root);
    auto file = LX_TRY(open_project_file(root, relative, make));
    return open_step(file.folder.get(), file.name, make);
}

} // namespace

Status root_available(const fs::path &root) {
    LX_TRY(open_root(root));
    return {};
}

namespace {

// The bodies below serve a root given by its path (opened for the one call) and a root the request
// opened already alike.
template <class Root> Result<ItemType> type_beneath(const Root &root, std::string_view relative) {
    auto file = open_project_file(root, relative, false);
    if (!file)
        return file.error() == "File does not exist" ? Result<ItemType>(ItemType::missing)
                                                     : fail(file.error());
    struct stat info;
    if (::fstatat(file->folder.get(), file->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return ItemType::missing;
        return fail(support::os_error(errno));
    }
    return type_of(info.st_mode);
}

template <class Root>
Result<std::string> read_beneath(const Root &root, std::string_view relative, std::uint64_t limit) {
    auto file = LX_TRY(open_project_file(root, relative, false));
    return read_at(file.folder.get(), file.name, limit);
}

} // namespace

Result<ItemType> item_type(const fs::path &root, std::string_view relative) {
    if (relative.empty()) {
        LX_TRY(open_root(root));
        return ItemType::folder;
    }
    return type_beneath(root, relative);
}

Result<ItemType> item_type(const OpenedRoot &root, std::string_view relative) {
    if (relative.empty())
        return ItemType::folder;
    return type_beneath(root, relative);
}

Result<std::vector<std::pair<std::string, ItemType>>> folder_items(const fs::path &root,
                                                                   std::string_view relative) {
    return LX_TRY(HeldFolder::open(root, relative)).items();
}

Result<std::string> read_file(const fs::path &root, std::string_view relative, std::uint64_t limit) {
    return read_beneath(root, relative, limit);
}

Result<std::string> read_file(const OpenedRoot &root, std::string_view relative, std::uint64_t limit) {
    return read_beneath(root, relative, limit);
}

Status write_file(const fs::path &root, std::string_view relative, std::string_view bytes, bool replace) {
    auto file = LX_TRY(open_project_file(root, relative, true));
    if (!replace) {
        // The exclusive move would refuse a link at the name too, with "File exists"; the path
        // rules' own answer says what is wrong.
        struct stat info;
        if (::fstatat(file.folder.get(), file.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(info.st_mode))
            return fail(SYMBOLIC_LINK);
    }
    return write_at(file.folder.get(), file.shown_folder, file.name, bytes, replace);
}

Status make_folders(const fs::path &root, std::string_view relative) {
    LX_TRY(open_folder(root, relative, true));
    return {};
}

Status remove_file(const fs::path &root, std::string_view relative) {
    auto file = LX_TRY(open_project_file(root, relative, false));
    if (::unlinkat(file.folder.get(), file.name.c_str(), 0) != 0)
        return fail(support::os_error(errno));
    return {};
}

Result<bool> remove_empty_folder(const fs::path &root, std::string_view relative) {
    auto file = open_project_file(root, relative, false);
    if (!file)
        return file.error() == "File does not exist" ? Result<bool>(true) : fail(file.error());
    // The kernel removes only an empty folder, and refuses a link or a file for one.
    if (::unlinkat(file->folder.get(), file->name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT)
        return true;
    if (errno == ENOTEMPTY || errno == EEXIST || errno == ENOTDIR)
        return false;
    return fail(support::os_error(errno));
}

// ---- Folders opened once

namespace {

// One segment of a path, never a way up, across or into a link's text.
Status one_name(const std::string &name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        return fail(OUTSIDE);
    return {};
}

} // namespace

bool held_refusal(std::string_view error) {
    return error == SYMBOLIC_LINK || error == ROOT_UNAVAILABLE;
}

Result<HeldFolder> HeldFolder::open(const fs::path &root, std::string_view relative) {
    return HeldFolder(LX_TRY(open_folder(root, relative, false)));
}

Result<std::vector<std::pair<std::string, ItemType>>> HeldFolder::items(std::size_t limit) const {
    // The listing takes its own descriptor: closedir closes it, the folder's stays for fstatat.
    int listed = ::dup(folder_.get());
    if (listed < 0)
        return fail(support::os_error(errno));
    DIR *dir = ::fdopendir(listed);
    if (!dir) {
        int error = errno;
        ::close(listed);
        return fail(support::os_error(error));
    }
    // The copy shares the folder's read position: a second listing of one folder starts over.
    ::rewinddir(dir);
    std::vector<std::pair<std::string, ItemType>> items;
    int error = 0;
    while (items.size() < limit) {
        errno = 0;
        dirent *entry = ::readdir(dir);
        if (!entry) {
            error = errno;
            break;
        }
        std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat info;
        if (::fstatat(folder_.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                continue; // removed while listed
            int failed = errno;
            ::closedir(dir);
            return fail(support::os_error(failed));
        }
        items.emplace_back(std::move(name), type_of(info.st_mode));
    }
    ::closedir(dir);
    if (error != 0)
        return fail(support::os_error(error));
    return items;
}

Result<HeldFolder> HeldFolder::folder(const std::string &name) const {
    LX_TRY_VOID(one_name(name));
    return HeldFolder(LX_TRY(open_step(folder_.get(), name, false)));
}

Result<std::string> HeldFolder::read(const std::string &name, std::uint64_t limit) const {
    LX_TRY_VOID(one_name(name));
    return read_at(folder_.get(), name, limit);
}

Result<OpenedItem> open_item(const fs::path &root, std::string_view relative) {
    auto file = LX_TRY(open_project_file(root, relative, false));
    return OpenedItem{std::move(file.folder), std::move(file.name)};
}

} // namespace project
