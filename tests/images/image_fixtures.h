#pragma once
// Images made for the tests: raster files encoded by libvips itself, BMP and ICO written by hand,
// SVG text of a chosen length.
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <cstdint>
#include <string>

namespace fixtures {

inline bool vips_ready() {
    static const bool ok = vips_init("lanternix-tests") == 0;
    return ok;
}

// A `width` x `height` image encoded by the saver of `suffix` (".png", ".jpg[Q=90]", ".tif" ...),
// black, or noise when `noise` is set; `orientation` is stored as the EXIF orientation when not 0;
// `page_height` cuts it into that many rows per frame of an animation.
inline std::string encoded(int width, int height, const char *suffix, int bands = 3, bool noise = false,
                           int orientation = 0, int page_height = 0) {
    EXPECT_TRUE(vips_ready());
    VipsImage *image = nullptr;
    if (noise) {
        // Each band its own noise, so that no filter of the encoder finds a pattern.
        VipsImage *planes[4] = {};
        for (int b = 0; b < bands; ++b)
            vips_gaussnoise(&planes[b], width, height, "mean", 128.0, "sigma", 60.0, nullptr);
        VipsImage *joined = nullptr;
        vips_bandjoin(planes, &joined, bands, nullptr);
        vips_cast_uchar(joined, &image, nullptr);
        for (int b = 0; b < bands; ++b)
            g_object_unref(planes[b]);
        g_object_unref(joined);
    } else {
        vips_black(&image, width, height, "bands", bands, nullptr);
        VipsImage *cast = nullptr;
        vips_cast_uchar(image, &cast, nullptr);
        g_object_unref(image);
        image = cast;
    }
    if (orientation || page_height) {
        VipsImage *copy = nullptr;
        vips_copy(image, &copy, nullptr);
        g_object_unref(image);
        image = copy;
        if (orientation)
            vips_image_set_int(image, VIPS_META_ORIENTATION, orientation);
        if (page_height) // frames of an animation, stacked
            vips_image_set_int(image, VIPS_META_PAGE_HEIGHT, page_height);
    }
    void *buffer = nullptr;
    std::size_t length = 0;
    const int status = vips_image_write_to_buffer(image, suffix, &buffer, &length, nullptr);
    g_object_unref(image);
    EXPECT_EQ(status, 0) << vips_error_buffer();
    std::string bytes(static_cast<const char *>(buffer), length);
    g_free(buffer);
    return bytes;
}

inline std::string png(int width, int height, int bands = 3) {
    return encoded(width, height, ".png", bands);
}

inline void put16(std::string &b, std::uint16_t v) {
    b += static_cast<char>(v & 0xff);
    b += static_cast<char>(v >> 8);
}
inline void put32(std::string &b, std::uint32_t v) {
    put16(b, v & 0xffff);
    put16(b, v >> 16);
}

// A 24-bit BMP; the header may claim other sides than the pixels it carries.
inline std::string bmp(std::int32_t width, std::int32_t height, bool with_pixels = true) {
    const std::uint32_t row = (static_cast<std::uint32_t>(width) * 3 + 3) / 4 * 4;
    const std::uint32_t pixels =
        with_pixels ? row * static_cast<std::uint32_t>(height < 0 ? -height : height) : 0;
    std::string b = "BM";
    put32(b, 54 + pixels);
    put32(b, 0);
    put32(b, 54);
    put32(b, 40);
    put32(b, static_cast<std::uint32_t>(width));
    put32(b, static_cast<std::uint32_t>(height));
    put16(b, 1);
    put16(b, 24);
    put32(b, 0);
    put32(b, pixels);
    put32(b, 2835);
    put32(b, 2835);
    put32(b, 0);
    put32(b, 0);
    b += std::string(pixels, '\x40');
    return b;
}

// An icon whose one entry is the PNG given.
inline std::string ico(const std::string &png_entry, int directory_side = 16) {
    std::string b;
    put16(b, 0);
    put16(b, 1);
    put16(b, 1);
    b += static_cast<char>(directory_side & 0xff);
    b += static_cast<char>(directory_side & 0xff);
    b += '\0';
    b += '\0';
    put16(b, 1);
    put16(b, 32);
    put32(b, static_cast<std::uint32_t>(png_entry.size()));
    put32(b, 22);
    return b + png_entry;
}

// A 2x2 icon whose one entry is a 32-bit bitmap with its mask.
inline std::string ico_bitmap() {
    std::string b;
    put16(b, 0);
    put16(b, 1);
    put16(b, 1);
    b += std::string("\x02\x02\0\0", 4);
    put16(b, 1);
    put16(b, 32);
    put32(b, 40 + 16 + 8);
    put32(b, 22);
    put32(b, 40);
    put32(b, 2);
    put32(b, 4); // the colour rows and the mask rows
    put16(b, 1);
    put16(b, 32);
    put32(b, 0);
    put32(b, 16 + 8);
    b += std::string(16, '\0');   // resolution and palette fields
    b += std::string(16, '\x7f'); // four pixels
    b += std::string(8, '\0');    // the mask, rows padded to four bytes
    return b;
}

// An SVG of `width` x `height` pixels, padded with a comment to exactly `length` bytes.
inline std::string svg(std::size_t length, int width = 10, int height = 10) {
    std::string head = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(width) +
                       "\" height=\"" + std::to_string(height) + "\"><!--";
    std::string tail = "--></svg>";
    std::string text = head + std::string(length - head.size() - tail.size(), 'x') + tail;
    return text;
}

} // namespace fixtures
