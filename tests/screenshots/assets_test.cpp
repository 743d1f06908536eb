/*
 * Checks which screenshot files are encoded as data URLs and which error the others give. The svg
 * function is tested on raw markup first; encode is then run on real files in a temporary folder,
 * once with reuse on and once with it off, since the flag should change only whether a fingerprint
 * is added.
 */
#include "screenshots/assets.h"

#include <gtest/gtest.h>

#include "project/project.h"
#include "support/base64.h"
#include "support/temp_project.h"

namespace fs = std::filesystem;

namespace {

const std::string PNG = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
const std::string JPEG = "\xff\xd8\xff\xe0jfif";
// The explicit length keeps the NUL byte, where a plain literal would end.
const std::string TIFF = std::string("II*\0", 4) + "tiff";
const std::string SVG = R"(<?xml version="1.0"?><!-- made here --><svg xmlns="http://www.w3.org/2000/svg"/>)";

TEST(ScreenshotAssets, SvgCheck) {
    // The document must be well formed, with one root named svg in lower case, with or without a
    // prefix. An XML declaration and comments are allowed, but a doctype or any other processing
    // instruction is refused wherever it stands. Elements inside the root are not restricted, so
    // an html child passes.
    struct Case {
        const char *bytes;
        bool accepted;
    } cases[] = {
        {R"(<?xml version="1.0" encoding="UTF-8"?>
<!-- a comment --><svg xmlns="http://www.w3.org/2000/svg"><text>&amp; <![CDATA[x]]></text></svg>)",
         true},
        {R"(<s:svg xmlns:s="http://www.w3.org/2000/svg"><s:rect/></s:svg>)", true},
        {R"(<svg><html/></svg>)", true},
        {R"(<!DOCTYPE svg><svg/>)", false},
        {R"(<svg/><!DOCTYPE svg>)", false},
        {R"(<!DOCTYPE svg [<!ENTITY a "aaaa">]><svg>&a;</svg>)", false},
        {R"(<?xml-stylesheet href="x.css"?><svg/>)", false},
        {R"(<svg><?php echo 1 ?></svg>)", false},
        {R"(<SVG/>)", false},
        {R"(<html><svg/></html>)", false},
        {R"(<!DOCTYPE html><html><body><svg/></body></html>)", false},
        {R"(<svg><rect wid)", false},
        {R"(<svg>)", false},
        {R"(<svg/><svg/>)", false},
        {"", false},
        {"just text", false},
        {R"(<!-- only a comment -->)", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(screenshot_assets::svg(c.bytes), c.accepted) << c.bytes;
}

TEST(ScreenshotAssets, TypeComesFromTheBytesThenFromAnSvgName) {
    TempDir dir;
    // bytes is a reference, so it must name a string that outlives the table, such as the
    // constants above.
    struct Case {
        const char *name;
        const std::string &bytes;
        const char *subtype; // nullptr: "screenshot_image_unavailable"
    } cases[] = {
        {"photo.png", JPEG, "jpeg"}, {"logo.svg", PNG, "png"},     {"A.SVG", SVG, "svg+xml"},
        {"a.svg", SVG, "svg+xml"},   {"a.xml", SVG, nullptr},      {"a.svgz", SVG, nullptr},
        {"svg", SVG, nullptr},       {"scan.tiff", TIFF, nullptr}, {"scan.png", TIFF, nullptr},
    };
    for (bool reuse : {true, false})
        for (const auto &c : cases) {
            // Known image bytes win over the name, so photo.png holding a JPEG is sent as jpeg.
            // SVG has no such signature and also needs a name ending in .svg, in either case; a
            // file called just "svg" fails.
            dir.write(c.name, c.bytes);
            auto reply = screenshot_assets::encode(dir.path(), c.name, reuse);
            if (!c.subtype) {
                EXPECT_EQ(reply.error(), "screenshot_image_unavailable") << c.name;
                continue;
            }
            ASSERT_TRUE(reply) << c.name << ": " << reply.error();
            EXPECT_EQ((*reply)["data"],
                      std::string("data:image/") + c.subtype + ";base64," + support::base64_encode(c.bytes))
                << c.name;
            EXPECT_EQ(reply->contains("fingerprint"), reuse) << c.name;
            // The fingerprint covers the raw file bytes, not the base64 text.
            if (reuse)
                EXPECT_EQ((*reply)["fingerprint"], project::digest(c.bytes)) << c.name;
        }
}

TEST(ScreenshotAssets, SizeLimitAndUnreadableFiles) {
    TempDir dir;
    // Padded to exactly IMAGE_LIMIT bytes, which is still accepted; one byte more is not.
    std::string image = PNG + std::string(screenshot_assets::IMAGE_LIMIT - PNG.size(), '\0');
    auto exact = dir.write("exact.png", image);
    dir.write("over.png", image + "x");
    dir.mkdir("folder.png");
    // The target is itself a valid image, so only the link can cause the refusal.
    fs::create_symlink(exact, dir / "link.png");
    for (bool reuse : {true, false}) {
        EXPECT_TRUE(screenshot_assets::encode(dir.path(), "exact.png", reuse)) << reuse;
        EXPECT_EQ(screenshot_assets::encode(dir.path(), "over.png", reuse).error(), "screenshot_image_limit")
            << reuse;
        EXPECT_EQ(screenshot_assets::encode(dir.path(), "missing.png", reuse).error(),
                  "screenshot_image_unavailable");
        EXPECT_EQ(screenshot_assets::encode(dir.path(), "folder.png", reuse).error(),
                  "screenshot_image_unavailable");
        // A link that slipped in after the path was checked is not read through.
        EXPECT_EQ(screenshot_assets::encode(dir.path(), "link.png", reuse).error(),
                  "Symbolic links are outside the project file scope");
    }
}

} // namespace
