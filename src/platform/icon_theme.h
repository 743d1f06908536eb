#pragma once
// The name under which an installed application put its icon into the desktop's icon theme. The
// desktop shell's windows show the theme's icon by that name where the theme has one, ahead of the
// application's icon image; without a name (a build tree) they show the image alone.
#include <string>

namespace platform::icon_theme {

// Set before windows are created; every later window takes it. Any thread.
void set_name(std::string name);
// Empty when none was set.
std::string name();

} // namespace platform::icon_theme
