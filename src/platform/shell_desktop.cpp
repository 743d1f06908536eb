#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <system_error>

#include "platform/shell.h"

namespace shell {

namespace {

// The backend module sits beside the executable; it carries GTK and WebKitGTK, which take tens of
// milliseconds to load and are of no use to the command-line client or the MCP server.
constexpr const char *MODULE = "lanternix-gtk.so";
constexpr const char *FACTORY = "lanternix_gtk_open";

bool set(const char *name) {
    const char *value = std::getenv(name);
    return value && *value;
}

} // namespace

std::unique_ptr<App> open_desktop_app(std::string *why) {
    auto explain = [why](std::string text) {
        if (why)
            *why = std::move(text);
        return nullptr;
    };
    if (!set("DISPLAY") && !set("WAYLAND_DISPLAY"))
        return explain("no display found");
    std::error_code error;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return explain("the executable's folder is unknown: " + error.message());
    auto module = executable.parent_path() / MODULE;
    void *handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char *text = dlerror();
        return explain(std::string("the desktop shell could not be loaded: ") +
                       (text ? text : module.string()));
    }
    // The module stays loaded for the life of the process: its code backs the App it returns.
    using Factory = App *(*)(std::string *);
    auto factory = reinterpret_cast<Factory>(dlsym(handle, FACTORY));
    if (!factory)
        return explain(std::string("the desktop shell has no ") + FACTORY);
    std::unique_ptr<App> app(factory(why));
    return app;
}

} // namespace shell
