#pragma once
// The journal of a branch switch in progress ("lanternix-switch.json" in the repository's git
// folder): which process runs it, where HEAD stood and where it goes, git's locks on the index and
// on HEAD as the switch took them, and, once its files are prepared, each item it moves aside and
// each file it puts in place, by name and identity. It is written before anything in the working
// tree changes, so a switch that was killed part way is finished or undone by the next from what it
// names alone: nothing else in the working tree is touched.
//
// The git folder is a place others can write: a journal found there is acted on only where a note
// in the user's private data folder names its exact bytes (record_note.h), every field is checked
// as it is read, and every name it holds is a plain relative path beneath the project folder, each
// name of the switch's own a single name of its tagged form. Private to the git module.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "git/git_folder.h"
#include "git/record_note.h"
#include "git/working_tree.h"
#include "project/temporaries.h"
#include "support/result.h"

struct git_repository;

namespace git {

inline constexpr std::string_view SWITCH_JOURNAL = "lanternix-switch.json";

// The form of every name a switch gives a file of its own beside the working files (a file it
// prepares, an item it moves aside): hidden, unlike any name a user or another program gives, and
// holding the switch's tag, so that only the journal that names the tag, or a note of the user's
// that names it once that journal is gone, may remove one. The project's sweep of temporary files
// knows the form too (project::switch_temporary_name), and staging everything stages none.
inline constexpr std::string_view SWITCH_NAME_PREFIX = project::SWITCH_TEMPORARY_PREFIX;
// A new name of that form for the switch tagged `tag`.
std::string switch_file_name(std::string_view tag);

// One path of the switch, as the journal names it.
struct JournalStep {
    std::string path;
    // The name beside `path`, in its folder, that what stood there is moved to; empty where nothing
    // stood there. `standing` is what stood there.
    std::string aside;
    Identity standing;
    bool standing_folder = false;
    // A file the switch writes: its temporary file (folder and name) until it takes the path, and
    // its size and modification time as written. A file at the path with the same identity but
    // another size or time was written over since (truncated and written in place): not the switch's.
    std::string temp_folder, temp;
    Identity temp_id;
    std::int64_t temp_size = 0, temp_modified_s = 0, temp_modified_ns = 0;
    // A link the switch writes at the path: its target.
    std::optional<std::string> link;
    // A gitlink's folder the switch makes at the path.
    bool folder = false;
};

struct SwitchJournal {
    // The process that runs the switch: its id, its start time and the boot it runs in.
    std::int64_t pid = 0;
    std::string started, boot;
    // The tag in the names of the switch's own files.
    std::string tag;
    // HEAD as it stood ("refs/heads/main", or a commit's id), and the branch the switch goes to.
    std::string head, branch;
    // The commit HEAD named as the switch began ("" on a branch without one) and the commit of the
    // branch it checks out: a commit made since on either tells that someone else went on from the
    // state the switch left. None in a record of the earlier form, which did not note them.
    std::optional<std::string> commit;
    std::string target;
    // The device numbers of the project folder and the git folder as the switch began, each with
    // the kept name of its file system (disk_names): the identities below are read through them
    // where the disk was attached again since.
    std::vector<std::pair<std::uint64_t, std::string>> disks;
    // The index file's trailing checksum before the switch (empty: no index file).
    std::string index_sum;
    // git's locks on the index and on HEAD, as the switch made them (the index's lock first named by
    // its identity alone, then, once its copy of the index is in it, with the time its status changed).
    FileStamp lock, head_lock;
    // The new index is being written into the lock: libgit2 writes it beside the lock
    // ("index.lock.lock") and renames it over the lock, which then is another file, still the
    // switch's own.
    bool index_writing = false;
    // Prepared: the steps below are the whole switch. Until then, nothing in the working tree but
    // temporary files (which the project's sweep removes) and `made` has changed.
    bool prepared = false;
    std::vector<JournalStep> steps;
    // Folders the switch makes (or may make), outermost first: each is removed, once empty, by an undo.
    std::vector<std::string> made;
};

std::string journal_text(const SwitchJournal &journal);
// None for anything but the form journal_text writes: every field of its type and range, HEAD a
// reference or a commit's id, the branch a full branch name, every path plain and relative (no empty,
// ".", ".." or ".git" component, no NUL), every name of the switch's own a single name of its tagged
// form, every temporary file's folder and every folder made on the way to a path of the switch.
std::optional<SwitchJournal> parse_switch_journal(std::string_view text);

// This process, as a journal names it.
SwitchJournal journal_of_this_process();
// Whether the process a journal names still runs (this one included).
bool journal_owner_runs(const SwitchJournal &journal);

// The journal file of the git folder: written in place of any before, once `note` names it,
// removed once the switch is done. It serves a switch whose process was killed, as the page cache
// keeps it; like git's own checkout, a switch does not wait for the disk.
Status write_journal(const GitFolder &folder, const SwitchJournal &journal, RecordNote &note);
void remove_journal(const GitFolder &folder);

// The index file's trailing checksum, in hexadecimal; empty where there is no index file.
std::string index_checksum(const GitFolder &folder);

// Finishes or undoes a switch that a process of this user left unfinished in the repository at
// `root`, when its journal is there, a note of the user's names it and the process that wrote it no
// longer runs. It decides from exact facts, read while it holds git's locks on HEAD and on the index
// (the killed switch's own taken over; any other refuses, named, with nothing changed): HEAD's
// commit and the branch's as the switch noted them, and the index the switch found or put in place.
// Finished where HEAD names the branch at the noted commit and the index is the one the switch put
// in place or HEAD's tree; moved on (HEAD to the branch) where HEAD still stands at its noted commit
// and the index is the one the switch put in place (its file, or its entries: a git that refreshed
// it since keeps them). Undone where HEAD still stands at its noted commit and the index is the one
// it found or HEAD's tree (a git reset it): each file it put in place removed where it still is that
// file, what went aside brought back (or, where what stands at its path now is the same, removed),
// its locks let go. Either way none of its tagged files is left. A commit made since on either side,
// or any other index, is someone else's work: refused, naming the journal, never finished or undone
// over. Refuses too, naming the journal and the way out, while the switch still runs, where the
// journal cannot be read or no note of this data folder proves it (its tag is noted then, so that
// its tagged files go once the user lets go of it), and says what is left where an item it names
// cannot be put back. Where there is no journal, the tagged files of switches whose journals the
// user let go are removed. Answers whether a switch was ended.
Result<bool> recover_switch(git_repository &repository, const std::filesystem::path &root);
// The same through the working tree and the git folder the caller opened (beneath its one opening
// of the project folder).
Result<bool> recover_switch(git_repository &repository, const std::filesystem::path &root, WorkingTree &tree,
                            const GitFolder &folder);

// The switches of this process, by git folder: recovery leaves a journal of a running one alone.
class RunningSwitch {
public:
    explicit RunningSwitch(const GitFolder &folder);
    ~RunningSwitch();
    RunningSwitch(const RunningSwitch &) = delete;
    RunningSwitch &operator=(const RunningSwitch &) = delete;

private:
    Identity folder_;
};

// Puts back the steps of a switch from what they name, in the reverse of their order: a file the
// switch put in place is removed where it is still the one it wrote (the same file, size and
// modification time), and what went aside comes back where it still is what went; where something
// else took its path since (git put the file back from its index) and holds the same, the copy
// aside goes. Then each folder made, where empty, and each temporary file left. Answers the paths
// it could not put back.
std::vector<std::string> undo_steps(WorkingTree &tree, const std::vector<JournalStep> &steps,
                                    const std::vector<std::string> &made);

// What an undo that left `left` says of them.
std::string left_text(const std::vector<std::string> &left);

// Once the switch is whole: what went aside removed (where it still is what went), then the
// folders that the items moved aside emptied, up to the project folder, as git removes them. Each
// removal acts only on the item noted, through a folder of the switch's own (TreeRemovals). Answers
// what it left: each path whose aside holds another item now, or could not be removed, with why.
std::vector<std::string> finish_steps(WorkingTree &tree, const std::vector<JournalStep> &steps);

// What a finish that left `left` says of them.
std::string finish_left_text(const std::vector<std::string> &left);

} // namespace git
