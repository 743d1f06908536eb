/*
 * Keeps one entry for each window label and turns the page's reports into painting, showing,
 * reloading or quitting. install creates the entry with a token and starts the watchdog.
 * presentation checks the token, advances the flags under the lock, copies out what it needs and
 * touches the window only after the lock is released. Each bootstrap and each install changes the
 * token, so reports from an earlier page and earlier watchdogs no longer match. Retry, from the
 * page or from the dialog, installs again before it reloads.
 */
#include "app/startup.h"

#include <cstdlib>
#include <memory>

#include "context/build_info.h"
#include "menus/project_menu.h"
#include "platform/shell.h"
#include "support/random.h"
#include "support/text.h"

namespace startup {

namespace {

constexpr const char *CLOSED = "startup_closed";
constexpr const char *UNAVAILABLE = "startup_unavailable";

Startup *registry(shell::App &app) {
    return app.try_state<Startup>();
}

// A clock moved by hand can stand before the start; a negative span cast to unsigned would become
// a huge number, so it counts as 0.
std::uint64_t elapsed_ms(const runtime::Clock &clock, runtime::Clock::time_point started) {
    const auto since = clock.now() - started;
    if (since.count() < 0)
        return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// The page has not said a word since this watchdog's install: the presentation is still the one
// the watchdog was started for, and it never bootstrapped.
bool stale(Startup &state, const std::string &label, const std::string &token) {
    // A registry that cannot be locked counts as not stale, so no dialog opens on a doubtful
    // state.
    auto presentations = state.presentations.lock();
    if (!presentations)
        return false;
    auto it = (*presentations)->find(label);
    return it != (*presentations)->end() && it->second.token == token && !it->second.bootstrapped;
}

// Declared ahead because the calls form a loop: start_watchdog leads to watchdog, which may call
// install, which calls start_watchdog.
void watchdog(shell::App &app, const std::string &label, const std::string &token);

void start_watchdog(shell::App &app, Startup &state, std::string label, std::string token) {
    if (!state.sleep())
        return;
    // Label and token are owned by the callback, as it runs long after this call. The application
    // is held by reference and must outlive the timer.
    state.sleep()(WATCHDOG_DELAY, [&app, label = std::move(label), token = std::move(token)] {
        // The dialog waits for the user: keep it off the worker pool.
        runtime::spawn_blocking([&app, label, token] { watchdog(app, label, token); });
    });
}

void watchdog(shell::App &app, const std::string &label, const std::string &token) {
    Startup *state = registry(app);
    if (!state || !stale(*state, label, token))
        return;
    bool spanish = false;
    // The lock lasts only for this statement, so it is free again before the dialog blocks.
    if (auto presentations = state->presentations.lock())
        if (auto it = (*presentations)->find(label); it != (*presentations)->end())
            spanish = it->second.locale == "es";
    shell::MessageDialog dialog;
    dialog.title = "Lanternix";
    dialog.level = shell::MessageLevel::Warning;
    dialog.buttons = shell::MessageButtons::Custom;
    dialog.message = spanish
                         ? "Lanternix no pudo iniciar esta ventana. Tus archivos y datos de recuperación no "
                           "se han eliminado."
                         : "Lanternix couldn\u2019t start this window. Your files and recovery data have not "
                           "been removed.";
    dialog.ok_label = spanish ? "Reintentar" : "Retry";
    dialog.cancel_label = spanish ? "Salir" : "Quit";
    const bool retry = app.dialogs().message(dialog);
    // The page may have started while the dialog was open, or the window gone: the answer no
    // longer applies.
    if (!stale(*state, label, token))
        return;
    if (retry) {
        // The new entry must exist before the reload. In the other order the page could bootstrap
        // first and then lose its entry, and with it the token it was given.
        install(app, label);
        app.post([&app, label] { (void)app.reload(label); });
        return;
    }
    app.post([&app] { project_menu::request_quit(app, std::nullopt); });
}

} // namespace

// Takes no lock itself; the caller holds the registry's. Refusals come before any flag changes.
Result<Presentation::Step> Presentation::advance(Stage stage) {
    Step step;
    auto reveal = [&] {
        // True only the first time: for loading followed by ready, the first call reveals the
        // window and the second does not.
        step.reveal = !shown;
        shown = true;
    };
    switch (stage) {
    case Stage::Bootstrap:
        break;
    case Stage::Loading:
    case Stage::Error:
        // Once ready or settled has been reported, a late loading or error is refused until a new
        // bootstrap clears the flag.
        if (finished)
            return fail("startup_finished");
        reveal();
        break;
    case Stage::Ready:
        // There is no check of finished here, so a repeated ready succeeds without a second
        // reveal.
        reveal();
        finished = true;
        break;
    case Stage::Painted:
        painted = true;
        break;
    case Stage::Settled:
        finished = true;
        break;
    case Stage::Retry:
    case Stage::Quit:
        if (finished)
            return fail("startup_finished");
        break;
    }
    // This is the standing flag, not just this stage's effect. A ready that arrives after painted
    // still carries true, so paint does not lay the cover again.
    step.painted = painted;
    return step;
}

Sleep runtime_sleep() {
    return [](std::chrono::milliseconds delay, std::function<void()> wake) {
        // The timer is detached and nothing here can cancel it. A wake has to find out for itself
        // whether it still applies, as watchdog does through stale.
        runtime::after(delay, std::move(wake)).detach();
    };
}

bool enabled(std::string_view label) {
    if (!build_info::enabled("workspace.startupPresentation"))
        return false;
    return label == "main" || label.starts_with("project-window-") || label.starts_with("detached-tab-") ||
           label.starts_with("eml-window-");
}

Result<shell::Rgb> color(std::string_view text) {
    // The exact length keeps every index below in range.
    if (text.size() != 7 || text[0] != '#')
        return fail("invalid_startup_color");
    std::uint8_t bytes[3];
    for (int i = 0; i < 3; ++i) {
        const int high = support::hex_value(text[1 + 2 * i]);
        const int low = support::hex_value(text[2 + 2 * i]);
        if (high < 0 || low < 0)
            return fail("invalid_startup_color");
        // In "#FCFCFD" the digits F and C give 15 * 16 + 12 = 252, and the last pair gives 253.
        bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return shell::Rgb{bytes[0], bytes[1], bytes[2]};
}

std::string locale_from_environment() {
    const char *lang = std::getenv("LANG");
    if (lang && std::string_view(lang).size() >= 2 && std::string_view(lang).starts_with("es"))
        return "es";
    return "en";
}

void install(shell::App &app, std::string_view label) {
    if (!enabled(label))
        return;
    Startup *state = registry(app);
    if (!state)
        return;
    // All flags start clear. After a retry the window therefore counts as not revealed: the first
    // loading of the reloaded page shows it again, and focus leaves it alone until then.
    Presentation fresh;
    fresh.token = support::uuid_v4();
    fresh.locale = locale_from_environment();
    fresh.started = state->clock().now();
    // Copied now because the entry is moved into the map below, while the watchdog needs the same
    // token.
    std::string token = fresh.token;
    {
        auto presentations = state->presentations.lock();
        if (!presentations)
            return; // a registry left broken has no presentation to keep; the window is created hidden
        // Retry installs the window again: the language its page gave at bootstrap stays, so the
        // dialog that may follow a reload which never starts speaks as the page did.
        if (auto it = (*presentations)->find(label); it != (*presentations)->end())
            fresh.locale = it->second.locale;
        (**presentations)[std::string(label)] = std::move(fresh);
    }
    // Started after the entry is stored and the lock released, so the watchdog can find its token
    // whenever it wakes.
    start_watchdog(app, *state, std::string(label), std::move(token));
}

Status paint(shell::App &app, std::string_view label, shell::Rgb color, bool reveal, bool painted) {
    auto done =
        app.run_on_main<Status>([&app, label = std::string(label), color, reveal, painted]() -> Status {
            if (!app.has_window(label))
                return fail(CLOSED);
            (void)app.set_background_color(label, color);
            if (!app.set_cover(label, painted ? std::nullopt : std::optional<shell::Rgb>(color)))
                return fail(CLOSED);
            // Show and focus are posted after the cover is in place, so the bare webview is not
            // revealed first. The caller's wait does not include them.
            if (reveal) {
                app.post([&app, label] { (void)app.show(label); });
                // An application in the background does not take the focus from another one.
                if (app.is_active())
                    app.post([&app, label] { (void)app.focus(label); });
            }
            return {};
        });
    // Blocks until the main thread has run the task, so never call this with the registry locked:
    // closed takes that lock on the main thread. The outer result tells whether a status came
    // back, the inner one is the task's own.
    auto result = done.wait();
    if (!result)
        return fail(CLOSED);
    return *result;
}

Result<support::Json> presentation(shell::App &app, std::string_view label, Stage stage,
                                   const std::optional<std::string> &token,
                                   const std::optional<std::string> &color_text,
                                   const std::optional<std::string> &locale) {
    if (!enabled(label))
        return fail("startup_disabled");
    // The colour is parsed before anything changes, so a malformed one leaves token and flags as
    // they were.
    std::optional<shell::Rgb> given;
    if (color_text)
        given = LX_TRY(color(*color_text));
    Startup *state = registry(app);
    if (!state)
        return fail(UNAVAILABLE);

    // Copies taken under the lock: once it is released, another thread may replace or erase the
    // entry.
    std::string current;
    std::uint64_t elapsed = 0;
    shell::Rgb paint_color;
    Presentation::Step step;
    {
        auto presentations = state->presentations.lock();
        if (!presentations)
            return fail(UNAVAILABLE);
        auto it = (*presentations)->find(label);
        if (it == (*presentations)->end())
            return fail(CLOSED);
        Presentation &p = it->second;
        // Bootstrap is the one stage that needs no token, as it is how the page gets one. It
        // leaves shown alone, so a visible window that reloads is not revealed twice, and clears
        // painted, so the cover is laid again.
        if (stage == Stage::Bootstrap) {
            p.token = support::uuid_v4();
            p.bootstrapped = true;
            p.finished = false;
            p.painted = false;
            // Any value other than "es" becomes "en", for example "fr". Without a value the
            // earlier locale stays.
            if (locale)
                p.locale = *locale == "es" ? "es" : "en";
        } else if (!token || *token != p.token) {
            return fail("startup_changed");
        }
        // A refused stage returns here, before the colour is stored.
        step = LX_TRY(p.advance(stage));
        if (given)
            p.color = *given;
        current = p.token;
        // Counted from install, not from the page's bootstrap.
        elapsed = elapsed_ms(state->clock(), p.started);
        paint_color = p.color;
    }
    support::Json reply = support::Json::object();
    reply["token"] = current;
    reply["elapsed"] = elapsed;

    switch (stage) {
    case Stage::Quit:
        app.post([&app] { project_menu::request_quit(app, std::nullopt); });
        return reply;
    case Stage::Settled:
        return reply;
    case Stage::Retry:
        // This replaces the entry, so the token in the reply is already out of date; the reloaded
        // page gets its own at bootstrap. The cover is laid in the colour copied earlier, since
        // the new entry is back at the default.
        install(app, label);
        LX_TRY_VOID(paint(app, label, paint_color, false, false));
        app.post([&app, label = std::string(label)] { (void)app.reload(label); });
        return reply;
    default:
        break;
    }
    // advance may already have marked the window as shown, in which case no later stage would
    // reveal it; a failure here therefore has to show it.
    if (auto painted = paint(app, label, paint_color, step.reveal, step.painted); !painted) {
        // A window must never stay hidden because painting failed.
        app.post([&app, label = std::string(label)] { (void)app.show(label); });
        return fail(painted.error());
    }
    return reply;
}

Status focus(shell::App &app, std::string_view label) {
    if (enabled(label))
        if (Startup *state = registry(app))
            if (auto presentations = state->presentations.lock()) {
                // A window without an entry is brought forward like any other.
                auto it = (*presentations)->find(label);
                if (it != (*presentations)->end() && !it->second.shown)
                    return {}; // not revealed yet: it stays hidden until its page speaks
            }
    // The lock's scope has ended, so these calls run without it.
    LX_TRY_VOID(app.unminimize(label));
    LX_TRY_VOID(app.show(label));
    return app.focus(label);
}

// The timer is not cancelled, but without an entry its watchdog finds nothing stale, and later
// reports under this label get "startup_closed" until a new install.
void closed(shell::App &app, std::string_view label) {
    if (Startup *state = registry(app))
        if (auto presentations = state->presentations.lock())
            if (auto it = (*presentations)->find(label); it != (*presentations)->end())
                (*presentations)->erase(it);
    // The shell drops a destroyed window's cover with the window; a window of that label made
    // since then keeps its own.
}

} // namespace startup
