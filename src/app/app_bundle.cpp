/*
 * Reads the running executable's path from the /proc/self/exe link and leaves the layout rule to
 * command_line::bundle, where an empty result means no bundle.
 */
#include "app/app_bundle.h"

#include <system_error>

#include "app/command_line.h"

namespace fs = std::filesystem;

bool running_from_app_bundle(const fs::path &executable) {
    return command_line::bundle(executable).has_value();
}

bool running_from_app_bundle() {
    std::error_code error;
    const fs::path executable = fs::read_symlink("/proc/self/exe", error);
    if (error || executable.empty())
        return false;
    return running_from_app_bundle(executable);
}
