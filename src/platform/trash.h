#pragma once
// The freedesktop.org Trash: the home trash, $XDG_DATA_HOME/Trash (default ~/.local/share/Trash),
// for items on its file system; for items on another one, the trash at the top of that file system
// ($topdir/.Trash/$uid where an administrator made $topdir/.Trash, else $topdir/.Trash-$uid).
#include <filesystem>
#include <string>

#include "support/result.h"

namespace platform::trash {

// Moves the entry `name` of the opened folder `folder` into a Trash on the same file system, in one
// rename from that folder: what moves is what the folder holds under the name, whatever a path to
// it leads to by now. The information file beside it records `original` (the item's absolute path,
// for a later restore; relative to the top of its file system in a trash there) and the time. The
// item keeps its name in the Trash where that is free; else it gets a number, or past those a random
// tag, before its extensions, and a name too long to have ".trashinfo" added is cut to fit.
// Nothing is copied or deleted: when no Trash on the item's file system takes it, it stays where
// it was and the error is the system's text.
Status move_to_trash(int folder, const std::string &name, const std::filesystem::path &original);

} // namespace platform::trash
