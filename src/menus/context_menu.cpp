/*
 * Turns key presses and secondary clicks that the shell reports for a window into events inside
 * that window's page. The monitor calls one handler per kind of input, and the handler's answer
 * decides whether the input is swallowed. Keys go out as a named event with a JSON payload; clicks
 * run a small script that aims at the element under the pointer.
 */
#include "menus/context_menu.h"

#include <charconv>
#include <cmath>

#include "context/build_info.h"
#include "menus/key_mappings.h"
#include "platform/input_monitor.h"
#include "platform/shell.h"

namespace context_menu {

void install(shell::App &app) {
    // Both lambdas hold app by reference, so it must outlive the monitor.
    shell::set_input_monitor(
        app, shell::InputMonitor{
                 [&app](const shell::KeyStroke &press) { return handle_key(app, press); },
                 [&app](const shell::PointerPress &press) { return handle_pointer(app, press); },
             });
}

void uninstall(shell::App &app) {
    shell::set_input_monitor(app, std::nullopt);
}

bool handle_key(shell::App &app, const shell::KeyStroke &press) {
    if (!app.is_main_thread() || !app.has_window(press.label))
        return false;
    const bool records = key_mappings::recording(press.label);
    // A failed focus query counts as not focused, and the key is left alone.
    auto focused = app.is_focused(press.label);
    if (!focused || !*focused)
        return false;
    if (!press.key) // Tab always reaches the page
        return false;
    std::string event;
    // Recording skips the mapping question, so an Undo key pressed meanwhile arrives as the record
    // event.
    if (records) {
        event = "lanternix:record-key";
    } else {
        // Ctrl is this platform's command key (the menus render CmdOrCtrl as Ctrl), so a Ctrl
        // press is asked about as the command chord the mappings write as "Mod-".
        if (!key_mappings::intercept_history(*press.key, press.meta || press.ctrl, false, press.alt,
                                             press.shift))
            return false;
        event = "lanternix:history-key";
    }
    support::Json payload = {{"key", *press.key},
                             {"metaKey", press.meta},
                             {"ctrlKey", press.ctrl},
                             {"altKey", press.alt},
                             {"shiftKey", press.shift}};
    (void)app.emit_to(press.label, event, payload);
    return true;
}

bool handle_pointer(shell::App &app, const shell::PointerPress &press) {
    if (!press.secondary && !press.ctrl)
        return false;
    if (!app.is_main_thread() || !app.has_window(press.label))
        return false;
    bool wanted = false;
    for (auto key : {"workspace.closeTabs.contextMenu", "workspace.fileTree.copyFilename",
                     "workspace.finder.enabled", "workspace.fileTree.delete.enabled",
                     "workspace.fileTree.rename.enabled", "integrations.s3.projectTree"})
        wanted = wanted || build_info::enabled(key);
    // Infinity and NaN have no decimal form for the script. The click is still swallowed then, as
    // it is when no switch is on.
    if (wanted && std::isfinite(press.x) && std::isfinite(press.y))
        (void)app.eval(press.label, context_menu_script(press.x, press.y));
    return true;
}

std::string plain_decimal(double value) {
    // Catches -0.0 too, which would otherwise print as "-0".
    if (value == 0)
        return "0";
    // Fixed form needs up to 309 digits for the largest double and under 330 characters for the
    // tiniest.
    char buffer[400];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (error != std::errc())
        return "0";
    return std::string(buffer, end);
}

std::string context_menu_script(double x, double y) {
    const auto X = plain_decimal(x), Y = plain_decimal(y);
    // Outside the viewport elementFromPoint gives null, and the optional call then dispatches
    // nothing.
    return "document.elementFromPoint(" + X + ", " + Y +
           ")?.dispatchEvent(new MouseEvent('contextmenu', {button: 2, bubbles: true, cancelable: true, "
           "clientX: " +
           X + ", clientY: " + Y + "}));";
}

} // namespace context_menu
