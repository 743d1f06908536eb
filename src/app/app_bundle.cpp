#include "app/app_bundle.h"

#include <system_error>

namespace fs = std::filesystem;

bool running_from_app_bundle(const fs::path &executable) {
    const fs::path macos = executable.parent_path();
    if (macos.empty() || macos == executable || macos.filename() != "MacOS")
        return false;
    const fs::path contents = macos.parent_path();
    if (contents.empty() || contents == macos || contents.filename() != "Contents")
        return false;
    const fs::path bundle = contents.parent_path();
    if (bundle.empty() || bundle == contents)
        return false;
    // "x.app" has the extension "app"; a folder named ".app" has none, as a hidden name.
    return bundle.filename().extension() == ".app";
}

bool running_from_app_bundle() {
    std::error_code error;
    const fs::path executable = fs::read_symlink("/proc/self/exe", error);
    if (error || executable.empty())
        return false;
    return running_from_app_bundle(executable);
}
