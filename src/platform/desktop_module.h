#pragma once
// Between platform::desktop and the module that holds its GIO calls ("lanternix-desktop.so"). Only
// the wrapper and the module include this.
#include <filesystem>

#include "support/result.h"

namespace platform::desktop {

struct Gio {
    // org.freedesktop.FileManager1.ShowItems on the session bus (the caller checked that one exists).
    Status (*show_items)(const std::filesystem::path &item);
};

} // namespace platform::desktop
