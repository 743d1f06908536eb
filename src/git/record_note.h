#pragma once
// Proof that a record a writer leaves in a repository's git folder (a branch switch's journal, an
// import's journal) is this user's own. The git folder is a place others can write (a teammate in a
// group-shared repository) or fill (an archive of a project folder): a record found there is input
// from outside, like any file in it. Before a writer puts its record there, it writes a note in the
// user's private data folder (a folder of the data folder that only the user can reach) naming the
// git folder and the digest of the record's exact bytes; a record is acted on only where such a note
// names it. Neither another account nor an archive can carry a note, and a record changed by a byte
// is no longer the one the note names. The note also keeps what only the writer knows of its work
// and a reader cannot tell from the repository: the index it put in place, the locks it holds.
// Private to the git module.
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/disk_identity.h"
#include "git/git_folder.h"
#include "support/digest.h"
#include "support/fd_io.h"
#include "support/json.h"
#include "support/result.h"

namespace git {

enum class RecordKind { Switch, Import };

// A file as the writer made it: its identity and the time its status last changed, which the system
// alone sets. A file made since at the same name, even one given the same inode number, differs.
struct FileStamp {
    std::uint64_t device = 0, inode = 0;
    std::int64_t changed_s = 0, changed_ns = 0;
    bool operator==(const FileStamp &) const = default;
    static FileStamp of(const struct stat &st);
    // The same file, where the time it changed is not known (zero) or does not count.
    bool same_file(const struct stat &st) const;
    // As notes and journals write it: [device, inode, seconds, nanoseconds]. None where a value is
    // not that form (a number out of range, a nanosecond count of a second or more).
    support::Json to_json() const;
    static std::optional<FileStamp> from_json(const support::Json &json);
};

// What a note holds beside the record's digest.
struct NotedFacts {
    // A switch: the index it puts in place, noted before it takes the index's name (identity,
    // trailing checksum and the digest of its entries), and the digest of the entries of the index
    // it found. Empty where the switch has not come so far.
    struct Index {
        std::uint64_t device = 0, inode = 0;
        std::string checksum; // hexadecimal
        std::string entries;  // index_entries_digest; empty where it could not be read
    };
    std::optional<Index> index;
    std::string before_entries;
    // An import: the lock files it holds (HEAD's, its branch's, the index's) as it made them.
    std::vector<FileStamp> locks;
    // The tags of switches whose own items (switch_file_name) a record leaves in the working tree:
    // the note's own switch's, and those of records found here that no note proved. Once the record
    // is gone (ended, or let go by the user), nothing can use them: they are removed.
    std::vector<std::string> tags;
    // The git folder's device number when the note was written, and the kept name of its file system
    // (disk_names; empty where it has none): the identities noted are read through them after a
    // re-attach.
    std::uint64_t device = 0;
    std::string disk;
};

// The note of one record being written: made before the record, kept while the record stands.
// While it lives, no sweep of stale notes runs (any process of the user).
class RecordNote {
public:
    // The note of a record of `kind` about to be written in `folder`, found again by the git folder's
    // inode and generation on its file system's kept name (disk_names) wherever the disk is attached
    // next. Where the notes folder cannot be made or used (another account's, unreadable), a refusal
    // that names it and what to do: nothing is written then, and the writer does not start.
    static Result<RecordNote> begin(RecordKind kind, const GitFolder &folder);
    RecordNote(RecordNote &&other) noexcept = default;
    RecordNote &operator=(RecordNote &&) = delete;
    ~RecordNote() = default;

    // Names `text` as the record about to be written, besides the one it replaces: a writer killed
    // between the two writes leaves a record the note names either way.
    Status name(std::string_view text);
    NotedFacts &facts() { return facts_; }
    // Writes the note with the facts as they stand now.
    Status save();
    // The record is gone: so is the note.
    void end();

private:
    RecordNote(support::Descriptor folder, std::string file, RecordKind kind, std::string disk,
               std::uint64_t inode, std::uint64_t generation)
        : folder_(std::move(folder)), file_(std::move(file)), kind_(kind), disk_(std::move(disk)),
          inode_(inode), generation_(generation) {}
    support::Descriptor folder_; // the notes folder, held shared (flock): no sweep meanwhile
    std::string file_;           // the note's name; empty once ended
    RecordKind kind_;
    std::string disk_; // the git folder's file system, as the note's name holds it
    std::uint64_t inode_, generation_;
    std::uint64_t device_ = 0;         // the git folder's, as the note records it
    std::vector<std::string> records_; // the digests named, the latest last
    NotedFacts facts_;
};

// The facts of the note that names `text` as the record of `kind` in `folder`; none where no note
// of this user names those bytes for this folder (none noted, another record, a note that is not
// the writers' form). A note written before its file system's kept name was used (named by the
// device number) is read too. The refusal of RecordNote::begin where the notes folder stands but
// cannot be used: nothing can be proven, and nothing is to be done unproven.
Result<std::optional<NotedFacts>> proven(RecordKind kind, const GitFolder &folder, std::string_view text);

// The notes of records of `kind` in `folder`, once the record was removed, or where the record it
// names is gone: removed, unless a writer of this user holds the notes (it may be about to write
// it). Nothing is removed where anything cannot be read. Answers, where a note was removed, the tags
// it names: its record is gone, and what carries those tags is no one's.
std::optional<std::vector<std::string>> drop_note(RecordKind kind, const GitFolder &folder);

// Notes a record of `kind` found in `folder` that no note of this user proves (with `tag`, a
// switch's tag), so that once the user lets go of that record what its writer left is removed
// (drop_note answers it). Does nothing while a writer of this user holds the notes, or where they
// cannot be written.
void remember_unproven(RecordKind kind, const GitFolder &folder, std::string_view tag = {});

// The digest of an index's entries (mode, stage, object and path of each, in the index's order):
// what it records, whatever stat data a git wrote with them.
class EntriesDigest {
public:
    void add(std::uint32_t mode, int stage, std::string_view id, std::string_view path);
    std::string finish();

private:
    support::Sha256Stream stream_;
};
// The same of the index file `name` of the folder (none where it cannot be read or is not an index;
// a missing file is an empty index).
std::optional<std::string> index_entries_digest(const GitFolder &folder, std::string_view name);

// The path where the notes of this user are kept, for messages and tests.
Result<std::filesystem::path> notes_folder();

} // namespace git
