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

// The first page converted to PNG.
Result<std::string> to_png(std::string_view bytes, Codec codec);

// A PNG whose longer side is at most `size` pixels (never enlarged), rotated upright as its EXIF
// orientation says. Shrinks on load where the format allows it.
Result<std::string> thumbnail_png(std::string_view bytes, Codec codec, int size);

// For bytes that no signature test recognised: TIFF or HEIF as their own loaders tell, else none.
std::optional<Codec> detect_container(std::string_view bytes);

// "libvips 8.14.1" and the like: the engines in use, for keys that must change when they do.
// "unavailable" when the module cannot be loaded.
std::string engine_versions();

// Header reads of our own, for the formats whose only loaders are not made for untrusted input.
// None when the bytes are not a well-formed header of that kind.
std::optional<Header> bmp_header(std::string_view bytes);
std::optional<Header> ico_header(std::string_view bytes);

// The engines behind the functions above, as the module provides them.
struct Backend {
    Result<Header> (*header)(std::string_view bytes, Codec codec);
    Status (*decode)(std::string_view bytes, Codec codec);
    Result<std::string> (*to_png)(std::string_view bytes, Codec codec);
    Result<std::string> (*thumbnail_png)(std::string_view bytes, Codec codec, int size);
    std::optional<Codec> (*detect_container)(std::string_view bytes);
    std::string (*versions)();
};

// The error of every function when the module cannot be loaded.
inline constexpr std::string_view UNAVAILABLE = "The image decoder is unavailable";

} // namespace platform::imaging
