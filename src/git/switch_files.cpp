// A branch switch's working files, all or nothing (switch_files.h).
#include "git/switch_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>

#include "git/fault.h"
#include "git/impl.h"
#include "git/in_parallel.h"
#include "git/sparse_checkout.h"
#include "git/unrun_filters.h"
#include "support/random.h"

namespace git {

namespace {

// A new file of the switch's own in the opened folder, named as the journal's tag says, made as git
// makes a working file (`mode`, the umask applied).
Result<SwitchFiles::Made> make_file(int folder, std::string_view tag, mode_t mode) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = switch_file_name(tag);
        int fd = ::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd >= 0)
            return SwitchFiles::Made{std::move(name), support::Descriptor(fd)};
        if (errno != EEXIST)
            return fail(support::os_error(errno));
    }
    return fail(support::os_error(EEXIST));
}

// The bytes git's checkout writes for a file entry: the blob through the filters of its path.
Result<std::string> checkout_bytes(git_repository &checkout, const std::string &path, const git_oid &id,
                                   bool filtered) {
    git_blob *raw = nullptr;
    LX_TRY_VOID(git(git_blob_lookup(&raw, &checkout, &id)));
    Blob blob(raw);
    std::string_view content(static_cast<const char *>(git_blob_rawcontent(blob.get())),
                             static_cast<std::size_t>(git_blob_rawsize(blob.get())));
    if (!filtered || content.empty())
        return std::string(content);
    git_filter_list *raw_filters = nullptr;
    LX_TRY_VOID(git(git_filter_list_load(&raw_filters, &checkout, blob.get(), path.c_str(),
                                         GIT_FILTER_TO_WORKTREE, GIT_FILTER_DEFAULT)));
    std::unique_ptr<git_filter_list, Deleter<git_filter_list_free>> filters(raw_filters);
    if (!filters)
        return std::string(content);
    git_buf out = GIT_BUF_INIT;
    int rc = git_filter_list_apply_to_blob(&out, filters.get(), blob.get());
    std::string bytes = rc < 0 ? std::string() : std::string(out.ptr, out.size);
    git_buf_dispose(&out);
    LX_TRY_VOID(git(rc));
    return bytes;
}

std::optional<Identity> identity_at(int folder, const std::string &name) {
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    return Identity::of(st);
}

// Moves `from` in one folder to `to` in another (or the same), never over anything there.
Status move_free(int from_folder, const std::string &from, int to_folder, const std::string &to) {
    if (::renameat2(from_folder, from.c_str(), to_folder, to.c_str(), RENAME_NOREPLACE) == 0)
        return {};
    if (errno != EINVAL && errno != ENOSYS)
        return fail(support::os_error(errno));
    if (identity_at(to_folder, to) || errno != ENOENT)
        return fail(support::os_error(EEXIST));
    if (::renameat(from_folder, from.c_str(), to_folder, to.c_str()) != 0)
        return fail(support::os_error(errno));
    return {};
}

// How many files, or how many bytes, are written at a time: enough to keep threads busy, few
// enough that a switch of large files holds little in memory.
constexpr std::size_t BATCH_FILES = 256;
constexpr std::size_t BATCH_BYTES = 32u << 20;
// A file waiting to be written holds its folder open: a batch spans at most this many folders, so
// that a switch over many folders holds few descriptors besides those the working tree keeps.
constexpr std::size_t BATCH_FOLDERS = WorkingTree::OPEN_FOLDERS / 2;

// Whether the file system of the opened folder trades two names in one step (RENAME_EXCHANGE), as
// most local ones do: tried once for each file system on two temporary files of its own.
bool exchanges(int folder, std::string_view tag) {
    struct stat st {};
    if (::fstat(folder, &st) != 0)
        return false;
    static std::mutex lock;
    static std::map<dev_t, bool> known;
    {
        std::lock_guard guard(lock);
        if (auto found = known.find(st.st_dev); found != known.end())
            return found->second;
    }
    auto first = make_file(folder, tag, 0600);
    auto second = make_file(folder, tag, 0600);
    bool works = first && second &&
                 ::renameat2(folder, first->name.c_str(), folder, second->name.c_str(), RENAME_EXCHANGE) == 0;
    // Each name removed where it still holds the file made there, or traded to it: the folder is one
    // others may write.
    auto made_identity = [](const Result<SwitchFiles::Made> &made) -> std::optional<Identity> {
        struct stat made_st {};
        if (!made || ::fstat(made->file.get(), &made_st) != 0)
            return std::nullopt;
        return Identity::of(made_st);
    };
    const auto one = made_identity(first), two = made_identity(second);
    project::NotedRemoval removal(folder, [tag] { return switch_file_name(tag); });
    if (one)
        (void)removal.remove(first->name, noted_item(works && two ? *two : *one));
    if (two)
        (void)removal.remove(second->name, noted_item(works && one ? *one : *two));
    std::lock_guard guard(lock);
    known[st.st_dev] = works;
    return works;
}

std::string changed_under(const std::string &path) {
    return "\"" + path + "\" changed while the branch switch ran";
}

} // namespace

SwitchFiles::SwitchFiles(SwitchFiles &&other) noexcept
    : plan_(other.plan_), tree_(other.tree_), steps_(std::move(other.steps_)),
      written_(std::move(other.written_)), made_(std::move(other.made_)), tag_(std::move(other.tag_)),
      ran_(other.ran_), prepared_(std::exchange(other.prepared_, false)), torn_(other.torn_) {}

SwitchFiles::~SwitchFiles() {
    if (prepared_ && ran_ == 0)
        discard();
}

Result<SwitchFiles> SwitchFiles::prepare(git_repository &checkout, const SwitchPlan &plan, WorkingTree &tree,
                                         const std::string &branch, std::string_view tag, bool links,
                                         bool converting) {
    SwitchFiles files(plan, tree);
    files.tag_ = tag;
    files.prepared_ = true;                     // from here, a failure removes what was made (the destructor)
    std::set<std::string, std::less<>> planned; // folders made, or to be made by `run`
    files.written_.resize(plan.steps.size());
    // The files are written a batch at a time, spread over threads as git spreads a checkout's
    // writes: the blobs are read here, one at a time, through the one handle.
    std::vector<Pending> pending;
    std::size_t pending_bytes = 0;
    std::set<std::string, std::less<>> pending_folders; // each holds its folder open until written
    std::size_t index = 0;
    for (const auto &step : plan.steps) {
        LX_TRY_VOID(fault("switch-prepare", index++));
        JournalStep journal;
        journal.path = step.path;
        if (step.standing) {
            journal.aside = switch_file_name(tag);
            journal.standing = *step.standing;
            journal.standing_folder = step.standing_folder;
        }
        if (step.kind == SwitchStep::Kind::Aside) {
            files.steps_.push_back(std::move(journal));
            continue;
        }
        // The folders on the way that are missing are made by `run`: until then the file waits in
        // the last folder on its way that stands, and a switch killed while its files are prepared
        // leaves nothing but temporary files, which the project's sweep removes.
        std::string_view above = split_path(step.path).first;
        std::string holder;
        bool missing = false;
        for (std::size_t start = 0; !above.empty() && start <= above.size();) {
            auto slash = above.find('/', start);
            if (slash == std::string_view::npos)
                slash = above.size();
            std::string folder(above.substr(0, slash));
            start = slash + 1;
            if (!missing && tree.folder(folder)) {
                holder = folder;
                continue;
            }
            missing = true;
            if (planned.insert(folder).second)
                files.made_.push_back(folder);
        }
        if (!step.on_disk) {
            // The index alone changes.
        } else if (step.mode == GIT_FILEMODE_COMMIT) {
            journal.folder = true;
        } else if (step.mode == GIT_FILEMODE_LINK && links) {
            journal.link = LX_TRY(checkout_bytes(checkout, step.path, step.id, false));
        } else {
            bool link_as_file = step.mode == GIT_FILEMODE_LINK;
            if (!link_as_file && converting)
                if (auto attribute = LX_TRY(unrun_filter(checkout, step.path, true)))
                    return fail(unrun_filter_refusal(step.path, *attribute,
                                                     "`git switch " + command_word(branch) + "`"));
            // A file that replaces one in its own folder trades places with it in one step, where the
            // file system can: what stood there then holds the temporary file's name, which the
            // journal names as where it went.
            auto holder_folder = LX_TRY(tree.folder(holder));
            bool exchange =
                step.standing && holder == split_path(step.path).first && exchanges(holder_folder, tag);
            auto bytes = LX_TRY(checkout_bytes(checkout, step.path, step.id, !link_as_file && converting));
            Pending file{files.steps_.size(),
                         holder_folder,
                         holder,
                         exchange,
                         step.mode == GIT_FILEMODE_BLOB_EXECUTABLE ? 0777u : 0666u,
                         std::move(bytes)};
            pending_bytes += file.bytes.size();
            pending_folders.insert(holder);
            pending.push_back(std::move(file));
        }
        files.steps_.push_back(std::move(journal));
        if (pending.size() >= BATCH_FILES || pending_bytes >= BATCH_BYTES ||
            pending_folders.size() >= BATCH_FOLDERS) {
            LX_TRY_VOID(files.write(pending));
            pending_bytes = 0;
            pending_folders.clear();
        }
    }
    LX_TRY_VOID(files.write(pending));
    return files;
}

Status SwitchFiles::write(std::vector<Pending> &pending) {
    std::vector<std::optional<Made>> made(pending.size());
    std::vector<Status> results(pending.size());
    std::vector<struct stat> stats(pending.size());
    in_parallel(pending.size(), [&](std::size_t k) {
        const Pending &file = pending[k];
        results[k] = [&]() -> Status {
            auto temporary = LX_TRY(make_file(file.folder, tag_, file.mode));
            struct stat made_st {};
            if (::fstat(temporary.file.get(), &made_st) != 0)
                return fail(support::os_error(errno));
            auto done = [&]() -> Status {
                LX_TRY_VOID(support::write_all(temporary.file.get(), file.bytes));
                if (::fstat(temporary.file.get(), &stats[k]) != 0)
                    return fail(support::os_error(errno));
                LX_TRY_VOID(temporary.file.close());
                return fault("switch-write", file.step);
            }();
            if (!done) {
                // A full disk or inode table: the file that could not be written goes at once, where
                // its name still names it.
                (void)project::remove_noted(file.folder, temporary.name, noted_item(Identity::of(made_st)),
                                            [this] { return switch_file_name(tag_); });
                return done;
            }
            made[k].emplace(std::move(temporary));
            return {};
        }();
    });
    Status first;
    for (std::size_t k = 0; k < pending.size(); ++k) {
        if (!made[k]) {
            if (first)
                first = results[k];
            continue;
        }
        JournalStep &journal = steps_[pending[k].step];
        journal.temp_folder = pending[k].holder;
        journal.temp = made[k]->name;
        journal.temp_id = Identity::of(stats[k]);
        journal.temp_size = stats[k].st_size;
        journal.temp_modified_s = stats[k].st_mtim.tv_sec;
        journal.temp_modified_ns = stats[k].st_mtim.tv_nsec;
        if (pending[k].exchange)
            journal.aside = journal.temp;
        written_[pending[k].step] = {stats[k].st_mtim, stats[k].st_size};
    }
    pending.clear();
    return first;
}

void SwitchFiles::discard() {
    (void)undo_steps(*tree_, {steps_.begin(), steps_.begin() + static_cast<std::ptrdiff_t>(ran_)}, made_);
    // Each removed only where it is still the one made: the folders are ones others may write.
    TreeRemovals removals(*tree_, [this] { return switch_file_name(tag_); });
    for (const auto &step : steps_)
        if (!step.temp.empty())
            (void)removals.remove(step.temp_folder, step.temp, noted_item(step.temp_id));
    for (auto folder = made_.rbegin(); folder != made_.rend(); ++folder) {
        auto [above, leaf] = split_path(*folder);
        auto made = tree_->folder(*folder);
        struct stat st {};
        if (!made || ::fstat(*made, &st) != 0)
            continue;
        auto removed = removals.remove(above, std::string(leaf), noted_item(Identity::of(st)), false);
        if (removed && *removed == project::Removal::Removed)
            tree_->forget(*folder);
    }
    prepared_ = false;
}

Status SwitchFiles::run() {
    for (const auto &step : plan_->steps) {
        const JournalStep &journal = steps_[ran_++];
        Status done = [&]() -> Status {
            LX_TRY_VOID(fault("switch-rename", ran_ - 1));
            auto [above, leaf] = split_path(step.path);
            std::string name(leaf);
            std::vector<std::string> made;
            auto opened = step.kind == SwitchStep::Kind::Aside ? tree_->folder(above)
                                                               : tree_->make_folders(above, made);
            for (auto &folder : made)
                if (std::find(made_.begin(), made_.end(), folder) == made_.end())
                    made_.push_back(std::move(folder));
            WorkingTree::Folder folder = LX_TRY(std::move(opened));
            auto now = identity_at(folder, name);
            if (!step.on_disk) {
                return {};
            } else if (!journal.temp.empty() && journal.aside == journal.temp) {
                if (now != std::optional(journal.standing) ||
                    identity_at(folder, journal.temp) != std::optional(journal.temp_id))
                    return fail(changed_under(step.path));
                if (::renameat2(folder, journal.temp.c_str(), folder, name.c_str(), RENAME_EXCHANGE) != 0)
                    return fail(support::os_error(errno));
                return {};
            } else if (!journal.aside.empty()) {
                if (now != std::optional(journal.standing))
                    return fail(changed_under(step.path));
                LX_TRY_VOID(move_free(folder, name, folder, journal.aside));
                if (journal.standing_folder)
                    tree_->forget(step.path);
            } else if (now) {
                return fail(changed_under(step.path));
            }
            if (step.kind == SwitchStep::Kind::Aside || !step.on_disk)
                return {};
            if (journal.folder) {
                if (::mkdirat(folder, name.c_str(), 0777) != 0)
                    return fail(support::os_error(errno));
            } else if (journal.link) {
                if (::symlinkat(journal.link->c_str(), folder, name.c_str()) != 0)
                    return fail(support::os_error(errno));
            } else {
                auto holder = LX_TRY(tree_->folder(journal.temp_folder));
                if (identity_at(holder, journal.temp) != std::optional(journal.temp_id))
                    return fail(changed_under(step.path));
                LX_TRY_VOID(move_free(holder, journal.temp, folder, name));
            }
            return {};
        }();
        if (!done) {
            auto left = put_back();
            return fail(left.empty() ? done.error() : done.error() + " " + left_text(left));
        }
    }

    return {};
}

Status SwitchFiles::record(git_index &index) const {
    for (const auto &path : plan_->removed)
        if (git_index_get_bypath(&index, path.c_str(), 0))
            LX_TRY_VOID(git(git_index_remove(&index, path.c_str(), 0)));
    for (std::size_t k = 0; k < plan_->steps.size(); ++k) {
        const auto &step = plan_->steps[k];
        if (step.kind != SwitchStep::Kind::Write)
            continue;
        git_index_entry entry = index_entry(step.path, step.id, 0, step.mode);
        if (step.mode != GIT_FILEMODE_COMMIT) {
            auto [above, leaf] = split_path(step.path);
            auto folder = LX_TRY(tree_->folder(above));
            struct stat st {};
            if (::fstatat(folder, std::string(leaf).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                return fail(support::os_error(errno));
            // A file written over since it took its path (an editor saving at that moment) keeps
            // the entry's stat data empty: git then compares its content rather than trust it.
            const JournalStep &journal = steps_[k];
            if (!journal.temp.empty()) {
                const Written &written = k < written_.size() ? written_[k] : Written{};
                if (Identity::of(st) != journal.temp_id || st.st_size != written.size ||
                    st.st_mtim.tv_sec != written.modified.tv_sec ||
                    st.st_mtim.tv_nsec != written.modified.tv_nsec) {
                    LX_TRY_VOID(git(git_index_add(&index, &entry)));
                    continue;
                }
            }
            entry.ctime = {static_cast<std::int32_t>(st.st_ctim.tv_sec),
                           static_cast<std::uint32_t>(st.st_ctim.tv_nsec)};
            entry.mtime = {static_cast<std::int32_t>(st.st_mtim.tv_sec),
                           static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
            entry.dev = static_cast<std::uint32_t>(st.st_dev);
            entry.ino = static_cast<std::uint32_t>(st.st_ino);
            entry.uid = st.st_uid;
            entry.gid = st.st_gid;
            entry.file_size = static_cast<std::uint32_t>(st.st_size);
            // Written just now: libgit2 would read each by its path again to tell whether it is
            // racily clean. git tells that itself, by content, on its next read of the index.
            entry.flags_extended |= GIT_INDEX_ENTRY_UPTODATE;
        }
        LX_TRY_VOID(git(git_index_add(&index, &entry)));
    }
    return {};
}

std::vector<std::string> SwitchFiles::put_back() {
    std::vector<JournalStep> ran(steps_.begin(), steps_.begin() + static_cast<std::ptrdiff_t>(ran_));
    auto left = undo_steps(*tree_, ran, made_);
    // The temporary files of steps that never ran. One in a folder that is no longer where the switch
    // found it (moved, or swapped for a link) cannot be reached by its path: the journal stays, so
    // that the next switch removes it once the folder is back.
    bool unreached = false;
    TreeRemovals removals(*tree_, [this] { return switch_file_name(tag_); });
    for (std::size_t k = ran_; k < steps_.size(); ++k) {
        const auto &step = steps_[k];
        if (step.temp.empty())
            continue;
        auto folder = tree_->folder(step.temp_folder);
        if (!folder)
            unreached = unreached || folder.error() != "File does not exist";
        else
            (void)removals.remove(step.temp_folder, step.temp, noted_item(step.temp_id));
    }

    ran_ = steps_.size();
    prepared_ = false;
    torn_ = !left.empty() || unreached;
    return left;
}

std::vector<std::string> SwitchFiles::finish() {
    prepared_ = false;
    return finish_steps(*tree_, steps_);
}

} // namespace git
