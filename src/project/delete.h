#pragma once
// Moving an item of a window's project to the Trash. Never a permanent delete: when the Trash
// refuses the item, it stays where it was.
#include <string_view>

#include "project/rename.h"
#include "support/result.h"

namespace project_delete {

using Kind = project_rename::Kind;

// The command (inline, main thread).
Status trash_project_item(std::string_view window, project::Workspace &workspace, std::string_view root,
                          std::string_view path, Kind kind);

} // namespace project_delete
