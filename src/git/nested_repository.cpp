// Paths that lie in another repository than the working tree's own (nested_repository.h).
#include "git/nested_repository.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "git/index.h"
#include "support/fd_io.h"

namespace git {

namespace {

// Decides whether a path of the working tree falls inside a submodule or a separate repository,
// and turns a hit into a failed Status. Both outside_nested functions give nested_folder a
// callback built on held_folder. nested_folder walks the leading folders from the outermost
// inwards and asks that callback first; it looks at the disk, through repository_folder, only
// where the index holds nothing. What the index says therefore outranks a ".git" lying in the
// folder.
constexpr std::uint32_t GITLINK = 0160000;

std::string read_small(int fd, const std::string &path) {
    support::Descriptor file(::openat(fd, path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid())
        return {};
    char buffer[1024];
    // One read of at most 1024 bytes. A failed open, a failed read and an empty file all give an
    // empty string, which the callers' prefix and length tests turn down.
    ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// What git asks of a git folder: "objects" and "refs" folders and a HEAD naming a reference or
// holding an object id. `path` is relative to `fd` unless absolute.
bool is_git_folder(int fd, const std::string &path) {
    struct stat st {};
    for (const char *folder : {"/objects", "/refs"})
        if (::fstatat(fd, (path + folder).c_str(), &st, 0) != 0 || !S_ISDIR(st.st_mode))
            return false;
    std::string head = read_small(fd, path + "/HEAD");
    if (head.starts_with("ref: refs/"))
        return true;
    // A detached HEAD: 40 lowercase hex digits plus a newline pass once trimmed, while uppercase
    // digits or any other length do not.
    head = std::string(trim(head));
    return head.size() == 40 && head.find_first_not_of("0123456789abcdef") == std::string::npos;
}

} // namespace

bool repository_folder(int fd, const std::string &name) {
    std::string git_dir = name + "/.git";
    struct stat st {};
    // Links are not followed, so a ".git" that is a symbolic link is neither a folder nor a
    // regular file below and counts as no repository.
    if (::fstatat(fd, git_dir.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    if (S_ISDIR(st.st_mode))
        return is_git_folder(fd, git_dir);
    if (!S_ISREG(st.st_mode))
        return false;
    std::string text = read_small(fd, git_dir);
    if (!text.starts_with("gitdir: "))
        return false;
    // A relative target is taken from the folder holding the ".git" file: "gitdir: ../x" in "lib"
    // becomes "lib/../x", still resolved against `fd`.
    std::string target(trim(std::string_view(text).substr(8)));
    return !target.empty() && is_git_folder(fd, target.starts_with('/') ? target : name + "/" + target);
}

HeldFolder held_folder(git_index &index, std::string_view folder) {
    std::string name(folder);
    // Stage 0 is the merged entry; 1 to 3 are the sides of a conflict.
    for (int stage = 0; stage <= 3; ++stage)
        if (const git_index_entry *entry = git_index_get_bypath(&index, name.c_str(), stage);
            entry && (entry->mode & 0170000) == GITLINK)
            return HeldFolder::Gitlink;
    std::size_t at = 0;
    // The added slash keeps "lib" from matching "library/a.c" or "lib.txt".
    bool below = git_index_find_prefix(&at, &index, (name + "/").c_str()) == 0;
    git_error_clear(); // a path the index does not hold is no error here
    return below ? HeldFolder::Files : HeldFolder::Nothing;
}

HeldFolder held_folder(const IndexData &index, std::string_view folder) {
    // Entries are in path order, byte by byte, then by stage.
    auto from = [&](std::string_view path) {
        return std::lower_bound(index.entries.begin(), index.entries.end(), path,
                                [](const IndexEntry &entry, std::string_view p) { return entry.path < p; });
    };
    for (auto it = from(folder); it != index.entries.end() && it->path == folder; ++it)
        if ((it->mode & 0170000) == GITLINK)
            return HeldFolder::Gitlink;
    // A second search is needed because names such as "lib-x" and "lib.txt" sort between "lib" and
    // "lib/".
    std::string prefix = std::string(folder) + "/";
    auto below = from(prefix);
    return below != index.entries.end() && below->path.starts_with(prefix) ? HeldFolder::Files
                                                                           : HeldFolder::Nothing;
}

std::optional<NestedFolder> nested_folder(std::string_view path, const std::filesystem::path &root,
                                          const std::function<HeldFolder(std::string_view)> &held) {
    support::Descriptor dir;
    // For "a/b/c.txt" this tries "a", then "a/b"; a path without a slash has no folder to try.
    for (auto slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
        std::string folder(path.substr(0, slash));
        switch (held(folder)) {
        case HeldFolder::Gitlink:
            return NestedFolder{std::move(folder), true};
        case HeldFolder::Files:
            // This goes on to the next slash, since a deeper folder may still be nested.
            continue; // the repository's own folder, whatever it holds besides
        case HeldFolder::Nothing:
            // The root is opened on first need and kept for the deeper folders. If it cannot be
            // opened, only gitlinks are detected.
            if (!dir.valid())
                dir = support::Descriptor(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (dir.valid() && repository_folder(dir.get(), folder))
                return NestedFolder{std::move(folder), false};
        }
    }
    return std::nullopt;
}

std::string inside_nested(std::string_view path, const NestedFolder &nested) {
    // For example: Pathspec 'lib/a.c' is in submodule 'lib'.
    return "Pathspec '" + std::string(path) + "' is in " +
           (nested.gitlink ? "submodule '" : "nested repository '") + nested.folder + "'";
}

Status outside_nested(git_repository &repository, git_index &committed, const std::filesystem::path &root,
                      std::string_view path) {
    git_index *raw = nullptr;
    int rc = git_repository_index(&raw, &repository);
    Index staged(raw);
    LX_TRY_VOID(git(rc));
    // Without force, libgit2 reads the index file again only if it changed on disk.
    LX_TRY_VOID(git(git_index_read(staged.get(), false)));
    auto nested = nested_folder(path, root, [&](std::string_view folder) {
        auto in_head = held_folder(committed, folder), in_index = held_folder(*staged, folder);
        // A gitlink on either side wins, even where the other side holds files. Nothing, and with
        // it the look at the disk, needs both sides empty.
        if (in_head == HeldFolder::Gitlink || in_index == HeldFolder::Gitlink)
            return HeldFolder::Gitlink;
        return in_head == HeldFolder::Files || in_index == HeldFolder::Files ? HeldFolder::Files
                                                                             : HeldFolder::Nothing;
    });
    if (nested)
        return fail(inside_nested(path, *nested));
    return {};
}

Status outside_nested(git_index &index, const std::filesystem::path &root, std::string_view path) {
    if (auto nested =
            nested_folder(path, root, [&](std::string_view folder) { return held_folder(index, folder); }))
        return fail(inside_nested(path, *nested));
    return {};
}

} // namespace git
