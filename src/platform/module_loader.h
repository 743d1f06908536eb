#pragma once
// Modules of our own beside the executable, loaded on first use so that roles which never need
// their libraries never pay for loading them.

#include <mutex>
#include <string>

namespace platform {

// Loads `module` (a file name) from the executable's folder, or one folder up where the tests,
// the driver and the tools run, and answers the address of its function `entry`; null when neither
// loads. The caller calls it through its own type, which the sanitizers check. The module stays
// loaded for the life of the process.
void *load_module(const char *module, const char *entry);

// Why `module` did not load, for the error of a call that needed it: "lanternix-http.so could not
// be loaded: ..." with the loader's own reason.
std::string module_failure(const char *module);

// `load_module` for one backend type, tried once: every later call answers what the first found.
template <class Backend> const Backend *loaded_backend(const char *module, const char *entry) {
    static std::once_flag once;
    static const Backend *loaded = nullptr;
    std::call_once(once, [&] {
        using Entry = const Backend *(*)();
        if (void *function = load_module(module, entry))
            loaded = reinterpret_cast<Entry>(function)();
    });
    return loaded;
}

} // namespace platform
