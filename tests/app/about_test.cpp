/*
 * Checks the about text with the build's keys left on: title, credits and link for each locale and
 * connection state. It also covers the stored locale and the recognition of panel titles, with no
 * shell involved.
 */
#include <gtest/gtest.h>

#include "app/about.h"

TEST(AboutDetails, SpanishWithoutAccountShowsOnlyTheWebsiteLink) {
    auto d = about::details("es", about::NotConnected{});
    EXPECT_EQ(d, (about::Details{"Acerca de Lanternix", "lanternix.app", "https://lanternix.app"}));
}

TEST(AboutDetails, ConnectionLines) {
    struct Case {
        const char *locale;
        about::Connection connection;
        const char *credits;
        const char *title;
    };
    // Credits are the website line, a blank line, then the connection line, hence the "\n\n".
    // ConnectedHidden yields a sentence without account details, while ConnectedAs adds name and
    // address joined by a middle dot.
    for (const Case &c : {
             Case{"en", about::ConnectedHidden{}, "lanternix.app\n\nConnected to Lanternix",
                  "About Lanternix"},
             Case{"es", about::ConnectedHidden{}, "lanternix.app\n\nConectado a Lanternix",
                  "Acerca de Lanternix"},
             Case{"en", about::ConnectedAs{"Acme", "ana@acme.test"},
                  "lanternix.app\n\nConnected as: Acme \u00B7 ana@acme.test", "About Lanternix"},
             Case{"es", about::ConnectedAs{"Acme", "ana@acme.test"},
                  "lanternix.app\n\nConectado como: Acme \u00B7 ana@acme.test", "Acerca de Lanternix"},
             // only exactly "es" is Spanish
             Case{"ES", about::ConnectedHidden{}, "lanternix.app\n\nConnected to Lanternix",
                  "About Lanternix"},
             Case{"es-MX", about::ConnectedHidden{}, "lanternix.app\n\nConnected to Lanternix",
                  "About Lanternix"},
         }) {
        auto d = about::details(c.locale, c.connection);
        EXPECT_EQ(d.credits, c.credits) << c.locale;
        EXPECT_EQ(d.title, c.title) << c.locale;
        EXPECT_EQ(d.link, "https://lanternix.app") << c.locale;
    }
}

TEST(AboutDetails, LocaleStartsEnglishAndKeepsWhatTheMenuStores) {
    // This holds only while no earlier test in the process has left another locale behind, which
    // is why tests that change it set "en" again, as this one does at its end.
    EXPECT_EQ(about::locale(), "en");
    about::set_locale("es");
    EXPECT_EQ(about::locale(), "es");
    about::set_locale("en");
    EXPECT_EQ(about::locale(), "en");
}

TEST(AboutDetails, PanelTitles) {
    // Titles of both languages match whatever the current locale is, but the comparison is exact,
    // including letter case.
    EXPECT_TRUE(about::is_panel_title("About Lanternix"));
    EXPECT_TRUE(about::is_panel_title("Acerca de Lanternix"));
    EXPECT_FALSE(about::is_panel_title("about lanternix"));
    EXPECT_FALSE(about::is_panel_title("Lanternix"));
}
