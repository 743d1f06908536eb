#include <gtest/gtest.h>

#include <sys/resource.h>

#include <functional>
#include <thread>

#include "context/build_info_testing.h"
#include "images/image_fixtures.h"
#include "images/import.h"
#include "platform/imaging.h"
#include "support/base64.h"

using image_import::Format;

namespace {

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values)
        out += static_cast<char>(v);
    return out;
}

std::string format_name(std::string_view b) {
    auto found = image_import::format(b);
    return found ? std::string(found->subtype) + "/" + std::string(found->extension) : "none";
}

} // namespace

TEST(ImageFormats, SignaturesDecideTheFormat) {
    const std::string png_signature = bytes({0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a});
    const std::string bom = "\xef\xbb\xbf";
    struct Case {
        std::string bytes;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {png_signature, "png/png"},
        {png_signature.substr(0, 7), "none"},
        {bytes({0xff, 0xd8, 0xff}), "jpeg/jpg"},
        {"GIF87a", "gif/gif"},
        {"GIF89a", "gif/gif"},
        {"GIF88a", "none"},
        {"RIFF1234WEBP", "webp/webp"},
        {"RIFF1234AVI ", "none"},
        {"1234ftypavis", "avif/avif"},
        {"1234ftypavif", "avif/avif"},
        {"BM", "bmp/bmp"},
        {bytes({0, 0, 1, 0}), "x-icon/ico"},
        {bytes({0, 0, 2, 0}), "none"},
        {bom + bom + "  \n<?xml version=\"1.0\"?>\n<svg/>", "svg+xml/svg"},
        {"<SVG></SVG>", "none"},
        {bytes({0xff, 0xfe, '<', 0, 's', 0, 'v', 0, 'g', 0}), "none"}, // UTF-16
        {"<svg" + bytes({0xc3}), "none"},                              // not UTF-8
        {"", "none"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(format_name(c.bytes), c.expected) << support::base64_encode(c.bytes);
}

TEST(ImageFormats, DataUrlsDecodeOnlyAsTheirOwnFormat) {
    const std::string jpeg = fixtures::encoded(2, 2, ".jpg");
    const std::string b64 = support::base64_encode(jpeg);
    auto decoded = image_import::decode("data:image/jpeg;base64," + b64);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->bytes, jpeg);
    EXPECT_EQ(decoded->extension, "jpg");

    const std::string unpadded = support::base64_encode("GIF89a1").substr(0, 10);
    struct Case {
        std::string url;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"data:image/png;base64," + b64, "image_import_invalid"},  // declares another format
        {"data:image/jpg;base64," + b64, "image_import_invalid"},  // not the subtype we write
        {"data:image/JPEG;base64," + b64, "image_import_invalid"}, // case-sensitive
        {"data:image/jpeg;base64" + b64, "image_import_invalid"},  // no comma
        {"data:image/jpeg;base64," + b64.substr(0, 8) + "\n" + b64.substr(8), "image_import_invalid"},
        {"data:image/gif;base64," + unpadded, "image_import_invalid"},
        {"data:image/png;base64,", "image_import_invalid"}, // nothing in it
        {"x," + std::string(image_import::DATA_URL_LIMIT + 1, '!'), "image_import_too_large"},
    };
    for (const auto &c : cases) {
        auto result = image_import::decode(c.url);
        ASSERT_FALSE(result) << c.url.substr(0, 40);
        EXPECT_EQ(result.error(), c.error) << c.url.substr(0, 40);
    }
    // Bytes over the image limit are too large once decoded, whatever they hold.
    const std::string big(image_import::IMAGE_LIMIT + 3, '\0');
    EXPECT_EQ(image_import::decode("data:image/png;base64," + support::base64_encode(big)).error(),
              "image_import_too_large");
}

TEST(ImageFormats, ImagePathsAndOpenRequests) {
    for (auto path : {"Photo.HEIC", "scan.TIF", "/a/b.jpeg", "x.svg", "y.Avif"})
        EXPECT_TRUE(image_import::is_image_path(path)) << path;
    for (auto path : {"png", ".png", "a.jpe", "a.png.txt", "a.\xff"})
        EXPECT_FALSE(image_import::is_image_path(path)) << path;

    EXPECT_FALSE(image_import::keeps_open_request("/a/Photo.png"));
    EXPECT_FALSE(image_import::keeps_open_request("/a/Message.EML"));
    EXPECT_TRUE(image_import::keeps_open_request("/a/index.html"));
    build_info::testing::ScopedDisable dock("workspace.assetPreview.import.dock");
    EXPECT_TRUE(image_import::keeps_open_request("/a/Photo.png"));
    EXPECT_FALSE(image_import::keeps_open_request("/a/Message.eml"));
}

TEST(ImageFormats, OfferedNames) {
    const Format png{"png", "png"}, jpg{"jpeg", "jpg"};
    struct Case {
        std::string path;
        Format format;
        std::string expected;
    };
    const std::string long_stem(200, 's');
    std::string accented;
    for (int i = 0; i < 200; ++i)
        accented += "\xc3\xa9";
    const std::vector<Case> cases = {
        {"/x/Photo.JPEG", jpg, "Photo.jpeg"},
        {"Photo.png", jpg, "Photo.jpg"},
        {"scan.TIF", png, "scan.png"},
        {"Image.png", png, "Image.png"},
        {"", png, "Image.png"},
        {"noext", jpg, "noext.jpg"},
        {"bad\xff.png", png, "Image.png"},
        {long_stem + ".png", png, long_stem.substr(0, 180) + ".png"},
        {accented + ".png", png, accented.substr(0, 360) + ".png"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(image_import::offered_name(c.path, c.format), c.expected) << c.path;
}

// The checks of delivered bytes, with images made by libvips and by hand.
TEST(ImageImport, ChecksOfDeliveredBytes) {
    const std::string one = fixtures::png(1, 1);
    struct Case {
        std::string name;
        std::string bytes;
        std::string outcome; // the stored extension, or the error
    };
    const std::string png = fixtures::png(3, 2);
    const std::vector<Case> cases = {
        {"png", one, "png"},
        {"jpeg", fixtures::encoded(4, 4, ".jpg"), "jpg"},
        {"gif", fixtures::encoded(4, 4, ".gif"), "gif"},
        {"webp", fixtures::encoded(4, 4, ".webp"), "webp"},
        {"tiff becomes png", fixtures::encoded(4, 4, ".tif"), "png"},
        {"bmp", fixtures::bmp(3, 2), "bmp"},
        {"top-down bmp", fixtures::bmp(3, -2), "bmp"},
        {"ico", fixtures::ico_bitmap(), "ico"},
        {"svg", fixtures::svg(200), "svg"},
        {"empty", "", "image_import_invalid"},
        {"unknown", "hello there", "image_import_invalid"},
        // Cut inside the pixel data: a cut that only loses the trailing checksums may still decode.
        {"truncated png", png.substr(0, png.size() / 2), "image_import_invalid"},
        {"bmp header cut short", fixtures::bmp(3, 2).substr(0, 20), "image_import_invalid"},
        {"bmp claiming a huge picture", fixtures::bmp(40000, 40000, false), "image_import_too_large"},
        {"ico claiming a huge png", fixtures::ico(fixtures::png(1, 40000, 1)), "image_import_too_large"},
        {"svg without size", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", "image_import_invalid"},
        {"svg of zero width", fixtures::svg(200, 0, 10), "image_import_too_large"},
        {"svg at the limit", fixtures::svg(image_import::SVG_LIMIT), "svg"},
        {"svg over the limit", fixtures::svg(image_import::SVG_LIMIT + 1), "image_import_too_large"},
        {"over the byte limit", std::string(image_import::IMAGE_LIMIT + 1, 'x'), "image_import_too_large"},
    };
    for (const auto &c : cases) {
        auto checked = image_import::check(c.bytes);
        const std::string outcome = checked ? std::string(checked->format.extension) : checked.error();
        EXPECT_EQ(outcome, c.outcome) << c.name;
        if (checked)
            EXPECT_EQ(image_import::format(checked->bytes)->extension, checked->format.extension) << c.name;
    }
}

TEST(ImageImport, SidesAndAreaComeFromTheHeaderBeforeAnyPixel) {
    const std::string wide = fixtures::png(32768, 1953, 1);
    const std::string wider = fixtures::png(32768, 1954, 1);
    const std::string too_wide = fixtures::png(32769, 1, 1);
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    EXPECT_EQ(image_import::check(wider).error(), "image_import_too_large");
    EXPECT_EQ(image_import::check(too_wide).error(), "image_import_too_large");
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    // The refused picture would take 64 MB as pixels; its header alone takes nothing like it.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024);
    auto passed = image_import::check(wide);
    ASSERT_TRUE(passed) << passed.error();
    EXPECT_EQ(passed->format.extension, "png");
}

TEST(ImageImport, HeaderReadsOfOurOwn) {
    auto bmp = platform::imaging::bmp_header(fixtures::bmp(7, -5, false));
    ASSERT_TRUE(bmp);
    EXPECT_EQ(bmp->width, 7u);
    EXPECT_EQ(bmp->height, 5u);
    EXPECT_FALSE(platform::imaging::bmp_header("BM1234"));
    EXPECT_FALSE(platform::imaging::bmp_header(fixtures::bmp(-7, 5, false)));
    // An icon entry holding a PNG is as large as the PNG says, not as its directory byte says.
    auto ico = platform::imaging::ico_header(fixtures::ico(fixtures::png(300, 20), 0));
    ASSERT_TRUE(ico);
    EXPECT_EQ(ico->width, 300u);
    EXPECT_EQ(ico->height, 20u);
    EXPECT_FALSE(platform::imaging::ico_header(bytes({0, 0, 1, 0, 5, 0})));
}

// libvips' pool of decoding threads may drop the error of a JPEG's last strip, so that a file cut
// near its end passed now and then: every road that decodes a whole image refuses one every time.
TEST(ImageDecoding, EveryWholeDecodeRefusesAJpegCutNearItsEnd) {
    namespace imaging = platform::imaging;
    using imaging::Codec;
    struct Road {
        const char *name;
        std::function<bool(const std::string &)> accepts;
    };
    const std::vector<Road> roads = {
        {"import", [](const std::string &b) { return image_import::check(b).has_value(); }},
        {"decode", [](const std::string &b) { return imaging::decode(b, Codec::Jpeg).has_value(); }},
        {"picture", [](const std::string &b) { return imaging::decode_picture(b, Codec::Jpeg).has_value(); }},
        {"picture check",
         [](const std::string &b) { return imaging::check_picture(b, Codec::Jpeg).has_value(); }},
        {"grey", [](const std::string &b) { return imaging::grey(b, Codec::Jpeg).has_value(); }},
    };
    for (const char *suffix : {".jpg[Q=90]", ".jpg[Q=90,interlace]"}) {
        const std::string whole = fixtures::encoded(64, 48, suffix, 3, true);
        for (const Road &road : roads) {
            ASSERT_TRUE(road.accepts(whole)) << road.name << " " << suffix;
            // Without its end marker, and cut inside the last rows' coded data.
            for (std::size_t lost : {2, 100}) {
                const std::string cut = whole.substr(0, whole.size() - lost);
                int accepted = 0;
                for (int run = 0; run < 50; ++run)
                    accepted += road.accepts(cut);
                EXPECT_EQ(accepted, 0)
                    << road.name << " " << suffix << " without its last " << lost << " bytes";
            }
        }
    }
}

// Whether the decoder notices a lost end marker depends on the pixels (on whether its bit reader
// reaches for the missing bytes), so many different pictures are cut, each refused by every whole
// decode; bytes after the marker, as some writers leave, are no cut.
TEST(ImageDecoding, AJpegWithoutItsEndMarkerIsRefusedWhateverItsPixels) {
    namespace imaging = platform::imaging;
    using imaging::Codec;
    for (int picture = 0; picture < 40; ++picture) {
        const std::string whole = fixtures::encoded(24 + picture, 16, ".jpg[Q=90]", 3, true);
        const std::string cut = whole.substr(0, whole.size() - 2);
        EXPECT_FALSE(imaging::decode_picture(cut, Codec::Jpeg)) << picture;
        EXPECT_FALSE(imaging::check_picture(cut, Codec::Jpeg)) << picture;
        EXPECT_FALSE(imaging::decode(cut, Codec::Jpeg)) << picture;
        EXPECT_TRUE(imaging::decode_picture(whole + std::string(16, '\0'), Codec::Jpeg)) << picture;
    }
}

// The decodes that keep pixels compute them on the calling thread, a band at a time: every row
// lands where it belongs, turned upright where the file says so.
TEST(ImageDecoding, WholeDecodesKeepEveryRowInPlace) {
    namespace imaging = platform::imaging;
    using imaging::Codec;
    // Taller than any band of rows, and a side no band height divides.
    const std::string png = fixtures::encoded(37, 301, ".png", 3, true);
    auto picture = imaging::decode_picture(png, Codec::Png);
    ASSERT_TRUE(picture) << picture.error();
    auto again = imaging::encode_picture(*picture, Codec::Png, 37, 301);
    ASSERT_TRUE(again) << again.error();
    auto samples = [](const std::string &bytes) {
        VipsImage *image = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
        EXPECT_TRUE(image);
        std::size_t size = 0;
        void *memory = vips_image_write_to_memory(image, &size);
        std::string out(static_cast<const char *>(memory), size);
        g_free(memory);
        g_object_unref(image);
        return out;
    };
    EXPECT_TRUE(samples(*again) == samples(png));

    // Grey samples of a picture that is black above and white below, stored turned a quarter.
    VipsImage *black = nullptr, *white = nullptr, *stacked = nullptr, *bytes = nullptr;
    ASSERT_EQ(vips_black(&black, 40, 200, "bands", 3, nullptr), 0);
    ASSERT_EQ(vips_linear1(black, &white, 1.0, 255.0, nullptr), 0);
    ASSERT_EQ(vips_join(black, white, &stacked, VIPS_DIRECTION_VERTICAL, nullptr), 0);
    ASSERT_EQ(vips_cast_uchar(stacked, &bytes, nullptr), 0);
    vips_image_set_int(bytes, VIPS_META_ORIENTATION, 6);
    void *buffer = nullptr;
    std::size_t length = 0;
    ASSERT_EQ(vips_image_write_to_buffer(bytes, ".jpg[Q=95]", &buffer, &length, nullptr), 0);
    const std::string turned(static_cast<const char *>(buffer), length);
    g_free(buffer);
    for (VipsImage *image : {black, white, stacked, bytes})
        g_object_unref(image);
    auto grey = imaging::grey(turned, Codec::Jpeg);
    ASSERT_TRUE(grey) << grey.error();
    ASSERT_EQ(grey->width, 400u);
    ASSERT_EQ(grey->height, 40u);
    // Turned a quarter clockwise, the black top becomes the right half.
    auto at = [&](int x, int y) {
        return static_cast<unsigned char>(grey->samples[std::size_t(y) * 400 + x]);
    };
    for (int y : {0, 20, 39}) {
        EXPECT_GT(at(0, y), 240) << y;
        EXPECT_GT(at(150, y), 240) << y;
        EXPECT_LT(at(250, y), 15) << y;
        EXPECT_LT(at(399, y), 15) << y;
    }
}

// An early start runs beside the decodes that need the decoder at once: each waits for the start,
// and a second early start is nothing.
TEST(ImageDecoding, AnEarlyStartOverlapsTheFirstDecodes) {
    namespace imaging = platform::imaging;
    const std::string png = fixtures::png(40, 30);
    std::vector<std::string> answers(4);
    {
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < answers.size(); ++i)
            threads.emplace_back([&, i] {
                imaging::start_early();
                auto header = imaging::header(png, imaging::Codec::Png);
                auto thumbnail = imaging::thumbnail_png(png, imaging::Codec::Png, 20);
                answers[i] = header && thumbnail
                                 ? std::to_string(header->width) + "x" + std::to_string(header->height) +
                                       " " + std::to_string(imaging::png_header(*thumbnail)->width)
                             : header ? thumbnail.error()
                                      : header.error();
            });
    }
    for (const auto &answer : answers)
        EXPECT_EQ(answer, "40x30 20");
    imaging::start_early();
    EXPECT_NE(imaging::engine_versions().find("libvips "), std::string::npos);
}
