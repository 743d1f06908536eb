#pragma once
// Whether the running executable sits in an installed application bundle: "<name>.app/Contents/MacOS/"
// right above it. The same folder layout marks an installed bundle on every system we ship for.
#include <filesystem>

// The rule on a given executable path: its folder is named exactly "MacOS", that folder's parent
// exactly "Contents", and the next folder up has the extension exactly "app" (letter case as
// written). The path is taken as given; nothing on disk is read.
bool running_from_app_bundle(const std::filesystem::path &executable);

// The rule on the running executable; false when its path cannot be obtained.
bool running_from_app_bundle();
