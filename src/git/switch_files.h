#pragma once
// The working files of a branch switch, written all or nothing, beneath the project folder. Every
// file's bytes are prepared first, each in a temporary file beside its path (or in the nearest
// folder that stands), and nothing of the working tree changes until all are: a full disk, a full
// inode table or a refusal leaves it as it was. Then, in the plan's order, what stands at each path
// goes aside to a name beside it, never followed and never copied, and each file takes its path:
// renames alone, so the way back needs no room either. What went aside is removed only once the
// switch is whole. Private to the git module.
#include <git2.h>

#include <string>
#include <vector>

#include "git/switch_journal.h"
#include "git/switch_plan.h"

namespace git {

class SwitchFiles {
public:
    // Prepares the files of `plan`: each the target's blob through the filters git's checkout applies
    // to its path, read from `checkout` (a handle whose index holds the attribute files the switch
    // leaves, as git's checkout reads them). A filter driver or a working-tree encoding that git runs
    // and this app does not is refused by name, `git switch <branch>` named. On any failure what was
    // made is removed again.
    // Without `converting` (no conversion configured, no attribute file in that index), each file's
    // bytes are its blob's.
    // Its files are named with the journal's `tag` (switch_file_name).
    static Result<SwitchFiles> prepare(git_repository &checkout, const SwitchPlan &plan, WorkingTree &tree,
                                       const std::string &branch, std::string_view tag, bool links,
                                       bool converting);
    SwitchFiles(SwitchFiles &&other) noexcept;
    // A file of the switch's own, just made.
    struct Made {
        std::string name;
        support::Descriptor file;
    };
    SwitchFiles &operator=(SwitchFiles &&) = delete;
    ~SwitchFiles();

    // What the journal names, written before `run`.
    const std::vector<JournalStep> &steps() const { return steps_; }
    const std::vector<std::string> &made() const { return made_; }

    // Moves aside and puts in place, in the plan's order. Where a step fails (or finds its path
    // changed since the plan looked at it), everything done is put back before the error is
    // answered, with the paths that could not be where there are any.
    Status run();
    // The index as the files now stand: the entries the switch removes removed, each written file's
    // entry with its stat data, so that git trusts it as it trusts the files of its own checkout.
    Status record(git_index &index) const;
    // Puts back what `run` did (a later step of the switch failed): the paths it could not.
    std::vector<std::string> put_back();
    // A put-back left paths it could not put back, or temporary files it could not reach: the
    // journal stays, for the next switch to try.
    bool torn() const { return torn_; }
    // The switch is whole: what went aside, and the folders the removals emptied, removed. What it
    // left (finish_steps).
    std::vector<std::string> finish();

private:
    SwitchFiles(const SwitchPlan &plan, WorkingTree &tree) : plan_(&plan), tree_(&tree) {}
    // Before `run`: the temporary files and the folders made for them removed.
    void discard();
    // A file of a step waiting to be written: its bytes, and the folder that holds it meanwhile.
    struct Pending {
        std::size_t step;
        WorkingTree::Folder folder;
        std::string holder;
        bool exchange; // it trades places with what stands at its path
        mode_t mode;
        std::string bytes;
    };
    // Writes each into a temporary file of its own, at once; the first error where any fails
    // (those written are the steps', which a failure removes).
    Status write(std::vector<Pending> &pending);

    const SwitchPlan *plan_;
    WorkingTree *tree_;
    std::vector<JournalStep> steps_; // one for each of the plan's steps, in its order
    // Each file's modification time and size as written, by step: an index entry takes the stat
    // data of the file that stands at its path only while it still is the file written.
    struct Written {
        timespec modified{};
        off_t size = 0;
    };
    std::vector<Written> written_;
    std::vector<std::string> made_;
    std::string tag_;
    std::size_t ran_ = 0; // how many steps `run` began
    bool prepared_ = false;
    bool torn_ = false;
};

} // namespace git
