/*
 * Checks the application icon: which family a build uses, what the embedded icns data contains,
 * how an image is taken out of it and how it is set on the app. The helpers read and write
 * big-endian numbers, so the tests can inspect a PNG and assemble small icns files by hand.
 */
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/icon.h"
#include "context/build_info_testing.h"
#include "platform/shell_headless.h"

namespace {

// The width follows the 8-byte signature, the 4-byte chunk length and "IHDR", so it occupies bytes
// 16 to 19; the string must hold at least 20. Going through uint8_t stops a negative char from
// spreading its sign bits. Bytes 0, 0, 4, 0 give 4 << 8 = 1024.
std::uint32_t png_width(const std::string &png) {
    return (std::uint32_t(std::uint8_t(png[16])) << 24) | (std::uint32_t(std::uint8_t(png[17])) << 16) |
           (std::uint32_t(std::uint8_t(png[18])) << 8) | std::uint32_t(std::uint8_t(png[19]));
}

// The braces build a string of exactly four chars, so zero bytes are kept: be32(40) is 0, 0, 0,
// 40.
std::string be32(std::uint32_t n) {
    return {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
}

} // namespace

TEST(AppIcon, DevelopmentIconOnlyOutsideABundle) {
    using app_icon::Family;
    EXPECT_EQ(app_icon::family(true, false), Family::Development);
    EXPECT_EQ(app_icon::family(true, true), Family::Normal);
    EXPECT_EQ(app_icon::family(false, false), Family::Normal);
    EXPECT_EQ(app_icon::family(false, true), Family::Normal);
}

TEST(AppIcon, BothFamiliesHoldTheApplicationIconSizes) {
    for (auto family : {app_icon::Family::Normal, app_icon::Family::Development}) {
        auto icns = app_icon::icns(family);
        ASSERT_GT(icns.size(), 8u);
        for (const char *kind :
             {"ic11", "ic12", "ic07", "ic08", "ic09", "ic10", "is32", "s8mk", "il32", "l8mk"})
            EXPECT_NE(icns.find(kind), std::string_view::npos) << kind;
        auto image = app_icon::image_from_icns(icns);
        ASSERT_TRUE(image.has_value()) << image.error();
        EXPECT_EQ(png_width(*image), 1024u);
    }
    EXPECT_NE(app_icon::icns(app_icon::Family::Normal), app_icon::icns(app_icon::Family::Development));
}

TEST(AppIcon, BytesThatMakeNoImageAreRefused) {
    // An entry's length includes its own 8-byte header. The payload is 8 + 4 + 4 + 4 + 4 = 24
    // bytes, so the entry is 32 bytes long and the whole file 40.
    const std::string png_entry = "ic07" + be32(8 + 24) + std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) +
                                  "IHDR" + be32(128) + be32(128);
    const std::string good = "icns" + be32(8 + png_entry.size()) + png_entry;
    // The base file must be accepted first, so that a refused variant of it fails because of its
    // change.
    ASSERT_TRUE(app_icon::image_from_icns(good).has_value());
    const std::string no_png_entry = "is32" + be32(12) + "abcd";
    // Among these, dropping the last byte leaves 39 where the header says 40, and an entry length
    // of 4 is smaller than the entry's own header. The last one is well formed but holds no PNG.
    for (const std::string &bad :
         {std::string(), std::string("icns"), "icns" + be32(9) + "x", "ICNS" + good.substr(4),
          good.substr(0, good.size() - 1), "icns" + be32(8 + 7) + "ic07\0\0\0",
          "icns" + be32(8 + 8) + "ic07" + be32(4), "icns" + be32(8 + no_png_entry.size()) + no_png_entry})
        EXPECT_FALSE(app_icon::image_from_icns(bad).has_value()) << bad.size();
}

TEST(AppIcon, ApplyingSetsTheFamilyOfThisBuildOnTheMainThreadOnly) {
    const auto development = *app_icon::image_from_icns(app_icon::icns(app_icon::Family::Development));
    const auto normal = *app_icon::image_from_icns(app_icon::icns(app_icon::Family::Normal));
    {
        shell::HeadlessApp app;
        // The other thread goes first, while no icon is set yet, so a wrongly applied one would be
        // seen.
        std::thread([&] { app_icon::apply_build_icon(app); }).join();
        EXPECT_FALSE(app.application_icon().has_value());
        // The tests do not run from an application bundle.
        app_icon::apply_build_icon(app);
        EXPECT_EQ(app.application_icon(), development);
    }
    {
        build_info::testing::ScopedDisable off("workspace.developmentIcon");
        shell::HeadlessApp app;
        app_icon::apply_build_icon(app);
        EXPECT_EQ(app.application_icon(), normal);
    }
}
