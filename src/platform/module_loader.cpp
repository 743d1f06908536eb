#include "platform/module_loader.h"

#include <dlfcn.h>

#include <filesystem>
#include <map>
#include <system_error>

namespace platform {

namespace {

// Why each module did not load: module -> the loader's reason. Held on the heap and never
// destroyed: a blocking task (the start's sweep of orphan keychain items, which asks the missing
// keychain module's reason) may still read it while static objects go at exit.
struct Failures {
    std::mutex mutex;
    std::map<std::string, std::string, std::less<>> reasons;
};

Failures &failures() {
    static auto *table = new Failures;
    return *table;
}

void record_failure(const char *module, std::string reason) {
    auto &table = failures();
    std::lock_guard lock(table.mutex);
    table.reasons[module] = std::move(reason);
}

} // namespace

void *load_module(const char *module, const char *entry) {
    std::error_code error;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        record_failure(module, "the executable's folder is unknown");
        return nullptr;
    }
    std::string reason = "not found beside the executable";
    for (const auto &folder : {executable.parent_path(), executable.parent_path().parent_path()}) {
        const auto file = folder / module;
        if (!std::filesystem::is_regular_file(file, error))
            continue;
        void *handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char *why = dlerror();
            reason = why ? why : "the loader refused it";
            continue;
        }
        if (void *function = dlsym(handle, entry))
            return function;
        reason = std::string("it has no ") + entry;
    }
    record_failure(module, std::move(reason));
    return nullptr;
}

std::string module_failure(const char *module) {
    auto &table = failures();
    std::lock_guard lock(table.mutex);
    auto found = table.reasons.find(module);
    return std::string(module) + " could not be loaded: " +
           (found == table.reasons.end() ? std::string("unknown reason") : found->second);
}

} // namespace platform
