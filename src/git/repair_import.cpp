// Repair of an interrupted import commit: with HEAD at the import's commit only the index may
// lack the committed entries (finish); with HEAD at its parent the working files the import wrote
// are put back (roll back). Anything else is left alone for the user to review. Nothing changes
// until what a step needs is checked, and the journal goes last, so a repair can be run again.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "git/commit_locks.h"
#include "git/disk_identity.h"
#include "git/fault.h"
#include "git/git_folder.h"
#include "git/impl.h"
#include "git/import_journal.h"
#include "git/lock_refusal.h"
#include "git/record_note.h"
#include "project/held_files.h"
#include "project/project.h"
#include "project/temporaries.h"

namespace git {

namespace {

// The longest journal commit_selected can write: the most edits, each path at the path limit with
// every byte escaped as "\u00XX", and SHA-256 sized ids for the commit, backups and staged blobs,
// plus room for the keys and punctuation. Anything longer was not written by us.
constexpr std::uint64_t JOURNAL_LIMIT =
    256 + MAX_EDITS * (project::PATH_LIMIT * 6 + 3) + (2 * MAX_EDITS + 1) * (64 + 3);

constexpr std::string_view MOVED_ON =
    "Git changed after an interrupted import. Review the working tree before continuing.";
// Nothing here can tell what the user meant by the history made since: once they have looked, the
// journal is theirs to let go of, and with it gone every later import starts afresh.
std::string moved_on(std::string_view commit, const std::string &journal) {
    return std::string(MOVED_ON) + " The interrupted import is commit " + std::string(commit) +
           ". Once the working tree is as it should be, remove \"" + journal + "\" and try again.";
}
constexpr std::string_view NEW_STAGED =
    "The import files have new staged changes. Review them before continuing.";
constexpr std::string_view FILE_CHANGED =
    "An import file changed after interruption. Review it before continuing.";

// The blob id a tree holds for a path; none when it lacks the path (a failed lookup counts so).
std::optional<git_oid> tree_blob(git_tree *tree, const std::string &path) {
    if (!tree)
        return std::nullopt;
    git_tree_entry *raw = nullptr;
    if (git_tree_entry_bypath(&raw, tree, path.c_str()) < 0)
        return std::nullopt;
    TreeEntry entry(raw);
    return *git_tree_entry_id(entry.get());
}

Status finish(git_repository &repo, const fs::path &root, const ImportJournal &journal, const git_oid &commit,
              git_tree *commit_tree, git_tree *parent_tree) {
    // Held from the check of what is staged until the index is written, so that nothing staged
    // meanwhile is overwritten unseen.
    auto index = LX_TRY(LockedIndex::take(repo));

    std::vector<StagedEntry> staged;
    for (size_t i = 0; i < journal.paths.size(); ++i) {
        const auto &path = journal.paths[i];
        LX_TRY(project::resolve(root, path));
        git_tree_entry *raw_entry = nullptr;
        int rc = git_tree_entry_bypath(&raw_entry, commit_tree, path.c_str());
        TreeEntry committed(raw_entry);
        LX_TRY_VOID(git(rc));

        std::optional<git_oid> before;
        if (journal.staged) {
            if (const auto &id = (*journal.staged)[i])
                before = LX_TRY(parse_oid(*id));
        } else {
            before = tree_blob(parent_tree, path);
        }

        const git_oid &committed_id = *git_tree_entry_id(committed.get());
        const git_index_entry *now = git_index_get_bypath(index.get(), path.c_str(), 0);
        bool acceptable =
            now ? (git_oid_equal(&now->id, &committed_id) || (before && git_oid_equal(&now->id, &*before)))
                : !before;
        if (!acceptable)
            return fail(std::string(NEW_STAGED));

        auto content = LX_TRY(revision(repo, commit, path));
        staged.push_back({path, committed_id, static_cast<std::uint32_t>(content.content.size()),
                          static_cast<std::uint32_t>(git_tree_entry_filemode(committed.get()))});
    }
    LX_TRY_VOID(fault("repair-index"));
    return update_scoped_index(index, staged);
}

// What a rolled-back file must hold: none means it must not exist.
Result<std::optional<std::string>> rollback_target(git_repository &repo, const ImportJournal &journal,
                                                   size_t i, const std::optional<git_oid> &parent,
                                                   git_tree *parent_tree) {
    const auto &path = journal.paths[i];
    if (journal.previous) {
        const auto &id_text = (*journal.previous)[i];
        if (!id_text)
            return std::optional<std::string>{};
        git_oid id = LX_TRY(parse_oid(*id_text));
        return std::optional(LX_TRY(
            blob_text(repo, id, "Git import backup exceeds the size limit", "Git import backup is invalid")));
    }
    if (!parent_tree || !tree_blob(parent_tree, path))
        return std::optional<std::string>{};
    return std::optional(LX_TRY(revision(repo, *parent, path)).content);
}

Status roll_back(git_repository &repo, const fs::path &root, const ImportJournal &journal,
                 const git_oid &commit, const std::optional<git_oid> &parent, git_tree *parent_tree) {
    for (size_t i = 0; i < journal.paths.size(); ++i) {
        const auto &path = journal.paths[i];
        LX_TRY(project::resolve(root, path));
        auto target = LX_TRY(rollback_target(repo, journal, i, parent, parent_tree));
        auto imported = LX_TRY(revision(repo, commit, path));

        bool exists = LX_TRY(project::item_type(root, path)) != project::ItemType::missing;
        if (!exists && !target)
            continue;
        auto document = LX_TRY(project::read(root, path));
        if (target && document.content == *target)
            continue; // restored by an earlier run
        if (document.content != imported.content)
            return fail(std::string(FILE_CHANGED));

        LX_TRY_VOID(fault("repair-restore", i));
        if (target)
            LX_TRY(project::write(root, path, *target, document.revision));
        else
            LX_TRY_VOID(project::remove_file(root, path));
    }
    // The index is not touched: before the branch moved the import had not changed it.
    return {};
}

// An import killed while it held its locks leaves git's locks on HEAD, the branch and the index; git
// honours them, so every later commit (ours or the git command line's) would fail. They are the
// import's own where the note that proves its journal names them as the import made them (identity
// and the time the system last changed their status): those are removed. Any other may be a running
// git's, whatever the journal's or the lock's times say (a journal's writer sets those), and all are
// named for the user to judge before anything changes. A lock without the journal is never touched.
Status clear_import_locks(git_repository &repo, const fs::path &root, const GitFolder &folder,
                          const NotedFacts &facts, const std::string &commit) {
    CommitLocks locks(repo, root, folder);
    if (locks.found.empty())
        return {};
    // As the import made it, or (the branch's lock, killed as the branch moved) the same file filled
    // with the import's commit and nothing else.
    auto ours = [&](const CommitLocks::Found &lock) {
        if (!S_ISREG(lock.info.st_mode))
            return false;
        const FileStamp now = FileStamp::of(lock.info);
        return std::any_of(facts.locks.begin(), facts.locks.end(), [&](const FileStamp &noted) {
            if (noted == now)
                return true;
            if (noted.device != now.device || noted.inode != now.inode)
                return false;
            auto bytes = lock.folder->read(lock.name, commit.size() + 1);
            return bytes && *bytes && **bytes == commit + "\n";
        });
    };
    for (const auto &lock : locks.found)
        if (!ours(lock))
            return fail(files_locked(locks.shown()));
    for (const auto &lock : locks.found)
        LX_TRY_VOID(lock.folder->remove(lock.name));
    return {};
}

} // namespace

Result<bool> repair_import(git_repository &repo, const fs::path &root) {
    ensure_libgit2();
    // The journal is read, its locks removed and itself removed in the one git folder opened here.
    auto folder = LX_TRY(GitFolder::open(repo, root));
    auto text = folder.read(IMPORT_JOURNAL, JOURNAL_LIMIT);
    if (!text && text.error() == "File exceeds the size limit")
        return fail("Git import journal is invalid");
    if (text && !*text) {
        // No journal: a note of one is stale (an import killed before its journal, a journal the user
        // let go), and so are the files that import was writing when it was killed.
        if (drop_note(RecordKind::Import, folder))
            project::remove_stale_temporaries_of_project(root);
        return false;
    }
    LX_TRY_VOID(text);
    auto journal = LX_TRY(parse_journal(**text));
    // Only what this user's own import wrote is acted on: a journal planted by another account or
    // brought in with an archive changes nothing.
    const std::string shown = (folder.shown() / IMPORT_JOURNAL).string();
    auto facts = LX_TRY(proven(RecordKind::Import, folder, **text));
    if (!facts) {
        // Once the user lets go of it, what its import was writing when it was killed is swept.
        remember_unproven(RecordKind::Import, folder);
        auto notes = notes_folder();
        return fail(
            "The record of an unfinished import (\"" + shown + "\") was not written from this data folder" +
            (notes ? " (\"" + notes->parent_path().string() + "\")" : std::string()) +
            ": another copy of Lanternix, another account or a copy of this repository wrote it, so "
            "nothing is done from it here. The copy of Lanternix that started the import finishes or "
            "rolls it back at its next import or recovery in this project. To end it here instead, review "
            "the working tree with `git status`, then remove \"" +
            shown +
            "\" and try again: `git restore` puts back any file the import wrote that should not hold "
            "its content.");
    }
    // The locks noted are read through the device number the git folder's disk carries now.
    if (!facts->disk.empty()) {
        DeviceMap now({{facts->device, facts->disk}}, {folder.fd()});
        for (auto &lock : facts->locks)
            lock.device = now(lock.device);
    }
    git_oid commit = LX_TRY(parse_oid(journal.commit));
    auto imported = LX_TRY(load_commit(repo, commit));
    std::optional<git_oid> parent;
    if (git_commit_parentcount(imported.commit.get()) > 0)
        parent = *git_commit_parent_id(imported.commit.get(), 0);

    auto head = head_oid(repo);
    bool ours = (head && (git_oid_equal(&*head, &commit) || (parent && git_oid_equal(&*head, &*parent)))) ||
                (!head && !parent);
    if (ours)
        LX_TRY_VOID(clear_import_locks(repo, root, folder, *facts, oid_text(commit)));
    if (head && git_oid_equal(&*head, &commit)) {
        Tree parent_tree;
        if (parent)
            parent_tree = std::move(LX_TRY(load_commit(repo, *parent)).tree);
        LX_TRY_VOID(finish(repo, root, journal, commit, imported.tree.get(), parent_tree.get()));
    } else if (head && parent && git_oid_equal(&*head, &*parent)) {
        auto parent_commit = LX_TRY(load_commit(repo, *parent));
        LX_TRY_VOID(roll_back(repo, root, journal, commit, parent, parent_commit.tree.get()));
    } else if (!head && !parent) {
        LX_TRY_VOID(roll_back(repo, root, journal, commit, parent, nullptr));
    } else {
        return fail(moved_on(oid_text(commit), shown));
    }

    LX_TRY_VOID(fault("repair-finish"));
    LX_TRY_VOID(folder.remove(IMPORT_JOURNAL));
    // A file the import was writing when it was killed is left too.
    if (drop_note(RecordKind::Import, folder))
        project::remove_stale_temporaries_of_project(root);
    return true;
}

Result<bool> git_recover(project::Workspace &workspace, std::string_view window) {
    // The project lock is held throughout, keeping other file operations out while files are put back.
    auto guard = LX_TRY(workspace.lock(window));
    auto root = LX_TRY(project::selected(guard.root()));
    std::error_code ec;
    auto present = fs::status(root / ".git", ec);
    if (ec || !fs::exists(present))
        return false;
    auto repo = LX_TRY(repository(root));
    if (LX_TRY(repair_import(*repo, root)))
        return true;
    // A branch switch of this user's killed part way holds git's locks on HEAD and the index: it is
    // ended as the next switch would end it, or refused naming its record.
    if (LX_TRY(recover_switch(*repo, root)))
        return true;
    // No interrupted work of ours: locks left on HEAD, its branch or the index are someone else's
    // to judge, and they would refuse every commit, so the user learns of them here.
    auto folder = LX_TRY(GitFolder::open(*repo, root));
    CommitLocks locks(*repo, root, folder);
    if (!locks.found.empty())
        return fail(files_locked(locks.shown()));
    return false;
}

} // namespace git
