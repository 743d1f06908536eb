// The start-up presentation on the headless shell: the stages as the page reports them, the
// window's cover and visibility, and the watchdog with time moved by hand.
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "app/entry.h"
#include "app/startup.h"
#include "context/build_info_testing.h"
#include "maintenance/reporting.h"
#include "platform/shell_headless.h"
#include "support/data_home.h"
#include "support/json.h"
#include "support/random.h"
#include "support/scoped_env.h"
#include "support/temp_project.h"

using support::Json;
using namespace std::chrono_literals;

namespace {

// The colour tests expect while the page has given none; it applies to the cover and to the window
// background alike.
constexpr shell::Rgb DEFAULT{252, 252, 253};

// Sleeps that end only when the test says so.
struct ManualSleeps {
    // The code under test reads this clock while its sleeps collect in pending, so pass() has to
    // move both for elapsed time and wake-ups to agree.
    runtime::ManualClock clock;
    std::vector<std::function<void()>> pending;
    // The returned callable records the wake-up instead of waiting, and checks that the delay
    // asked for is ten seconds. It captures this, so the object must stay in place for as long as
    // the application may call it.
    startup::Sleep sleep() {
        return [this](std::chrono::milliseconds delay, std::function<void()> wake) {
            EXPECT_EQ(delay, 10s);
            pending.push_back(std::move(wake));
        };
    }
    // Ten seconds pass: every sleeping watchdog wakes.
    void pass() {
        clock.advance(10s);
        // The list is taken out before the loop because a wake-up may ask for another sleep. That
        // one lands in the emptied list and waits for the next pass(); pushing into the vector
        // being iterated could invalidate the loop's iterators.
        auto waking = std::move(pending);
        pending.clear();
        for (auto &wake : waking)
            wake();
    }
};

// The application as at launch, with the main window's presentation installed anew on a clock
// that the test moves.
struct Presented {
    // Member order matters. The data folder and its redirection exist before the application is
    // built, and app, declared last, is destroyed first, while the clock and sleeps it was given
    // are still alive.
    TempDir data;
    ScopedDataHome home{data.path()};
    ManualSleeps time;
    shell::HeadlessApp app;
    Presented() {
        entry::register_application(app, std::make_shared<reporting::Reporting>("app.lanternix.desktop"));
        EXPECT_TRUE(app.build().has_value());
        // The manual clock and sleep go in before install, so that the presentation counts from
        // the manual clock and its watchdog lands in time.pending.
        app.state<startup::Startup>().set_time(time.clock, time.sleep());
        startup::install(app, "main");
    }
    // Sends one stage the way the page does, as a command invoked from the main window. Arguments
    // without a value are left out of the JSON altogether, not sent as null. A refusal by the
    // command comes back as its own error text, while a reply that never came is marked "no reply:
    // ", so tests comparing errors can't confuse the two.
    Result<Json> stage(std::string_view name, std::optional<std::string> token = std::nullopt,
                       std::optional<std::string> color = std::nullopt,
                       std::optional<std::string> locale = std::nullopt) {
        Json args{{"stage", name}};
        if (token)
            args["token"] = *token;
        if (color)
            args["color"] = *color;
        if (locale)
            args["locale"] = *locale;
        auto reply = app.pump_wait(app.invoke("main", "startup_presentation", args));
        // Work that the command left for the main thread runs here, before a test looks at the
        // window, its cover or its reload count.
        app.run_pending();
        if (!reply)
            return fail("no reply: " + reply.error());
        return *reply;
    }
    // Each call begins a new generation, so a token taken earlier is refused with startup_changed
    // from then on.
    std::string bootstrap() { return stage("bootstrap")->at("token").get<std::string>(); }
    bool visible() { return app.is_visible("main").value(); }
    std::vector<shell::HeadlessDialogs::Shown> dialogs() { return app.headless_dialogs().shown(); }
    // The watchdogs wake; waits for the dialogs they show (and their answers) to be done.
    void pass_and_settle(std::size_t dialogs_expected) {
        // dialogs_expected is the total shown since the application started, not the number new in
        // this pass: a test expecting one dialog per pass gives 1, then 2. With 0 the first wait
        // ends at once, and the fixed 200 ms pump is what gives an unwanted dialog time to appear.
        time.pass();
        app.pump_until([&] { return dialogs().size() >= dialogs_expected; }, 10s);
        // The answer's own work (install, reload, quit) is posted back to the main thread.
        app.pump_until([] { return false; }, 200ms);
    }
};

} // namespace

TEST(StartupColor, AcceptsOnlyAHashAndSixHexDigits) {
    // Mixed case is accepted: 12, ab and EF become 0x12, 0xab and 0xef.
    EXPECT_EQ(startup::color("#12abEF").value(), (shell::Rgb{0x12, 0xab, 0xef}));
    EXPECT_EQ(startup::color("#000000").value(), (shell::Rgb{0, 0, 0}));
    // "#12345g" and "#-12345" have the right length, so a length check alone would let them
    // through; the second also guards against a number parser that takes a sign.
    for (auto bad : {"#123", "123456", "#12345g", "#12345", "#1234567", "", "#-12345", " #123456"})
        EXPECT_EQ(startup::color(bad).error(), "invalid_startup_color") << bad;
}

TEST(StartupEnabled, CoversEditorWindowKindsOnly) {
    // "eml-window-" has nothing after its prefix and still counts. "main", by contrast, must match
    // whole and in lower case, as "mainly" and "Main" below show.
    for (auto label : {"main", "project-window-x", "detached-tab-1", "eml-window-"})
        EXPECT_TRUE(startup::enabled(label)) << label;
    for (auto label : {"tools-window-1", "terminal-window-1", "Main", "about-panel", "mainly"})
        EXPECT_FALSE(startup::enabled(label)) << label;
    // The switch stays off until the end of the test, so the checks that need it on come first.
    build_info::testing::ScopedDisable off("workspace.startupPresentation");
    EXPECT_FALSE(startup::enabled("main"));
}

TEST(StartupAdvance, StagesAfterTheWindowFinished) {
    // After ready or settled only bootstrap, ready, painted and settled are taken.
    for (auto ending : {startup::Stage::Ready, startup::Stage::Settled}) {
        for (auto stage :
             {startup::Stage::Loading, startup::Stage::Error, startup::Stage::Retry, startup::Stage::Quit,
              startup::Stage::Painted, startup::Stage::Ready, startup::Stage::Settled}) {
            // A fresh presentation for each of the 14 pairs, because advance changes its state and
            // one pair would otherwise influence the next.
            startup::Presentation p;
            ASSERT_TRUE(p.advance(ending));
            auto step = p.advance(stage);
            const bool refused = stage == startup::Stage::Loading || stage == startup::Stage::Error ||
                                 stage == startup::Stage::Retry || stage == startup::Stage::Quit;
            // Comparing the two booleans checks both directions: the four refused stages must fail
            // and the other three must succeed.
            EXPECT_EQ(!step.has_value(), refused)
                << static_cast<int>(ending) << " " << static_cast<int>(stage);
            if (!step)
                EXPECT_EQ(step.error(), "startup_finished");
        }
    }
    // The first of loading, ready or error reveals; no later one does.
    for (auto first : {startup::Stage::Loading, startup::Stage::Ready, startup::Stage::Error}) {
        startup::Presentation p;
        EXPECT_TRUE(p.advance(first)->reveal);
        // Ready is accepted here even when it was also the first stage; only the reveal is not
        // repeated.
        EXPECT_FALSE(p.advance(startup::Stage::Ready)->reveal);
    }
}

TEST(StartupPresentation, CoverAndRevealFollowTheStages) {
    Presented s;
    EXPECT_FALSE(s.visible()) << "a covered window is created hidden";

    auto token = s.bootstrap();
    EXPECT_TRUE(support::is_uuid(token));
    EXPECT_EQ(s.app.cover("main"), DEFAULT);
    EXPECT_EQ(s.app.background_color("main"), DEFAULT);
    EXPECT_FALSE(s.visible());

    EXPECT_EQ(s.stage("loading").error(), "startup_changed") << "a stage needs the token";
    // A well-formed token that was never issued gets the same error as a missing one.
    EXPECT_EQ(s.stage("loading", "00000000-0000-4000-8000-000000000000").error(), "startup_changed");
    ASSERT_TRUE(s.stage("loading", token, "#102030"));
    EXPECT_TRUE(s.visible());
    // Two hex digits per channel: "#102030" gives 16, 32 and 48. The window background follows the
    // cover.
    EXPECT_EQ(s.app.cover("main"), (shell::Rgb{0x10, 0x20, 0x30}));
    EXPECT_EQ(s.app.background_color("main"), (shell::Rgb{0x10, 0x20, 0x30}));

    ASSERT_TRUE(s.stage("painted", token));
    EXPECT_EQ(s.app.cover("main"), std::nullopt);

    // A reload starts a new generation: the cover comes back, the window is not revealed again.
    ASSERT_TRUE(s.app.hide("main"));
    // The window was hidden by hand just before, so a second reveal would show up in the
    // visibility check below.
    auto second = s.bootstrap();
    EXPECT_NE(second, token);
    // This bootstrap named no colour, so the one given in the first generation must have been
    // kept.
    EXPECT_EQ(s.app.cover("main"), (shell::Rgb{0x10, 0x20, 0x30}));
    EXPECT_EQ(s.stage("loading", token).error(), "startup_changed");
    ASSERT_TRUE(s.stage("loading", second));
    EXPECT_FALSE(s.visible());

    // A bad colour is refused before anything else, whatever the stage, and stores nothing.
    for (auto stage : {"bootstrap", "painted", "quit"})
        EXPECT_EQ(s.stage(stage, second, "#12345").error(), "invalid_startup_color") << stage;
    // The token still works, which shows that the bootstrap refused for its colour above did not
    // start a new generation.
    ASSERT_TRUE(s.stage("ready", second));
    for (auto stage : {"loading", "error", "retry", "quit"})
        EXPECT_EQ(s.stage(stage, second).error(), "startup_finished") << stage;
    for (auto stage : {"painted", "ready", "settled"})
        EXPECT_TRUE(s.stage(stage, second)) << stage;
    EXPECT_EQ(s.app.cover("main"), std::nullopt);
    // Bootstrap is taken even after the end stages, since a finished page can still be reloaded.
    EXPECT_TRUE(s.stage("bootstrap"));
}

TEST(StartupPresentation, ElapsedCountsFromInstallAndRetryStartsAgain) {
    Presented s;
    s.time.clock.advance(1500ms);
    auto first = s.stage("bootstrap").value();
    EXPECT_EQ(first["elapsed"], 1500);
    s.time.clock.advance(250ms);
    auto token = first["token"].get<std::string>();
    // 1500 ms before the bootstrap plus 250 ms after it make 1750.
    EXPECT_EQ(s.stage("loading", token).value()["elapsed"], 1750) << "not counted from the bootstrap";

    // Retry answers the token current before it, reloads and covers the window again.
    ASSERT_TRUE(s.stage("painted", token));
    auto retried = s.stage("retry", token).value();
    // The reply carries the old token although the retry has already ended its generation; using
    // it below gives startup_changed.
    EXPECT_EQ(retried["token"], token);
    EXPECT_EQ(s.app.reload_count("main"), 1u);
    EXPECT_EQ(s.app.cover("main"), DEFAULT);
    EXPECT_EQ(s.stage("loading", token).error(), "startup_changed");
    s.time.clock.advance(40ms);
    // The retry restarted the count. Counting on from the first install would give 1790 instead of
    // 40.
    EXPECT_EQ(s.stage("bootstrap").value()["elapsed"], 40);
}

TEST(StartupPresentation, RefusalsOfWindowsWithoutAPresentation) {
    Presented s;
    // The window kind is checked before the colour, otherwise "bad" would give
    // invalid_startup_color.
    EXPECT_EQ(startup::presentation(s.app, "tools-window-1", startup::Stage::Bootstrap, std::nullopt, "bad",
                                    std::nullopt)
                  .error(),
              "startup_disabled")
        << "even with a bad colour";
    {
        // The inner scope turns the presentation back on, so that the errors below come from the
        // missing window entry and not from the switch.
        build_info::testing::ScopedDisable off("workspace.startupPresentation");
        EXPECT_EQ(s.stage("bootstrap").error(), "startup_disabled");
    }
    ASSERT_TRUE(s.app.destroy("main"));
    s.app.run_pending();
    EXPECT_EQ(startup::presentation(s.app, "main", startup::Stage::Bootstrap, std::nullopt, std::nullopt,
                                    std::nullopt)
                  .error(),
              "startup_closed");
    // A window that exists but was never installed.
    shell::WindowConfig config;
    // The prefix is one that startup::enabled accepts, so the call gets past startup_disabled and
    // fails only because nothing was installed for this label.
    config.label = "project-window-" + support::uuid_v4();
    ASSERT_TRUE(s.app.create_window(config));
    EXPECT_EQ(startup::presentation(s.app, config.label, startup::Stage::Bootstrap, std::nullopt,
                                    std::nullopt, std::nullopt)
                  .error(),
              "startup_closed");
}

TEST(StartupPresentation, FocusLeavesAnUnrevealedWindowHidden) {
    Presented s;
    // Focus reports success even though it leaves the window hidden, so a caller can't tell from
    // the result whether the window was shown.
    ASSERT_TRUE(startup::focus(s.app, "main"));
    EXPECT_FALSE(s.visible());
    auto token = s.bootstrap();
    // An error stage reveals the window too. After that first reveal, focus may show it again once
    // it is hidden.
    ASSERT_TRUE(s.stage("error", token));
    ASSERT_TRUE(s.app.hide("main"));
    ASSERT_TRUE(startup::focus(s.app, "main"));
    EXPECT_TRUE(s.visible());
    EXPECT_EQ(s.app.focused_window(), "main");
}

TEST(StartupWatchdog, AsksOnlyWhenThePageNeverBootstrapped) {
    {
        Presented s;
        s.bootstrap();
        s.pass_and_settle(0);
        EXPECT_TRUE(s.dialogs().empty()) << "a page that spoke in time is never asked about";
    }
    {
        Presented s;
        ASSERT_TRUE(s.app.destroy("main"));
        s.app.run_pending();
        s.pass_and_settle(0);
        EXPECT_TRUE(s.dialogs().empty()) << "nor is a window closed in time";
    }
    {
        // Retry reloads and starts a new watchdog, which asks again ten seconds later.
        Presented s;
        // Queues the answer to the next dialog: true stands for the OK button, here Retry.
        s.app.headless_dialogs().queue_message(true);
        s.pass_and_settle(1);
        ASSERT_EQ(s.dialogs().size(), 1u);
        const auto asked = s.dialogs()[0].message;
        EXPECT_EQ(asked.title, "Lanternix");
        EXPECT_EQ(
            asked.message,
            "Lanternix couldn\u2019t start this window. Your files and recovery data have not been removed.");
        EXPECT_EQ(asked.ok_label, "Retry");
        EXPECT_EQ(asked.cancel_label, "Quit");
        EXPECT_EQ(asked.parent, std::nullopt);
        EXPECT_EQ(s.app.reload_count("main"), 1u);
        EXPECT_FALSE(s.app.exiting());
        // The first wake-up was consumed by the pass, so the one left belongs to the watchdog
        // started by the retry.
        ASSERT_EQ(s.time.pending.size(), 1u);
        s.pass_and_settle(2);
        EXPECT_EQ(s.dialogs().size(), 2u);
        // Unanswered (Quit): the quit handshake with no window ready ends the application.
        EXPECT_TRUE(s.app.exiting());
    }
}

TEST(StartupWatchdog, SpeaksSpanishWhenLangOrThePageSaysSo) {
    {
        // Set before the application is built, so it is in place whenever the language is read.
        ScopedEnv lang("LANG", "es_ES.UTF-8");
        Presented s;
        s.app.headless_dialogs().queue_message(true);
        s.pass_and_settle(1);
        ASSERT_EQ(s.dialogs().size(), 1u);
        EXPECT_EQ(s.dialogs()[0].message.ok_label, "Reintentar");
        EXPECT_EQ(s.dialogs()[0].message.cancel_label, "Salir");
        EXPECT_EQ(s.dialogs()[0].message.message,
                  "Lanternix no pudo iniciar esta ventana. Tus archivos y datos "
                  "de recuperación no se han eliminado.");
    }
    // The language the page gave stays with the window when it retries: the dialog after a reload
    // that never starts speaks it, whatever LANG says.
    for (auto [lang, locale, retry] :
         {std::tuple{(const char *)nullptr, "es", "Reintentar"}, std::tuple{"es_ES.UTF-8", "en", "Retry"}}) {
        // In both cases the page's language differs from what LANG alone would give, so the label
        // can only come from the page.
        ScopedEnv env("LANG", lang);
        Presented s;
        auto token = s.stage("bootstrap", std::nullopt, std::nullopt, locale);
        ASSERT_TRUE(token) << token.error();
        // No bootstrap follows the retry, so the reloaded page counts as never started and the
        // watchdog asks.
        ASSERT_TRUE(s.stage("retry", token->at("token").get<std::string>()));
        s.app.headless_dialogs().queue_message(false);
        s.pass_and_settle(1);
        // The watchdog from install wakes in the same pass as the one from the retry, yet only one
        // dialog may appear.
        ASSERT_EQ(s.dialogs().size(), 1u) << locale;
        EXPECT_EQ(s.dialogs()[0].message.ok_label, retry) << locale;
    }
    // Only the exact "es" from the page sets Spanish.
    for (auto [locale, spanish] : {std::pair{"es", true}, std::pair{"es-ES", false}}) {
        ScopedEnv lang("LANG", nullptr);
        Presented s;
        ASSERT_TRUE(s.stage("bootstrap", std::nullopt, std::nullopt, locale));
        // Holds the lock on the presentations while the entry is read. Declared after s, it is
        // released before the application is torn down.
        auto lock = s.app.state<startup::Startup>().presentations.lock();
        EXPECT_EQ((*lock)->at("main").locale, spanish ? "es" : "en") << locale;
    }
}
