/*
 * Builds the per-user data, cache and configuration paths from the environment: an absolute XDG
 * variable wins, then a default below HOME, otherwise an error. Nothing is created or checked on
 * disk.
 */
#include "platform/app_paths.h"

#include <cstdlib>

namespace platform {

namespace fs = std::filesystem;

namespace {

// XDG ignores a relative value, as if the variable were unset.
std::optional<fs::path> absolute_env(const char *name) {
    const char *value = std::getenv(name);
    // An empty value is refused here too, since its first character is the terminating NUL.
    if (!value || *value != '/')
        return std::nullopt;
    return fs::path(value);
}

} // namespace

// With HOME=/home/u, no XDG_DATA_HOME and the identifier "app", this gives
// /home/u/.local/share/app. The identifier must be relative: path's operator/ drops the base
// before an absolute one.
Result<fs::path> app_data_dir(std::string_view identifier) {
    if (auto data = absolute_env("XDG_DATA_HOME"))
        return *data / identifier;
    if (auto home = absolute_env("HOME"))
        return *home / ".local/share" / identifier;
    return fail("Could not find the application data folder");
}

Result<fs::path> app_cache_dir(std::string_view identifier) {
    if (auto cache = absolute_env("XDG_CACHE_HOME"))
        return *cache / identifier;
    if (auto home = absolute_env("HOME"))
        return *home / ".cache" / identifier;
    return fail("Could not find the application cache folder");
}

Result<fs::path> app_config_dir(std::string_view identifier) {
    if (auto config = absolute_env("XDG_CONFIG_HOME"))
        return *config / identifier;
    if (auto home = absolute_env("HOME"))
        return *home / ".config" / identifier;
    return fail("Could not find the application configuration folder");
}

} // namespace platform
