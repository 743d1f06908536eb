// The journaled import commit: new contents of a few files committed on the checked-out branch and
// written into the working tree so that commit, working files and index agree, with a journal in
// the git folder from before the first working file changes until the index holds the result, and
// git's locks on the index, HEAD and the branch held from before anything is written.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <set>

#include "git/commit_locks.h"
#include "git/fault.h"
#include "git/git_folder.h"
#include "git/impl.h"
#include "git/import_journal.h"
#include "git/lock_refusal.h"
#include "git/record_note.h"
#include "git/switch_journal.h"
#include "project/held_files.h"
#include "project/project.h"

namespace git {

namespace {
namespace lx_git_commit_selected {

using Signature = std::unique_ptr<git_signature, Deleter<git_signature_free>>;
using MemoryIndex = Index;

constexpr std::uint32_t REGULAR_FILE = GIT_FILEMODE_BLOB;

// What Phases 1 and 2 hand to the rest: the commit object and all that is needed to apply it.
struct Prepared {
    git_oid commit;
    std::vector<StagedEntry> staged;
    std::vector<std::optional<std::string>> previous;
};

// Phase 2: the commit object, built from the parent's tree plus the edits in an in-memory index,
// whatever the repository's own index or the working tree hold.
Result<Prepared> build_commit(git_repository &repo, const fs::path &root, std::string_view message,
                              const git_signature &signature, const std::vector<Edit> &edits,
                              bool allow_dirty, ::git_commit *parent) {
    git_index *raw_index = nullptr;
    int rc = git_index_new(&raw_index);
    MemoryIndex index(raw_index);
    LX_TRY_VOID(git(rc));
    Tree parent_tree;
    if (parent) {
        git_tree *raw_tree = nullptr;
        rc = git_commit_tree(&raw_tree, parent);
        parent_tree.reset(raw_tree);
        LX_TRY_VOID(git(rc));
        LX_TRY_VOID(git(git_index_read_tree(index.get(), parent_tree.get())));
    }
    size_t expected_entries = git_index_entrycount(index.get());

    Prepared prepared{};
    std::set<std::string_view> seen;
    for (const auto &edit : edits) {
        if (!seen.insert(edit.path).second)
            return fail("Duplicate path in commit");
        LX_TRY(project::resolve(root, edit.path));
        LX_TRY_VOID(outside_nested(repo, *index, root, edit.path));
        const git_index_entry *existing = git_index_get_bypath(index.get(), edit.path.c_str(), 0);
        std::uint32_t mode = existing ? existing->mode : REGULAR_FILE;

        if (edit.expected) {
            auto document = LX_TRY(project::read(root, edit.path));
            unsigned int status = 0;
            LX_TRY_VOID(git(git_status_file(&status, &repo, edit.path.c_str())));
            bool clean = (status & ~unsigned(GIT_STATUS_IGNORED)) == 0;
            bool conflicted = status & GIT_STATUS_CONFLICTED;
            if (document.revision != *edit.expected || conflicted || !(clean || allow_dirty))
                return fail("A selected file has uncommitted or external changes");
            prepared.previous.emplace_back(std::move(document.content));
            // A file on disk that the index does not track yet (a new e-mail source being
            // checkpointed) gains an entry like a new file does.
            if (!existing)
                ++expected_entries;
        } else {
            bool on_disk = LX_TRY(project::item_type(root, edit.path)) != project::ItemType::missing;
            if (on_disk || existing)
                return fail("The import would replace an existing file");
            prepared.previous.emplace_back();
            ++expected_entries;
        }

        git_oid blob;
        LX_TRY_VOID(git(git_blob_create_from_buffer(&blob, &repo, edit.content.data(), edit.content.size())));
        prepared.staged.push_back({edit.path, blob, static_cast<std::uint32_t>(edit.content.size()), mode});
        git_index_entry entry = prepared.staged.back().entry();
        LX_TRY_VOID(git(git_index_add(index.get(), &entry)));
    }
    // Adding "a" drops a committed "a/b" (and "a/b" drops a committed "a") from the index without a
    // word; the commit would then delete files nobody asked to touch.
    if (git_index_entrycount(index.get()) != expected_entries)
        return fail("The import would replace an existing file");

    git_oid tree_id;
    LX_TRY_VOID(git(git_index_write_tree_to(&tree_id, index.get(), &repo)));
    git_tree *raw_tree = nullptr;
    rc = git_tree_lookup(&raw_tree, &repo, &tree_id);
    Tree tree(raw_tree);
    LX_TRY_VOID(git(rc));
    if (parent_tree && git_oid_equal(&tree_id, git_tree_id(parent_tree.get())))
        return fail("There are no changes to commit");

    const ::git_commit *parents[] = {parent};
    LX_TRY_VOID(git(git_commit_create(&prepared.commit, &repo, nullptr, &signature, &signature, nullptr,
                                      std::string(message).c_str(), tree.get(), parent ? 1 : 0, parents)));
    return prepared;
}

// Phase 3: the journal, written create-only so that a journal left by an interrupted import makes
// this one fail before any working file is touched. What the index held for the paths is read from
// the index under the lock, and the index that records the commit is written into the lock before
// the journal, where it waits for the branch to move: the note of the journal names the locks as
// they then stand, by which the repair knows them for the import's own after a kill.
Status write_import_journal(git_repository &repo, const fs::path &root, const GitFolder &folder,
                            LockedIndex &index, const Prepared &prepared, const std::vector<Edit> &edits,
                            RecordNote &note) {
    ImportJournal journal{oid_text(prepared.commit),
                          {},
                          std::vector<std::optional<std::string>>{},
                          std::vector<std::optional<std::string>>{}};
    for (size_t i = 0; i < edits.size(); ++i) {
        journal.paths.push_back(edits[i].path);
        std::optional<std::string> backup;
        if (const auto &content = prepared.previous[i]) {
            git_oid blob;
            LX_TRY_VOID(git(git_blob_create_from_buffer(&blob, &repo, content->data(), content->size())));
            backup = oid_text(blob);
        }
        journal.previous->push_back(std::move(backup));
    }
    for (const auto &path : journal.paths) {
        const git_index_entry *entry = git_index_get_bypath(index.get(), path.c_str(), 0);
        journal.staged->push_back(entry ? std::optional(oid_text(entry->id)) : std::nullopt);
    }
    LX_TRY_VOID(add_scoped_entries(index, prepared.staged));
    LX_TRY_VOID(index.write_into_lock());

    // A journal already there is another import's, whose note must stay as it is.
    struct stat existing {};
    if (::fstatat(folder.fd(), std::string(IMPORT_JOURNAL).c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0)
        return fail(support::os_error(EEXIST));
    // The note names the journal and the locks this import holds as it made them: the repair takes
    // for the import's own only those, whatever times a journal found later carries.
    const std::string text = journal_text(journal);
    {
        CommitLocks locks(repo, root, folder);
        for (const auto &lock : locks.found)
            if (lock.name != "index.lock.lock")
                note.facts().locks.push_back(FileStamp::of(lock.info));
    }
    LX_TRY_VOID(note.name(text));
    LX_TRY_VOID(fault("journal"));
    return folder.write(IMPORT_JOURNAL, text, false);
}

// Phase 4: working files, then the branch, then the index written before it takes its place.
Status apply(const fs::path &root, git_transaction &transaction, LockedIndex &index,
             const std::string &branch, const Prepared &prepared, const git_signature &signature,
             std::string_view message, const std::vector<Edit> &edits) {
    for (size_t i = 0; i < edits.size(); ++i) {
        LX_TRY_VOID(fault("write", i));
        LX_TRY(project::write(root, edits[i].path, edits[i].content, edits[i].expected));
    }
    LX_TRY_VOID(fault("move"));
    LX_TRY_VOID(git(git_transaction_set_target(&transaction, branch.c_str(), &prepared.commit, &signature,
                                               std::string(message).c_str())));
    LX_TRY_VOID(git(git_transaction_commit(&transaction)));
    LX_TRY_VOID(fault("index"));
    return index.commit();
}

// git's locks of the commit, held from before anything is written until the commit is whole.
struct HeldLocks {
    std::optional<LockedIndex> index;
    Transaction transaction;
};

// Takes git's locks as git's commit takes them, the index's first, then HEAD's and the branch's, so
// that no git command changes the index or moves the branch while the commit is made, and this
// commit moves nothing while a git command is at work. Where another program holds any of them,
// or left them when it stopped, the commit is refused with nothing changed, every lock it would
// need named at once, so that one round of removing them is enough.
Result<HeldLocks> take_locks(git_repository &repo, const fs::path &root, const GitFolder &folder,
                             const std::string &branch) {
    {
        CommitLocks locks(repo, root, folder);
        if (!locks.found.empty())
            return fail(files_locked(locks.shown()));
    }
    HeldLocks held;
    // Ours are let go before the locks are looked at again: one taken meanwhile is named with the
    // others that stand.
    auto refused = [&](std::string error) -> Result<HeldLocks> {
        held.transaction.reset();
        held.index.reset();
        CommitLocks locks(repo, root, folder);
        return fail(locks.found.empty() ? std::move(error) : files_locked(locks.shown()));
    };
    auto index = LockedIndex::take(repo);
    if (!index)
        return refused(index.error());
    held.index.emplace(std::move(*index));
    git_transaction *raw_transaction = nullptr;
    int rc = git_transaction_new(&raw_transaction, &repo);
    held.transaction.reset(raw_transaction);
    LX_TRY_VOID(git(rc));
    for (const char *name : {"HEAD", branch.c_str()})
        if (git_transaction_lock_ref(held.transaction.get(), name) < 0)
            return refused(error_text());
    return Result<HeldLocks>(std::move(held));
}

// The branch holds the commit and the working files its content; only the index lags behind it, and
// the journal stays for the repair that brings it up to date.
std::string committed_without_index(const git_oid &commit, std::string_view error) {
    return "The change was committed as " + oid_text(commit) + ", but Git's index was not updated (" +
           std::string(error) + "). The next import here, or the Git recovery, brings the index up to date.";
}

Result<std::string> symbolic_head(git_repository &repo) {
    git_reference *raw = nullptr;
    int rc = git_reference_lookup(&raw, &repo, "HEAD");
    Reference head(raw);
    LX_TRY_VOID(git(rc));
    if (git_reference_type(head.get()) != GIT_REFERENCE_SYMBOLIC)
        return std::string();
    return std::string(git_reference_symbolic_target(head.get()));
}

} // namespace lx_git_commit_selected
} // namespace

Result<std::string> commit_selected(git_repository &repo, const fs::path &root, std::string_view message,
                                    std::string_view author_name, std::string_view author_email,
                                    const std::vector<Edit> &edits, bool allow_dirty,
                                    const std::optional<ExpectedContext> &expected) {
    using lx_git_commit_selected::Signature, lx_git_commit_selected::build_commit,
        lx_git_commit_selected::committed_without_index, lx_git_commit_selected::symbolic_head,
        lx_git_commit_selected::take_locks, lx_git_commit_selected::write_import_journal;
    ensure_libgit2();
    // Phase 1: checks.
    if (edits.empty() || edits.size() > MAX_EDITS || trim(message).empty())
        return fail("Provide a commit message and reviewed changes");
    if (git_repository_state(&repo) != GIT_REPOSITORY_STATE_NONE)
        return fail("Finish the current Git operation first");
    // The index is written last, after objects, files and the branch: one libgit2 cannot write is
    // refused before any of them.
    LX_TRY_VOID(writable_index(repo));

    git_signature *raw_signature = nullptr;
    int rc = git_signature_now(&raw_signature, std::string(trim(author_name)).c_str(),
                               std::string(trim(author_email)).c_str());
    Signature signature(raw_signature);
    LX_TRY_VOID(git(rc));

    std::string branch = LX_TRY(symbolic_head(repo));
    if (!branch.starts_with("refs/heads/"))
        return fail("Switch to a branch before importing");

    // A branch switch of this user's killed part way is ended first; any other switch's record, or
    // one that cannot be ended, refuses the commit, named: the index and HEAD may stand on two
    // branches.
    LX_TRY_VOID(recover_switch(repo, root));
    // The journal and the locks are written, looked at and removed in the one git folder opened
    // here. From here until the commit is whole or refused no other git process moves HEAD or the
    // branch, or writes the index.
    auto folder = LX_TRY(GitFolder::open(repo, root));
    // The note that will prove the journal this user's own: a notes folder that cannot be used
    // refuses before anything is locked or written.
    auto note = LX_TRY(RecordNote::begin(RecordKind::Import, folder));
    auto held = LX_TRY(take_locks(repo, root, folder, branch));
    LX_TRY_VOID(fault("locked"));
    if (LX_TRY(symbolic_head(repo)) != branch)
        return fail("The checked-out branch changed");

    auto head = head_oid(repo);
    if (expected) {
        auto head_text = head ? std::optional(oid_text(*head)) : std::nullopt;
        if (head_text != expected->head || branch != expected->branch)
            return fail("chat_git_changed");
    }
    Commit parent;
    if (head) {
        ::git_commit *raw_parent = nullptr;
        rc = git_commit_lookup(&raw_parent, &repo, &*head);
        parent.reset(raw_parent);
        LX_TRY_VOID(git(rc));
    }

    // Phase 2: the commit object, no reference moved yet.
    auto prepared = LX_TRY(build_commit(repo, root, message, *signature, edits, allow_dirty, parent.get()));

    // Phase 3: the journal, proven this user's own by the note in the user's data folder.
    LX_TRY_VOID(write_import_journal(repo, root, folder, *held.index, prepared, edits, note));

    // Phase 4: apply; Phase 5: end.
    if (auto applied =
            apply(root, *held.transaction, *held.index, branch, prepared, *signature, message, edits);
        !applied) {
        held.transaction.reset(); // releases the reference locks
        held.index.reset();       // the index as it was, its lock let go
        auto now = head_oid(repo);
        if (now && git_oid_equal(&*now, &prepared.commit))
            return fail(committed_without_index(prepared.commit, applied.error()));
        restore_files(root, edits, prepared.previous);
        if (folder.remove(IMPORT_JOURNAL))
            note.end();
        return fail(applied.error());
    }
    held.index.reset();
    LX_TRY_VOID(fault("finish"));
    LX_TRY_VOID(folder.remove(IMPORT_JOURNAL));
    note.end();
    return oid_text(prepared.commit);
}

void restore_files(const fs::path &root, const std::vector<Edit> &edits,
                   const std::vector<std::optional<std::string>> &previous) {
    for (size_t i = 0; i < edits.size() && i < previous.size(); ++i) {
        const auto &edit = edits[i];
        auto document = project::read(root, edit.path);
        // Only a file that still holds what the import wrote is ours to put back.
        if (!document || document->content != edit.content)
            continue;
        if (previous[i]) {
            (void)project::write(root, edit.path, *previous[i], project::digest(edit.content));
        } else {
            (void)project::remove_file(root, edit.path);
        }
    }
}

} // namespace git
