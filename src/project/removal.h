#pragma once
// The removal of an item a writer of ours looked at first (a folder its switch set aside, a file it
// wrote, a temporary file of its own). The folder the item lies in may be one that others can write
// (a teammate's in a group-shared project): between the look and a removal by name, they can put
// anything of the user's at that name, inside the project or from outside it. So the item is first
// moved into a folder of this process's own made beside it, which no one else can enter (mode 0700),
// and looked at again there; only the very item noted is removed, and a folder is emptied through
// descriptors, each folder below it opened beneath the one above without following a link and
// checked to be the folder found there. Whatever else stood at the name goes back to it, untouched.
// Where no such folder is needed (a folder of the user's that no one else may write, whose names
// only the user's own processes change) or none can be made (a full disk, which the removal is to
// free), the item is checked and emptied through its own opening, and its name removed right after
// a look.
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "support/result.h"

namespace project {

// What a writer noted of an item it means to remove: its identity, and whatever else of it must
// still hold (a file written: its size and modification time; a link made: its target), asked of
// the item as it stands, by its name in an opened folder.
struct NotedItem {
    std::uint64_t device = 0, inode = 0;
    std::function<bool(int folder, const std::string &name, const struct stat &st)> still = {};
};

enum class Removal {
    Removed,
    Missing, // nothing stands at the name
    Other,   // another item does: it stays, at its name
};

// Removals of noted items from one opened folder (which must outlive this), through one folder of
// this process's own made beside them at the first removal and removed again when this ends.
// `own_name` gives a new name for it: one of the writer's own form, which no user or other program
// gives.
class NotedRemoval {
public:
    NotedRemoval(int folder, std::function<std::string()> own_name);
    ~NotedRemoval();
    NotedRemoval(const NotedRemoval &) = delete;
    NotedRemoval &operator=(const NotedRemoval &) = delete;

    // Removes the item `name` where it is the item `noted`, a folder with everything in it (or,
    // without `contents`, only where it is empty). The system's text where the item, or something
    // in it, cannot be removed: what is left of it is back at `name` where the name is free, else
    // in the folder of ours, whose name the text gives.
    Result<Removal> remove(const std::string &name, const NotedItem &noted, bool contents = true);

private:
    struct Own;
    int folder_;
    std::function<std::string()> own_name_;
    std::unique_ptr<Own> own_;
    std::optional<bool> closed_; // the folder is the user's, and no one else may write it
};

// One removal of the kind.
Result<Removal> remove_noted(int folder, const std::string &name, const NotedItem &noted,
                             const std::function<std::string()> &own_name, bool contents = true);

// At most this many folders are held open at once while a folder is emptied, however deep it goes.
inline constexpr std::size_t REMOVAL_OPEN_FOLDERS = 32;

} // namespace project
