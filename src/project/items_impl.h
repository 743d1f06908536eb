#pragma once
// Checks shared by the commands that act on one item of a project (rename, Trash).
#include <filesystem>
#include <string>
#include <string_view>

#include "project/project.h"
#include "project/rename.h"
#include "support/result.h"

namespace project {

// Some "/"-separated segment is ".lanternix" in any ASCII letter case: the project's own data.
bool in_data_folder(std::string_view relative);

enum class ItemState { matches, missing, mismatched };
// The item's own metadata, links not followed: a regular file for `file`, a folder for `folder`.
ItemState item_state(const std::filesystem::path &item, project_rename::Kind kind);

// The item a rename or a move to the Trash acts on, checked in their common order while the
// caller holds the window's project: the root still the window's, the path inside the project,
// the item there and of the stated kind, no other window's project inside it. The errors are the
// command's codes: `prefix` + "_workspace_changed", "_invalid", "_missing", "_project_in_use".
Result<std::filesystem::path> checked_item(const WindowProject &project, std::string_view root,
                                           std::string_view path, project_rename::Kind kind,
                                           std::string_view prefix);

} // namespace project
