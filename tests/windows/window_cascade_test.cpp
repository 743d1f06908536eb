/*
 * Checks where successive windows are placed so that they step away from the main window yet stay
 * inside the monitor's work area. A Cascade turns physical measures into logical limits and a
 * clamped start, and each advance moves on from the last position. The size estimate and the scale
 * check are tested separately.
 */
#include "windows/cascade.h"

#include <gtest/gtest.h>

#include <limits>

using namespace window_cascade;

TEST(Cascade, StepsFromMainInsideTheWorkArea) {
    Cascade c({0, 25, 1920, 1055}, {100, 100}, {1280, 848}, 1.0);
    EXPECT_EQ(c.position, (Point{100, 100}));
    EXPECT_EQ(c.min, (Point{0, 25}));
    // The limit is work area origin plus size minus window size: 0 + 1920 - 1280 = 640 and 25 +
    // 1055 - 848 = 232.
    EXPECT_EQ(c.max, (Point{640, 232}));
    EXPECT_EQ(c.advance(), (Point{128, 128}));
    EXPECT_EQ(c.advance(), (Point{156, 156}));
    EXPECT_EQ(c.advance(), (Point{184, 184}));
    // y passes the bottom limit and wraps to the top of the work area; x keeps advancing.
    EXPECT_EQ(c.advance(), (Point{212, 212}));
    // Each step adds 28 to both axes; y would be 240, above 232, so it alone restarts at 25.
    EXPECT_EQ(c.advance(), (Point{240, 25}));
}

TEST(Cascade, ValueEqualToMaxIsAllowed) {
    Cascade c({0, 0, 1336, 876}, {0, 0}, {1280, 820}, 1.0); // max = (56, 56)
    EXPECT_EQ(c.advance(), (Point{28, 28}));
    EXPECT_EQ(c.advance(), (Point{56, 56}));
    EXPECT_EQ(c.advance(), (Point{0, 0}));
}

TEST(Cascade, WorkAreaSmallerThanTheWindowPinsThatAxisToMin) {
    Cascade c({10, 20, 1000, 2000}, {500, 500}, {1280, 820}, 1.0);
    // 10 + 1000 - 1280 is -270, below the minimum, so the maximum is raised to 10.
    EXPECT_EQ(c.max.x, 10);
    EXPECT_EQ(c.position, (Point{10, 500}));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(c.advance().x, 10);
}

TEST(Cascade, ScaledMonitorWorksInLogicalPoints) {
    // A 2x monitor: physical work area (0, 50) 3840 x 2110, main at physical (200, 200).
    Cascade c({0, 50, 3840, 2110}, {200, 200}, {2560, 1696}, 2.0);
    EXPECT_EQ(c.min, (Point{0, 25}));
    EXPECT_EQ(c.max, (Point{640, 232}));
    EXPECT_EQ(c.position, (Point{100, 100}));
    EXPECT_EQ(c.advance(), (Point{128, 128}));
}

TEST(Cascade, MainOutsideTheWorkAreaIsClamped) {
    Cascade c({0, 25, 1920, 1055}, {-300, 5000}, {1280, 848}, 1.0);
    EXPECT_EQ(c.position, (Point{0, 232}));
}

TEST(Cascade, EstimateAddsTheFrameOfMain) {
    // The frame is 2562 - 2560 = 2 by 1700 - 1640 = 60 physical pixels, added to the scaled
    // content of 2560 by 1640.
    auto s = estimate_size(1280, 820, 2.0, {2562, 1700}, {2560, 1640});
    EXPECT_EQ(s.width, 2562);
    EXPECT_EQ(s.height, 1700);
    auto t = estimate_size(1280, 820, 1.0, {10, 10}, {20, 20}); // outer smaller: no frame
    EXPECT_EQ(t.width, 1280);
    EXPECT_EQ(t.height, 820);
}

TEST(Cascade, UsableScale) {
    EXPECT_TRUE(usable_scale(1.0));
    EXPECT_TRUE(usable_scale(2.5));
    // The smallest denormal is positive and finite, but dividing by it overflows to infinity.
    for (double s : {0.0, -1.0, std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::denorm_min()})
        EXPECT_FALSE(usable_scale(s)) << s;
}
