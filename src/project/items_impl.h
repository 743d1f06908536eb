#pragma once
// Checks shared by the commands that act on one item of a project (rename, Trash).
#include <filesystem>
#include <string>
#include <string_view>

#include "project/paths_impl.h"
#include "project/project.h"
#include "project/rename.h"
#include "support/result.h"

namespace project {

// Some "/"-separated segment is ".lanternix" in any ASCII letter case: the project's own data.
bool in_data_folder(std::string_view relative);

// An item of the window's project, reached through the held root: its folder opened beneath the
// project folder that was opened, never through a link, and its name there. Whatever is moved is
// moved relative to that folder, so a folder swapped for a link or a root replaced after the check
// cannot carry the move elsewhere.
struct HeldItem {
    ProjectFile file;
    std::filesystem::path path; // the root joined with the relative path: shown, compared, never opened
};

// The item a rename or a move to the Trash acts on, checked in their common order while the
// caller holds the window's project: the root still the window's, the path inside the project,
// the item there and of the stated kind, no other window's project inside it. The errors are the
// command's codes, `prefix` + "_workspace_changed", "_invalid", "_missing", "_project_in_use", or
// ROOT_UNAVAILABLE once the folder at the root's path is not the one opened.
Result<HeldItem> checked_item(const WindowProject &project, std::string_view root, std::string_view path,
                              project_rename::Kind kind, std::string_view prefix);

} // namespace project
