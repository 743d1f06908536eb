#pragma once
// Tools and terminal child windows of the editor windows: the page asks for a one-time URL, opens
// it with window.open within 30 seconds, and the new-window handler builds the child and records
// its owner. The owner's page then focuses and closes the child; a click on the child's close
// button asks the owner to take the panel back; an owner that goes away takes its children along.
//
// Locks: `pending` and `children` each have their own mutex; no operation holds both, and neither
// is held while a window is built, destroyed or focused or an event is emitted.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/runtime.h"
#include "support/guarded.h"
#include "support/result.h"

namespace shell {
class App;
struct WindowEvent;
} // namespace shell

namespace tools_windows {

enum class Kind { Tools = 0, Terminal = 1 };

// "tools" or "terminal".
std::string_view kind_text(Kind kind);

// A prepared URL lives this long.
inline constexpr std::chrono::seconds PREPARED_LIFETIME{30};

// Pending and open child windows; empty at start-up.
class ToolsWindows {
public:
    using Key = std::pair<std::string, Kind>;
    struct Prepared {
        std::string url;
        runtime::Clock::time_point at;
    };

    // The clock that ages prepared URLs (tests move it by hand).
    explicit ToolsWindows(const runtime::Clock &clock = runtime::SystemClock::instance()) : clock_(&clock) {}
    const runtime::Clock &clock() const { return *clock_; }

    support::Guarded<std::map<Key, Prepared>> pending;
    support::Guarded<std::map<Key, std::string>> children;

private:
    const runtime::Clock *clock_;
};

// "tools_window_disabled" unless the kind's feature keys are all on.
Status require_kind(Kind kind);
// Editor windows of the kinds this build has: `main`, project, e-mail and detached-tab windows.
bool permitted_owner(std::string_view label);
// The owner and kind of a recorded child whose kind is on; none otherwise.
std::optional<std::pair<std::string, Kind>> child_owner(shell::App &app, std::string_view label);
// The webview whose preview the attention check captures: the caller, or its tools child.
Result<std::string> attention_target(shell::App &app, std::string_view window, bool detached);

// Commands (main thread).
Result<std::string> prepare(shell::App &app, std::string_view window, Kind kind);
Status focus(shell::App &app, std::string_view window, std::optional<bool> detached, Kind kind);
Status close(shell::App &app, std::string_view window, Kind kind);

// Window events, after the other per-window hooks.
void handle_window(shell::App &app, shell::WindowEvent &event);

// The new-window handler of one editor webview; installed when at least one kind is on.
void install(shell::App &app, std::string_view owner);

} // namespace tools_windows
