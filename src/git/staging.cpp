// Staging and manual commits on the repository's own index; working files are never written.
#include <fcntl.h>
#include <git2/sys/index.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <set>
#include <system_error>

#include "context/build_info.h"
#include "git/author.h"
#include "git/commands.h"
#include "git/config_view.h"
#include "git/impl.h"
#include "git/nested_repository.h"
#include "git/sparse_checkout.h"
#include "git/sparse_index.h"
#include "git/switch_journal.h"
#include "git/unrun_filters.h"
#include "git/window.h"
#include "project/held_files.h"
#include "project/paths_impl.h"
#include "project/temporaries.h"
#include "support/fd_io.h"
#include "support/utf8.h"

namespace git {

namespace {

constexpr unsigned STAGED_BITS = 0x1f;
constexpr unsigned WORKING_BITS = 0x8f80;
constexpr std::string_view BUSY = "Finish the current Git operation first";

// An in-memory index holding HEAD's tree; empty on a branch without a commit.
Result<Index> head_index(git_repository &repo) {
    git_index *raw = nullptr;
    int rc = git_index_new(&raw);
    Index index(raw);
    LX_TRY_VOID(git(rc));
    if (auto head = head_oid(repo)) {
        auto commit = LX_TRY(load_commit(repo, *head));
        LX_TRY_VOID(git(git_index_read_tree(index.get(), commit.tree.get())));
    }
    return index;
}

Status ensure_idle(git_repository &repo, git_index &index) {
    if (git_index_has_conflicts(&index) || git_repository_state(&repo) != GIT_REPOSITORY_STATE_NONE)
        return fail(std::string(BUSY));
    return {};
}

bool is_gitlink(const git_index_entry &entry) {
    return (entry.mode & 0170000) == GIT_FILEMODE_COMMIT;
}

// Whether git, reading the index, clears the skip-worktree mark of a file present in the working
// tree (a sparse checkout that does not expect files outside it): it then stages that file as any
// other. Otherwise it looks at no marked entry's working file at all.
bool clears_present(git_repository &repo) {
    auto config = config_snapshot(repo);
    return config && clears_present_files(*config, git_folder(repo));
}

bool skips_worktree(const git_index_entry &entry) {
    return entry.flags_extended & GIT_INDEX_ENTRY_SKIP_WORKTREE;
}

// Whether `git add` leaves the tracked `entry` alone: outside the sparse checkout, or marked
// skip-worktree where git keeps the mark (`clears`: clears_present) or its file is absent.
bool left_alone(const git_index_entry &entry, const SparseCheckout &checkout, const fs::path &root,
                bool clears) {
    auto absent = [&] {
        auto type = project::item_type(root, entry.path);
        return type && *type == project::ItemType::missing;
    };
    return !checkout.includes(entry.path) || (skips_worktree(entry) && (!clears || absent()));
}

// The gitlinks below `prefix` ("" for every one) that `git add` looks at, whatever the status list
// shows of them: git stages a submodule's new commit even where the settings hide it.
std::vector<std::string> gitlinks_to_stage(git_index &index, std::string_view prefix,
                                           const SparseCheckout &checkout, const fs::path &root,
                                           bool clears) {
    std::vector<std::string> paths;
    for (size_t i = 0, n = git_index_entrycount(&index); i < n; ++i)
        if (const git_index_entry *entry = git_index_get_byindex(&index, i);
            GIT_INDEX_ENTRY_STAGE(entry) == 0 && is_gitlink(*entry) &&
            std::string_view(entry->path).starts_with(prefix) && !left_alone(*entry, checkout, root, clears))
            paths.emplace_back(entry->path);
    return paths;
}

// Takes `path` out of conflict as git does when it stages or resets it: the sides kept as the
// index's record for undoing the resolution.
Status settle_conflict(git_index &index, const std::string &path) {
    const git_index_entry *ancestor = nullptr, *ours = nullptr, *theirs = nullptr;
    int rc = git_index_conflict_get(&ancestor, &ours, &theirs, &index, path.c_str());
    if (rc == GIT_ENOTFOUND) {
        git_error_clear();
        return {};
    }
    LX_TRY_VOID(git(rc));
    auto mode = [](const git_index_entry *side) { return side ? side->mode : 0u; };
    auto id = [](const git_index_entry *side) { return side ? &side->id : nullptr; };
    LX_TRY_VOID(git(git_index_reuc_add(&index, path.c_str(), mode(ancestor), id(ancestor), mode(ours),
                                       id(ours), mode(theirs), id(theirs))));
    return git(git_index_conflict_remove(&index, path.c_str()));
}

// The mode of a working file's entry as git's add gives it: from the file, unless the index
// distrusts file modes or links, where the entry it replaces (a side of a conflict) keeps its own.
std::uint32_t staged_mode(git_index &index, const std::string &path, mode_t mode) {
    auto made = [](mode_t m) -> std::uint32_t {
        if (S_ISLNK(m))
            return GIT_FILEMODE_LINK;
        if (S_ISDIR(m))
            return GIT_FILEMODE_COMMIT;
        return (m & 0100) ? GIT_FILEMODE_BLOB_EXECUTABLE : GIT_FILEMODE_BLOB;
    };
    const int caps = git_index_caps(&index);
    const bool distrust_mode = caps & GIT_INDEX_CAPABILITY_NO_FILEMODE;
    const bool no_links = caps & GIT_INDEX_CAPABILITY_NO_SYMLINKS;
    std::uint32_t from_file = distrust_mode && S_ISREG(mode) ? GIT_FILEMODE_BLOB : made(mode);
    const git_index_entry *best = git_index_get_bypath(&index, path.c_str(), 0);
    if (!best) {
        // git's order of the sides: ours, the ancestor, theirs.
        const git_index_entry *ancestor = nullptr, *ours = nullptr, *theirs = nullptr;
        if (git_index_conflict_get(&ancestor, &ours, &theirs, &index, path.c_str()) == 0)
            best = ours ? ours : ancestor ? ancestor : theirs;
        git_error_clear();
    }
    if (no_links && S_ISREG(from_file) && best && S_ISLNK(best->mode))
        return best->mode;
    if (distrust_mode && S_ISREG(from_file))
        return best && S_ISREG(best->mode) ? best->mode : GIT_FILEMODE_BLOB;
    return made(from_file);
}

// The blob of the regular file open on `file` as libgit2's add writes it: through the clean
// filters its attributes ask for, else streamed as it is. A file git converts in a way libgit2
// does not is refused: the blob would differ from git's without anyone seeing it.
Result<git_oid> working_blob(git_repository &repo, const std::string &path, int file, std::uint64_t size) {
    if (auto attribute = LX_TRY(unrun_filter(repo, path)))
        return fail("\"" + path + "\" asks for " + *attribute +
                    ", which git applies and this app does not, so it is not staged here. Stage it with "
                    "`git add -- " +
                    command_word(path) + "`.");
    git_filter_list *raw_filters = nullptr;
    LX_TRY_VOID(git(git_filter_list_load(&raw_filters, &repo, nullptr, path.c_str(), GIT_FILTER_TO_ODB,
                                         GIT_FILTER_DEFAULT)));
    std::unique_ptr<git_filter_list, Deleter<git_filter_list_free>> filters(raw_filters);
    git_oid id;
    if (filters) {
        auto bytes = LX_TRY(support::read_bounded(file, size, std::numeric_limits<std::uint32_t>::max()));
        git_buf cleaned = GIT_BUF_INIT;
        int rc = git_filter_list_apply_to_buffer(&cleaned, filters.get(), bytes.data(), bytes.size());
        if (rc == 0)
            rc = git_blob_create_from_buffer(&id, &repo, cleaned.ptr, cleaned.size);
        git_buf_dispose(&cleaned);
        LX_TRY_VOID(git(rc));
        return id;
    }
    git_odb *raw_odb = nullptr;
    LX_TRY_VOID(git(git_repository_odb(&raw_odb, &repo)));
    std::unique_ptr<git_odb, Deleter<git_odb_free>> odb(raw_odb);
    git_odb_stream *raw_stream = nullptr;
    LX_TRY_VOID(git(git_odb_open_wstream(&raw_stream, odb.get(), size, GIT_OBJECT_BLOB)));
    std::unique_ptr<git_odb_stream, Deleter<git_odb_stream_free>> stream(raw_stream);
    char buffer[65536];
    for (std::uint64_t left = size; left > 0;) {
        ssize_t n = ::read(file, buffer, std::min<std::uint64_t>(left, sizeof buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(support::os_error(errno));
        if (n == 0)
            return fail("File changed while it was staged"); // shorter than when it was looked at
        LX_TRY_VOID(git(git_odb_stream_write(stream.get(), buffer, static_cast<std::size_t>(n))));
        left -= static_cast<std::uint64_t>(n);
    }
    if (char more; ::read(file, &more, 1) != 0)
        return fail("File changed while it was staged"); // longer than when it was looked at
    LX_TRY_VOID(git(git_odb_stream_finalize_write(&id, stream.get())));
    return id;
}

// Stages the working file or link at `path` as git_index_add_bypath does (its blob, stat data and
// mode, its conflict settled), but with its bytes read beneath the held project folder: libgit2
// would read it by name, through a folder of the path swapped for a link meanwhile, and write what
// lies outside the project into the repository. A link on the way: "Symbolic links are outside
// the project file scope".
Status stage_working_file(git_index &index, const fs::path &root, const std::string &path) {
    git_repository &repo = *git_index_owner(&index);
    auto at = LX_TRY(project::open_project_file(root, path, false));
    support::Descriptor file(::openat(at.folder.get(), at.name.c_str(),
                                      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat st;
    git_oid id;
    if (!file.valid() && errno == ELOOP) {
        // The link itself is staged, its target as the blob, as git stages a link.
        if (::fstatat(at.folder.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return fail(support::os_error(errno));
        std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
        ssize_t n = ::readlinkat(at.folder.get(), at.name.c_str(), target.data(), target.size());
        if (n < 0)
            return fail(support::os_error(errno));
        if (static_cast<std::size_t>(n) != target.size() - 1)
            return fail("File changed while it was staged");
        LX_TRY_VOID(git(git_blob_create_from_buffer(&id, &repo, target.data(), static_cast<std::size_t>(n))));
    } else {
        if (!file.valid())
            return fail(support::os_error(errno));
        if (::fstat(file.get(), &st) != 0)
            return fail(support::os_error(errno));
        if (!S_ISREG(st.st_mode))
            return fail(support::os_error(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
        id = LX_TRY(working_blob(repo, path, file.get(), static_cast<std::uint64_t>(st.st_size)));
    }
    const bool nanoseconds = git_libgit2_features() & GIT_FEATURE_NSEC;
    git_index_entry entry{};
    entry.ctime.seconds = static_cast<std::int32_t>(st.st_ctime);
    entry.mtime.seconds = static_cast<std::int32_t>(st.st_mtime);
    entry.ctime.nanoseconds = nanoseconds ? static_cast<std::uint32_t>(st.st_ctim.tv_nsec) : 0;
    entry.mtime.nanoseconds = nanoseconds ? static_cast<std::uint32_t>(st.st_mtim.tv_nsec) : 0;
    entry.dev = static_cast<std::uint32_t>(st.st_rdev); // as libgit2 records it
    entry.ino = static_cast<std::uint32_t>(st.st_ino);
    entry.uid = st.st_uid;
    entry.gid = st.st_gid;
    entry.file_size = static_cast<std::uint32_t>(st.st_size);
    entry.mode = staged_mode(index, path, st.st_mode);
    entry.id = id;
    entry.path = path.c_str();
    LX_TRY_VOID(git(git_index_add(&index, &entry)));
    return settle_conflict(index, path);
}

// Stages the gitlink at `path` (a gitlink of `index`, in conflict or not, or a folder it does not
// hold) as `git add` does, whatever the submodule settings say: the commit the submodule's HEAD
// names where it differs from the recorded one, the deletion where the folder is gone, whatever
// stands in its place otherwise. Where nothing is checked out there or its branch has no commit
// yet, git stages nothing; a repository whose commits libgit2 cannot name (another object format)
// is refused, as git refuses it.
Status stage_gitlink(git_index &index, const fs::path &root, const std::string &path) {
    auto type = LX_TRY(project::item_type(root, path));
    if (type == project::ItemType::missing)
        return git(git_index_remove_bypath(&index, path.c_str()));
    if (type != project::ItemType::folder)
        return stage_working_file(index, root, path);
    bool unopened = false;
    auto submodule = open_handle(root / path, nullptr, &unopened);
    if (!submodule && !unopened)
        return fail(std::move(submodule).error());
    git_oid head;
    if (!submodule || git_reference_name_to_id(&head, submodule->get(), "HEAD") < 0) {
        git_error_clear();
        return {};
    }
    const git_index_entry *recorded = git_index_get_bypath(&index, path.c_str(), 0);
    if (recorded && git_oid_equal(&recorded->id, &head))
        return {};
    LX_TRY_VOID(settle_conflict(index, path));
    git_index_entry entry = index_entry(path, head, 0, GIT_FILEMODE_COMMIT);
    return git(git_index_add(&index, &entry));
}

// Resets the index entry of `path` to HEAD's (zero file-system stamps), or removes it where HEAD has
// none, as git's reset does, a conflict included: an entry that already holds HEAD's content stays
// as it is, and the entry put back keeps the skip-worktree mark of the one it replaces, or is marked
// where the index had none and the sparse checkout leaves the path out, so that its absent file
// never reads as deleted.
Status unstage_path(git_index &index, git_index &head, const std::string &path,
                    const SparseCheckout &checkout) {
    LX_TRY_VOID(settle_conflict(index, path));
    const git_index_entry *current = git_index_get_bypath(&index, path.c_str(), 0);
    if (const git_index_entry *committed = git_index_get_bypath(&head, path.c_str(), 0)) {
        if (current && git_oid_equal(&current->id, &committed->id) && current->mode == committed->mode &&
            !(current->flags_extended & GIT_INDEX_ENTRY_INTENT_TO_ADD))
            return {};
        bool marked =
            current ? current->flags_extended & GIT_INDEX_ENTRY_SKIP_WORKTREE : !checkout.includes(path);
        git_index_entry entry = index_entry(path, committed->id, committed->file_size, committed->mode);
        if (marked)
            entry.flags_extended |= GIT_INDEX_ENTRY_SKIP_WORKTREE;
        return git(git_index_add(&index, &entry));
    }
    if (current)
        return git(git_index_remove_bypath(&index, path.c_str()));
    return {};
}

// Paths git does not stage: outside the sparse checkout, where git stages nothing, or (without one)
// marked skip-worktree. The refusal says how to bring them in.
std::string not_staged(const SparseCheckout &checkout, const std::vector<std::string> &paths) {
    std::string named = "\"" + paths.front() + "\"";
    if (!checkout.on() || (paths.size() == 1 && checkout.includes(paths.front())))
        return named +
               " is marked skip-worktree, and git stages nothing there. Clear the mark with `git "
               "update-index --no-skip-worktree " +
               command_word(paths.front()) + "`, then try again.";
    std::vector<std::string> folders;
    std::set<std::string> seen;
    for (const auto &path : paths)
        if (auto folder = command_word(checkout.widening(path)); seen.insert(folder).second)
            folders.push_back(std::move(folder));
    // A long list is cut: the command stays one the user can run.
    constexpr std::size_t NAMED = 8;
    std::string command = "`git sparse-checkout add";
    for (std::size_t k = 0; k < folders.size() && k < NAMED; ++k)
        command += " " + folders[k];
    command += "`";
    if (folders.size() > NAMED)
        command += " and the other " + std::to_string(folders.size() - NAMED) + " folders";
    if (paths.size() == 1)
        return named +
               " is outside the sparse checkout, where git stages nothing. Add it to the checkout with " +
               command + ", then try again.";
    return named + " and " + std::to_string(paths.size() - 1) +
           " more files are outside the sparse checkout, where git stages nothing. Add them to the checkout "
           "with " +
           command + ", then try again.";
}

bool within_folder(std::string_view path, std::string_view folder) {
    return path == folder ||
           (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

// Whether every change from `parent` to `tree` is a gitlink's while "diff.ignoreSubmodules" is
// "all": git's commit then finds nothing to commit, whatever the status shows staged.
Result<bool> only_ignored_gitlinks(git_repository &repo, git_tree &parent, git_tree &tree) {
    auto config = config_snapshot(repo);
    if (!config || WorktreeLayered(*config, worktree_settings(*config, git_folder(repo)))
                           .text("diff.ignoreSubmodules") != "all")
        return false;
    git_diff *raw = nullptr;
    git_diff_options options = GIT_DIFF_OPTIONS_INIT;
    int rc = git_diff_tree_to_tree(&raw, &repo, &parent, &tree, &options);
    std::unique_ptr<git_diff, Deleter<git_diff_free>> diff(raw);
    LX_TRY_VOID(git(rc));
    for (std::size_t k = 0, n = git_diff_num_deltas(diff.get()); k < n; ++k) {
        const git_diff_delta *delta = git_diff_get_delta(diff.get(), k);
        for (auto mode : {delta->old_file.mode, delta->new_file.mode})
            if (mode != GIT_FILEMODE_UNREADABLE && mode != GIT_FILEMODE_COMMIT)
                return false;
    }
    return true;
}

// A branch switch left unfinished in the repository (its process killed) leaves HEAD on one branch
// while the index or the working files are on the other. A writer of the index or of a commit
// ends it first where it is provably this user's own, and otherwise refuses, naming its record.
Status no_switch_under_way(WindowRepository &w) {
    LX_TRY_VOID(recover_switch(*w.repository, w.root));
    return {};
}

// HEAD and the reference it names, locked: the transaction, and the reference a commit moves
// (the branch, or HEAD itself where it is detached).
struct HeadLocks {
    Transaction transaction;
    std::string moved;
};

Result<HeadLocks> lock_head(git_repository &repo) {
    HeadLocks held;
    git_transaction *raw = nullptr;
    LX_TRY_VOID(git(git_transaction_new(&raw, &repo)));
    held.transaction.reset(raw);
    LX_TRY_VOID(git(git_transaction_lock_ref(held.transaction.get(), "HEAD")));
    git_reference *raw_head = nullptr;
    LX_TRY_VOID(git(git_reference_lookup(&raw_head, &repo, "HEAD")));
    Reference head(raw_head);
    held.moved = git_reference_type(head.get()) == GIT_REFERENCE_SYMBOLIC
                     ? std::string(git_reference_symbolic_target(head.get()))
                     : std::string("HEAD");
    if (held.moved != "HEAD")
        LX_TRY_VOID(git(git_transaction_lock_ref(held.transaction.get(), held.moved.c_str())));
    return held;
}

Status require(std::initializer_list<const char *> keys) {
    for (auto key : keys)
        if (!build_info::enabled(key))
            return fail("operation_disabled");
    return {};
}

} // namespace

Status git_stage(project::Workspace &workspace, std::string_view window, std::string_view path, bool staged) {
    auto w = LX_TRY(window_project_repository(workspace, window));
    LX_TRY(project::resolve(w.root, path));
    LX_TRY_VOID(no_switch_under_way(w));
    auto index = LX_TRY(LockedIndex::take(*w.repository));
    LX_TRY_VOID(outside_nested(*index, w.root, path));
    auto checkout = SparseCheckout::of(*w.repository);
    std::string name(path);
    if (staged) {
        auto type = LX_TRY(project::item_type(w.root, name));
        // Staging a file git leaves out would stage its deletion, or a private edit with its mark
        // dropped.
        const git_index_entry *entry = git_index_get_bypath(index.get(), name.c_str(), 0);
        if (!checkout.includes(name) ||
            (entry && skips_worktree(*entry) &&
             (type == project::ItemType::missing || !clears_present(*w.repository))))
            return fail(not_staged(checkout, {name}));
        // A folder without an entry of its own is a gitlink in conflict or a repository of its own:
        // git stages the commit its HEAD names, never its deletion.
        if ((entry && is_gitlink(*entry)) || (!entry && type == project::ItemType::folder))
            LX_TRY_VOID(stage_gitlink(*index, w.root, name));
        else if (type == project::ItemType::file) {
            LX_TRY_VOID(line_ends_fetched(*w.repository, *index, [&](const char *at) { return at == name; }));
            LX_TRY_VOID(stage_working_file(*index, w.root, name));
        } else {
            LX_TRY_VOID(git(git_index_remove_bypath(index.get(), name.c_str())));
        }
        return index.write();
    }
    // Unstaging matches the path literally: the path itself, or everything under it when it names a
    // folder. Handed to libgit2 as a pathspec, "emails/[ab].html" would unstage "emails/a.html".
    auto head = LX_TRY(head_index(*w.repository));
    std::set<std::string> paths;
    for (git_index *from : {index.get(), head.get()}) {
        for (size_t i = 0, n = git_index_entrycount(from); i < n; ++i) {
            const git_index_entry *entry = git_index_get_byindex(from, i);
            if (within_folder(entry->path, name))
                paths.insert(entry->path);
        }
    }
    for (const auto &entry : paths)
        LX_TRY_VOID(unstage_path(*index, *head, entry, checkout));
    return index.write();
}

namespace {

bool our_temporary(std::string_view path) {
    const auto slash = path.rfind('/');
    const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    return project::temporary_name(name) || project::switch_temporary_name(name);
}

// Stages (or, with `staged` false, unstages) every change below `prefix` ("" for the whole tree) as
// git's `add` does, the changed paths as the status lists them: git's racy rule decides there, in
// one place, which files may have changed, where libgit2's own walk would decide it otherwise.
// Changes outside the sparse checkout stay unstaged, and a new file there fails the command, as in
// git; gitlinks below `prefix` and repositories of their own are staged as `git add` stages them,
// whatever the status shows of them. Every path is checked before anything changes. `every`
// (staging the whole tree) takes names that are not UTF-8 too, which git stages like any other.
Status change_below(WindowRepository &w, LockedIndex &index, std::string_view prefix, bool staged, bool every) {
    auto items = LX_TRY(status_items(*w.repository));
    auto checkout = SparseCheckout::of(*w.repository);
    std::vector<std::string> kept, outside, repositories;
    for (auto &item : items) {
        if ((!every && !support::is_utf8(item.path)) || !item.path.starts_with(prefix) ||
            !(item.status & (staged ? WORKING_BITS : STAGED_BITS)))
            continue;
        // A file a write or a switch of ours keeps beside the working files while it runs (or that
        // a killed one left before its sweep) is never the user's change.
        if (staged && (item.status & GIT_STATUS_WT_NEW) && our_temporary(item.path))
            continue;
        if (staged && !checkout.includes(item.path)) {
            if (item.status & GIT_STATUS_WT_NEW)
                outside.push_back(std::move(item.path));
            continue;
        }
        // A repository of its own, listed with a slash: git stages the commit its HEAD names.
        if (item.path.ends_with('/')) {
            item.path.pop_back();
            repositories.push_back(std::move(item.path));
            continue;
        }
        kept.push_back(std::move(item.path));
    }
    std::vector<std::string> gitlinks;
    if (staged) {
        gitlinks = gitlinks_to_stage(*index, prefix, checkout, w.root, clears_present(*w.repository));
        gitlinks.insert(gitlinks.end(), repositories.begin(), repositories.end());
        std::erase_if(kept, [&](const std::string &path) {
            return std::find(gitlinks.begin(), gitlinks.end(), path) != gitlinks.end();
        });
    }
    if (!outside.empty())
        return fail(not_staged(checkout, outside));
    // The folders on the way must be the project's own. Staging everything stages a link itself as
    // git does (its target as the blob); a folder's staging refuses one, as it always has.
    for (const auto *paths : {&kept, &gitlinks})
        for (const auto &changed : *paths) {
            const auto slash = changed.rfind('/');
            if (!every)
                LX_TRY(project::resolve(w.root, changed));
            else if (slash != std::string::npos)
                LX_TRY(project::resolve(w.root, std::string_view(changed).substr(0, slash)));
        }

    if (staged) {
        std::vector<std::string_view> added(kept.begin(), kept.end());
        std::sort(added.begin(), added.end());
        LX_TRY_VOID(line_ends_fetched(*w.repository, *index, [&](const char *path) {
            return std::binary_search(added.begin(), added.end(), std::string_view(path));
        }));
    }
    Index head;
    if (!staged)
        head = LX_TRY(head_index(*w.repository));
    for (const auto &gitlink : gitlinks)
        LX_TRY_VOID(stage_gitlink(*index, w.root, gitlink));
    for (const auto &changed : kept) {
        if (!staged) {
            LX_TRY_VOID(unstage_path(*index, *head, changed, checkout));
            continue;
        }
        // Gone, or a folder now: the path leaves the index, as the files below it are staged.
        auto type = LX_TRY(project::item_type(w.root, changed));
        if (type != project::ItemType::missing && type != project::ItemType::folder)
            LX_TRY_VOID(stage_working_file(*index, w.root, changed));
        else if (git_index_get_bypath(index.get(), changed.c_str(), 0))
            LX_TRY_VOID(git(git_index_remove_bypath(index.get(), changed.c_str())));
    }
    return index.write();
}

} // namespace

Status git_stage_all(project::Workspace &workspace, std::string_view window, const std::string &root,
                     bool staged) {
    LX_TRY_VOID(require({staged ? "git.bulkStaging.stage" : "git.bulkStaging.unstage"}));
    auto w = LX_TRY(window_repository(workspace, window, root));
    LX_TRY_VOID(no_switch_under_way(w));
    auto index = LX_TRY(LockedIndex::take(*w.repository));
    LX_TRY_VOID(ensure_idle(*w.repository, *index));
    if (staged)
        return change_below(w, index, "", true, true);
    if (head_oid(*w.repository)) {
        auto checkout = SparseCheckout::of(*w.repository);
        auto head = LX_TRY(head_index(*w.repository));
        std::set<std::string> paths;
        for (git_index *from : {index.get(), head.get()})
            for (size_t i = 0, n = git_index_entrycount(from); i < n; ++i)
                paths.insert(git_index_get_byindex(from, i)->path);
        for (const auto &path : paths)
            LX_TRY_VOID(unstage_path(*index, *head, path, checkout));
    } else {
        LX_TRY_VOID(git(git_index_clear(index.get())));
    }
    return index.write();
}

Status git_stage_folder(project::Workspace &workspace, std::string_view window, const std::string &root,
                        std::string_view path, bool staged) {
    LX_TRY_VOID(require({"git.enabled", "git.staging", "git.changeTree", "git.folderStaging.enabled",
                         staged ? "git.folderStaging.stage" : "git.folderStaging.unstage"}));
    auto w = LX_TRY(window_repository(workspace, window, root));
    LX_TRY(project::resolve(w.root, path));
    LX_TRY_VOID(no_switch_under_way(w));
    std::string prefix = std::string(path) + "/";
    auto index = LX_TRY(LockedIndex::take(*w.repository));
    LX_TRY_VOID(outside_nested(*index, w.root, path));
    LX_TRY_VOID(ensure_idle(*w.repository, *index));
    return change_below(w, index, prefix, staged, false);
}

Result<std::string> git_commit(project::Workspace &workspace, std::string_view window,
                               std::string_view message, std::string_view name, std::string_view email) {
    std::string text(trim(message));
    if (text.empty())
        return fail("Provide a commit message");
    auto w = LX_TRY(window_project_repository(workspace, window));
    git_repository &repo = *w.repository;
    if (git_repository_state(&repo) != GIT_REPOSITORY_STATE_NONE)
        return fail(std::string(BUSY));
    LX_TRY_VOID(no_switch_under_way(w));
    auto signature =
        LX_TRY(git_author::signature(repo, name, email, build_info::enabled("git.identitySettings")));
    // The index committed is read under git's lock, held until HEAD has moved, as git's commit holds
    // it: a git command that would change the index meanwhile (a switch, a reset) refuses, so the
    // commit records the index that stands when HEAD moves. It is not written: nothing in it changes.
    auto index = LX_TRY(LockedIndex::take(repo));
    // HEAD and the reference it names are locked as git's commit locks them, before HEAD is read: a
    // git moving HEAD meanwhile (a switch, or one killed with HEAD's lock held) refuses the commit,
    // naming the lock, rather than have the commit land on a branch the index is not of.
    auto head_locks = LX_TRY(lock_head(repo));
    git_oid tree_id;
    LX_TRY_VOID(git(git_index_write_tree(&tree_id, index.get())));
    git_tree *raw_tree = nullptr;
    int rc = git_tree_lookup(&raw_tree, &repo, &tree_id);
    Tree tree(raw_tree);
    LX_TRY_VOID(git(rc));

    std::optional<CommitTree> parent;
    if (auto head = head_oid(repo))
        parent = LX_TRY(load_commit(repo, *head));
    bool unchanged = parent ? git_oid_equal(git_tree_id(parent->tree.get()), &tree_id) ||
                                  LX_TRY(only_ignored_gitlinks(repo, *parent->tree, *tree))
                            : git_tree_entrycount(tree.get()) == 0;
    if (unchanged)
        return fail("There are no staged changes");

    const ::git_commit *parents[] = {parent ? parent->commit.get() : nullptr};
    git_oid id;
    LX_TRY_VOID(git(git_commit_create(&id, &repo, nullptr, signature.get(), signature.get(), nullptr,
                                      text.c_str(), tree.get(), parent ? 1 : 0, parents)));
    // The reflog line libgit2 writes for a commit that moves HEAD.
    ::git_commit *raw_made = nullptr;
    LX_TRY_VOID(git(git_commit_lookup(&raw_made, &repo, &id)));
    Commit made(raw_made);
    const char *summary = git_commit_summary(made.get());
    std::string reflog =
        std::string("commit") + (parent ? "" : " (initial)") + ": " + (summary ? summary : "");
    LX_TRY_VOID(git(git_transaction_set_target(head_locks.transaction.get(), head_locks.moved.c_str(), &id,
                                               nullptr, reflog.c_str())));
    LX_TRY_VOID(git(git_transaction_commit(head_locks.transaction.get())));
    return oid_text(id);
}

Result<StatusView> git_initialize(project::Workspace &workspace, std::string_view window,
                                  const std::optional<std::string> &root) {
    auto guard = LX_TRY(workspace.lock(window));
    auto requested = root ? std::optional<fs::path>(*root) : std::nullopt;
    auto selected = LX_TRY(project::selected_for(guard.root(), requested));
    if (auto existing = LX_TRY(optional_repository(selected)))
        return detail(**existing);
    git_repository_init_options options = GIT_REPOSITORY_INIT_OPTIONS_INIT;
    options.flags = GIT_REPOSITORY_INIT_NO_REINIT | GIT_REPOSITORY_INIT_MKDIR | GIT_REPOSITORY_INIT_MKPATH |
                    GIT_REPOSITORY_INIT_EXTERNAL_TEMPLATE;
    options.mode = GIT_REPOSITORY_INIT_SHARED_UMASK;
    options.initial_head = "main";
    auto created = LX_TRY(init_handle(selected, options));
    return detail(*created);
}

Result<WindowRepository> window_repository(project::Workspace &workspace, std::string_view window,
                                           const std::optional<std::string> &root) {
    auto guard = LX_TRY(workspace.lock(window));
    auto requested = root ? std::optional<fs::path>(*root) : std::nullopt;
    auto selected = LX_TRY(project::selected_for(guard.root(), requested));
    auto repo = LX_TRY(repository(selected));
    return WindowRepository{std::move(guard), std::move(selected), std::move(repo)};
}

Result<WindowRepository> window_project_repository(project::Workspace &workspace, std::string_view window) {
    auto guard = LX_TRY(workspace.lock(window));
    auto selected = LX_TRY(project::selected(guard.root()));
    auto repo = LX_TRY(repository(selected));
    return WindowRepository{std::move(guard), std::move(selected), std::move(repo)};
}

} // namespace git
