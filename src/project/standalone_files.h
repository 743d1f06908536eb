#pragma once
// Files a window works on outside its project: the absolute paths the user chose for it (open
// dialog, Finder, the Dock, the command line, a save dialog). A later save to such a path needs
// no dialog; any other path outside the project is refused. Kept in memory only, per window.
//
// Lock order: the workspace lock (project::Workspace) is taken before this one, never after.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "project/project.h"
#include "support/guarded.h"
#include "support/result.h"

namespace project {

inline constexpr std::uint64_t STANDALONE_LIMIT = SOURCE_LIMIT;

struct ProjectFile;

// A path chosen in a save dialog, placed against the window's project.
struct SavePlace {
    // The chosen form: inside the project the root joined with `inside`, elsewhere the canonical
    // parent folder joined with the file name (`chosen_source_path`).
    std::filesystem::path path;
    // Inside the project: its root and the "/"-separated path beneath it; none elsewhere.
    std::optional<std::filesystem::path> root;
    std::optional<std::string> inside;
    // The folder that holds the file as it was opened to place it (beneath the project folder, or
    // the chosen parent folder), and the file's name there. The place's check, its read and its write
    // all go through this one opening, so a folder moved or exchanged at the path meanwhile cannot
    // split them between two folders. None for a place named by its text alone: it is opened when it
    // is read or written, once for both.
    std::shared_ptr<const ProjectFile> opened;
};

class StandaloneFiles {
public:
    // Adds the paths to the window's set, creating it: "Opened files are unavailable".
    Status authorize(std::string_view window, const std::filesystem::path &path);
    Status authorize(std::string_view window, const std::vector<std::filesystem::path> &paths);

    // Forgets the window's set (the window was destroyed). A poisoned lock leaves it in place.
    void clear(std::string_view window);

    // Whether `path` is in the window's set (component-wise): "Saved files are unavailable".
    Result<bool> contains(std::string_view window, const std::filesystem::path &path);

    // Renames the item at `from` to `to` (never over an existing item, project_rename::move_exclusive)
    // under this lock, then points the window's paths at or below `from` to their new place:
    // "Opened files are unavailable" (nothing is moved), or the rename's error. Both paths end in a
    // name of `folder`, the opened folder that holds the item; the rename is made there, the paths
    // only say where the item is shown.
    Status rename_with(std::string_view window, int folder, const std::filesystem::path &from,
                       const std::filesystem::path &to);

    // Writes a file chosen in a save dialog (created or replaced, see `write_placed`) under this
    // lock and, with `authorize`, adds it to the window's set, so that a concurrent check sees both
    // or neither: "Saved files are unavailable", "Source exceeds the size limit", or the write's
    // error (the set is then unchanged).
    Result<Document> write_chosen(std::string_view window, const SavePlace &place, std::string_view content,
                                  bool authorize);

    void poison_for_test() { files_.poison_for_test(); }

private:
    // Paths compare component by component, so "/a//b/" and "/a/b" are one entry.
    struct ComponentLess {
        bool operator()(const std::filesystem::path &a, const std::filesystem::path &b) const;
    };
    using PathSet = std::set<std::filesystem::path, ComponentLess>;
    support::Guarded<std::map<std::string, PathSet, std::less<>>> files_;
};

// The chosen form of a path: the canonical parent folder joined with the file name as given.
// "File needs a parent folder", "Choose a filename", "Choose a regular file" (an existing folder,
// link or device at that place), or the system's text when the parent cannot be resolved.
Result<std::filesystem::path> chosen_source_path(const std::filesystem::path &path);

// Whether a path chosen in a dialog is a path of the project at `root`, by its text alone (nothing
// on disk is looked at, so no link standing on the way can move it in or out): the "/"-separated
// rest after the root ("" for the root itself) when the absolute path, with "." and ".." taken as
// text, lies inside the root; none otherwise.
std::optional<std::string> chosen_inside(const std::filesystem::path &root,
                                         const std::filesystem::path &picked);

// Where a save dialog's answer is written, for a window whose project is `root` (none: no project).
// Every save-as places its path here. The path's text decides: one that lies inside the root, with
// "." and ".." taken as text, is a project path, reached beneath the folder the window holds and
// never through a link, so its parent is not resolved through whatever link stands there now. A
// path outside the root gets its chosen form; when that form lies inside the root (a link outside
// the project leads into it), it is a project path too. Errors: those of `chosen_source_path`
// ("File needs a parent folder", "Choose a filename", "Choose a regular file", the system's text
// for a missing parent), and inside the project the path rules' ("Path must stay inside the
// project" for a path into .git, SYMBOLIC_LINK, ROOT_UNAVAILABLE). A path in a project another
// window holds meets that project's rules the same way, and is placed outside the window's project.
Result<SavePlace> place_chosen(const std::optional<std::filesystem::path> &root,
                               const std::filesystem::path &picked);

// The same against several projects (none: no project): a path whose text lies inside one of
// `roots` is that project's path, the deepest one where projects nest.
Result<SavePlace> place_among(const std::vector<std::filesystem::path> &roots,
                              const std::filesystem::path &picked);

// Writes the placed file, created or replaced, through the place's opening where it has one; else
// beneath the held root inside the project (missing folders made there), as `atomic_write`
// elsewhere. A path outside the window's project that lies in a project another window holds is
// written beneath that project's folder too.
Status write_placed(const SavePlace &place, std::string_view bytes);

// Reads a file the user named (a drop, an opened file) as `bounded_read` does; one whose text lies
// in a project some window holds is read beneath the folder held for it, never through a link.
Result<std::string> read_chosen(const std::filesystem::path &path, std::uint64_t limit);
// Reads the placed file through the place's opening, never through a link at its name; a place with
// none is read as `read_chosen` reads its path.
Result<std::string> read_placed(const SavePlace &place, std::uint64_t limit);

// The file at `relative` beneath the project folder `root` as a place, its folder opened once.
// Errors as `read_file` gives them for the folders on the way.
Result<SavePlace> project_file_place(const std::filesystem::path &root, std::string_view relative);

// The chosen form of `path`, provided the window was given it:
// "Choose a location in the save dialog first".
Result<std::filesystem::path> authorized_standalone_path(StandaloneFiles &files, std::string_view window,
                                                         const std::filesystem::path &path);

// Writes a chosen file (created or replaced); with a revision the file on disk must still have
// it: "The file changed outside Desktop".
Result<Document> write_chosen_source(const std::filesystem::path &path, std::string_view content,
                                     const std::optional<std::string> &revision);
// The same for a placed file: the revision's read and the write go through one opening of its folder
// (the place's own, else one made for both), beneath the folder held for it inside a project (the
// window's, or one another window holds).
Result<Document> write_chosen_source(const SavePlace &place, std::string_view content,
                                     const std::optional<std::string> &revision);

// The command: features, the window's grant, then the write with the revision compared. A granted
// file that lies inside the window's project (`workspace` gives it) is read and written beneath the
// folder the window holds.
Result<Document> save_standalone_source(StandaloneFiles &files, std::string_view window,
                                        std::string_view path, std::string_view content,
                                        std::string_view revision, Workspace *workspace = nullptr);

} // namespace project
