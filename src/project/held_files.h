#pragma once
// Project files beneath the held root: each call reaches its item through descriptors opened step
// by step from the project folder the window holds, never through a link, so a folder swapped for
// a link, or a root moved, deleted or replaced since it was opened, cannot carry a read or a write
// elsewhere. `relative` has passed `project::resolve`; "" names the root where a function allows
// it. Errors: ROOT_UNAVAILABLE, SYMBOLIC_LINK, "File does not exist" and the system's texts.
// A request that takes more than one step opens the root once (`OpenedRoot`) and hands it to each.
// Every writer into a project uses these; `project::atomic_write` on an absolute path is for files
// outside projects (application data, dialog-chosen paths).
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "project/opened_root.h"
#include "support/fd_io.h"
#include "support/result.h"

namespace project {

inline constexpr const char *SYMBOLIC_LINK = "Symbolic links are outside the project file scope";
// The project folder itself is gone, moved, or replaced by another folder or a link since it was opened.
inline constexpr const char *ROOT_UNAVAILABLE = "Project folder is unavailable";

enum class ItemType { missing, file, folder, link, other };

// The held root is still the folder opened at `root`: ROOT_UNAVAILABLE otherwise.
Status root_available(const std::filesystem::path &root);
// What is at `relative` ("" allowed), not following a link; a missing folder on the way is missing.
Result<ItemType> item_type(const std::filesystem::path &root, std::string_view relative);
Result<ItemType> item_type(const OpenedRoot &root, std::string_view relative);
// The names in the folder at `relative` ("" allowed), each with its type, in no particular order.
Result<std::vector<std::pair<std::string, ItemType>>> folder_items(const std::filesystem::path &root,
                                                                   std::string_view relative);
// A regular file of at most `limit` bytes, as bounded_read, never through a link.
Result<std::string> read_file(const std::filesystem::path &root, std::string_view relative,
                              std::uint64_t limit);
Result<std::string> read_file(const OpenedRoot &root, std::string_view relative, std::uint64_t limit);
// Writes as atomic_write does, creating missing folders on the way; create-only refuses a link at
// the name with SYMBOLIC_LINK.
Status write_file(const std::filesystem::path &root, std::string_view relative, std::string_view bytes,
                  bool replace);
// The folder at `relative` ("" allowed) with every missing folder on the way.
Status make_folders(const std::filesystem::path &root, std::string_view relative);
// Removes the file (or link) at `relative`, never reached through a link: the system's text when
// nothing is there or it cannot be removed, "File does not exist" for a missing folder on the way.
Status remove_file(const std::filesystem::path &root, std::string_view relative);
// Removes the folder at `relative` (not "") only while it is empty, never through a link: true when
// no folder is there any more (removed, or missing), false when something is in it or something
// other than a folder stands there.
Result<bool> remove_empty_folder(const std::filesystem::path &root, std::string_view relative);

// ---- Folders opened once

// The answers of the held root that every caller passes on as they are, whatever its own code for
// a failed read: a link met on the way (SYMBOLIC_LINK), the project folder gone (ROOT_UNAVAILABLE).
bool held_refusal(std::string_view error);

// A folder of the project opened beneath the held root, never through a link, and used from then
// on by the names it holds: a listing, a read or a step into a folder below it reaches what this
// folder holds, whatever is swapped in at its path afterwards. A walk that goes on from the names
// it listed never walks a path again. Each name is one segment: empty, ".", ".." or one holding
// "/" or NUL is refused as outside the project; the project's rules for the whole path (".git",
// backslashes) stay the caller's.
class HeldFolder {
public:
    // The folder at `relative` ("" for the root): errors as `item_type`, "File does not exist"
    // when it is missing, the system's text when something else stands there.
    static Result<HeldFolder> open(const std::filesystem::path &root, std::string_view relative);
    // Up to `limit` of the names it holds, in the order the file system gives them (no more are
    // read), each with its type, not following a link.
    Result<std::vector<std::pair<std::string, ItemType>>> items(std::size_t limit = SIZE_MAX) const;
    // The folder `name` in it, as `open`.
    Result<HeldFolder> folder(const std::string &name) const;
    // The regular file `name` in it, as `read_file`.
    Result<std::string> read(const std::string &name, std::uint64_t limit) const;

private:
    explicit HeldFolder(support::Descriptor folder) : folder_(std::move(folder)) {}
    support::Descriptor folder_;
};

// ---- One walk for a caller that looks at an item more than once

// The folder that holds `relative` (not ""), opened beneath the held root as every function above
// opens it, and the item's name in that folder. A caller that reads an item's metadata and then its
// bytes does both relative to `folder`, so nothing swapped on the way in between can carry the
// second look elsewhere. Errors as `read_file` gives them for the folders on the way.
struct OpenedItem {
    support::Descriptor folder;
    std::string name;
};
Result<OpenedItem> open_item(const std::filesystem::path &root, std::string_view relative);

} // namespace project
