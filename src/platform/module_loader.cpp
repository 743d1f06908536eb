#include "platform/module_loader.h"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

namespace platform {

const void *load_module(const char *module, const char *entry) {
    std::error_code error;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return nullptr;
    for (const auto &folder : {executable.parent_path(), executable.parent_path().parent_path()}) {
        const auto file = folder / module;
        if (!std::filesystem::is_regular_file(file, error))
            continue;
        void *handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            continue;
        using Entry = const void *(*)();
        if (auto function = reinterpret_cast<Entry>(dlsym(handle, entry)))
            return function();
    }
    return nullptr;
}

} // namespace platform
