#pragma once
// The start-up presentation that covers a new editor window until its interface has painted.
//
// A covered window is created hidden; the core paints its background and lays an opaque cover in
// the interface's colour over the webview. The page reports its progress in stages through the
// `startup_presentation` command: the window is shown at the first "loading", "ready" or "error",
// and the cover goes at "painted". A watchdog started with each window offers Retry or Quit when
// the page has not said a word ("bootstrap") 10 seconds after the window was created.
//
// Threads: the registry is one mutex, held only for short reads and updates, never while waiting
// for the main thread, a dialog, or the quit handshake. View work runs on the main thread.
#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime.h"
#include "platform/window_config.h"
#include "support/guarded.h"
#include "support/json.h"
#include "support/result.h"

namespace shell {
class App;
}

namespace startup {

enum class Stage { Bootstrap, Loading, Ready, Error, Painted, Settled, Retry, Quit };
inline constexpr std::array<std::string_view, 8> STAGES = {"bootstrap", "loading", "ready", "error",
                                                           "painted",   "settled", "retry", "quit"};

// The interface's background before it has said otherwise: #FCFCFD.
inline constexpr shell::Rgb DEFAULT_COLOR{252, 252, 253};

// How long a window may stay without a word from its page before the user is asked.
inline constexpr std::chrono::milliseconds WATCHDOG_DELAY = std::chrono::seconds(10);

// One window's presentation.
struct Presentation {
    std::string token; // a v4 UUID naming the page's current generation
    std::string locale = "en";
    runtime::Clock::time_point started;
    bool bootstrapped = false;
    bool shown = false;
    bool finished = false;
    bool painted = false;
    shell::Rgb color = DEFAULT_COLOR;

    struct Step {
        bool reveal = false;
        bool painted = false;
    };
    // Applies a stage to the flags: whether to reveal the window now, and whether the cover goes.
    // "startup_finished" for a stage that no longer applies (nothing changes then).
    Result<Step> advance(Stage stage);
};

// Runs `wake` once `delay` has passed. Tests pass their own to move time by hand.
using Sleep = std::function<void(std::chrono::milliseconds delay, std::function<void()> wake)>;

// The runtime's timers.
Sleep runtime_sleep();

// The presentations of every window, by label.
class Startup {
public:
    // `sleep` none: no watchdog is ever started (a shell that shows no pages has none to wait for).
    explicit Startup(const runtime::Clock &clock = runtime::SystemClock::instance(), Sleep sleep = {})
        : clock_(&clock), sleep_(std::move(sleep)) {}

    support::Guarded<std::map<std::string, Presentation, std::less<>>> presentations;
    const runtime::Clock &clock() const { return *clock_; }
    const Sleep &sleep() const { return sleep_; }
    // Tests move time by hand; set before any window that should use them is installed.
    void set_time(const runtime::Clock &clock, Sleep sleep) {
        clock_ = &clock;
        sleep_ = std::move(sleep);
    }

private:
    const runtime::Clock *clock_;
    Sleep sleep_;
};

// Whether the window gets a start-up presentation: "workspace.startupPresentation" is on and the
// label is `main` or begins with "project-window-", "detached-tab-" or "eml-window-" (what follows
// the prefix is not examined). Such a window is created hidden.
bool enabled(std::string_view label);

// "#" and three pairs of hexadecimal digits (either case): "invalid_startup_color" otherwise.
Result<shell::Rgb> color(std::string_view text);

// The locale of a new presentation: "es" when LANG begins with "es", else "en".
std::string locale_from_environment();

// Registers a fresh presentation for the window (replacing an earlier one, whose locale it keeps)
// and starts its watchdog; nothing for other windows. Any thread.
void install(shell::App &app, std::string_view label);

// Paints the window's background and cover on the main thread and waits for it: with `painted`
// the cover goes, otherwise it is laid (or recoloured); `reveal` shows the window and focuses it
// when the application is active. "startup_closed" when the window is gone.
Status paint(shell::App &app, std::string_view label, shell::Rgb color, bool reveal, bool painted);

// The command: the calling window reports a stage. Answers {"token", "elapsed"} or a code.
Result<support::Json> presentation(shell::App &app, std::string_view label, Stage stage,
                                   const std::optional<std::string> &token,
                                   const std::optional<std::string> &color,
                                   const std::optional<std::string> &locale);

// Brings an editor window forward: unminimize, show and focus, the first failure being the
// answer. Every subsystem goes through it instead of focusing a window directly, so that a window
// still covered and not yet revealed stays hidden.
Status focus(shell::App &app, std::string_view label);

// A destroyed window: its presentation and cover are forgotten. Main thread.
void closed(shell::App &app, std::string_view label);

} // namespace startup
