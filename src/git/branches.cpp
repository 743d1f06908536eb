// Branches: where HEAD stands, the branches to switch to, and the switch itself, which writes the
// working tree by git's two-way rules, all or nothing, and refuses rather than overwrite
// uncommitted work.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include <git2/sys/repository.h>

#include "git/checkout_plan_impl.h"
#include "git/commands.h"
#include "git/disk_identity.h"
#include "git/fault.h"
#include "git/head_ref.h"
#include "git/impl.h"
#include "git/lock_refusal.h"
#include "git/record_note.h"
#include "git/sparse_checkout.h"
#include "git/switch_files.h"
#include "git/switch_journal.h"
#include "git/switch_plan.h"
#include "git/window.h"
#include "git/working_tree.h"
#include "project/held_files.h"
#include "support/digest.h"
#include "support/fd_io.h"

namespace git {

namespace {

constexpr std::string_view HEADS = "refs/heads/";

Result<Reference> lookup_head(git_repository &repo) {
    git_reference *raw = nullptr;
    int rc = git_reference_lookup(&raw, &repo, "HEAD");
    return git(rc, Reference(raw));
}

} // namespace

void to_json(nlohmann::ordered_json &json, const BranchView &view) {
    json = nlohmann::ordered_json{{"kind", view.kind}, {"value", view.value}};
}

void to_json(nlohmann::ordered_json &json, const BranchChoices &choices) {
    json = nlohmann::ordered_json::object();
    json["head"] = choices.head ? nlohmann::ordered_json(*choices.head) : nlohmann::ordered_json(nullptr);
    json["branches"] = choices.branches;
}

Result<std::optional<BranchView>> branch_view(git_repository &repo) {
    auto head = LX_TRY(lookup_head(repo));
    if (git_reference_type(head.get()) == GIT_REFERENCE_SYMBOLIC) {
        std::string_view target = git_reference_symbolic_target(head.get());
        if (target.size() >= HEADS.size() && target.starts_with(HEADS))
            return std::optional(BranchView{"branch", std::string(target.substr(HEADS.size()))});
    } else if (const git_oid *id = git_reference_target(head.get())) {
        return std::optional(BranchView{"detached", oid_text(*id)});
    }
    return std::optional<BranchView>{};
}

namespace {

constexpr std::uint16_t SKIP_WORKTREE = GIT_INDEX_ENTRY_SKIP_WORKTREE;

// Whether anything stands at a path of the working tree, looked at beneath the opened project folder,
// never by a path walked again.
Result<bool> present(WorkingTree &tree, std::string_view path) {
    return LX_TRY(tree.look(path)).kind == WorkingTree::Look::Found;
}

bool same_entry(const git_index_entry *entry, const git_diff_file &file) {
    return entry && git_oid_equal(&entry->id, &file.id) && entry->mode == file.mode;
}

// A switch in a sparse checkout, as git's switch makes it: the changed paths the checkout holds are
// written as anywhere else; the others change in the index alone, marked skip-worktree, their
// files left off the disk, and every entry outside the checkout ends marked.
class SparseSwitch {
public:
    // Refuses, before anything changes, where git's switch would write or remove a working file
    // beside what the two trees change, or refuse: a file outside the checkout is on the disk (git
    // removes it when clean), a file inside it is left out (git writes it), a path outside it that
    // the switch changes has something on the disk, a staged change or a conflict.
    static Result<SparseSwitch> plan(git_repository &repo, git_index &index, git_tree *from, git_tree &to,
                                     const SparseCheckout &checkout, const std::string &branch,
                                     WorkingTree &tree) {
        SparseSwitch plan;
        auto refuse = [&](std::string_view path) {
            return fail(
                "In a sparse checkout, Lanternix does not switch where that would write or remove \"" +
                std::string(path) + "\". Switch with `git switch " + command_word(branch) + "` instead.");
        };
        for (std::size_t k = 0, n = git_index_entrycount(&index); k < n; ++k) {
            const git_index_entry *entry = git_index_get_byindex(&index, k);
            if (git_index_entry_stage(entry) != 0)
                continue;
            bool marked = entry->flags_extended & SKIP_WORKTREE;
            if (checkout.includes(entry->path)) {
                if (marked && !LX_TRY(present(tree, entry->path)))
                    return refuse(entry->path);
            } else if (LX_TRY(present(tree, entry->path))) {
                return refuse(entry->path);
            } else if (!marked) {
                plan.marks_.emplace_back(entry->path);
            }
        }

        git_diff *raw = nullptr;
        git_diff_options options = GIT_DIFF_OPTIONS_INIT;
        LX_TRY_VOID(git(git_diff_tree_to_tree(&raw, &repo, from, &to, &options)));
        std::unique_ptr<git_diff, Deleter<git_diff_free>> diff(raw);
        for (std::size_t k = 0, n = git_diff_num_deltas(diff.get()); k < n; ++k) {
            const git_diff_delta *delta = git_diff_get_delta(diff.get(), k);
            bool added = delta->status == GIT_DELTA_ADDED, deleted = delta->status == GIT_DELTA_DELETED;
            std::string path = deleted ? delta->old_file.path : delta->new_file.path;
            if (checkout.includes(path)) {
                continue;
            }
            const git_index_entry *entry = git_index_get_bypath(&index, path.c_str(), 0);
            bool as_before = added ? !entry : same_entry(entry, delta->old_file);
            bool as_after = deleted ? !entry : same_entry(entry, delta->new_file);
            bool conflicted = git_index_get_bypath(&index, path.c_str(), 1) ||
                              git_index_get_bypath(&index, path.c_str(), 2) ||
                              git_index_get_bypath(&index, path.c_str(), 3);
            if ((!as_before && !as_after) || conflicted || LX_TRY(present(tree, path)))
                return refuse(path);
            if (deleted)
                plan.changes_.push_back({std::move(path), std::nullopt, 0, 0});
            else
                plan.changes_.push_back({std::move(path), delta->new_file.id,
                                         static_cast<std::uint32_t>(delta->new_file.size),
                                         delta->new_file.mode});
        }
        return plan;
    }

    // The index side, once the paths inside are written.
    Status apply(git_index &index) const {
        for (const auto &path : marks_) {
            const git_index_entry *unmarked = git_index_get_bypath(&index, path.c_str(), 0);
            if (!unmarked)
                continue;
            git_index_entry entry = *unmarked;
            entry.flags_extended |= SKIP_WORKTREE;
            LX_TRY_VOID(git(git_index_add(&index, &entry)));
        }
        for (const auto &change : changes_) {
            if (!change.id) {
                if (git_index_get_bypath(&index, change.path.c_str(), 0))
                    LX_TRY_VOID(git(git_index_remove_bypath(&index, change.path.c_str())));
                continue;
            }
            git_index_entry entry = index_entry(change.path, *change.id, change.size, change.mode);
            entry.flags_extended |= SKIP_WORKTREE;
            LX_TRY_VOID(git(git_index_add(&index, &entry)));
        }
        return {};
    }

private:
    struct Change {
        std::string path;
        std::optional<git_oid> id; // none: the switch removes the path
        std::uint32_t size, mode;
    };
    std::vector<std::string> marks_;
    std::vector<Change> changes_;
};

// Where `head` stands: a branch's short name, another reference's full name, or a commit's id.
std::string head_name(const HeadTarget &head) {
    if (head.detached())
        return oid_text(head.commit);
    return head.reference.starts_with(HEADS) ? head.reference.substr(HEADS.size()) : head.reference;
}

// The index file's modification time (whole seconds) as the lock's copy keeps it: git's racy rule
// weighs the entries against it.
std::int64_t index_time(LockedIndex &index) {
    struct stat st {};
    if (::fstatat(index.folder().fd(), "index.lock", &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::numeric_limits<std::int64_t>::min();
    return st.st_mtim.tv_sec;
}

// The new index's attribute files, as git's checkout reads attributes: from the index it makes, not
// from the working tree it is about to replace. `index` is the index before the switch.
Result<Index> checkout_attributes(git_index &index, const SwitchPlan &plan) {
    std::map<std::string, std::pair<git_oid, std::uint32_t>> files;
    auto attribute_file = [](std::string_view path) {
        return path == ".gitattributes" || path.ends_with("/.gitattributes");
    };
    for (std::size_t k = 0, n = git_index_entrycount(&index); k < n; ++k) {
        const git_index_entry *entry = git_index_get_byindex(&index, k);
        if (git_index_entry_stage(entry) == 0 && attribute_file(entry->path))
            files[entry->path] = {entry->id, entry->mode};
    }
    for (const auto &path : plan.removed)
        files.erase(path);
    for (const auto &step : plan.steps)
        if (step.kind == SwitchStep::Kind::Write && attribute_file(step.path))
            files[step.path] = {step.id, step.mode};
    git_index *raw = nullptr;
    LX_TRY_VOID(git(git_index_new(&raw)));
    Index out(raw);
    for (const auto &[path, file] : files) {
        if (file.second != GIT_FILEMODE_BLOB && file.second != GIT_FILEMODE_BLOB_EXECUTABLE)
            continue; // git reads no attributes through a link
        git_index_entry entry = index_entry(path, file.first, 0, file.second);
        LX_TRY_VOID(git(git_index_add(out.get(), &entry)));
    }
    return out;
}

// A switch's working files and index, between its plan and its end. The working tree is reached
// through folders opened once beneath the project folder; libgit2 reads trees, blobs, attributes
// and filters for it and writes nothing of the working tree.
class Switching {
public:
    // Plans the switch of the working tree and `index` (in memory: written only by the caller) to
    // `target`, and prepares its files: every refusal comes before anything changes. The gitlinks
    // change as git's switch changes them (CheckoutPlan); in a sparse checkout, the paths outside
    // it in the index alone (SparseSwitch). `from` is HEAD's commit as the opened git folder names
    // it (none on a branch without commits).
    static Result<std::unique_ptr<Switching>> prepare(git_repository &repo, LockedIndex &index,
                                                      WorkingTree &tree,
                                                      const std::optional<git_oid> &from_id,
                                                      git_object &target, const std::string &branch_name,
                                                      std::string_view tag) {
        auto checkout = SparseCheckout::of(repo);
        auto inside = [&](std::string_view path) { return checkout.includes(path); };
        // A partial clone's missing objects are asked for before anything is read: git fetches them
        // in one batch as it goes, where a switch of ours would stop at the first.
        LX_TRY_VOID(fetched_for_switch(repo, reinterpret_cast<::git_commit &>(target), branch_name, inside));
        // git's switch refuses an index with conflicts.
        if (git_index_has_conflicts(index.get()))
            return fail("Finish the current Git operation first");
        const char *workdir = git_repository_workdir(&repo);
        if (!workdir)
            return fail("A branch switch needs a working tree");
        fs::path root = fs::path(workdir).parent_path();

        auto switching = std::unique_ptr<Switching>(new Switching);
        switching->tree_ = &tree;
        if (from_id)
            switching->from_ = LX_TRY(load_commit(repo, *from_id)).tree;
        git_tree *raw_to = nullptr;
        LX_TRY_VOID(git(git_commit_tree(&raw_to, reinterpret_cast<::git_commit *>(&target))));
        switching->to_.reset(raw_to);
        git_tree *from = switching->from_.get();
        git_tree &to = *switching->to_;
        if (checkout.on())
            switching->sparse_ =
                LX_TRY(SparseSwitch::plan(repo, *index, from, to, checkout, branch_name, *switching->tree_));
        switching->links_ =
            LX_TRY(CheckoutPlan::make(repo, *index, from, to, inside, branch_name, *switching->tree_));
        // The entries of gitlinks that give way to files leave the index in memory first: the files
        // are then new to it, as git's switch takes them.
        LX_TRY_VOID(switching->links_->leave_replaced(*index));
        switching->plan_ = LX_TRY(
            plan_switch(repo, *index, from, to, inside, branch_name, *switching->tree_, index_time(index)));

        auto handle = LX_TRY(open_checkout_handle(repo, root));
        auto attributes = LX_TRY(checkout_attributes(*index, switching->plan_));
        git_repository_set_index(handle.get(), attributes.get());
        bool links = !(git_index_caps(index.get()) & GIT_INDEX_CAPABILITY_NO_SYMLINKS);
        bool converting =
            git_index_entrycount(attributes.get()) > 0 || conversions_configured(repo, tree.opening());
        switching->files_.emplace(LX_TRY(SwitchFiles::prepare(*handle, switching->plan_, *switching->tree_,
                                                              branch_name, tag, links, converting)));
        return switching;
    }

    const SwitchFiles &files() const { return *files_; }

    // The working files, then the index in memory. A failure puts back what changed.
    Status apply(git_index &index) {
        LX_TRY_VOID(files_->run());
        auto recorded = [&]() -> Status {
            LX_TRY_VOID(files_->record(index));
            LX_TRY_VOID(links_->apply(index, *tree_));
            return sparse_ ? sparse_->apply(index) : Status{};
        }();
        if (!recorded)
            return fail(with_left(recorded.error(), put_back()));
        return {};
    }

    std::vector<std::string> put_back() { return files_->put_back(); }
    bool torn() const { return files_ && files_->torn(); }
    std::vector<std::string> finish() { return files_->finish(); }

    // `error` with the files a put-back left, where it left any.
    static std::string with_left(std::string error, const std::vector<std::string> &left) {
        return left.empty() ? error : error + " " + left_text(left);
    }

private:
    Switching() = default;
    WorkingTree *tree_ = nullptr;
    Tree from_, to_;
    std::optional<SparseSwitch> sparse_;
    std::optional<CheckoutPlan> links_;
    SwitchPlan plan_;
    std::optional<SwitchFiles> files_;
};

// The bytes of the repository's index file; none where it has none. Read under git's lock on it.
Result<std::optional<std::string>> index_file(const GitFolder &folder) {
    support::Descriptor file(::openat(folder.fd(), "index", O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!file.valid())
        return errno == ENOENT ? Result<std::optional<std::string>>(std::nullopt)
                               : fail(support::os_error(errno));
    struct stat st {};
    if (::fstat(file.get(), &st) != 0)
        return fail(support::os_error(errno));
    auto size = static_cast<std::uint64_t>(st.st_size);
    return std::optional(LX_TRY(support::read_bounded(file.get(), size, size)));
}

// How long an undo waits for git's lock on the index, which git's own writers hold for moments.
constexpr auto UNDO_LOCK_WAIT = std::chrono::seconds(1);

// The index file as a switch left it, told apart from one a git wrote after it.
struct IndexStamp {
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    bool operator==(const IndexStamp &other) const {
        return inode == other.inode && size == other.size && modified.tv_sec == other.modified.tv_sec &&
               modified.tv_nsec == other.modified.tv_nsec;
    }
};

std::optional<IndexStamp> index_stamp(const GitFolder &folder) {
    struct stat st {};
    if (::fstatat(folder.fd(), "index", &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    return IndexStamp{st.st_ino, st.st_size, st.st_mtim};
}

// Puts `previous` (none: no index file) back as the repository's index, with the files a switch
// changed, under git's lock taken anew: it waits a moment for a git that holds it. Where the lock
// stays taken, or a git wrote the index meanwhile (`written` no longer stands), nothing goes back,
// and the answer says what is left and how to end it.
std::optional<std::string> undo_switch(const GitFolder &folder, Switching &switching,
                                       const std::optional<std::string> &previous,
                                       const std::optional<IndexStamp> &written, const std::string &head_name,
                                       const std::string &branch_name) {
    auto left = [&] {
        return "HEAD stays on \"" + head_name + "\" while the index and the files are on \"" + branch_name +
               "\": `git switch " + command_word(branch_name) +
               "` ends the switch, or `git reset` takes the index back to \"" + head_name + "\".";
    };
    std::optional<IndexLock> lock;
    for (auto deadline = std::chrono::steady_clock::now() + UNDO_LOCK_WAIT;;) {
        if (auto taken = IndexLock::take(folder)) {
            lock.emplace(std::move(*taken));
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!lock || index_stamp(lock->folder()) != written) {
        // The files and the index stay on the branch, as the answer says: what went aside goes.
        (void)switching.finish();
        return left();
    }
    auto files_left = switching.put_back();
    if (!previous) {
        (void)lock->folder().remove("index");
    } else {
        support::Descriptor out(
            ::openat(lock->folder().fd(), "index.lock", O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
        if (!out.valid() || !support::write_all(out.get(), *previous) || !out.close() || !lock->commit())
            return left();
    }
    if (!files_left.empty())
        return left_text(files_left);
    return std::nullopt;
}

// The journal of the switch under way, removed when this ends unless the switch could not be put
// back whole: then the next switch finishes or undoes it from what it names. Made before git's lock
// on the index is taken, so it goes only after the lock is let go; its note in the user's data
// folder goes after it.
class JournalOnDisk {
public:
    JournalOnDisk(std::optional<GitFolder> &folder, std::optional<RecordNote> &note)
        : folder_(folder), note_(note) {}
    ~JournalOnDisk() {
        if (!folder_ || kept_)
            return;
        remove_journal(*folder_);
        if (note_)
            note_->end();
    }
    void keep() { kept_ = true; }

private:
    std::optional<GitFolder> &folder_;
    std::optional<RecordNote> &note_;
    bool kept_ = false;
};

// The digest of the entries of an index in memory, as index_entries_digest reads them from the
// file libgit2 writes of it.
std::string entries_digest(git_index &index) {
    EntriesDigest digest;
    for (std::size_t k = 0, n = git_index_entrycount(&index); k < n; ++k) {
        const git_index_entry *entry = git_index_get_byindex(&index, k);
        digest.add(entry->mode, git_index_entry_stage(entry),
                   std::string_view(reinterpret_cast<const char *>(entry->id.id), GIT_OID_RAWSZ),
                   entry->path);
    }
    return digest.finish();
}

// The index file `name` of the git folder as a note of the switch names it: its identity, its
// trailing checksum and the digest of its entries.
Result<NotedFacts::Index> noted_index(const GitFolder &folder, const char *name) {
    struct stat st {};
    if (::fstatat(folder.fd(), name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return fail(support::os_error(errno));
    NotedFacts::Index index{
        static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), {}, {}};
    support::Descriptor file(::openat(folder.fd(), name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    char sum[20];
    if (!file.valid() || st.st_size < 20 || ::pread(file.get(), sum, sizeof sum, st.st_size - 20) != 20)
        return fail(support::os_error(file.valid() ? EIO : errno));
    index.checksum = support::hex(std::string_view(sum, sizeof sum));
    index.entries = index_entries_digest(folder, name).value_or(std::string());
    return index;
}

// The opened folders' devices with their file systems' kept names, where they have one.
std::vector<std::pair<std::uint64_t, std::string>> kept_disks(std::initializer_list<int> folders) {
    std::vector<std::pair<std::uint64_t, std::string>> disks;
    for (int fd : folders) {
        struct stat st {};
        auto names = disk_names(fd);
        if (::fstat(fd, &st) == 0 && !names.empty() && kept_disk_name(names.front()) &&
            std::none_of(disks.begin(), disks.end(),
                         [&](const auto &d) { return d.second == names.front(); }))
            disks.emplace_back(static_cast<std::uint64_t>(st.st_dev), names.front());
    }
    return disks;
}

// The project folder and its git folders as one branch switch opened them, once: every step of the
// switch that reaches them (the look, read and write of each working file, git's locks on the index
// and on HEAD, the index, HEAD and its log, the switch's record) goes beneath these openings, never
// by the repository's path again, which may name another folder by then (the project folder
// exchanged with another repository, ".git" swapped for a link).
struct SwitchOpening {
    project::OpenedRoot root;
    GitFolder folder; // the repository's own git folder (HEAD, the index, the record)
    GitFolder common; // the references

    static Result<SwitchOpening> open(git_repository &repo) {
        const char *workdir = git_repository_workdir(&repo);
        if (!workdir)
            return fail("A branch switch needs a working tree");
        auto root = LX_TRY(project::OpenedRoot::open(fs::path(workdir).parent_path()));
        auto folder = LX_TRY(GitFolder::open(repo, root));
        auto common = LX_TRY(GitFolder::open_common(repo, root));
        return SwitchOpening{std::move(root), std::move(folder), std::move(common)};
    }

    // For a step only libgit2 takes, by the repository's path: that path reaches the common folder
    // opened, else the project folder's text.
    Status reached_by(git_repository &repo) const {
        struct stat there {
        }, here{};
        const fs::path path = fs::path(git_repository_commondir(&repo)).lexically_normal();
        const fs::path named = path.has_filename() ? path : path.parent_path();
        if (::lstat(named.c_str(), &there) != 0 || ::fstat(common.fd(), &here) != 0 ||
            there.st_dev != here.st_dev || there.st_ino != here.st_ino)
            return fail(std::string(project::ROOT_UNAVAILABLE));
        return root.reached_at(root.path());
    }
};

// Checks out the local branch `name` and points HEAD at it, in git's order: the files, then the
// index, then HEAD. Nothing changes before git's locks on HEAD and on the index are held (a running
// or crashed git holding either refuses the switch), and git's lock on the index is held from the
// read of the index to the rename of the new one, so that no git command writes it in between.
// Every refusal comes before a working file changes; a step that fails after the files changed puts
// them back, and the index too where it was in place already, so a failed switch leaves the
// working tree, the index and HEAD as they were; where another git keeps the index's lock past a
// moment's wait, the failure says what is left and how to end it. A switch killed on the way is
// finished or undone by the next, from its journal (switch_journal.h). A branch just `created` at
// HEAD's commit has nothing to check out, and git then leaves the working tree as it is, sparse or
// not. HEAD, the branch's commit and the working tree are read where the switch writes them, beneath
// its openings; it answers only once HEAD, read there again, names the branch.
Status switch_to(git_repository &repo, SwitchOpening &opened, const std::string &branch_name, bool created) {
    git_reference *raw_branch = nullptr;
    int rc = git_branch_lookup(&raw_branch, &repo, branch_name.c_str(), GIT_BRANCH_LOCAL);
    Reference branch(raw_branch);
    LX_TRY_VOID(git(rc));

    const fs::path root = opened.root.path();
    auto tree = LX_TRY(WorkingTree::open(opened.root));
    LX_TRY_VOID(recover_switch(repo, root, tree, opened.folder));

    auto head = LX_TRY(read_head(opened.folder));
    const std::string full_name = std::string(HEADS) + branch_name;
    if (head.reference == full_name)
        return {}; // already checked out: the working tree and index stay as they are

    if (!git_reference_name(branch.get()))
        return fail("Invalid branch name");
    // The branch's commit as the opened folder names it: what libgit2 found by the repository's
    // path may have been another folder's.
    auto target_id = LX_TRY(read_reference(opened.common, full_name));
    if (!target_id)
        return fail("The branch \"" + branch_name + "\" changed while the branch switch ran");
    git_object *raw_target = nullptr;
    rc = git_object_lookup(&raw_target, &repo, &*target_id, GIT_OBJECT_COMMIT);
    std::unique_ptr<git_object, Deleter<git_object_free>> target(raw_target);
    LX_TRY_VOID(git(rc));
    const auto from_id = LX_TRY(head_commit(opened.folder, opened.common));
    // HEAD's log line for the move, as libgit2 and git write it.
    const std::string message = "checkout: moving from " + head_name(head) + " to " + branch_name;

    LX_TRY_VOID(writable_index(repo));
    // git's lock on HEAD, beneath the opened git folder.
    auto head_lock = GitLock::take(opened.folder, "HEAD");
    if (!head_lock)
        return fail(head_lock.error() == support::os_error(EEXIST)
                        ? files_locked({(opened.folder.shown() / "HEAD.lock").string()})
                        : head_lock.error());
    auto move_head = [&]() -> Status {
        LX_TRY_VOID(fault("switch-head"));
        return point_head(repo, opened.folder, *head_lock, full_name, from_id, target_id, message);
    };
    if (created) {
        // Nothing to check out, but a git at work on the index, or one that crashed there, refuses.
        auto lock = LX_TRY(IndexLock::take(opened.folder));
        LX_TRY_VOID(move_head());
        return head_names(opened.folder, full_name);
    }

    SwitchJournal journal = journal_of_this_process();
    journal.head = head.text();
    journal.branch = full_name;
    // The commits from which it starts, and the disks' kept names (disk_identity.h): the next switch
    // decides from these, wherever the disk is attached then.
    journal.commit = from_id ? oid_text(*from_id) : std::string();
    journal.target = oid_text(*target_id);
    std::optional<RunningSwitch> running;
    std::optional<GitFolder> journal_folder;
    std::optional<RecordNote> note;
    JournalOnDisk on_disk(journal_folder, note);

    std::unique_ptr<Switching> switching;
    std::optional<std::string> previous;
    std::optional<IndexStamp> stamp;
    {
        // The journal names git's lock on the index before it is taken, and HEAD's, taken above: a
        // switch killed from the moment the index's lock exists is undone by the next, both locks
        // with it.
        auto journal_opened = LX_TRY(opened.folder.duplicate());
        journal.disks = kept_disks({LX_TRY(tree.folder("")).get(), journal_opened.fd()});
        // The journal is proven the user's own by a note in the user's data folder, written first.
        auto begun = LX_TRY(RecordNote::begin(RecordKind::Switch, journal_opened));
        auto index = LX_TRY(LockedIndex::take(
            repo, opened.folder, [&](const GitFolder &folder, const struct stat &lock) -> Status {
                // The lock's identity for now: the time its status changed comes once its copy of
                // the index is in it.
                journal.lock = FileStamp{static_cast<std::uint64_t>(lock.st_dev),
                                         static_cast<std::uint64_t>(lock.st_ino), 0, 0};
                struct stat st {};
                if (::fstat(head_lock->file(), &st) == 0)
                    journal.head_lock = FileStamp::of(st);
                journal.index_sum = index_checksum(folder);
                running.emplace(folder);
                note.emplace(std::move(begun));
                // Its tagged files are its own while the journal stands, and no one's once it is gone.
                note->facts().tags = {journal.tag};
                LX_TRY_VOID(write_journal(folder, journal, *note));
                journal_folder.emplace(std::move(journal_opened));
                return {};
            }));
        // The lock as it stays until the index is written into it, and the index as the lock holds
        // it, which a git may have written just before the lock was taken.
        {
            struct stat st {};
            if (::fstatat(journal_folder->fd(), "index.lock", &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                Identity::of(st) == Identity{journal.lock.device, journal.lock.inode})
                journal.lock = FileStamp::of(st);
            journal.index_sum = index_checksum(*journal_folder);
            // The entries of the index it found: an index a git refreshed since still shows them.
            note->facts().before_entries =
                index_entries_digest(*journal_folder, "index").value_or(std::string());
            LX_TRY_VOID(write_journal(*journal_folder, journal, *note));
        }
        switching = LX_TRY(Switching::prepare(repo, index, tree, from_id, *target, branch_name, journal.tag));
        journal.prepared = true;
        journal.steps = switching->files().steps();
        journal.made = switching->files().made();
        LX_TRY_VOID(write_journal(*journal_folder, journal, *note));
        if (auto applied = switching->apply(*index); !applied) {
            if (switching->torn())
                on_disk.keep(); // the next switch puts back what this one could not
            return applied;
        }
        auto written = [&]() -> Status {
            LX_TRY_VOID(fault("switch-index"));
            previous = LX_TRY(index_file(index.folder()));
            journal.index_writing = true;
            LX_TRY_VOID(write_journal(*journal_folder, journal, *note));
            // The index it puts in place, noted before it takes the index's name: the next switch
            // finishes this one where it finds that index, and only there (any git may write the
            // index after a kill). The entries first, from the index in memory: libgit2 writes the
            // new index beside the lock and renames it over the lock, which then is a file the note
            // does not name yet.
            note->facts().index = NotedFacts::Index{0, 0, {}, entries_digest(*index)};
            LX_TRY_VOID(note->save());
            LX_TRY_VOID(index.write_into_lock());
            LX_TRY_VOID(fault("switch-index-written"));
            note->facts().index = LX_TRY(noted_index(index.folder(), "index.lock"));
            LX_TRY_VOID(note->save());
            LX_TRY_VOID(fault("switch-index-noted"));
            return index.commit();
        }();
        if (!written) {
            auto left = switching->put_back();
            if (switching->torn())
                on_disk.keep();
            return fail(Switching::with_left(written.error(), left));
        }
        stamp = index_stamp(index.folder());
    }
    auto moved = move_head();
    if (!moved) {
        if (auto left =
                undo_switch(opened.folder, *switching, previous, stamp, head_name(head), branch_name)) {
            // Files that could not be put back: the next switch tries again from the journal.
            if (switching->torn())
                on_disk.keep();
            return fail(moved.error() + " " + *left);
        }
        return moved;
    }
    (void)fault("switch-finish");
    auto left = switching->finish();
    // HEAD is where the switch put it, read beneath the opened folder, before the switch answers.
    LX_TRY_VOID(head_names(opened.folder, full_name));
    if (!left.empty())
        return fail(finish_left_text(left));
    return {};
}

// Removes a branch this call created (its reflog goes with it) once the switch to it failed.
// libgit2 deletes it only while it still points where it was created, under the reference's lock,
// so a branch that anyone moved or made anew meanwhile stays.
void take_back(git_reference &created) {
    git_reference_delete(&created);
    git_error_clear();
}

} // namespace

Status checkout_branch(git_repository &repo, std::string_view name, bool create) {
    std::string branch_name(name);
    auto opened = LX_TRY(SwitchOpening::open(repo));
    // A refused switch changes nothing. An index libgit2 cannot write back refuses before the new
    // branch exists; any later failure (a lock git holds on the index or on HEAD) takes it back.
    Reference created;
    if (create) {
        auto head = LX_TRY(head_commit(opened.folder, opened.common));
        if (!head)
            return fail("Make a first commit before creating branches");
        auto commit = LX_TRY(load_commit(repo, *head));
        LX_TRY_VOID(writable_index(repo));
        // libgit2 writes the branch and its log by the repository's path: only where that path
        // reaches the folder opened, and the branch is then read back beneath it.
        LX_TRY_VOID(opened.reached_by(repo));
        git_reference *raw_created = nullptr;
        int rc = git_branch_create(&raw_created, &repo, branch_name.c_str(), commit.commit.get(), 0);
        created.reset(raw_created);
        LX_TRY_VOID(git(rc));
        auto made = read_reference(opened.common, std::string(HEADS) + branch_name);
        if (!made || !*made || !git_oid_equal(&**made, &*head) || !opened.reached_by(repo))
            return fail("The branch \"" + branch_name +
                        "\" was created where the project's repository no longer is");
    }
    auto switched = switch_to(repo, opened, branch_name, create);
    if (!switched && created && opened.reached_by(repo))
        take_back(*created);
    return switched;
}

Result<std::optional<BranchView>> git_branch(project::Workspace &workspace, std::string_view window,
                                             const std::string &root) {
    auto guard = LX_TRY(workspace.lock(window));
    auto selected = LX_TRY(project::selected_for(guard.root(), fs::path(root)));
    auto repo = LX_TRY(optional_repository(selected));
    if (!repo)
        return std::optional<BranchView>{};
    return branch_view(**repo);
}

Result<std::optional<BranchChoices>> git_branch_choices(project::Workspace &workspace,
                                                        std::string_view window, const std::string &root) {
    auto guard = LX_TRY(workspace.lock(window));
    auto selected = LX_TRY(project::selected_for(guard.root(), fs::path(root)));
    auto repo = LX_TRY(optional_repository(selected));
    if (!repo)
        return std::optional<BranchChoices>{};
    auto head = LX_TRY(branch_view(**repo));
    auto branches = LX_TRY(local_branches(**repo));
    BranchChoices choices{std::move(head), std::move(branches)};
    if (choices.head && choices.head->kind == "branch")
        std::erase(choices.branches, choices.head->value);
    std::stable_sort(choices.branches.begin(), choices.branches.end());
    return std::optional(std::move(choices));
}

Status git_switch_branch(project::Workspace &workspace, std::string_view window, std::string_view branch,
                         bool create) {
    auto w = LX_TRY(window_project_repository(workspace, window));
    return checkout_branch(*w.repository, branch, create);
}

Result<std::optional<BranchView>> git_switch_status_branch(project::Workspace &workspace,
                                                           std::string_view window, const std::string &root,
                                                           std::string_view branch) {
    auto w = LX_TRY(window_repository(workspace, window, root));
    LX_TRY_VOID(checkout_branch(*w.repository, branch, false));
    // The switch answers only once HEAD, read beneath the folder it opened, names the branch: that is
    // the position, whatever the repository's path names by now.
    return std::optional(BranchView{"branch", std::string(branch)});
}

} // namespace git
