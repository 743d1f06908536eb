#pragma once
// The build icon: the Dock icon of the running application, chosen from the two icon families
// compiled into the program (the normal icon and the development icon).
#include <string>
#include <string_view>

#include "support/result.h"

namespace shell {
class App;
}

namespace app_icon {

enum class Family { Normal, Development };

// The icon's name in the hicolor theme, where install puts it: the desktop entry's id.
inline constexpr std::string_view THEME_NAME = "app.lanternix";

// The development icon only when "workspace.developmentIcon" is on and the executable does not
// run from an application bundle.
Family family(bool development_icon, bool from_app_bundle);

// The Apple icon image file (ICNS) of a family, as compiled into the program.
std::string_view icns(Family family);

// The image an ICNS file makes: its largest PNG image. Fails when the bytes are not a well-formed
// ICNS container or hold no PNG image.
Result<std::string> image_from_icns(std::string_view icns);

// Sets the application's icon image from the build's family; does nothing off the main thread,
// and leaves the icon unchanged when the file makes no image. Called on the Ready run event.
void apply_build_icon(shell::App &app);

// For an installed application, gives the windows to come the icon's name in the desktop's theme
// (THEME_NAME), where install put it. Called before the first window is created.
void name_theme_icon();

} // namespace app_icon
