/*
 * Keeps one optional monitor and one editing-command function per application, keyed by the App's
 * address, in a map behind a mutex. Callers copy the function they need while holding the lock and
 * run it after letting go. The deliver functions carry input from other threads to the main thread
 * and wait there for the answer. An entry lasts until forget_input erases it.
 */
#include "platform/input_monitor.h"

#include <map>
#include <mutex>

#include "platform/shell.h"

namespace shell {

namespace {

struct Hooks {
    std::optional<InputMonitor> monitor;
    EditCommands edit;
};

std::mutex &mutex() {
    static std::mutex value;
    return value;
}

std::map<const App *, Hooks> &hooks() {
    static std::map<const App *, Hooks> value;
    return value;
}

} // namespace

void set_input_monitor(App &app, std::optional<InputMonitor> monitor) {
    std::lock_guard lock(mutex());
    hooks()[&app].monitor = std::move(monitor);
}

bool has_input_monitor(const App &app) {
    std::lock_guard lock(mutex());
    auto it = hooks().find(&app);
    return it != hooks().end() && it->second.monitor.has_value();
}

bool monitor_key(App &app, const KeyStroke &stroke) {
    std::function<bool(const KeyStroke &)> handler;
    {
        // The lock covers only the copy: the mutex is not recursive, so a handler that replaced
        // the monitor while it was held would deadlock.
        std::lock_guard lock(mutex());
        if (auto it = hooks().find(&app); it != hooks().end() && it->second.monitor)
            handler = it->second.monitor->key;
    }
    return handler && handler(stroke);
}

bool monitor_pointer(App &app, const PointerPress &press) {
    std::function<bool(const PointerPress &)> handler;
    {
        std::lock_guard lock(mutex());
        if (auto it = hooks().find(&app); it != hooks().end() && it->second.monitor)
            handler = it->second.monitor->pointer;
    }
    return handler && handler(press);
}

bool deliver_key(App &app, const KeyStroke &stroke) {
    // The stroke is captured by value and the app by reference. When the main thread yields no
    // result, the key counts as not swallowed.
    return app.run_on_main<bool>([&app, stroke] { return monitor_key(app, stroke); }).wait().value_or(false);
}

bool deliver_pointer(App &app, const PointerPress &press) {
    return app.run_on_main<bool>([&app, press] { return monitor_pointer(app, press); })
        .wait()
        .value_or(false);
}

void set_edit_commands(App &app, EditCommands commands) {
    std::lock_guard lock(mutex());
    hooks()[&app].edit = std::move(commands);
}

Status edit_command(App &app, std::string_view label, StandardItem command) {
    EditCommands edit;
    {
        std::lock_guard lock(mutex());
        if (auto it = hooks().find(&app); it != hooks().end())
            edit = it->second.edit;
    }
    if (!edit)
        return fail("editing commands are unavailable");
    return edit(label, command);
}

void forget_input(const App &app) {
    std::lock_guard lock(mutex());
    // Entries are keyed by address, so one left behind would pass to a later App built at the same
    // place.
    hooks().erase(&app);
}

} // namespace shell
