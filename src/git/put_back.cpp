// A switch's survey of the working files it may write, and its put-back. libgit2's checkout writes
// each path by name and reads an empty path list as every path, so the way back is written here:
// each path from the bytes that stood there, through descriptors opened beneath the project folder.
#include "git/put_back.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <set>

#include "git/sparse_checkout.h"
#include "project/held_files.h"

namespace git {

namespace fs = std::filesystem;

// The survey's and the put-back's own steps, named apart from other files' helpers.
namespace put_back_steps {

using Diff = std::unique_ptr<git_diff, Deleter<git_diff_free>>;

// An ignored file the target puts a file over is kept in memory until the switch ends; a larger
// one makes the switch refuse rather than lose it.
constexpr std::uint64_t IGNORED_LIMIT = 16u << 20;

struct Side {
    git_oid id;
    std::uint32_t mode;
};

bool same(const git_index_entry *entry, const std::optional<Side> &side) {
    if (!entry || !side)
        return !entry && !side;
    return entry->mode == side->mode && git_oid_equal(&entry->id, &side->id);
}

bool executable(std::uint32_t mode) {
    return (mode & 0111) != 0;
}

// The project folder libgit2's working tree is (its path without the trailing "/").
fs::path root_of(const char *workdir) {
    return fs::path(workdir).parent_path();
}

// What the disk holds at `path`: the file's bytes and whether it is executable, a link's target,
// or none for anything else (nothing, a folder, something unreadable).
struct OnDisk {
    project::ItemType type = project::ItemType::missing;
    std::string bytes;
    bool executable = false;
};

OnDisk on_disk(const fs::path &root, const std::string &path, std::uint64_t limit) {
    OnDisk out;
    auto item = project::open_item(root, path);
    if (!item)
        return out;
    struct stat st {};
    if (::fstatat(item->folder.get(), item->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        out.type = errno == ENOENT ? project::ItemType::missing : project::ItemType::other;
        return out;
    }
    if (S_ISDIR(st.st_mode)) {
        out.type = project::ItemType::folder;
    } else if (S_ISLNK(st.st_mode)) {
        out.type = project::ItemType::link;
        std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
        ssize_t n = ::readlinkat(item->folder.get(), item->name.c_str(), target.data(), target.size());
        if (n >= 0 && static_cast<std::size_t>(n) < target.size())
            out.bytes = target.substr(0, static_cast<std::size_t>(n));
    } else if (S_ISREG(st.st_mode)) {
        out.type = project::ItemType::file;
        out.executable = (st.st_mode & S_IXUSR) != 0;
        support::Descriptor file(
            ::openat(item->folder.get(), item->name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        auto bytes = file.valid()
                         ? support::read_bounded(file.get(), static_cast<std::uint64_t>(st.st_size), limit)
                         : Result<std::string>(fail("unreadable"));
        if (bytes)
            out.bytes = std::move(*bytes);
        else
            out.type = project::ItemType::other;
    } else {
        out.type = project::ItemType::other;
    }
    return out;
}

// The file at `path` made executable or not, as git leaves a file's mode: the read bits copied to
// the execute bits, or the execute bits cleared.
Status set_executable(const fs::path &root, const std::string &path, bool on) {
    auto item = LX_TRY(project::open_item(root, path));
    support::Descriptor file(
        ::openat(item.folder.get(), item.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!file.valid() || ::fstat(file.get(), &st) != 0)
        return fail(support::os_error(errno));
    mode_t mode = st.st_mode & 07777;
    mode_t wanted = on ? mode | ((mode & 0444) >> 2) : mode & ~mode_t(0111);
    if (wanted != mode && ::fchmod(file.get(), wanted) != 0)
        return fail(support::os_error(errno));
    return {};
}

// A link at `path` to `target`, in place of whatever file or link stands there.
Status write_link(const fs::path &root, const std::string &path, const std::string &target) {
    LX_TRY_VOID(project::make_folders(root, fs::path(path).parent_path().string()));
    auto item = LX_TRY(project::open_item(root, path));
    if (::unlinkat(item.folder.get(), item.name.c_str(), 0) != 0 && errno != ENOENT)
        return fail(support::os_error(errno));
    if (::symlinkat(target.c_str(), item.folder.get(), item.name.c_str()) != 0)
        return fail(support::os_error(errno));
    return {};
}

// The bytes libgit2 writes for a committed entry: its blob through the path's filters to the
// working tree (a link's target as it is).
Result<std::string> working_bytes(git_repository &repository, const git_oid &id, std::uint32_t mode,
                                  const std::string &path) {
    git_blob *raw = nullptr;
    LX_TRY_VOID(git(git_blob_lookup(&raw, &repository, &id)));
    Blob blob(raw);
    if (mode == GIT_FILEMODE_LINK)
        return std::string(static_cast<const char *>(git_blob_rawcontent(blob.get())),
                           static_cast<std::size_t>(git_blob_rawsize(blob.get())));
    git_buf out = GIT_BUF_INIT;
    git_blob_filter_options options = GIT_BLOB_FILTER_OPTIONS_INIT;
    int rc = git_blob_filter(&out, blob.get(), path.c_str(), &options);
    std::string bytes = rc < 0 ? std::string() : std::string(out.ptr, out.size);
    git_buf_dispose(&out);
    LX_TRY_VOID(git(rc));
    return bytes;
}

} // namespace put_back_steps

Result<PutBack> PutBack::survey(git_repository &repository, git_index &index, git_tree *from, git_tree &to,
                                const std::function<bool(std::string_view)> &written,
                                const std::string &branch) {
    using namespace put_back_steps;
    PutBack out;
    const char *workdir = git_repository_workdir(&repository);
    if (!workdir)
        return out;
    fs::path root = root_of(workdir);

    // The paths the switch changes, with each side's entry. A file that becomes a link or a folder
    // comes as a deletion and an addition of the same path.
    struct Sides {
        std::optional<Side> from, to;
    };
    std::map<std::string, Sides> changed;
    {
        git_diff *raw = nullptr;
        git_diff_options options = GIT_DIFF_OPTIONS_INIT;
        LX_TRY_VOID(git(git_diff_tree_to_tree(&raw, &repository, from, &to, &options)));
        Diff diff(raw);
        for (std::size_t k = 0, n = git_diff_num_deltas(diff.get()); k < n; ++k) {
            const git_diff_delta *delta = git_diff_get_delta(diff.get(), k);
            const git_diff_file &old_file = delta->old_file, &new_file = delta->new_file;
            // The gitlinks change as the checkout plan changes them, never through libgit2.
            if (old_file.mode == GIT_FILEMODE_COMMIT || new_file.mode == GIT_FILEMODE_COMMIT)
                continue;
            bool added = delta->status == GIT_DELTA_ADDED, deleted = delta->status == GIT_DELTA_DELETED;
            std::string path = deleted ? old_file.path : new_file.path;
            if (!written(path))
                continue;
            auto &sides = changed[path];
            if (!added)
                sides.from = Side{old_file.id, old_file.mode};
            if (!deleted)
                sides.to = Side{new_file.id, new_file.mode};
        }
    }
    if (changed.empty())
        return out;
    // git writes such a file re-encoded from the blob's UTF-8; libgit2, and the way back with it,
    // would write the blob's bytes as they are.
    for (const auto &[path, sides] : changed) {
        const char *encoding = nullptr;
        LX_TRY_VOID(git(git_attr_get(&encoding, &repository, GIT_ATTR_CHECK_FILE_THEN_INDEX, path.c_str(),
                                     "working-tree-encoding")));
        if (git_attr_value(encoding) != GIT_ATTR_VALUE_STRING)
            continue;
        std::string name(encoding);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        if (name != "utf-8" && name != "utf8")
            return fail("Lanternix does not switch where a file is kept in another encoding on the disk (\"" +
                        path + "\", working-tree-encoding " + encoding + "). Switch with `git switch " +
                        command_word(branch) + "` instead.");
    }

    // The working tree at those paths against the index, libgit2 reading only them: files that
    // differ from their entries, and untracked or ignored files at or below them.
    std::map<std::string, git_delta_t> working;
    {
        std::vector<char *> listed;
        for (const auto &[path, sides] : changed)
            listed.push_back(const_cast<char *>(path.c_str()));
        git_diff_options options = GIT_DIFF_OPTIONS_INIT;
        options.flags = GIT_DIFF_INCLUDE_UNTRACKED | GIT_DIFF_INCLUDE_IGNORED |
                        GIT_DIFF_RECURSE_UNTRACKED_DIRS | GIT_DIFF_RECURSE_IGNORED_DIRS |
                        GIT_DIFF_INCLUDE_TYPECHANGE | GIT_DIFF_DISABLE_PATHSPEC_MATCH;
        options.pathspec = {listed.data(), listed.size()};
        git_diff *raw = nullptr;
        LX_TRY_VOID(git(git_diff_index_to_workdir(&raw, &repository, &index, &options)));
        Diff diff(raw);
        for (std::size_t k = 0, n = git_diff_num_deltas(diff.get()); k < n; ++k) {
            const git_diff_delta *delta = git_diff_get_delta(diff.get(), k);
            working.emplace(delta->new_file.path ? delta->new_file.path : delta->old_file.path,
                            delta->status);
        }
    }
    // Untracked or ignored files below `path` (a folder that the target replaces with a file).
    auto untracked_below = [&](const std::string &path) {
        std::string prefix = path + "/";
        for (auto it = working.lower_bound(prefix); it != working.end() && it->first.starts_with(prefix);
             ++it)
            if (it->second == GIT_DELTA_UNTRACKED || it->second == GIT_DELTA_IGNORED)
                return true;
        return false;
    };

    std::size_t conflicts = 0;
    for (const auto &[path, sides] : changed) {
        const git_index_entry *entry = git_index_get_bypath(&index, path.c_str(), 0);
        // A gitlink the target replaces with a file leaves the index before libgit2 writes the
        // file as new; its folder, where the checkout plan lets the switch go on, is empty or gone.
        bool gitlink = entry && entry->mode == GIT_FILEMODE_COMMIT;
        if (gitlink)
            entry = nullptr;
        auto found = working.find(path);
        // Unmodified: the working file holds the index's entry (the diff lists no such path).
        git_delta_t state = found == working.end() ? GIT_DELTA_UNMODIFIED : found->second;
        bool dirty = state == GIT_DELTA_MODIFIED || state == GIT_DELTA_TYPECHANGE;
        Before before;
        if (entry && (same(entry, sides.from) || same(entry, sides.to))) {
            // git replaces an entry only over a working file that still holds it (or none); where
            // the index holds the target already it keeps the file, which libgit2 would rewrite.
            if (dirty || (same(entry, sides.to) && state == GIT_DELTA_DELETED)) {
                ++conflicts;
                continue;
            }
            if (state == GIT_DELTA_DELETED) {
                before.kind = Before::Nothing;
            } else {
                before.kind = Before::Entry;
                before.id = entry->id;
                before.mode = entry->mode;
            }
        } else if (!entry && !sides.from) {
            // A path the target adds: nothing may stand there but an ignored file, which git
            // overwrites, or the folder of files the switch removes.
            if (untracked_below(path)) {
                ++conflicts;
                continue;
            }
            if (state == GIT_DELTA_IGNORED) {
                OnDisk ignored = on_disk(root, path, IGNORED_LIMIT);
                if (ignored.type != project::ItemType::file && ignored.type != project::ItemType::link) {
                    ++conflicts;
                    continue;
                }
                before.kind = Before::Bytes;
                before.bytes = std::move(ignored.bytes);
                before.mode = ignored.type == project::ItemType::link
                                  ? GIT_FILEMODE_LINK
                                  : (ignored.executable ? GIT_FILEMODE_BLOB_EXECUTABLE : GIT_FILEMODE_BLOB);
            } else if (state != GIT_DELTA_UNMODIFIED && !(gitlink && state == GIT_DELTA_DELETED)) {
                ++conflicts;
                continue;
            } else {
                auto type = project::item_type(root, path);
                before.kind = type && *type == project::ItemType::folder ? Before::Folder : Before::Nothing;
                // libgit2 leaves a file unwritten where the folder it replaces is already gone from
                // the disk, which git writes.
                if (before.kind == Before::Nothing && from && type && *type == project::ItemType::missing) {
                    git_tree_entry *raw = nullptr;
                    if (git_tree_entry_bypath(&raw, from, path.c_str()) == 0) {
                        TreeEntry folder(raw);
                        if (git_tree_entry_type(folder.get()) == GIT_OBJECT_TREE) {
                            ++conflicts;
                            continue;
                        }
                    } else {
                        git_error_clear();
                    }
                }
            }
        } else if (!entry && !sides.to && state == GIT_DELTA_UNMODIFIED) {
            // Deleted from the index, and the target deletes it too: nothing to write.
            before.kind = Before::Nothing;
        } else {
            // The index holds a change of its own there (a staged edit, a staged deletion, an
            // intent to add), which git's switch refuses to lose.
            ++conflicts;
            continue;
        }
        out.before_.emplace(path, std::move(before));
    }
    if (conflicts)
        return fail(std::to_string(conflicts) +
                    (conflicts == 1 ? " conflict prevents checkout" : " conflicts prevent checkout"));
    return out;
}

std::vector<std::string> PutBack::restore(git_repository &repository, const std::vector<std::string> &touched,
                                          const std::vector<std::string> &unfinished) const {
    using namespace put_back_steps;
    std::vector<std::string> left;
    const char *workdir = git_repository_workdir(&repository);
    if (!workdir)
        return left;
    fs::path root = root_of(workdir);

    // The paths to look at: each one libgit2 reported (a folder it removed with the recorded paths
    // below it) and each one it meant to write and did not report.
    std::set<std::string> paths;
    auto add = [&](const std::string &path) {
        if (!before_.contains(path))
            return;
        paths.insert(path);
        std::string prefix = path + "/";
        for (auto it = before_.lower_bound(prefix); it != before_.end() && it->first.starts_with(prefix);
             ++it)
            paths.insert(it->first);
    };
    for (const auto &path : touched)
        add(path);
    for (const auto &path : unfinished)
        add(path);

    // What each of them must hold again; those that hold it already are left alone.
    struct Wanted {
        const std::string *path;
        const Before *before;
        std::string bytes;
    };
    std::vector<Wanted> removals, writes;
    for (const auto &path : paths) {
        const Before &before = before_.at(path);
        if (before.kind == Before::Folder) {
            // Its files, and the folder with them, come back at their own paths, once the file the
            // switch put in its place is gone.
            auto type = project::item_type(root, path);
            if (type && (*type == project::ItemType::file || *type == project::ItemType::link))
                removals.push_back({&path, &before, {}});
            continue;
        }
        if (before.kind == Before::Nothing) {
            auto type = project::item_type(root, path);
            if (!type) {
                // Nothing the switch wrote can be there when the way to it cannot be walked (a
                // name too long, a file where a folder would be); a link or a folder swapped is left.
                if (project::held_refusal(type.error()))
                    left.push_back(path);
                continue;
            }
            if (*type == project::ItemType::missing || *type == project::ItemType::folder)
                continue; // a folder holds files that have their own paths
            removals.push_back({&path, &before, {}});
            continue;
        }
        std::string bytes = before.bytes;
        if (before.kind == Before::Entry) {
            auto made = working_bytes(repository, before.id, before.mode, path);
            if (!made) {
                left.push_back(path);
                continue;
            }
            bytes = std::move(*made);
        }
        OnDisk now = on_disk(root, path, bytes.size());
        bool link = before.mode == GIT_FILEMODE_LINK;
        if (now.bytes == bytes &&
            (link ? now.type == project::ItemType::link
                  : now.type == project::ItemType::file && now.executable == executable(before.mode)))
            continue;
        writes.push_back({&path, &before, std::move(bytes)});
    }

    // What the switch added goes first, deepest first, with the folders it made for it; then the
    // files come back, shallowest first, as the folders they need are free again.
    std::sort(removals.begin(), removals.end(),
              [](const Wanted &a, const Wanted &b) { return *a.path > *b.path; });
    for (const auto &removal : removals) {
        if (auto removed = project::remove_file(root, *removal.path); !removed) {
            left.push_back(*removal.path);
            continue;
        }
        for (fs::path up = fs::path(*removal.path).parent_path(); !up.empty(); up = up.parent_path()) {
            auto held = before_.find(up.string());
            if (held != before_.end() && held->second.kind == Before::Folder)
                break;
            auto gone = project::remove_empty_folder(root, up.string());
            if (!gone || !*gone)
                break;
        }
    }
    for (const auto &write : writes) {
        const std::string &path = *write.path;
        Status done = [&]() -> Status {
            // A folder the switch left where the file was: empty once its added files are gone.
            if (auto type = project::item_type(root, path); type && *type == project::ItemType::folder)
                if (auto gone = project::remove_empty_folder(root, path); !gone)
                    return fail(gone.error());
            if (write.before->mode == GIT_FILEMODE_LINK)
                return write_link(root, path, write.bytes);
            LX_TRY_VOID(project::write_file(root, path, write.bytes, true));
            return set_executable(root, path, executable(write.before->mode));
        }();
        if (!done)
            left.push_back(path);
    }
    return left;
}

} // namespace git
