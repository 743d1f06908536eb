#pragma once
// The installed application: what the command line launches, the launcher runs, the updater
// replaces and the icon is chosen by. Two forms count:
//   - an application bundle, "<name>.app/Contents/MacOS/<executable>";
//   - the application folder that `make install` lays out, "<folder>/bin/<executable>" beside the
//     marker "<folder>/lanternix-application", which install writes. The folder is recognised by
//     that marker alone, whatever its name and wherever it is.
// An executable in a build tree is in neither.
#include <filesystem>
#include <optional>
#include <string_view>

namespace app_bundle {

// The marker's file name inside the application folder, and the line it begins with.
inline constexpr std::string_view MARKER = "lanternix-application";
inline constexpr std::string_view MARKER_HEADER = "# Lanternix application folder v1\n";

enum class Form { bundle, folder };

struct Installed {
    std::filesystem::path folder; // the bundle, or the application folder
    Form form;
};

// Whether `folder` carries the marker: a regular file (not a link) that begins with the header.
bool is_application_folder(const std::filesystem::path &folder);

// The application folder around `executable`: its folder is "bin" inside a folder with the marker.
std::optional<std::filesystem::path> application_folder(const std::filesystem::path &executable);

// The bundle rule on the path alone (nothing on disk is read): the executable's folder is named
// exactly "MacOS", its parent exactly "Contents", and the next folder up has the extension exactly
// "app" (letter case as written).
bool in_bundle_layout(const std::filesystem::path &executable);

// The installed application around `executable`, in either form; none for any other executable.
std::optional<Installed> installed(const std::filesystem::path &executable);

// The installed application whose folder is `folder`: an application folder when it carries the
// marker, a bundle otherwise.
Installed installed_at(const std::filesystem::path &folder);

// The executable named `name` inside the installed application at `folder`.
std::filesystem::path executable_in(const Installed &installed, const std::filesystem::path &name);

// Whether an unpacked update holds an installed application of `form`: for a bundle its
// "Contents/Info.plist" file and "Contents/MacOS" folder, for an application folder its marker
// and its "bin/lanternix" file.
bool holds_application(const std::filesystem::path &folder, Form form);

} // namespace app_bundle

// Whether `executable` sits in an installed application (either form).
bool running_from_app_bundle(const std::filesystem::path &executable);

// The rule on the running executable; false when its path cannot be obtained.
bool running_from_app_bundle();
