/*
 * Checks which URLs open_gallery passes to the desktop and in what spelling, and which origins
 * valid_origin accepts. A RecordingDesktop stands in for the real opener while it is in scope, so
 * it has to exist before the call under test; its list of calls then shows what was opened, or
 * that nothing was.
 */
#include "screenshots/gallery.h"

#include <gtest/gtest.h>

#include "support/recording_desktop.h"

namespace {

// The normalised URL is opened, not the text passed in: the first row loses its capitals and :443,
// and "a b" becomes a%20b. The path stays case-sensitive and needs the slash after "screenshots".
TEST(Gallery, OpensOnlySharePagesInTheirNormalisedForm) {
    struct Case {
        const char *url;
        const char *opened; // nullptr: refused with `error`, nothing opened
        const char *error;
    } cases[] = {
        {"HTTPS://Share.Lanternix.APP:443/screenshots/abc?x=1",
         "https://share.lanternix.app/screenshots/abc?x=1", ""},
        {"https://share.lanternix.app/screenshots/", "https://share.lanternix.app/screenshots/", ""},
        {"https://share.lanternix.app/screenshots/a b#f", "https://share.lanternix.app/screenshots/a%20b#f",
         ""},
        {"https://share.lanternix.app/screenshots", nullptr, "Unrecognized gallery URL"},
        {"https://share.lanternix.app/Screenshots/x", nullptr, "Unrecognized gallery URL"},
        {"https://share.lanternix.app/", nullptr, "Unrecognized gallery URL"},
        {"http://share.lanternix.app/screenshots/x", nullptr, "Unrecognized gallery URL"},
        {"https://me@share.lanternix.app/screenshots/x", nullptr, "Unrecognized gallery URL"},
        {"https://:pw@share.lanternix.app/screenshots/x", nullptr, "Unrecognized gallery URL"},
        {"https://share.lanternix.app:8443/screenshots/x", nullptr, "Unrecognized gallery URL"},
        {"https://share.lanternix.app.evil.test/screenshots/x", nullptr, "Unrecognized gallery URL"},
        {"https://api.lanternix.app/screenshots/x", nullptr, "Unrecognized gallery URL"},
        {"https://share.lanternix.app./screenshots/x", nullptr, "Unrecognized gallery URL"},
        {"not a url", nullptr, "Invalid gallery URL"},
        {"https://share.lanternix.app:99999/screenshots/x", nullptr, "Invalid gallery URL"},
    };
    for (const auto &c : cases) {
        // A new recorder for each row keeps one row's calls out of the next.
        RecordingDesktop desktop;
        auto status = cloud::open_gallery(c.url);
        if (c.opened) {
            EXPECT_TRUE(status) << c.url << ": " << status.error();
            // Comparing the whole list also proves that the page was opened just once.
            EXPECT_EQ(desktop.calls(), (std::vector<RecordingDesktop::Call>{{"open", c.opened, ""}}))
                << c.url;
        } else {
            EXPECT_EQ(status.error(), c.error) << c.url;
            EXPECT_TRUE(desktop.calls().empty()) << c.url;
        }
    }
}

TEST(Gallery, AnOpenerThatCannotStartIsReported) {
    RecordingDesktop desktop;
    // The opener's own message is not passed on; the caller gets a fixed text.
    desktop.fail("open", "xdg-open: No such file or directory");
    EXPECT_EQ(cloud::open_gallery("https://share.lanternix.app/screenshots/abc").error(),
              "Could not open the gallery");
}

TEST(Gallery, ValidOrigin) {
    auto url = [](const char *text) { return support::url::parse(text).value(); };
    EXPECT_TRUE(cloud::valid_origin(url("https://storage.lanternix.app:443/x"), cloud::STORAGE_HOST));
    // A good storage URL still fails here, because the host must equal the one asked for, not just
    // be one of ours.
    EXPECT_FALSE(cloud::valid_origin(url("https://storage.lanternix.app/x"), cloud::SHARE_HOST));
    EXPECT_FALSE(cloud::valid_origin(url("wss://storage.lanternix.app/x"), cloud::STORAGE_HOST));
    EXPECT_FALSE(cloud::valid_origin(url("https://u:p@storage.lanternix.app/x"), cloud::STORAGE_HOST));
}

} // namespace
