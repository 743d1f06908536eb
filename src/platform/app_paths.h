#pragma once
// The per-user folders the shell names after the application identifier. On Linux these follow
// the XDG base directories: data in $XDG_DATA_HOME/<identifier> (default ~/.local/share/...).
#include <filesystem>
#include <string_view>

#include "support/result.h"

namespace platform {

// The application data folder; it need not exist yet. Fails when neither an absolute
// XDG_DATA_HOME nor HOME is set.
Result<std::filesystem::path> app_data_dir(std::string_view identifier);

// The application cache folder, $XDG_CACHE_HOME/<identifier> (default ~/.cache/...); it need not
// exist yet. Fails when neither an absolute XDG_CACHE_HOME nor HOME is set.
Result<std::filesystem::path> app_cache_dir(std::string_view identifier);

// The application configuration folder, $XDG_CONFIG_HOME/<identifier> (default ~/.config/...); it
// need not exist yet. Fails when neither an absolute XDG_CONFIG_HOME nor HOME is set.
Result<std::filesystem::path> app_config_dir(std::string_view identifier);

} // namespace platform
