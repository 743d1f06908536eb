#pragma once
// Image decoding for the core: header reads that give an image's size without touching its
// pixels, a streaming decode that proves every pixel readable, conversion to PNG and PNG
// thumbnails.
//
// The caller always names the codec: it has already recognised the bytes by their signature, and
// no decoder is ever chosen by guessing. The engines (libvips for the raster formats, librsvg for
// SVG, gdk-pixbuf for BMP and ICO) live in the module "lanternix-imaging.so" beside the executable
// (or one folder up, where the tests and tools run), loaded on first use: they take a hundred
// milliseconds and more to load, which the command-line client and the MCP server never need.
// Every function may run on any thread; none should run on the main thread with large images.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace platform::imaging {

enum class Codec { Png, Jpeg, Gif, Webp, Heif, Tiff, Svg, Bmp, Ico };

struct Header {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    // The EXIF orientation (1 to 8 when present and sane; other values are passed on as read).
    int orientation = 1;
    // Frames or pages in the file (1 for a still image).
    int pages = 1;
};

// Size, orientation and page count from the file's header; no pixel is decoded. SVG sizes are
// CSS pixels at 96 per inch (the intrinsic size, else the view box).
Result<Header> header(std::string_view bytes, Codec codec);

// Decodes every pixel of the first page once, in order, keeping none: whether the image is whole.
// Callers check the header's size against their limits first.
Status decode(std::string_view bytes, Codec codec);

// The first page converted to PNG. The encoder pulls the pixels through libvips' pool of workers,
// which may let a file cut off near its end through: decode is what says whether the image is whole.
Result<std::string> to_png(std::string_view bytes, Codec codec);

// A PNG whose longer side is at most `size` pixels (never enlarged), rotated upright as its EXIF
// orientation says. Shrinks on load where the format allows it.
Result<std::string> thumbnail_png(std::string_view bytes, Codec codec, int size);

// An image as 8-bit grey samples, row by row, no padding.
struct Grey {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string samples;
};

// The first page decoded, turned upright as its EXIF orientation says, transparency laid over
// white, as grey. Callers check the header's size against their limits first.
Result<Grey> grey(std::string_view bytes, Codec codec);

// Decoded pixels: rows from the top, each pixel three bytes of sRGB (red, green, blue).
struct Pixels {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string rgb; // width * height * 3 bytes
};

// As thumbnail_png, but the pixels themselves, transparency laid over white.
Result<Pixels> thumbnail_pixels(std::string_view bytes, Codec codec, int size);

// For bytes that no signature test recognised: TIFF or HEIF as their own loaders tell, else none.
std::optional<Codec> detect_container(std::string_view bytes);

// The format the bytes' signature names: PNG, JPEG, GIF, WebP, BMP, ICO or TIFF; none for anything
// else. Pure: no engine is loaded.
std::optional<Codec> sniff(std::string_view bytes);

// ---- Pixels in memory, for callers that check, scale and re-encode whole images.

// Decoded pixels, held by the engine in their own colour type; immutable and shared by copies.
struct Raster;

struct Picture {
    std::uint32_t width = 0; // after the orientation is applied
    std::uint32_t height = 0;
    Codec codec = Codec::Png; // the format it was decoded from
    std::shared_ptr<const Raster> pixels;
};

// What a full decode may take; a header over either is refused before any pixel is decoded.
struct DecodeLimits {
    std::uint32_t max_side = 8192;
    std::uint64_t max_bytes = 134'217'728; // the decoded pixels of the header's size
};

// Decodes every pixel of PNG, JPEG or WebP bytes into memory, rotated and flipped upright as the
// EXIF orientation says. Any failure, a limit included, is an error text.
Result<Picture> decode_picture(std::string_view bytes, Codec codec, const DecodeLimits &limits = {});

// What decode_picture would refuse, refused alike (the same limits and errors), with no pixel kept:
// the size upright, as decode_picture would give it.
Result<Header> check_picture(std::string_view bytes, Codec codec, const DecodeLimits &limits = {});

// Whether some pixel, as 8-bit RGBA, has an alpha value below 255.
Result<bool> translucent(const Picture &picture);

// Encodes the picture as PNG, JPEG (8-bit RGB at `quality`) or lossless WebP, first scaled to
// exactly width x height with a Lanczos-3 kernel (enlarging too) when its size differs.
Result<std::string> encode_picture(const Picture &picture, Codec codec, std::uint32_t width,
                                   std::uint32_t height, int quality = 95);

// The picture scaled to width x height (Lanczos-3), as 8-bit RGBA laid over white
// (c' = (c * a + 255 * (255 - a)) / 255) and encoded as JPEG at `quality`.
Result<std::string> flattened_jpeg(const Picture &picture, std::uint32_t width, std::uint32_t height,
                                   int quality);

// "libvips 8.14.1" and the like: the engines in use, for keys that must change when they do.
// "unavailable" when the module cannot be loaded.
std::string engine_versions();

// Loads the decoder and starts it on a thread of its own, once per process, and returns at once:
// starting takes longer than reading and fingerprinting a large file, so a caller about to do that
// before it decodes overlaps the two. The first call that needs the decoder waits for the start.
void start_early();

// Header reads of our own, for the formats whose only loaders are not made for untrusted input.
// None when the bytes are not a well-formed header of that kind.
std::optional<Header> bmp_header(std::string_view bytes);
// The sides a PNG's header chunk states, read without the decoder.
std::optional<Header> png_header(std::string_view bytes);
std::optional<Header> ico_header(std::string_view bytes);

// The engines behind the functions above, as the module provides them.
struct Backend {
    Result<Header> (*header)(std::string_view bytes, Codec codec);
    Status (*decode)(std::string_view bytes, Codec codec);
    Result<std::string> (*to_png)(std::string_view bytes, Codec codec);
    Result<std::string> (*thumbnail_png)(std::string_view bytes, Codec codec, int size);
    std::optional<Codec> (*detect_container)(std::string_view bytes);
    std::string (*versions)();
    Result<Picture> (*decode_picture)(std::string_view bytes, Codec codec, const DecodeLimits &limits);
    Result<bool> (*translucent)(const Picture &picture);
    Result<std::string> (*encode_picture)(const Picture &picture, Codec codec, std::uint32_t width,
                                          std::uint32_t height, int quality);
    Result<std::string> (*flattened_jpeg)(const Picture &picture, std::uint32_t width, std::uint32_t height,
                                          int quality);
    Result<Grey> (*grey)(std::string_view bytes, Codec codec);
    Result<Pixels> (*thumbnail_pixels)(std::string_view bytes, Codec codec, int size);
    Result<Header> (*check_picture)(std::string_view bytes, Codec codec, const DecodeLimits &limits);
    bool (*start)();
};

// The error of every function when the module cannot be loaded.
inline constexpr std::string_view UNAVAILABLE = "The image decoder is unavailable";

} // namespace platform::imaging
