#pragma once
// The working tree as a branch switch looks at it and writes it: every folder is opened once,
// beneath the project folder that was opened, never through a link, and used through that
// descriptor from then on. A folder swapped for a link while the switch runs cannot carry a look, a
// read or a write outside the project, nor split one switch between two folders. Private to the git
// module.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "project/opened_root.h"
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
    // The project folder at `root`, as project::open_root finds it.
    static Result<WorkingTree> open(const std::filesystem::path &root);
    // The project folder a request opened, through a descriptor of its own.
    static Result<WorkingTree> open(const project::OpenedRoot &root);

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

    // The folder at `path` ("" for the project folder), opened through the folders above it.
    // "File does not exist" where it or a folder on the way is missing; SYMBOLIC_LINK where a link
    // stands on the way; the system's text otherwise.
    Result<int> folder(std::string_view path);
    // The same, making each missing folder on the way; each made is appended to `made`.
    Result<int> make_folders(std::string_view path, std::vector<std::string> &made);
    // A folder moved aside or removed: it and every folder below it are opened anew when next asked.
    void forget(std::string_view path);

    // The bytes of the regular file at `path`, at most `limit`.
    Result<std::string> read(std::string_view path, std::uint64_t limit);
    // The target of the link at `path`.
    Result<std::string> read_link(std::string_view path);

private:
    explicit WorkingTree(support::Descriptor root);
    std::map<std::string, support::Descriptor, std::less<>> folders_; // "" is the project folder
};

// The folder part and the name of a "/"-separated path: "a/b" and "c.html" for "a/b/c.html", "" and
// the path for one at the top.
std::pair<std::string_view, std::string_view> split_path(std::string_view path);

// Removes the folder `name` in the opened `parent` with everything in it, never entering a link.
// The system's text for the first item that cannot be removed (the rest is still tried).
Status remove_tree(int parent, const std::string &name);

} // namespace git
