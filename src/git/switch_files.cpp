// A branch switch's working files, all or nothing (switch_files.h).
#include "git/switch_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "git/fault.h"
#include "git/impl.h"
#include "git/sparse_checkout.h"
#include "git/unrun_filters.h"
#include "support/random.h"

namespace git {

namespace {

// Beside a path, what stood there until the switch is whole: hidden, and unlike any name a user or
// another program gives a file. The project's sweep of temporary files leaves these alone: only the
// journal that names one may remove it.
constexpr std::string_view ASIDE_PREFIX = ".lanternix-switch-";

std::string aside_name() {
    return std::string(ASIDE_PREFIX) + support::random_text(10);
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

std::string changed_under(const std::string &path) {
    return "\"" + path + "\" changed while the branch switch ran";
}

} // namespace

SwitchFiles::SwitchFiles(SwitchFiles &&other) noexcept
    : plan_(other.plan_), tree_(other.tree_), steps_(std::move(other.steps_)),
      written_(std::move(other.written_)), made_(std::move(other.made_)),
      temporaries_(std::move(other.temporaries_)), ran_(other.ran_),
      prepared_(std::exchange(other.prepared_, false)), torn_(other.torn_) {}

SwitchFiles::~SwitchFiles() {
    if (prepared_ && ran_ == 0)
        discard();
}

Result<SwitchFiles> SwitchFiles::prepare(git_repository &checkout, const SwitchPlan &plan, WorkingTree &tree,
                                         const std::string &branch, bool links, bool converting) {
    SwitchFiles files(plan, tree);
    files.prepared_ = true;                     // from here, a failure removes what was made (the destructor)
    std::set<std::string, std::less<>> planned; // folders made, or to be made by `run`
    std::size_t index = 0;
    for (const auto &step : plan.steps) {
        LX_TRY_VOID(fault("switch-prepare", index++));
        JournalStep journal;
        journal.path = step.path;
        if (step.standing) {
            journal.aside = aside_name();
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
            auto bytes = LX_TRY(checkout_bytes(checkout, step.path, step.id, !link_as_file && converting));
            int folder = LX_TRY(tree.folder(holder));
            auto temporary = LX_TRY(project::LiveTemporary::create(
                folder, step.mode == GIT_FILEMODE_BLOB_EXECUTABLE ? 0777 : 0666));
            Written written;
            auto done = [&]() -> Status {
                auto &file = temporary.file();
                LX_TRY_VOID(support::write_all(file.get(), bytes));
                struct stat st {};
                if (::fstat(file.get(), &st) != 0)
                    return fail(support::os_error(errno));
                journal.temp_id = Identity::of(st);
                written.modified = st.st_mtim;
                written.size = st.st_size;
                return file.close();
            }();
            if (!done) {
                // A full disk or inode table: the file that could not be written goes at once.
                ::unlinkat(folder, temporary.name().c_str(), 0);
                return fail(done.error());
            }
            files.written_.resize(files.steps_.size() + 1);
            files.written_.back() = written;
            journal.temp_folder = holder;
            journal.temp = temporary.name();
            files.temporaries_.push_back(std::move(temporary));
        }
        files.steps_.push_back(std::move(journal));
    }
    return files;
}

void SwitchFiles::discard() {
    (void)undo_steps(*tree_, {steps_.begin(), steps_.begin() + static_cast<std::ptrdiff_t>(ran_)}, made_);
    for (const auto &step : steps_) {
        if (step.temp.empty())
            continue;
        auto folder = tree_->folder(step.temp_folder);
        if (folder && identity_at(*folder, step.temp) == std::optional(step.temp_id))
            ::unlinkat(*folder, step.temp.c_str(), 0);
    }
    for (auto folder = made_.rbegin(); folder != made_.rend(); ++folder) {
        auto [above, leaf] = split_path(*folder);
        auto parent = tree_->folder(above);
        if (parent && ::unlinkat(*parent, std::string(leaf).c_str(), AT_REMOVEDIR) == 0)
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
            int folder = LX_TRY(std::move(opened));
            auto now = identity_at(folder, name);
            if (!step.on_disk) {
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
                int holder = LX_TRY(tree_->folder(journal.temp_folder));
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
    temporaries_.clear(); // each has taken its path: the names are no longer held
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
            int folder = LX_TRY(tree_->folder(above));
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
    // The temporary files of steps that never ran.
    for (std::size_t k = ran_; k < steps_.size(); ++k) {
        const auto &step = steps_[k];
        if (step.temp.empty())
            continue;
        auto folder = tree_->folder(step.temp_folder);
        if (folder && identity_at(*folder, step.temp) == std::optional(step.temp_id))
            ::unlinkat(*folder, step.temp.c_str(), 0);
    }
    temporaries_.clear();
    ran_ = steps_.size();
    prepared_ = false;
    torn_ = !left.empty();
    return left;
}

void SwitchFiles::finish() {
    finish_steps(*tree_, steps_);
    prepared_ = false;
}

} // namespace git
