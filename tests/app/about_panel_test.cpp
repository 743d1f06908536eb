/*
 * Checks the about panel's text with build keys switched off, then drives the panel itself through
 * a headless shell. The text tests compare the whole Details value that about::details returns.
 * The panel tests each build a fresh HeadlessApp, act on it through the about functions and read
 * the outcome back from its panel and window state. Disabled keys and the stored locale outlast a
 * single call, so scoped guards and a reset to "en" keep one test from affecting the next.
 */
#include <thread>

#include <gtest/gtest.h>

#include "app/about.h"
#include "context/build_info_testing.h"
#include "platform/shell_headless.h"

namespace {

const about::Details SPANISH{"Acerca de Lanternix", "lanternix.app", "https://lanternix.app"};
const about::Details ENGLISH{"About Lanternix", "lanternix.app", "https://lanternix.app"};

} // namespace

TEST(AboutDetails, KeysOffGiveTheEnglishTitleAndNothingElse) {
    // The guard lives inside the loop body, so the first key is on again when the second is tried:
    // either one alone is enough. Spanish and a connected account are passed so that ignoring the
    // key would show up in the title or the credits.
    for (const char *key : {"workspace.enabled", "workspace.about.enabled"}) {
        build_info::testing::ScopedDisable off(key);
        EXPECT_EQ(about::details("es", about::ConnectedAs{"Acme", "a@acme.test"}),
                  (about::Details{"About Lanternix", "", std::nullopt}))
            << key;
    }
}

TEST(AboutDetails, WithoutTheWebsiteTheConnectionIsTheOnlyLineAndNothingIsALink) {
    build_info::testing::ScopedDisable off("workspace.about.website");
    auto d = about::details("en", about::ConnectedAs{"Acme", "ana@acme.test"});
    EXPECT_EQ(d,
              (about::Details{"About Lanternix", "Connected as: Acme \u00B7 ana@acme.test", std::nullopt}));
}

TEST(AboutDetails, NoLinesGiveEmptyCredits) {
    build_info::testing::ScopedDisable website("workspace.about.website");
    EXPECT_EQ(about::details("en", about::NotConnected{}),
              (about::Details{"About Lanternix", "", std::nullopt}));
    // The website guard is still in scope, so now both lines are off. With only the website off,
    // this call would still yield the connection line.
    build_info::testing::ScopedDisable connection("workspace.about.connection");
    EXPECT_EQ(about::details("es", about::ConnectedHidden{}).credits, "");
}

TEST(AboutPanel, OpensKeyWithItsTitleCreditsLinkAndIcon) {
    shell::HeadlessApp app;
    app.set_application_icon("png bytes");
    about::present(app, SPANISH);
    auto panel = app.about_panel();
    ASSERT_TRUE(panel.has_value());
    EXPECT_EQ(panel->credits, "lanternix.app");
    EXPECT_EQ(panel->link, "https://lanternix.app");
    EXPECT_EQ(panel->icon, "png bytes");
    EXPECT_EQ(app.focused_window(), std::string(shell::ABOUT_PANEL_LABEL));
    EXPECT_EQ(app.title(shell::ABOUT_PANEL_LABEL).value(), "Acerca de Lanternix");
}

TEST(AboutPanel, EmptyCreditsStillShowThePanelWithoutALink) {
    shell::HeadlessApp app;
    // The link is given on purpose: with empty credits there is no text to carry it, so present
    // must drop it.
    about::present(app, about::Details{"About Lanternix", "", "https://lanternix.app"});
    auto panel = app.about_panel();
    ASSERT_TRUE(panel.has_value());
    EXPECT_EQ(panel->credits, "");
    EXPECT_FALSE(panel->link.has_value());
    EXPECT_FALSE(panel->icon.has_value());
    EXPECT_EQ(app.title(shell::ABOUT_PANEL_LABEL).value(), "About Lanternix");
}

TEST(AboutPanel, OpeningItAgainWhileKeyUpdatesTheTitleToTheCurrentLanguage) {
    shell::HeadlessApp app;
    about::present(app, ENGLISH);
    about::present(app, SPANISH);
    EXPECT_EQ(app.title(shell::ABOUT_PANEL_LABEL).value(), "Acerca de Lanternix");
    // A single label shows that the second call reused the open panel's window.
    EXPECT_EQ(app.window_labels().size(), 1u);
}

TEST(AboutPanel, APanelThatCannotBecomeKeyLeavesTheEditorTitleAlone) {
    shell::HeadlessApp app;
    shell::WindowConfig main;
    main.label = "main";
    main.title = "index.html";
    ASSERT_TRUE(app.create_window(main).has_value());
    // The editor window has to hold focus first. As the panel then cannot take it, a title written
    // to whichever window is focused would turn "index.html" into "Acerca de Lanternix".
    ASSERT_EQ(app.focused_window(), "main");
    app.set_about_panel_takes_focus(false);
    about::present(app, SPANISH);
    EXPECT_EQ(app.title("main").value(), "index.html");
}

TEST(AboutPanel, NothingHappensOffTheMainThread) {
    shell::HeadlessApp app;
    // Joining before the check ensures that present has returned, and keeps app alive while the
    // thread refers to it.
    std::thread([&] { about::present(app, ENGLISH); }).join();
    EXPECT_FALSE(app.about_panel().has_value());
}

TEST(AboutPanel, AConnectionChangeHidesAnOpenPanelOnly) {
    shell::HeadlessApp app;
    shell::WindowConfig main;
    main.label = "main";
    main.title = "Newsletter";
    ASSERT_TRUE(app.create_window(main).has_value());
    // The observer has to be registered before the event is emitted.
    about::observe_connection(app);
    about::present(app, ENGLISH);
    ASSERT_TRUE(app.is_visible(shell::ABOUT_PANEL_LABEL).value());
    ASSERT_TRUE(app.emit_all("lanternix:oauth-changed", nullptr).has_value());
    app.run_pending();
    // The label still resolves to a window here, so the panel is hidden rather than destroyed.
    EXPECT_FALSE(app.is_visible(shell::ABOUT_PANEL_LABEL).value());
    EXPECT_TRUE(app.is_visible("main").value());
    // The next panel opens again, with the current account line.
    about::present(app, SPANISH);
    EXPECT_TRUE(app.is_visible(shell::ABOUT_PANEL_LABEL).value());
}

TEST(AboutPanel, TheActionShowsTheCurrentLocale) {
    shell::HeadlessApp app;
    about::set_locale("es");
    about::show(app);
    // The locale is put back before the checks because other tests expect "en". The open panel
    // keeps the title it was given when shown.
    about::set_locale("en");
    EXPECT_EQ(app.title(shell::ABOUT_PANEL_LABEL).value(), "Acerca de Lanternix");
    EXPECT_EQ(app.about_panel()->credits, "lanternix.app");
}
