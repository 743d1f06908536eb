#include "project/rename.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>

#include "context/build_info.h"
#include "project/items_impl.h"
#include "project/paths_impl.h"
#include "project/project.h"
#include "project/standalone_files.h"
#include "support/text.h"

namespace project {

namespace fs = std::filesystem;

bool in_data_folder(std::string_view relative) {
    std::size_t start = 0;
    for (;;) {
        std::size_t end = relative.find('/', start);
        auto segment = relative.substr(start, end == std::string_view::npos ? end : end - start);
        if (support::ascii_lower(segment) == ".lanternix")
            return true;
        if (end == std::string_view::npos)
            return false;
        start = end + 1;
    }
}

Result<HeldItem> checked_item(const WindowProject &project, std::string_view root, std::string_view path,
                              project_rename::Kind kind, std::string_view prefix) {
    auto code = [prefix](std::string_view condition) {
        return fail(std::string(prefix) + std::string(condition));
    };
    auto selected = selected_for(project.root(), fs::path(std::string(root)));
    if (!selected)
        return code("_workspace_changed");
    auto file = open_project_file(*selected, path, false);
    if (!file) {
        if (file.error() == ROOT_UNAVAILABLE)
            return fail(ROOT_UNAVAILABLE);
        return code(file.error() == "File does not exist" ? "_missing" : "_invalid");
    }
    // The item's own metadata, a link not followed: a link is neither a file nor a folder.
    struct stat info;
    if (::fstatat(file->folder.get(), file->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return code("_missing");
    if (!(kind == project_rename::Kind::file ? S_ISREG(info.st_mode) : S_ISDIR(info.st_mode)))
        return code("_invalid");
    HeldItem item{std::move(*file), *selected / std::string(path)};
    if (project.has_other_project_within(item.path))
        return code("_project_in_use");
    return item;
}

// The move and the update of the authorised paths happen under one hold of the lock, so an
// authorisation check never sees the item moved but the paths not yet following it.
Status StandaloneFiles::rename_with(std::string_view window, int folder, const fs::path &from,
                                    const fs::path &to) {
    auto files = files_.lock();
    if (!files)
        return fail("Opened files are unavailable");
    LX_TRY_VOID(project_rename::move_exclusive(folder, from.filename().native(), to.filename().native()));
    auto entry = (*files)->find(window);
    if (entry == (*files)->end())
        return {};
    const auto old_parts = components(from);
    PathSet moved;
    for (const auto &path : entry->second) {
        if (!path_within(path, from)) {
            moved.insert(path);
            continue;
        }
        auto parts = components(path);
        fs::path renamed = to;
        for (std::size_t i = old_parts.size(); i < parts.size(); ++i)
            renamed /= parts[i];
        moved.insert(std::move(renamed));
    }
    entry->second = std::move(moved);
    return {};
}

} // namespace project

namespace project_rename {

namespace {

namespace fs = std::filesystem;

bool enabled(Kind kind) {
    for (auto key : {"workspace.enabled", "workspace.editing", "workspace.fileTree.enabled",
                     "workspace.fileTree.rename.enabled"})
        if (!build_info::enabled(key))
            return false;
    return build_info::enabled(kind == Kind::file ? "workspace.fileTree.rename.files"
                                                  : "workspace.fileTree.rename.folders");
}

// The next code point of valid UTF-8 text (JSON strings always are).
char32_t next_code_point(std::string_view text, std::size_t &at) {
    unsigned char lead = text[at];
    int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t value = length == 1 ? lead : lead & (0x3F >> (length - 1));
    for (int i = 1; i < length && at + i < text.size(); ++i)
        value = (value << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    at += length;
    return value;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

bool is_control(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// The name is used exactly as sent: a leading blank is part of it.
bool acceptable_name(std::string_view name) {
    bool only_space = true;
    for (std::size_t at = 0; at < name.size();) {
        char32_t c = next_code_point(name, at);
        if (c == '/' || c == '\\' || is_control(c))
            return false;
        only_space = only_space && is_white_space(c);
    }
    if (only_space)
        return false;
    auto lower = support::ascii_lower(name);
    return lower != "." && lower != ".." && lower != ".git" && lower != ".lanternix";
}

} // namespace

Status move_exclusive(int folder, const std::string &from, const std::string &to) {
    if (from.find('\0') != std::string::npos || to.find('\0') != std::string::npos)
        return fail("rename_invalid");
    // RENAME_NOREPLACE checks and renames in one step: no other process can slip an item in
    // between a check and the rename. Both names are taken in the one opened folder, so nothing
    // swapped in on the way to it since the check can carry the rename elsewhere.
    if (::renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0)
        return {};
    return fail(errno == EEXIST ? "rename_exists" : "rename_failed");
}

Result<std::string> rename_project_item(std::string_view window, project::Workspace &workspace,
                                        project::StandaloneFiles &standalone, std::string_view root,
                                        std::string_view path, std::string_view name, Kind kind) {
    if (!enabled(kind))
        return fail("rename_disabled");
    if (!acceptable_name(name) || project::in_data_folder(path))
        return fail("rename_invalid");
    auto guard = LX_TRY(workspace.lock(window));
    auto item = LX_TRY(project::checked_item(guard, root, path, kind, "rename"));
    std::string renamed;
    if (auto slash = path.rfind('/'); slash != std::string_view::npos)
        renamed = path.substr(0, slash + 1);
    renamed += name;
    if (renamed == path)
        return renamed;
    // The new path keeps the path rules, and a link already at the new name is refused as a link
    // anywhere on a path is.
    if (!project::segments_of(renamed))
        return fail("rename_invalid");
    const std::string new_name(name);
    struct stat info;
    if (::fstatat(item.file.folder.get(), new_name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(info.st_mode))
        return fail("rename_invalid");
    LX_TRY_VOID(standalone.rename_with(window, item.file.folder.get(), item.path,
                                       item.path.parent_path() / new_name));
    return renamed;
}

} // namespace project_rename
