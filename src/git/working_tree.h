#pragma once
// The working tree as a branch switch looks at it and writes it: every folder is reached beneath the
// project folder that was opened, one component at a time, never through a link, and its identity
// (device and inode) is noted the first time. Only the folders used last stay open: one the switch
// comes back to after it was closed is opened again beneath its parent, and must be the folder noted
// then. A folder swapped for a link, or for another folder, while the switch runs therefore cannot
// carry a look, a read or a write outside the project, nor split one switch between two folders; and
// a switch over any number of folders holds a bounded number of descriptors. Private to the git
// module.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "project/opened_root.h"
#include "project/removal.h"
#include "support/fd_io.h"
#include "support/result.h"

namespace git {

// An item on disk, told apart from another that took its name since.
struct Identity {
    std::uint64_t device = 0, inode = 0;
    bool operator==(const Identity &) const = default;
    static Identity of(const struct stat &st) {
        return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    }
};

class WorkingTree {
public:
    // The project folder at `root`, as project::OpenedRoot finds it.
    static Result<WorkingTree> open(const std::filesystem::path &root);
    // The project folder a request opened, through a descriptor of its own.
    static Result<WorkingTree> open(const project::OpenedRoot &root);
    // The opening of the project folder the tree lies beneath: a step that reaches the git folder
    // goes beneath it too (GitFolder::open).
    const project::OpenedRoot &opening() const { return opening_; }
    // Moved, never copied: what it keeps open points into its own records.
    WorkingTree(WorkingTree &&) = default;
    WorkingTree &operator=(WorkingTree &&) = default;
    WorkingTree(const WorkingTree &) = delete;
    WorkingTree &operator=(const WorkingTree &) = delete;

    // What stands at a path ("a/b.html"), its last component never followed.
    struct Look {
        enum Kind {
            Missing, // nothing: the item, or a folder on the way to it
            Blocked, // something other than a folder stands on the way: `blocker`
            Found,   // `st` is the item's
        } kind = Missing;
        std::string blocker;
        struct stat st {};
    };
    Result<Look> look(std::string_view path);

    // A folder of the tree held open: its descriptor stays valid while any copy of this lives,
    // whatever the tree closes meanwhile. Hold one across other calls of the tree that may open
    // folders; the bare descriptor is good only until then.
    class Folder {
    public:
        int get() const { return descriptor_->get(); }
        operator int() const { return get(); }

    private:
        friend class WorkingTree;
        explicit Folder(std::shared_ptr<const support::Descriptor> descriptor)
            : descriptor_(std::move(descriptor)) {}
        std::shared_ptr<const support::Descriptor> descriptor_;
    };

    // The folder at `path` ("" for the project folder), opened through the folders above it.
    // "File does not exist" where it or a folder on the way is missing; SYMBOLIC_LINK where a link
    // stands on the way; changed_text where it, or a folder on the way, is another than the folder
    // first found at its path; the system's text otherwise.
    Result<Folder> folder(std::string_view path);
    // The same, making each missing folder on the way; each made is appended to `made`. A folder
    // found before and gone since is not made again: it changed.
    Result<Folder> make_folders(std::string_view path, std::vector<std::string> &made);
    // A folder moved aside or removed: it and every folder below it are taken as new when next asked.
    void forget(std::string_view path);

    // At most this many folders besides the project folder stay open between calls.
    static constexpr std::size_t OPEN_FOLDERS = 64;

    // The bytes of the regular file at `path`, at most `limit`.
    Result<std::string> read(std::string_view path, std::uint64_t limit);
    // The target of the link at `path`.
    Result<std::string> read_link(std::string_view path);

    // What a refusal says of a folder found changed: another than the one first found at `path`.
    static std::string changed_text(std::string_view path);

private:
    WorkingTree(project::OpenedRoot opening, support::Descriptor root);
    using Shared = std::shared_ptr<const support::Descriptor>;
    // A folder found beneath the project folder: its identity, and its descriptor while anyone holds
    // it.
    struct Known;
    using Kept = std::list<std::pair<Known *, Shared>>;
    struct Known {
        Identity identity;
        std::weak_ptr<const support::Descriptor> open;
        Kept::iterator kept;
        bool is_kept = false;
    };
    // The folder at `path`, just opened as `descriptor`: noted, or checked against what was noted.
    Result<Folder> hold(std::string_view path, support::Descriptor descriptor);
    // The folder at `path` where it is open (kept, or held by a caller); none otherwise.
    std::optional<Folder> open_already(std::string_view path);
    // Keeps `descriptor` among the open folders as the one used last, closing the one used longest ago
    // past OPEN_FOLDERS (a caller's copy keeps it open until dropped).
    void keep(Known &known, const Shared &descriptor);

    project::OpenedRoot opening_;
    Folder root_;
    // Every folder found beneath the project folder, by path.
    std::map<std::string, Known, std::less<>> known_;
    // The folders kept open, the one used last first.
    Kept kept_;
};

// The folder part and the name of a "/"-separated path: "a/b" and "c.html" for "a/b/c.html", "" and
// the path for one at the top.
std::pair<std::string_view, std::string_view> split_path(std::string_view path);

// Removals of items a switch set aside, wrote or made in the working tree, each only where it is
// still the item noted (project::NotedRemoval): moved first into a folder of the switch's own beside
// it, which no one else can enter. The folder of the last removal is kept for the next, which is
// mostly in the same folder; `own_name` names such folders.
class TreeRemovals {
public:
    TreeRemovals(WorkingTree &tree, std::function<std::string()> own_name)
        : tree_(tree), own_name_(std::move(own_name)) {}
    // Removes `name` in the tree's folder `above` where it is `noted` (without `contents`, a folder
    // only where it is empty). The tree's errors where `above` cannot be opened.
    Result<project::Removal> remove(std::string_view above, const std::string &name,
                                    const project::NotedItem &noted, bool contents = true);
    // The folder of ours is let go where it lies at or below `path` (which it would keep from being
    // empty).
    void leave(std::string_view path);
    // The empty folder `path` of the tree removed, where it is still the folder the tree found
    // there: whether it went.
    bool remove_empty(std::string_view path);

private:
    WorkingTree &tree_;
    std::function<std::string()> own_name_;
    std::string above_;
    std::optional<WorkingTree::Folder> folder_;
    std::optional<project::NotedRemoval> removal_; // let go before the folder it removes from
};

// An item's identity as a removal notes it.
inline project::NotedItem noted_item(const Identity &id) {
    return {id.device, id.inode, {}};
}

} // namespace git
