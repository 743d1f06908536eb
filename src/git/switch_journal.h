#pragma once
// The journal of a branch switch in progress ("lanternix-switch.json" in the repository's git
// folder): which process runs it, where HEAD stood and where it goes, git's lock on the index as the
// switch took it, and, once its files are prepared, each item it moves aside and each file it puts
// in place, by name and identity. It is written before anything in the working tree changes, so a
// switch that was killed part way is finished or undone by the next from what it names alone:
// nothing else in the working tree is touched. Private to the git module.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/git_folder.h"
#include "git/working_tree.h"
#include "support/result.h"

struct git_repository;

namespace git {

inline constexpr std::string_view SWITCH_JOURNAL = "lanternix-switch.json";

// The form of every name a switch gives a file of its own beside the working files (a file it
// prepares, an item it moves aside): hidden, unlike any name a user or another program gives, and
// holding the switch's tag, so that only the journal that names the tag may remove one. The
// project's sweep of temporary files does not know this form.
inline constexpr std::string_view SWITCH_NAME_PREFIX = ".lanternix-switch-";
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
    // A file the switch writes: its temporary file (folder and name) until it takes the path.
    std::string temp_folder, temp;
    Identity temp_id;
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
    // The index file's trailing checksum before the switch (empty: no index file).
    std::string index_sum;
    // git's locks on the index and on HEAD, as the switch made them.
    Identity lock, head_lock;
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
// None for anything but the form journal_text writes.
std::optional<SwitchJournal> parse_switch_journal(std::string_view text);

// This process, as a journal names it.
SwitchJournal journal_of_this_process();
// Whether the process a journal names still runs (this one included).
bool journal_owner_runs(const SwitchJournal &journal);

// The journal file of the git folder: written in place of any before, removed once the switch is
// done. It serves a switch whose process was killed, as the page cache keeps it; like git's own
// checkout, a switch does not wait for the disk.
Status write_journal(const GitFolder &folder, const SwitchJournal &journal);
void remove_journal(const GitFolder &folder);

// The index file's trailing checksum, in hexadecimal; empty where there is no index file.
std::string index_checksum(const GitFolder &folder);

// Finishes or undoes a switch that a process left unfinished in the repository at `root`, when its
// journal is there and the process that wrote it no longer runs: undone, where git's lock on the
// index is still its own (the index was not written); finished, where the index was (HEAD moved to
// the branch, what went aside removed). Nothing where there is no journal. Refuses while the switch
// still runs, and where the journal cannot be read; says what is left where an item it names cannot
// be put back.
Status recover_switch(git_repository &repository, const std::filesystem::path &root);
// The same through the working tree the caller opened.
Status recover_switch(git_repository &repository, const std::filesystem::path &root, WorkingTree &tree);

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
// switch put in place is removed where it is still the one it wrote, and what went aside comes
// back where it still is what went. Then each folder made, where empty, and each temporary file
// left. Answers the paths it could not put back.
std::vector<std::string> undo_steps(WorkingTree &tree, const std::vector<JournalStep> &steps,
                                    const std::vector<std::string> &made);

// What an undo that left `left` says of them.
std::string left_text(const std::vector<std::string> &left);

// Once the switch is whole: what went aside removed (where it still is what went), then the
// folders that the items moved aside emptied, up to the project folder, as git removes them.
void finish_steps(WorkingTree &tree, const std::vector<JournalStep> &steps);

} // namespace git
