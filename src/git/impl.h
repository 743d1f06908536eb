#pragma once
// libgit2-level helpers shared by the git module's own files and by modules that build commits
// with libgit2 themselves. Include it from .cpp files only: it brings in <git2.h>.
#include <git2.h>
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "git/git.h"
#include "git/git_folder.h"

namespace git {

// Owning handles for the libgit2 objects the module uses; each frees with its own function.
template <auto Free> struct Deleter {
    template <class T> void operator()(T *object) const noexcept { Free(object); }
};
using Index = std::unique_ptr<git_index, Deleter<git_index_free>>;
using Tree = std::unique_ptr<git_tree, Deleter<git_tree_free>>;
using TreeEntry = std::unique_ptr<git_tree_entry, Deleter<git_tree_entry_free>>;
using Commit = std::unique_ptr<::git_commit, Deleter<git_commit_free>>;
using Blob = std::unique_ptr<git_blob, Deleter<git_blob_free>>;
using Odb = std::unique_ptr<git_odb, Deleter<git_odb_free>>;
using Reference = std::unique_ptr<git_reference, Deleter<git_reference_free>>;
using Config = std::unique_ptr<git_config, Deleter<git_config_free>>;
using Transaction = std::unique_ptr<git_transaction, Deleter<git_transaction_free>>;
using StatusList = std::unique_ptr<git_status_list, Deleter<git_status_list_free>>;
using BranchIterator = std::unique_ptr<git_branch_iterator, Deleter<git_branch_iterator_free>>;

// libgit2 must be initialised once per process before its first use; every entry point of the
// module calls this (cheap after the first time).
void ensure_libgit2();
// git_libgit2_init, less the parse of the system CA bundle that its TLS library would do at once:
// init_tls loads the bundle before the first network operation.
void init_libgit2();
// How often that parse was left out: tests tell by it that the deferral is in force.
std::uint64_t deferred_trust_stores();
// How often ensure_libgit2 has been called in this process: tests tell by it whether an operation
// went through libgit2 at all.
std::uint64_t libgit2_uses();

// Tells libgit2 which repository format extensions it may open: those git reads that change nothing
// libgit2 reads, and "objectFormat", which readable_format checks. Once, by ensure_libgit2, before
// any repository is opened: the setting is the whole process's.
void accept_extensions();
// The refusal of a repository libgit2 opened whose format changes what its objects or references
// mean (an object format other than SHA-1, a reference storage of its own); success for any other.
Status readable_format(git_repository &repository);
// The refusal that says which format it is.
std::string object_format_unreadable(std::string_view format);
// libgit2's error text for a repository it could not open, but for a format it refused whose
// refusal we word ourselves.
std::string opening_error();

// In a partial clone, makes every read of an object the clone has not fetched fail with
// missing_object_text rather than libgit2's "not found" (missing_objects.cpp); nothing elsewhere.
Status report_missing_objects(git_repository &repository);
// The same with the remote `reported_remote` gave for another handle on the repository, whose
// configuration is then not read again.
Status report_missing_objects(git_repository &repository, const std::string &remote);
// The remote the reports of the objects a partial clone lacks name; none for any other repository.
std::optional<std::string> reported_remote(git_repository &repository);
// The reason given for the object `id` a partial clone lacks: it says so, and how to fetch it from
// `remote`.
std::string missing_object_text(const git_oid &id, std::string_view remote);
// The objects one reason names at most: a longer list would not read as a message.
inline constexpr std::size_t MAX_NAMED_OBJECTS = 20;
// The reason given for the objects `ids` (at least one, without repeats) a partial clone lacks:
// missing_object_text for one, else one `git fetch` of them all (of the first MAX_NAMED_OBJECTS,
// where there are more).
std::string missing_objects_text(std::span<const git_oid> ids, std::string_view remote);
// Success where `ids` is empty; otherwise missing_objects_text of them (in any order, repeats
// allowed) with the remote the repository's reports name.
Status lacking_objects(git_repository &repository, std::vector<git_oid> ids);

struct MissingReporter;
// The objects an operation will read that a partial clone lacks, gathered before it reads any, so
// that one refusal names them all: libgit2 stops at the first, often after writing what came before
// it, where git fetches them in one batch. Nothing is gathered in any other repository.
class NeededObjects {
public:
    explicit NeededObjects(git_repository &repository);
    ~NeededObjects();
    NeededObjects(const NeededObjects &) = delete;
    NeededObjects &operator=(const NeededObjects &) = delete;

    // Whether the repository is a partial clone; nothing else is gathered.
    bool partial() const { return reporter_ != nullptr; }
    // What a comparison of the tree `from` (none: no tree) with `to` reads, as libgit2 compares them:
    // every tree of the two that differs, and at the paths `wanted` takes, the blobs (files and
    // links) that differ, on the side `to` alone or on `both`. A tree the clone lacks hides what
    // lies below it, which cannot be known without fetching it.
    void compare(const git_oid *from, const git_oid &to, bool both,
                 const std::function<bool(std::string_view path)> &wanted);
    // Success where the clone lacks none; otherwise missing_objects_text of those it lacks, but for
    // `otherwise` (a refusal that names a git command fetching what it needs as it goes) where a
    // tree the clone lacks hides more, or it lacks more than MAX_NAMED_OBJECTS. Without
    // `otherwise`, the fetch named brings what is known, and the next refusal names what it hid.
    Status refusal(std::string_view otherwise = {}) const;

private:
    bool lacks(const git_oid &id);
    // `id` is read: gathered where the clone lacks it.
    void need(const git_oid &id);
    git_repository *repository_;
    std::unique_ptr<git_odb, Deleter<git_odb_free>> odb_;
    MissingReporter *reporter_ = nullptr;
    std::vector<git_oid> lacking_;
    bool hidden_ = false;
};
// In a partial clone, the refusal of a switch to `target` (named `branch`) that would read objects
// the clone lacks: the trees it compares and the blobs of the files it writes (where `written`
// takes their paths), as NeededObjects names them, or `git switch`, which fetches them as it goes.
// libgit2 would write the files it holds and stop at the first it lacks. Success where none is
// missing, and for any other repository.
Status fetched_for_switch(git_repository &repository, ::git_commit &target, const std::string &branch,
                          const std::function<bool(std::string_view path)> &written);
// The same for the patch of `commit` against `parent` (none: against no tree), which reads the
// blobs of both sides, or `git show`.
Status fetched_for_patch(git_repository &repository, const git_oid *parent, ::git_commit &commit);
// That reason where the repository is a partial clone and lacks `id`; none otherwise. For readers
// that would take an object they cannot read for one that says nothing (an ignore file without
// rules).
std::optional<std::string> missing_object(git_repository &repository, const git_oid &id);

// Watches, while it lives, libgit2's reads of the objects a partial clone lacks. Most such reads fail
// with missing_object_text; libgit2 takes some for absent and goes on, among them the one that can
// change an answer: end-of-line conversion under "text=auto" or "core.autocrlf" keeps the line ends
// of a file whose blob in the index holds a carriage return, which git fetches the blob to tell, and
// libgit2 takes a blob it lacks for one without. Nothing is watched in any other repository.
class MissedObjects {
public:
    explicit MissedObjects(git_repository &repository);
    ~MissedObjects();
    MissedObjects(const MissedObjects &) = delete;
    MissedObjects &operator=(const MissedObjects &) = delete;

    // missing_objects_text for the objects read since whose absence may have changed libgit2's
    // answer: those no entry of the repository's index names, and the blobs of entries whose
    // working files may hold a carriage return (a file with none is converted alike either way).
    // Success where there is none.
    Status judge() const;
    // Those objects, by id.
    std::vector<git_oid> lacking() const;

private:
    git_repository *repository_;
    std::unique_ptr<git_odb, Deleter<git_odb_free>> odb_;
    MissingReporter *reporter_ = nullptr;
    std::size_t start_ = 0;
};
// In a partial clone, that reason for the first regular working file of an entry of `index` (the
// repository's) that `staged` picks, whose line ends the clean filters would convert by a blob the
// clone lacks. A writer asks before libgit2 stages the files: it would write objects and entries
// from a conversion that blob should have decided. Success for any other repository.
Status line_ends_fetched(git_repository &repository, git_index &index,
                         const std::function<bool(const char *path)> &staged);

// The message text of libgit2's last error (the error string the Git operations answer); for an
// index form libgit2 cannot read, the refusal that says how to turn it off (git.h).
std::string error_text();
// The full description: message, then "; class=<Name> (<n>)" and "; code=<Name> (<n>)" where they
// add information. `code` is the failing call's return value.
std::string full_error_text(int code);

// The refusal (SPARSE_INDEX_UNWRITABLE, SPLIT_INDEX_UNWRITABLE) that stands for libgit2's own
// message about such an index; none for any other message. error_text() answers it in place of
// libgit2's words, wherever libgit2 met the index.
std::optional<std::string> unwritable_index_text(std::string_view libgit2_message);
// Loads the repository's index as libgit2 reads it, which a writer needs in order to write it back:
// a writer that would change anything before it reads the index (a branch, objects, a commit) asks
// first, so that a refusal leaves the repository as it was.
Status writable_index(git_repository &repository);

// The refusal of a writer that finds git's lock on the index (`lock`, the lock file's path) held by
// another git program, or left by one that stopped before it let go: it names the file and says to
// remove it where no git program is running, as git says.
std::string index_locked(std::string_view lock);
// git's lock on the repository's index, taken as git takes it (the lock file created, never one
// that is there), so that no git command writes the index while a writer changes files it then
// records there.
class IndexLock {
public:
    // index_locked while another process (or one that crashed) holds it; the system's text when the
    // lock file cannot be made, or the held root's answers where ".git" is not the folder it was.
    static Result<IndexLock> take(git_repository &repository);
    // The same, `before` told the lock file's identity before it takes its name: the lock file is
    // made under a temporary name and then takes the lock's name in one step, never over one that
    // is there, so that a writer can record the lock as its own before it holds it. An error of
    // `before` refuses, the temporary file removed.
    using BeforeLock = std::function<Status(const GitFolder &, const struct stat &)>;
    static Result<IndexLock> take(git_repository &repository, const BeforeLock &before);
    // Both, in the repository's git folder as the caller opened it (beneath the request's one
    // opening of the project folder), which is not opened again by the repository's path.
    static Result<IndexLock> take(const GitFolder &folder, const BeforeLock &before = {});
    IndexLock(IndexLock &&other) noexcept
        : folder_(std::move(other.folder_)), held_(std::exchange(other.held_, false)) {}
    IndexLock &operator=(IndexLock &&) = delete;
    ~IndexLock() { release(); }
    // Removes the lock file, once.
    void release();
    // The git folder that holds the index and its lock, opened once: every file of the index is
    // reached through it, so ".git" swapped for a link meanwhile cannot carry the write elsewhere.
    const GitFolder &folder() const { return folder_; }
    // The lock file as a path through that folder, for libgit2, which takes only paths: the writer
    // fills it with the index it means to put in place. Valid while this lives.
    std::string path() const;
    // Renames the lock file over the index, as git commits its lock: the index written and the
    // lock let go in one step. The system's text where the rename fails (the lock then still held).
    Status commit();

private:
    explicit IndexLock(GitFolder folder) : folder_(std::move(folder)), held_(true) {}
    GitFolder folder_;
    bool held_ = false;
};

// The repository's index for a writer that reads it and writes it back, held under git's lock on
// it from the read to the write, as git's own writers hold it: an index that a git command wrote
// meanwhile is never undone, for none can. libgit2 takes the lock itself only to write, so it is
// handed a copy of the index in the lock file (its time kept, for git's racy rule) to read, change
// and write back there, and that file then takes the index's place. This is the one way the index
// is written. Read as libgit2 reads it, its entries smudged as smudge_to_write smudges them, and the
// repository's index until this ends.
class LockedIndex {
public:
    // index_locked while another process holds the lock; libgit2's text for an index it cannot
    // read.
    static Result<LockedIndex> take(git_repository &repository);
    // The same, the lock taken as IndexLock::take takes it with `before`, and no entry smudged: the
    // caller compares the racily clean entries itself, by content, and smudges those that changed
    // before it writes the index (the branch switch, which compares every entry it replaces anyway).
    static Result<LockedIndex> take(git_repository &repository, const IndexLock::BeforeLock &before);
    // The same, the lock taken in the git folder the caller opened (IndexLock::take).
    static Result<LockedIndex> take(git_repository &repository, const GitFolder &folder,
                                    const IndexLock::BeforeLock &before);
    LockedIndex(LockedIndex &&other) noexcept = default;
    LockedIndex &operator=(LockedIndex &&) = delete;
    // Without a write, the index stays as it was and the lock is let go.
    ~LockedIndex();
    // libgit2 reaches the working tree and the settings only through the repository holding the
    // index, which a status read in between may have let go of: held by it again.
    git_index *get();
    git_index &operator*() { return *get(); }
    // The git folder that holds the index and its lock, opened once.
    const GitFolder &folder() const { return lock_.folder(); }
    // Writes the index in place of the repository's, which lets the lock go.
    Status write();
    // The two halves of write, for a writer that moves a reference between them as git's commit
    // moves HEAD: the index written into the lock file, where it waits while the lock is held, then
    // put in place of the repository's, which lets the lock go (the system's text where the rename
    // fails, the lock then let go when this ends and the index as it was).
    Status write_into_lock();
    Status commit();

private:
    // The index read into the lock just taken.
    static Result<LockedIndex> read(git_repository &repository, IndexLock lock);
    LockedIndex(git_repository &repository, IndexLock lock, Index index)
        : repository_(&repository), lock_(std::move(lock)), index_(std::move(index)) {}
    git_repository *repository_;
    IndexLock lock_;
    Index index_;
};

// A libgit2 return code as a Status: negative codes become error_text().
Status git(int code);
// The same, keeping the value of an out-parameter call: git(rc, std::move(handle)).
template <class T> Result<T> git(int code, T value) {
    if (code < 0)
        return fail(error_text());
    return value;
}

std::string oid_text(const git_oid &id);
// Parses 40 (or fewer, zero-padded) hexadecimal digits; libgit2's error text on failure.
Result<git_oid> parse_oid(std::string_view text);

// Every handle on a repository comes from one of these three, the only callers of libgit2's
// functions that open, create or clone one (a test holds the program to it): a handle that libgit2
// hands out is refused where the repository's format is one libgit2 would misread (readable_format),
// before anything reads or writes through it, and in a partial clone it reports the objects the
// clone lacks (report_missing_objects).
//
// What a handle that came from here lends further handles on the same repository, which then take
// it rather than read the configuration again: its common git folder, and the remote a partial
// clone fetches from.
struct Verdicts {
    std::string commondir;
    std::optional<std::string> remote;
};
Verdicts verdicts(git_repository &repository);
// The repository at `path` (its working tree or its git folder; no search of parent folders).
// libgit2's error text when it cannot be opened, `unopened` then set where given.
Result<Repository> open_handle(const std::filesystem::path &path, const Verdicts *like = nullptr,
                               bool *unopened = nullptr);
// The repository `like` (whose working tree is `root`) opened again as if it had no working tree,
// for a writer that asks what git's checkout reads: the attributes of the index it is given alone,
// never the working tree's files, which the checkout is about to replace.
Result<Repository> open_checkout_handle(git_repository &like, const std::filesystem::path &root);
// A new repository at `path` as libgit2 makes it with `options`; libgit2's error where one is there
// already, which it would otherwise rewrite.
Result<Repository> init_handle(const std::filesystem::path &path, git_repository_init_options options);
// A clone of `url` into `path`, with libgit2's default options.
Result<Repository> clone_handle(const std::string &url, const std::filesystem::path &path);

// The repository at `root` (open_handle), with the working tree git takes for it where libgit2
// would take another: a linked worktree moved by hand works where it now is.
Result<Repository> open_repository(const std::filesystem::path &root);

// HEAD's commit id; none for an unborn, missing or broken HEAD.
std::optional<git_oid> head_oid(git_repository &repository);

// Path components without empty ones, so a trailing separator makes no difference.
std::vector<std::string> path_components(const std::filesystem::path &path);

// The repository's git folder (".git" of an ordinary repository).
std::filesystem::path git_folder(git_repository &repository);

// White space trimmed at both ends.
std::string_view trim(std::string_view text);

// A commit and its tree.
struct CommitTree {
    Commit commit;
    Tree tree;
};
Result<CommitTree> load_commit(git_repository &repository, const git_oid &id);

// A blob's content as text: `too_large` above COMMITTED_LIMIT (checked before the content is
// copied), `not_utf8` when it is not UTF-8; libgit2's text when the blob cannot be found.
Result<std::string> blob_text(git_repository &repository, const git_oid &id, std::string_view too_large,
                              std::string_view not_utf8);

// An index entry for committed content with all stat data zero, so that git rehashes the working
// file on its next status: this stages content without reading or touching the working tree.
// The entry borrows `path`, which must outlive it.
git_index_entry index_entry(const std::string &path, const git_oid &blob, std::uint32_t file_size,
                            std::uint32_t mode);

// Refuses a commit of `path` where it lies in another repository: below a gitlink that HEAD's tree
// (in `committed`, an index in memory) or the repository's index holds, or inside a repository of
// its own in the working tree at `root` that neither holds anything of. Committed as this
// repository's file, it would take the gitlink's place and write into the other repository; the
// refusal names it as git's add does ("Pathspec '<path>' is in submodule '<folder>'").
Status outside_nested(git_repository &repository, git_index &committed, const std::filesystem::path &root,
                      std::string_view path);

// One staged entry of an import, owning its path.
struct StagedEntry {
    std::string path;
    git_oid id;
    std::uint32_t file_size;
    std::uint32_t mode;
    git_index_entry entry() const { return index_entry(path, id, file_size, mode); }
};

// Replaces the stage-0 entries of the given paths in the repository's index, leaving every other
// entry as it is; the index is read under its lock, so that nothing staged meanwhile is lost.
Status update_scoped_index(git_repository &repository, const std::vector<StagedEntry> &entries);
// The same in an index already taken, which is written.
Status update_scoped_index(LockedIndex &index, const std::vector<StagedEntry> &entries);
// The entries put into an index already taken, which is not written yet.
Status add_scoped_entries(LockedIndex &index, const std::vector<StagedEntry> &entries);

struct IndexData;

// libgit2 cannot read a split or a sparse index ("unsupported mandatory extension"): where the
// repository's index is one, libgit2 is handed its entries as our own reader merges or expands
// them, as an index in memory (which it reads from but never writes). So it is where libgit2
// would read attribute files git does not (a cone's outside, hide_attributes in sparse_index.h),
// less those files. Nothing changes for any other index. A sparse index is expanded whole, which
// refuses past a bound (sparse_index.h).
Status readable_index(git_repository &repository);
// The same for calls that concern `paths` alone (a file's diff or status, the files of a commit's
// patch): a sparse index's folders are expanded only along them, to their attribute files and, with
// `own`, to the paths' own entries, so that the cost does not grow with what the folders hold.
Status readable_index(git_repository &repository, std::span<const std::string_view> paths, bool own);
// The same with `index` as our reader has already read and prepared it; handed over wherever
// libgit2 cannot read the index file itself and our reader could.
Status readable_index(git_repository &repository, const IndexData &index);

// `index` handed to libgit2 as the repository's index, in memory (read from, never written), in
// place of what it would read itself. Entries whose stat data was written in time for the index's
// own time are smudged, as git does, so that libgit2 hashes them, but for those `refreshed` marks
// (by position): their stat data was refreshed from a verdict on their content.
Status hand_over_index(git_repository &repository, const IndexData &index,
                       const std::vector<bool> *refreshed = nullptr);

// The entries git takes for racily clean (racily_clean in index.h) in the index the repository
// holds, smudged for one status call where libgit2 read that index from its file, so that libgit2
// compares their content as git does; put back when this ends. One handed over (hand_over_index)
// is smudged already. The index is read again first, where its file changed: a status list must be
// asked not to read it again itself, and a diff handed `index()`.
class RacySmudge {
public:
    explicit RacySmudge(git_repository &repository);
    ~RacySmudge();
    RacySmudge(const RacySmudge &) = delete;
    RacySmudge &operator=(const RacySmudge &) = delete;

    // The index smudged; null where the repository's could not be read.
    git_index *index() const { return index_.get(); }

private:
    Index index_;
    std::vector<std::pair<std::string, git_index_time>> smudged_; // by path
};

// For a writer's index (LockedIndex): the entries git takes for racily clean whose content no
// longer matches are smudged, as git smudges them before it writes an index, so that neither
// libgit2's own comparisons (staging all) nor anyone who reads the index written trusts their stat
// data.
void smudge_to_write(git_repository &repository, git_index &index);

// One entry of libgit2's status list: its path and status bits.
struct StatusItem {
    std::string path;
    unsigned int status;
};

// Who computes the status: our own engine where it models the repository exactly, else libgit2;
// or libgit2 alone.
enum class StatusEngine { Automatic, Libgit2 };

struct StatusRoad;
// The status list with the status view's options (index and working tree, untracked files one by
// one, no ignored files, no rename detection), in path order, as git reports it; the road that
// answered told in `road`, where given (status_road.h).
Result<std::vector<StatusItem>> status_items(git_repository &repository,
                                             StatusEngine engine = StatusEngine::Automatic,
                                             StatusRoad *road = nullptr);

// How many files libgit2's road has handed to libgit2 refreshed from a verdict on their content
// rather than have it hash them again: tests tell by it that the verdicts are used.
std::uint64_t refreshed_for_libgit2();
// How many files libgit2 itself has hashed on that road: tests tell by it that a verdict that no
// longer holds is found and replaced rather than handed over again.
std::uint64_t hashed_by_libgit2();

// The same from our own engine alone: none when the repository has a form it leaves to libgit2
// (file system monitor, another object format or stat check, unknown index
// extensions, a linked worktree whose configuration names a working tree), why in `declined`
// where given.
Result<std::optional<std::vector<StatusItem>>> native_status(git_repository &repository,
                                                             std::string *declined = nullptr);

} // namespace git
