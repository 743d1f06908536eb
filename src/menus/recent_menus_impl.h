#pragma once
// Shared by the Open Recent and menu-language code: the RecentMenus lock with the history loaded.
#include <filesystem>

#include "menus/project_menu.h"

namespace project_menu {

// "Recent history is unavailable" when the state is poisoned; the data folder's error, then the
// file's read error, when the history is not loaded yet and cannot be.
struct LoadedRecent {
    support::Guarded<RecentMenu>::Lock lock;
    std::filesystem::path file;
};
Result<LoadedRecent> loaded_recent(shell::App &app);

} // namespace project_menu
