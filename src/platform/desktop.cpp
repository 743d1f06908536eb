#include "platform/desktop.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/desktop_module.h"
#include "platform/module_loader.h"
#include "platform/process.h"
#include "platform/program_lookup.h"
#include "platform/runtime.h"
#include "platform/trash.h"

namespace platform::desktop {

namespace {

namespace fs = std::filesystem;

// Starts `program` with `argument`, found on PATH's absolute folders only (an opener in the project
// folder the core was started from is never run), without a shell: no text of ours is ever
// parsed as a command. Its standard streams are /dev/null, so a helper that talks can never mix
// with what this process writes (the IPC driver and the MCP server speak on stdout). Unlike the
// core's other children it is not ended with the core: what it opens (a browser, a file manager)
// is the user's. The child is reaped on the blocking pool; an opener that lingers costs nothing.
Status spawn_detached(const char *program, const std::string &argument) {
    auto found = platform::find_program({program});
    if (!found)
        return fail(std::string(program) + ": " + std::strerror(ENOENT));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // The opener is a script that starts further programs by name: in "/" and with PATH's absolute
    // folders only, none of them is looked for in the folder the core was started from.
    posix_spawn_file_actions_addchdir_np(&actions, "/");
    auto environment = process::current_environment();
    std::vector<char *> envp;
    for (auto &entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string name = program;
    char *argv[] = {name.data(), const_cast<char *>(argument.c_str()), nullptr};
    pid_t pid = 0;
    int error = ::posix_spawn(&pid, found->c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        return fail(std::string(program) + ": " + std::strerror(error));
    runtime::spawn_blocking([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    });
    return {};
}

// Only a session bus that exists is asked: connecting without one would make GIO try to launch
// a bus daemon of its own.
bool session_bus_present() {
    if (const char *address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
        return true;
    const char *runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    return runtime_dir && *runtime_dir && ::access((fs::path(runtime_dir) / "bus").c_str(), F_OK) == 0;
}

// The GIO side (the file manager's D-Bus interface) is a module of its own, loaded on first use: the
// roles that never reveal anything never map GLib.
constexpr const char *MODULE = "lanternix-desktop.so";

const Gio *gio() {
    return loaded_backend<Gio>(MODULE, "lanternix_desktop_gio");
}

Status show_items(const fs::path &item) {
    if (!session_bus_present())
        return fail("no session bus");
    const Gio *module = gio();
    if (!module)
        return fail(module_failure(MODULE));
    return module->show_items(item);
}

class SystemDesktop final : public Desktop {
public:
    Status trash(int folder, const std::string &name, const fs::path &original) override {
        return trash::move_to_trash(folder, name, original);
    }

    Status reveal(const fs::path &item, const fs::path &folder) override {
        if (show_items(item))
            return {};
        return spawn_detached("xdg-open", folder.native());
    }

    Status open(std::string_view target) override { return spawn_detached("xdg-open", std::string(target)); }
};

std::atomic<Desktop *> installed{nullptr};

} // namespace

Desktop &system() {
    static SystemDesktop backend;
    return backend;
}

Desktop &current() {
    if (Desktop *backend = installed.load())
        return *backend;
    return system();
}

ScopedDesktop::ScopedDesktop(Desktop &backend) : previous_(installed.exchange(&backend)) {}

ScopedDesktop::~ScopedDesktop() {
    installed.store(previous_);
}

} // namespace platform::desktop
