#pragma once
// The user's desktop outside our windows: the Trash, showing an item in the file manager, and
// opening a URL or file with the user's default application.
//
// The system backend follows the freedesktop conventions: the Trash of platform/trash.h (the home
// trash in $XDG_DATA_HOME/Trash, or the trash at the top of the item's file system), the file
// manager through the D-Bus interface org.freedesktop.FileManager1, and xdg-open, started directly
// (never through a shell) with its output kept away from ours. Tests install a recording fake instead.
#include <filesystem>
#include <string>
#include <string_view>

#include "support/result.h"

namespace platform::desktop {

class Desktop {
public:
    virtual ~Desktop() = default;
    // Moves the entry `name` of the opened folder `folder` to the Trash: what that folder holds under
    // the name, never what a path to it leads to by now. `original` is the item's absolute path, as
    // the Trash records it. It is never deleted instead: when the Trash cannot take it, the error is
    // the system's text and the item stays where it was.
    virtual Status trash(int folder, const std::string &name, const std::filesystem::path &original) = 0;
    // Shows `item` selected in a file-manager window; where no file manager can select items,
    // opens `folder` (the item's parent) instead. Fails when nothing could be shown.
    virtual Status reveal(const std::filesystem::path &item, const std::filesystem::path &folder) = 0;
    // Opens a URL, or a file with its default application. Fails when no opener could start.
    virtual Status open(std::string_view target) = 0;
};

// The backend in use: the system's, unless a test installed another.
Desktop &current();

// The system backend.
Desktop &system();

// Tests: `backend` serves current() for the life of the object.
class ScopedDesktop {
public:
    explicit ScopedDesktop(Desktop &backend);
    ~ScopedDesktop();
    ScopedDesktop(const ScopedDesktop &) = delete;
    ScopedDesktop &operator=(const ScopedDesktop &) = delete;

private:
    Desktop *previous_;
};

} // namespace platform::desktop
