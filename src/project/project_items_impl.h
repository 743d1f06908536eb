#pragma once
// Checks shared by the commands that act on one item of a project (rename, Trash).
#include <filesystem>
#include <string_view>

#include "project/project_rename.h"

namespace project {

// Some "/"-separated segment is ".lanternix" in any ASCII letter case: the project's own data.
bool in_data_folder(std::string_view relative);

enum class ItemState { matches, missing, mismatched };
// The item's own metadata, links not followed: a regular file for `file`, a folder for `folder`.
ItemState item_state(const std::filesystem::path &item, project_rename::Kind kind);

} // namespace project
