#pragma once
// Path and file helpers shared by the files of the project module; not part of its interface.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "project/held_files.h"
#include "project/opened_root.h"
#include "support/fd_io.h"
#include "support/result.h"

namespace project {

inline constexpr const char *OUTSIDE = "Path must stay inside the project";

// The segments of a "/"-separated project-relative path, checked by the path rules alone (nothing
// on disk is looked at): OUTSIDE for an empty path, a NUL, a backslash, an empty, ".", ".." or
// ".git" segment, or more than PATH_LIMIT bytes.
Result<std::vector<std::string_view>> segments_of(std::string_view relative);

// A path's components as compared for equality: repeated and trailing separators and "." after
// the first component are not components.
std::vector<std::string> components(const std::filesystem::path &path);

// The last component, if it is a name: none for a root or a path ending in "." or "..".
std::optional<std::string> file_name(const std::filesystem::path &path);

// `extension` and `permitted_text` of a file name alone (no "/", not "." or ".."): the walks decide
// the kind of every name they meet, and a path would be split into its components each time.
std::optional<std::string> name_extension(std::string_view name);
bool permitted_name(std::string_view name, const std::optional<std::string> &extension);

// A project file reached through descriptors: the folder that holds it, opened step by step from
// the project root without following a link at any step, and its name there. Work done relative
// to `folder` cannot be redirected by a folder swapped for a link after the path was checked.
struct ProjectFile {
    support::Descriptor folder;
    std::filesystem::path shown_folder; // for messages and hooks only, never opened by name
    std::string name;
};

// Opens the folder of a project-relative path that `resolve` accepted. A missing folder on the way
// is created with `make_folders`, else "File does not exist". A link at any step: "Symbolic links
// are outside the project file scope"; a root that is gone or now reached through a link: "Project
// folder is unavailable"; other failures: the system's text.
Result<ProjectFile> open_project_file(const std::filesystem::path &root, std::string_view relative,
                                      bool make_folders);
// The same beneath a root the request opened already: the root is not opened again.
Result<ProjectFile> open_project_file(const OpenedRoot &root, std::string_view relative, bool make_folders);

// The project root, opened: still the folder that was opened as the project at that path, else
// "Project folder is unavailable".
Result<support::Descriptor> open_root(const std::filesystem::path &root);
// One folder step below `folder`, never through a link; created when asked and missing.
Result<support::Descriptor> open_step(int folder, const std::string &name, bool make_folders);

// Reads the regular file `name` in the opened folder as bounded_read does, never following a link.
Result<std::string> read_at(int folder, const std::string &name, std::uint64_t limit);
// Writes `name` in the opened folder as atomic_write does (the temporary file, the flush and the
// rename all inside that folder); the folder exists already.
Status write_at(int folder, const std::filesystem::path &shown_folder, const std::string &name,
                std::string_view bytes, bool replace);

} // namespace project
