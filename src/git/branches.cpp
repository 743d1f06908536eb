// Branches: where HEAD stands, the branches to switch to, and the switch itself with libgit2's safe
// checkout, which refuses rather than overwrite uncommitted work.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "git/checkout_plan_impl.h"
#include "git/commands.h"
#include "git/fault.h"
#include "git/impl.h"
#include "git/put_back.h"
#include "git/sparse_checkout.h"
#include "git/window.h"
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

// Whether anything stands at paths below the working tree's root, asked in the index's order: a
// folder found missing answers for every path below it without another look.
class Presence {
public:
    explicit Presence(std::string root) : root_(std::move(root)) {}

    bool at(std::string_view path) {
        if (!missing_.empty() && path.starts_with(missing_))
            return false;
        struct stat st {};
        if (auto slash = path.rfind('/'); slash != std::string_view::npos) {
            std::string_view folder = path.substr(0, slash + 1);
            if (folder != folder_) {
                if (::lstat((root_ + std::string(folder)).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                    missing_ = folder;
                    return false;
                }
                folder_ = folder;
            }
        }
        return ::lstat((root_ + std::string(path)).c_str(), &st) == 0;
    }

private:
    std::string root_; // with a trailing "/"
    std::string folder_, missing_;
};

bool same_entry(const git_index_entry *entry, const git_diff_file &file) {
    return entry && git_oid_equal(&entry->id, &file.id) && entry->mode == file.mode;
}

// A switch in a sparse checkout, as git's switch makes it: the changed paths the checkout holds are
// checked out (by libgit2, `inside`); the others change in the index alone, marked skip-worktree,
// their files left off the disk, and every entry outside the checkout ends marked. libgit2 cannot
// do the second part: it takes a file a sparse checkout leaves out for a file deleted, and refuses.
class SparseSwitch {
public:
    // Refuses, before anything changes, where git's switch would write or remove a working file
    // beside what the two trees change, or refuse: a file outside the checkout is on the disk (git
    // removes it when clean), a file inside it is left out (git writes it), a path outside it that
    // the switch changes has something on the disk, a staged change or a conflict.
    static Result<SparseSwitch> plan(git_repository &repo, git_index &index, git_tree *from, git_tree &to,
                                     const SparseCheckout &checkout, const std::string &branch) {
        SparseSwitch plan;
        Presence presence(git_repository_workdir(&repo));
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
                if (marked && !presence.at(entry->path))
                    return refuse(entry->path);
            } else if (presence.at(entry->path)) {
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
                plan.inside_.push_back(std::move(path));
                continue;
            }
            const git_index_entry *entry = git_index_get_bypath(&index, path.c_str(), 0);
            bool as_before = added ? !entry : same_entry(entry, delta->old_file);
            bool as_after = deleted ? !entry : same_entry(entry, delta->new_file);
            bool conflicted = git_index_get_bypath(&index, path.c_str(), 1) ||
                              git_index_get_bypath(&index, path.c_str(), 2) ||
                              git_index_get_bypath(&index, path.c_str(), 3);
            if ((!as_before && !as_after) || conflicted || presence.at(path))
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

    const std::vector<std::string> &inside() const { return inside_; }

    // The index side, once libgit2 has checked out the paths inside.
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
    std::vector<std::string> inside_;
    std::vector<std::string> marks_;
    std::vector<Change> changes_;
};

// Where `head` stands: a branch's short name, another reference's full name, or a commit's id.
std::string head_name(git_reference &head) {
    if (git_reference_type(&head) == GIT_REFERENCE_SYMBOLIC) {
        std::string_view target = git_reference_symbolic_target(&head);
        return std::string(target.starts_with(HEADS) ? target.substr(HEADS.size()) : target);
    }
    if (const git_oid *id = git_reference_target(&head))
        return oid_text(*id);
    return {};
}

// HEAD's reflog line for a switch from where `head` stands, as libgit2 and git write it.
std::string moving_message(git_reference &head, const std::string &branch_name) {
    return "checkout: moving from " + head_name(head) + " to " + branch_name;
}

// libgit2's checkout of a switch, and the way back from it: libgit2 names each file it means to
// write before it writes any, and each one it has written or removed as it goes, but not the one it
// stopped in; the put-back looks at what stood at each before the checkout began.
class CheckedOut {
public:
    CheckedOut() = default;

    // Checks out `to` with `options` over a working tree that holds `before`. Where libgit2 stops
    // part way, what it changed is put back before its error is answered.
    static Result<CheckedOut> run(git_repository &repo, Tree to, PutBack before,
                                  git_checkout_options options) {
        CheckedOut files;
        files.to_ = std::move(to);
        files.before_ = std::move(before);
        options.notify_flags = GIT_CHECKOUT_NOTIFY_UPDATED;
        options.notify_cb = [](git_checkout_notify_t, const char *path, const git_diff_file *,
                               const git_diff_file *, const git_diff_file *, void *payload) {
            static_cast<CheckedOut *>(payload)->planned_.emplace_back(path);
            return 0;
        };
        options.notify_payload = &files;
        options.progress_cb = [](const char *path, std::size_t, std::size_t, void *payload) {
            if (path)
                static_cast<CheckedOut *>(payload)->done_.emplace_back(path);
        };
        options.progress_payload = &files;
        auto *target = reinterpret_cast<git_object *>(files.to_.get());
        if (int rc = git_checkout_tree(&repo, target, &options); rc < 0) {
            std::string error = error_text();
            files.stopped_ = true;
            return fail(with_left(std::move(error), files.put_back(repo)));
        }
        return files;
    }

    // Puts back what stood at each file libgit2 wrote or removed and, where it stopped part way,
    // at each it meant to write that no longer holds it. Answers the paths it could not put back.
    std::vector<std::string> put_back(git_repository &repo) const {
        std::vector<std::string> unfinished;
        if (stopped_) {
            std::vector<std::string> done = done_;
            std::sort(done.begin(), done.end());
            for (const auto &path : planned_)
                if (!std::binary_search(done.begin(), done.end(), path))
                    unfinished.push_back(path);
        }
        return before_.restore(repo, done_, unfinished);
    }

    // What a put-back that left `left` says of them.
    static std::string left_text(const std::vector<std::string> &left) {
        std::string text = "The working tree could not be put back at ";
        for (std::size_t k = 0; k < left.size() && k < 5; ++k)
            text += (k ? ", \"" : "\"") + left[k] + "\"";
        if (left.size() > 5)
            text += " and " + std::to_string(left.size() - 5) + " more";
        return text + ": `git status` lists what is left.";
    }
    // `error` with the files a put-back left, where it left any.
    static std::string with_left(std::string error, const std::vector<std::string> &left) {
        return left.empty() ? error : error + " " + left_text(left);
    }

private:
    Tree to_;
    PutBack before_;
    std::vector<std::string> planned_, done_;
    bool stopped_ = false;
};

// Checks out `target` into the working tree and `index` in memory (which the caller writes): libgit2's
// safe checkout, which refuses before it changes anything, of every path but the gitlinks, which
// change as git's switch changes them (CheckoutPlan); in a sparse checkout, of the paths it holds, the
// rest switched in the index. A refusal once files have changed puts them back.
Result<CheckedOut> check_out(git_repository &repo, LockedIndex &index, git_object &target,
                             const std::string &branch_name) {
    auto checkout = SparseCheckout::of(repo);
    // libgit2 would write the files whose objects a partial clone holds and stop at the first it
    // lacks: every object the switch reads is asked for first, and those lacking named at once.
    LX_TRY_VOID(fetched_for_switch(repo, reinterpret_cast<::git_commit &>(target), branch_name,
                                   [&](std::string_view path) { return checkout.includes(path); }));
    // libgit2's checkout refuses an index with conflicts, as git does; it may have no path to check
    // out here.
    if (git_index_has_conflicts(index.get()))
        return fail("Finish the current Git operation first");

    Tree from;
    if (auto current = head_oid(repo))
        from = LX_TRY(load_commit(repo, *current)).tree;
    git_tree *raw_to = nullptr;
    LX_TRY_VOID(git(git_commit_tree(&raw_to, reinterpret_cast<::git_commit *>(&target))));
    Tree to(raw_to);
    std::optional<SparseSwitch> sparse;
    if (checkout.on())
        sparse = LX_TRY(SparseSwitch::plan(repo, *index, from.get(), *to, checkout, branch_name));
    auto plan = LX_TRY(CheckoutPlan::make(
        repo, *index, from.get(), *to, [&](std::string_view path) { return checkout.includes(path); },
        branch_name));
    auto handed = LX_TRY(plan.libgit2_target(repo, *to));
    auto baseline = LX_TRY(plan.libgit2_baseline(repo, from.get()));
    // git's own look before it writes, which libgit2's safe checkout does not quite make, and what
    // stands at each file the checkout may write, for the way back.
    auto before = LX_TRY(PutBack::survey(
        repo, *index, from.get(), *to, [&](std::string_view path) { return checkout.includes(path); },
        branch_name));
    LX_TRY_VOID(plan.leave_replaced(*index));

    git_checkout_options options = GIT_CHECKOUT_OPTIONS_INIT;
    options.checkout_strategy = GIT_CHECKOUT_SAFE | GIT_CHECKOUT_DONT_WRITE_INDEX;
    options.baseline = baseline.get();
    std::vector<char *> inside;
    if (sparse) {
        for (const auto &path : sparse->inside())
            inside.push_back(const_cast<char *>(path.c_str()));
        options.checkout_strategy |= GIT_CHECKOUT_DISABLE_PATHSPEC_MATCH;
        options.paths = {inside.data(), inside.size()};
    }
    CheckedOut files;
    if (!sparse || !inside.empty()) { // libgit2 reads no paths as every path
        index.get();                  // the repository's index, which libgit2 checks out into
        files = LX_TRY(CheckedOut::run(repo, std::move(handed), std::move(before), options));
    }
    auto applied = [&]() -> Status {
        LX_TRY_VOID(plan.apply(repo, *index));
        return sparse ? sparse->apply(*index) : Status{};
    }();
    if (!applied)
        return fail(CheckedOut::with_left(applied.error(), files.put_back(repo)));
    return files;
}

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
std::optional<std::string> undo_switch(git_repository &repo, const CheckedOut &files,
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
        if (auto taken = IndexLock::take(repo)) {
            lock.emplace(std::move(*taken));
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!lock || index_stamp(lock->folder()) != written)
        return left();
    auto files_left = files.put_back(repo);
    if (!previous) {
        (void)lock->folder().remove("index");
    } else {
        support::Descriptor out(
            ::openat(lock->folder().fd(), "index.lock", O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
        if (!out.valid() || !support::write_all(out.get(), *previous) || !out.close() || !lock->commit())
            return left();
    }
    if (!files_left.empty())
        return CheckedOut::left_text(files_left);
    return std::nullopt;
}

// Checks out the local branch `name` and points HEAD at it, in git's order: the files, then the
// index, then HEAD. Nothing changes before git's locks on HEAD and on the index are held (a running
// or crashed git holding either refuses the switch), and git's lock on the index is held from the
// read of the index to the rename of the new one, so that no git command writes it in between.
// libgit2's safe checkout refuses before it changes anything; a step that refuses after the files
// changed puts them back, and the index too where it was in place already, so a refused switch
// leaves the working tree, the index and HEAD as they were; where another git keeps the index's lock
// past a moment's wait, the refusal says what is left and how to end it. One that stops on the way (a crash)
// leaves what git's own switch leaves there: files on the branch before the index and HEAD, with
// git's lock on the index, which the next writer's refusal names; or the index on the branch too,
// where `git switch <branch>` ends it. A branch just `created` at HEAD's commit has nothing to
// check out, and git then leaves the working tree as it is, sparse or not.
Status switch_to(git_repository &repo, const std::string &branch_name, bool created) {
    git_reference *raw_branch = nullptr;
    int rc = git_branch_lookup(&raw_branch, &repo, branch_name.c_str(), GIT_BRANCH_LOCAL);
    Reference branch(raw_branch);
    LX_TRY_VOID(git(rc));

    auto head = LX_TRY(lookup_head(repo));
    if (git_reference_type(head.get()) == GIT_REFERENCE_SYMBOLIC &&
        std::string_view(git_reference_symbolic_target(head.get())) == std::string(HEADS) + branch_name)
        return {}; // already checked out: the working tree and index stay as they are

    const char *full_name = git_reference_name(branch.get());
    if (!full_name)
        return fail("Invalid branch name");
    git_object *raw_target = nullptr;
    rc = git_reference_peel(&raw_target, branch.get(), GIT_OBJECT_COMMIT);
    std::unique_ptr<git_object, Deleter<git_object_free>> target(raw_target);
    LX_TRY_VOID(git(rc));

    LX_TRY_VOID(writable_index(repo));
    git_transaction *raw_transaction = nullptr;
    LX_TRY_VOID(git(git_transaction_new(&raw_transaction, &repo)));
    Transaction transaction(raw_transaction);
    LX_TRY_VOID(git(git_transaction_lock_ref(transaction.get(), "HEAD")));
    auto move_head = [&]() -> Status {
        LX_TRY_VOID(fault("switch-head"));
        LX_TRY_VOID(git(git_transaction_set_symbolic_target(transaction.get(), "HEAD", full_name, nullptr,
                                                            moving_message(*head, branch_name).c_str())));
        return git(git_transaction_commit(transaction.get()));
    };
    if (created) {
        // Nothing to check out, but a git at work on the index, or one that crashed there, refuses.
        auto lock = LX_TRY(IndexLock::take(repo));
        return move_head();
    }

    CheckedOut files;
    std::optional<std::string> previous;
    std::optional<IndexStamp> stamp;
    {
        auto index = LX_TRY(LockedIndex::take(repo, true));
        files = LX_TRY(check_out(repo, index, *target, branch_name));
        auto written = [&]() -> Status {
            LX_TRY_VOID(fault("switch-index"));
            previous = LX_TRY(index_file(index.folder()));
            return index.write();
        }();
        if (!written)
            return fail(CheckedOut::with_left(written.error(), files.put_back(repo)));
        stamp = index_stamp(index.folder());
    }
    auto moved = move_head();
    if (!moved) {
        if (auto left = undo_switch(repo, files, previous, stamp, head_name(*head), branch_name))
            return fail(moved.error() + " " + *left);
    }
    return moved;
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
    // A refused switch changes nothing. An index libgit2 cannot write back refuses before the new
    // branch exists; any later failure (a lock git holds on the index or on HEAD) takes it back.
    Reference created;
    if (create) {
        auto head = head_oid(repo);
        if (!head)
            return fail("Make a first commit before creating branches");
        auto commit = LX_TRY(load_commit(repo, *head));
        LX_TRY_VOID(writable_index(repo));
        git_reference *raw_created = nullptr;
        int rc = git_branch_create(&raw_created, &repo, branch_name.c_str(), commit.commit.get(), 0);
        created.reset(raw_created);
        LX_TRY_VOID(git(rc));
    }
    auto switched = switch_to(repo, branch_name, create);
    if (!switched && created)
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
    return branch_view(*w.repository);
}

} // namespace git
