#pragma once
// The ignore-aware directory walker behind the file tree, project search and the MCP listing.
//
// It honours ignore files with git's semantics also outside a repository: ".gitignore" in every
// folder, the repository's info/exclude, the user's global excludes file (core.excludesFile, else
// $XDG_CONFIG_HOME/git/ignore, else ~/.config/git/ignore), optionally ".ignore" files, and those of
// the folders above the root. Precedence, highest first: ".ignore" files (deeper first), then
// ".gitignore" files (deeper first, none above the top of the repository that holds the path), then
// the repository's info/exclude, then the global file. A folder that is ignored is not entered, so
// nothing below it can be re-included, as in git.
//
// Symbolic links are reported, never followed; so is an ignore file that is a link (git does not
// follow one either). The root itself is not reported. An ignore file inside the tree that cannot
// be read is reported as an error entry; one outside it (above the root, info/exclude, the global
// file) counts as absent.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace project {

enum class WalkKind : std::uint8_t { Folder, File, Symlink, Other };

struct WalkEntry {
    std::string_view path; // relative to the root, "/"-separated, never empty; raw bytes of the names
    std::string_view name; // the last component of `path`
    WalkKind kind = WalkKind::File;
    // Regular files that WalkOptions::mark gave a mark; none for the others and when their metadata
    // could not be read.
    std::optional<std::uint64_t> size;
    // Not empty when the walker could not read this folder (kind Folder) or this ignore file (kind
    // File): the operating system's text. The folder's own entry was reported before, without error.
    std::string_view error;
    // What WalkOptions::mark answered for this regular file; 0 for every other entry.
    std::uint8_t mark = 0;
    // The walker thread that delivers the entry, below walk_threads(options): a concurrent visitor
    // keeps what it collects per worker and needs no lock of its own.
    unsigned worker = 0;
};

enum class WalkStep : std::uint8_t {
    Continue, // go on (and enter the folder just reported)
    Skip,     // do not enter the folder just reported
    Stop,     // end the walk now
};

struct WalkOptions {
    bool hidden = false;      // report (and enter) names beginning with "."
    bool git_ignore = true;   // .gitignore files, info/exclude and the global excludes file
    bool dot_ignore = false;  // .ignore files
    bool parents = true;      // ignore files of the folders above the root
    // Names left out with everything below them, compared in any ASCII letter case, at any depth
    // below the root.
    std::vector<std::string> prune;
    // Sorts regular files by name on the walker's threads: a non-zero answer is handed to the
    // visitor as WalkEntry::mark, with the file's size. A caller that needs the sizes of only some
    // files, known by their name, saves the metadata read of every other one, and the name is
    // classified in parallel rather than under the visitor's one-at-a-time lock.
    std::function<std::uint8_t(std::string_view name)> mark;
    // Folders are read by up to this many threads (the calling thread included); 0 picks one per
    // core, at most 8.
    unsigned threads = 0;
    // The visitor may run on several walker threads at once (see WalkEntry::worker). A visitor that
    // classifies and copies every entry would otherwise be the one part of the walk that does not
    // spread over the cores. After a Stop, entries already on their way in other threads may still
    // arrive.
    bool concurrent = false;
};

// How many walker threads `options` asks for, so a concurrent visitor can size its per-worker store.
unsigned walk_threads(const WalkOptions &options);

using WalkVisitor = std::function<WalkStep(const WalkEntry&)>;

// Walks the folder tree under `root`. Unless the options say `concurrent`, the visitor is never
// called by two threads at once (the calling thread or a walker thread, all joined before return);
// the entries of one folder arrive together in the order the file system gives them, folders in no
// fixed order. Fails only when the root cannot be opened as a folder, with the operating system's
// text.
Status walk(const std::filesystem::path& root, const WalkOptions& options, const WalkVisitor& visit);

// As above, beneath the folder open as `root_fd` (not closed), which `root` names for the ignore
// files of the folders above it: every folder of the walk is opened beneath that descriptor and
// never through a link, so a folder swapped in at the root's path, or a link swapped in for a
// folder during the walk, is never listed.
Status walk(int root_fd, const std::filesystem::path& root, const WalkOptions& options,
            const WalkVisitor& visit);

// The user's global excludes file as git finds it: core.excludesFile from the user's git
// configuration ($XDG_CONFIG_HOME/git/config or ~/.config/git/config, then ~/.gitconfig; the last
// setting wins, `[include] path = ...` files read where they stand: relative to the including file's
// folder, "~/" expanded, at most 10 levels deep, missing ones skipped), else
// $XDG_CONFIG_HOME/git/ignore, else ~/.config/git/ignore. None without a home.
std::optional<std::filesystem::path> global_excludes_file();

} // namespace project
