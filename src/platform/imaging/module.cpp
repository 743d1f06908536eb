// The engines behind platform::imaging, built as the module "lanternix-imaging.so": libvips for the
// raster formats, librsvg for SVG sizes, gdk-pixbuf for BMP and ICO. It uses nothing of the core
// but the header-only Result type, so it loads into any of our executables.
//
// libvips runs with its untrusted loaders blocked and its operation cache off: every image here
// comes from outside, and a cache would only keep decoded pixels of images nobody asks for again.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <librsvg/rsvg.h>
#include <vips/vips.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/imaging.h"

namespace platform::imaging {

namespace {

bool started() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] {
        if (vips_init("lanternix") != 0)
            return;
        vips_block_untrusted_set(TRUE);
        vips_cache_set_max(0);
        // Warnings about damaged files are answers to the caller, not lines on standard error.
        g_log_set_handler(
            "VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE),
            [](const gchar *, GLogLevelFlags, const gchar *, gpointer) {}, nullptr);
        ok = true;
    });
    return ok;
}

std::unexpected<std::string> vips_failure(std::string_view what) {
    std::string text(what);
    if (const char *detail = vips_error_buffer(); detail && *detail) {
        std::string line(detail);
        if (auto end = line.find('\n'); end != std::string::npos)
            line.resize(end);
        text += ": " + line;
    }
    vips_error_clear();
    return fail(std::move(text));
}

struct GObjectUnref {
    void operator()(void *object) const {
        if (object)
            g_object_unref(object);
    }
};
using Image = std::unique_ptr<VipsImage, GObjectUnref>;

// Whether the end-of-image marker follows the first scan. Coded data never holds FF D9 (an FF
// there is followed by 00 or a restart marker), so its absence means the file was cut. The
// decoder notices a missing marker only when its bit reader happens to need the lost bytes, which
// depends on the pixels: a file cut just before its end would pass now and then. The segments
// before the scan are stepped over by their lengths, so an embedded thumbnail's own marker does
// not count. A layout this walk does not follow is left to the decoder.
bool jpeg_cut_short(std::string_view bytes) {
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
    std::size_t at = 2;
    while (at + 1 < bytes.size()) {
        if (byte(at) != 0xFF)
            return false;
        const unsigned char marker = byte(at + 1);
        if (marker == 0xFF) { // fill byte before a marker
            ++at;
            continue;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {
            at += 2;
            continue;
        }
        if (marker == 0xD9)
            return false;
        if (at + 3 >= bytes.size())
            return true;
        const std::size_t length = (std::size_t{byte(at + 2)} << 8) | byte(at + 3);
        if (marker == 0xDA)
            return bytes.find("\xFF\xD9", at + 2 + length) == std::string_view::npos;
        at += 2 + length;
    }
    return true;
}

// Opens the image with the loader of `codec` only. The loader reads the header now and decodes
// pixels when they are asked for; `bytes` must outlive the image.
Result<Image> open(std::string_view bytes, Codec codec, bool sequential) {
    if (!started())
        return fail(std::string(UNAVAILABLE));
    void *data = const_cast<char *>(bytes.data());
    const std::size_t size = bytes.size();
    const VipsAccess access = sequential ? VIPS_ACCESS_SEQUENTIAL : VIPS_ACCESS_RANDOM;
    // A damaged file is refused rather than shown with grey where the data ran out.
    const VipsFailOn fail_on = VIPS_FAIL_ON_TRUNCATED;
    VipsImage *out = nullptr;
    int status = -1;
    switch (codec) {
    case Codec::Png:
        status = vips_pngload_buffer(data, size, &out, "access", access, "fail_on", fail_on, nullptr);
        break;
    case Codec::Jpeg:
        // Only a whole decode needs the end; a header read of a cut file still gives its size.
        if (sequential && jpeg_cut_short(bytes))
            return fail("The image cannot be read");
        status = vips_jpegload_buffer(data, size, &out, "access", access, "fail_on", fail_on, nullptr);
        break;
    case Codec::Gif:
        status = vips_gifload_buffer(data, size, &out, "access", access, "fail_on", fail_on, nullptr);
        break;
    case Codec::Webp:
        status = vips_webpload_buffer(data, size, &out, "access", access, "fail_on", fail_on, nullptr);
        break;
    case Codec::Heif:
        status = vips_heifload_buffer(data, size, &out, "access", access, "fail_on", fail_on, nullptr);
        break;
    case Codec::Tiff:
        status = vips_tiffload_buffer(data, size, &out, "access", access, "fail_on", fail_on, nullptr);
        break;
    default:
        return fail("No loader for this format");
    }
    if (status != 0 || !out)
        return vips_failure("The image cannot be read");
    return Image(out);
}

int int_field(VipsImage *image, const char *name, int fallback) {
    int value = fallback;
    if (vips_image_get_typeof(image, name) && vips_image_get_int(image, name, &value) != 0) {
        vips_error_clear();
        return fallback;
    }
    return value;
}

using Region = std::unique_ptr<VipsRegion, GObjectUnref>;

// Every pixel of `image` computed on this thread, a band of rows at a time from the top, into the
// memory image `into` (its header `image`'s, made ready for writing) or, without it, into nowhere.
// Not through libvips' pool of workers: the pool may drop the error of the last strip, and with it
// a file cut off near its end. The bands are as high as the pool's, so that every step of a
// pipeline holds a band, never the whole image.
Status pull(VipsImage *image, VipsImage *into) {
    Region from(vips_region_new(image));
    Region to(into ? vips_region_new(into) : nullptr);
    if (!from || (into && !to))
        return vips_failure("The image cannot be decoded");
    int tile_width = 0, tile_height = 0, rows = 0;
    vips_get_tile_size(image, &tile_width, &tile_height, &rows);
    rows = std::max(rows, 1);
    const int width = vips_image_get_width(image), height = vips_image_get_height(image);
    for (int top = 0; top < height; top += rows) {
        VipsRect band{0, top, width, std::min(rows, height - top)};
        const int status = into ? (vips_region_image(to.get(), &band) != 0
                                       ? -1
                                       : vips_region_prepare_to(from.get(), to.get(), &band, 0, top))
                                : vips_region_prepare(from.get(), &band);
        if (status != 0)
            return vips_failure("The image cannot be decoded");
    }
    return {};
}

// Every pixel of `image` in memory, computed by pull.
Result<Image> pulled(VipsImage *image) {
    Image memory(vips_image_new_memory());
    if (!memory || vips_image_pipelinev(memory.get(), VIPS_DEMAND_STYLE_THINSTRIP, image, nullptr) != 0 ||
        vips_image_write_prepare(memory.get()) != 0)
        return vips_failure("The image cannot be decoded");
    LX_TRY(pull(image, memory.get()));
    return memory;
}

// librsvg, without a base file or URI, so that an SVG cannot pull in anything outside itself.
using Svg = std::unique_ptr<RsvgHandle, GObjectUnref>;
Result<Svg> open_svg(std::string_view bytes) {
    GInputStream *stream = g_memory_input_stream_new_from_data(bytes.data(), bytes.size(), nullptr);
    GError *error = nullptr;
    RsvgHandle *handle =
        rsvg_handle_new_from_stream_sync(stream, nullptr, RSVG_HANDLE_FLAGS_NONE, nullptr, &error);
    g_object_unref(stream);
    if (!handle) {
        std::string text =
            std::string("The SVG cannot be read") + (error ? std::string(": ") + error->message : "");
        if (error)
            g_error_free(error);
        return fail(text);
    }
    return Svg(handle);
}

// A side in CSS pixels, rounded up so that a fraction over a limit stays over it; 0 for a side that
// is not a positive finite number.
std::uint64_t svg_side(double value) {
    if (!std::isfinite(value) || value <= 0)
        return 0;
    if (value >= 1e15)
        return static_cast<std::uint64_t>(1e15);
    return static_cast<std::uint64_t>(std::ceil(value));
}

Result<Header> svg_header(std::string_view bytes) {
    auto svg = LX_TRY(open_svg(bytes));
    rsvg_handle_set_dpi(svg.get(), 96);
    double width = 0, height = 0;
    if (!rsvg_handle_get_intrinsic_size_in_pixels(svg.get(), &width, &height)) {
        // Relative sizes (the default "100%") leave the view box as the picture's own size.
        gboolean has_box = FALSE;
        RsvgRectangle box{};
        rsvg_handle_get_intrinsic_dimensions(svg.get(), nullptr, nullptr, nullptr, nullptr, &has_box, &box);
        if (!has_box)
            return fail("The SVG gives no size");
        width = box.width;
        height = box.height;
    }
    Header header;
    header.width = svg_side(width);
    header.height = svg_side(height);
    return header;
}

// gdk-pixbuf's loader of exactly that format, never its guessing.
using Pixbuf = std::unique_ptr<GdkPixbuf, GObjectUnref>;
Result<Pixbuf> open_pixbuf(std::string_view bytes, Codec codec) {
    GError *error = nullptr;
    GdkPixbufLoader *loader = gdk_pixbuf_loader_new_with_type(codec == Codec::Bmp ? "bmp" : "ico", &error);
    if (!loader) {
        if (error)
            g_error_free(error);
        return fail(std::string(UNAVAILABLE));
    }
    bool ok =
        gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar *>(bytes.data()), bytes.size(), &error);
    if (error) {
        g_error_free(error);
        error = nullptr;
    }
    ok = gdk_pixbuf_loader_close(loader, &error) && ok;
    if (error)
        g_error_free(error);
    GdkPixbuf *pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf)
        g_object_ref(pixbuf);
    g_object_unref(loader);
    Pixbuf owned(pixbuf);
    if (!ok || !owned)
        return fail("The image cannot be read");
    return owned;
}

// The pixbuf's rows copied into a libvips image (rows of a pixbuf may be padded).
Result<Image> image_from(GdkPixbuf *pixbuf) {
    const int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
    const int bands = gdk_pixbuf_get_n_channels(pixbuf), stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar *pixels = gdk_pixbuf_read_pixels(pixbuf);
    const std::size_t row = static_cast<std::size_t>(width) * bands;
    std::string packed(row * height, '\0');
    for (int y = 0; y < height; ++y)
        std::memcpy(packed.data() + row * y, pixels + static_cast<std::size_t>(stride) * y, row);
    VipsImage *image = vips_image_new_from_memory_copy(packed.data(), packed.size(), width, height, bands,
                                                       VIPS_FORMAT_UCHAR);
    if (!image)
        return vips_failure("The image cannot be read");
    return Image(image);
}

Result<std::string> png_of(VipsImage *image) {
    void *buffer = nullptr;
    std::size_t length = 0;
    if (vips_pngsave_buffer(image, &buffer, &length, nullptr) != 0)
        return vips_failure("The image cannot be written as PNG");
    std::string png(static_cast<const char *>(buffer), length);
    g_free(buffer);
    return png;
}

Result<Header> header_of(std::string_view bytes, Codec codec) {
    if (codec == Codec::Svg)
        return svg_header(bytes);
    auto image = LX_TRY(open(bytes, codec, false));
    Header header;
    header.width = static_cast<std::uint64_t>(vips_image_get_width(image.get()));
    header.height = static_cast<std::uint64_t>(vips_image_get_height(image.get()));
    header.orientation = int_field(image.get(), VIPS_META_ORIENTATION, 1);
    header.pages = int_field(image.get(), VIPS_META_N_PAGES, 1);
    return header;
}

Status decode_all(std::string_view bytes, Codec codec) {
    if (codec == Codec::Svg) { // librsvg parsed the whole document to read its size
        LX_TRY(svg_header(bytes));
        return {};
    }
    if (codec == Codec::Bmp || codec == Codec::Ico) {
        LX_TRY(open_pixbuf(bytes, codec));
        return {};
    }
    auto image = LX_TRY(open(bytes, codec, true));
    return pull(image.get(), nullptr);
}

Result<std::string> convert_to_png(std::string_view bytes, Codec codec) {
    if (codec == Codec::Svg)
        return fail("No loader for this format");
    if (codec == Codec::Bmp || codec == Codec::Ico) {
        auto pixbuf = LX_TRY(open_pixbuf(bytes, codec));
        auto image = LX_TRY(image_from(pixbuf.get()));
        return png_of(image.get());
    }
    auto image = LX_TRY(open(bytes, codec, true));
    return png_of(image.get());
}

Result<Image> shrunk(std::string_view bytes, Codec codec, int size) {
    if (!started())
        return fail(std::string(UNAVAILABLE));
    if (codec == Codec::Svg)
        return fail("No loader for this format");
    VipsImage *out = nullptr;
    if (codec == Codec::Bmp || codec == Codec::Ico) {
        auto pixbuf = LX_TRY(open_pixbuf(bytes, codec));
        auto image = LX_TRY(image_from(pixbuf.get()));
        if (vips_thumbnail_image(image.get(), &out, size, "size", VIPS_SIZE_DOWN, nullptr) != 0)
            return vips_failure("The thumbnail cannot be made");
    } else {
        // The signature test has chosen the format already; with the untrusted loaders blocked,
        // the loader found here is the trusted one of that format.
        if (vips_thumbnail_buffer(const_cast<char *>(bytes.data()), bytes.size(), &out, size, "size",
                                  VIPS_SIZE_DOWN, nullptr) != 0)
            return vips_failure("The thumbnail cannot be made");
    }
    return Image(out);
}

Result<std::string> thumbnail(std::string_view bytes, Codec codec, int size) {
    auto image = LX_TRY(shrunk(bytes, codec, size));
    return png_of(image.get());
}

Result<Pixels> thumbnail_pixels(std::string_view bytes, Codec codec, int size) {
    auto image = LX_TRY(shrunk(bytes, codec, size));
    VipsImage *out = nullptr;
    if (vips_image_hasalpha(image.get())) {
        VipsArrayDouble *white = vips_array_double_newv(1, 255.0);
        const int flattened = vips_flatten(image.get(), &out, "background", white, nullptr);
        vips_area_unref(VIPS_AREA(white));
        if (flattened != 0)
            return vips_failure("The image cannot be decoded");
        image.reset(out);
    }
    if (vips_colourspace(image.get(), &out, VIPS_INTERPRETATION_sRGB, nullptr) != 0)
        return vips_failure("The image cannot be decoded");
    image.reset(out);
    if (vips_cast_uchar(image.get(), &out, nullptr) != 0)
        return vips_failure("The image cannot be decoded");
    image.reset(out);
    if (vips_image_get_bands(image.get()) != 3) {
        // sRGB with a band past the colour ones (an extra channel the loader kept): the first three.
        if (vips_extract_band(image.get(), &out, 0, "n", 3, nullptr) != 0)
            return vips_failure("The image cannot be decoded");
        image.reset(out);
    }
    std::size_t length = 0;
    void *memory = vips_image_write_to_memory(image.get(), &length);
    if (!memory)
        return vips_failure("The image cannot be decoded");
    Pixels pixels;
    pixels.width = static_cast<std::uint32_t>(vips_image_get_width(image.get()));
    pixels.height = static_cast<std::uint32_t>(vips_image_get_height(image.get()));
    pixels.rgb.assign(static_cast<const char *>(memory), length);
    g_free(memory);
    if (pixels.rgb.size() != std::size_t{pixels.width} * pixels.height * 3)
        return fail("The image cannot be decoded");
    return pixels;
}

Result<Grey> grey_of(std::string_view bytes, Codec codec) {
    if (codec == Codec::Svg)
        return fail("No loader for this format");
    Image image;
    if (codec == Codec::Bmp || codec == Codec::Ico) {
        auto pixbuf = LX_TRY(open_pixbuf(bytes, codec));
        image = LX_TRY(image_from(pixbuf.get()));
    } else {
        image = LX_TRY(open(bytes, codec, true));
    }
    auto step = [&](auto &&operation) -> Status {
        VipsImage *out = nullptr;
        if (operation(image.get(), &out) != 0 || !out)
            return vips_failure("The image cannot be decoded");
        image.reset(out);
        return {};
    };
    // Samples first, a pixel at a time as the file streams in; the turn upright, which must see the
    // whole image, after the grey samples are in memory (a byte a pixel, not the file's own depth).
    LX_TRY(step([](VipsImage *in, VipsImage **out) {
        return vips_colourspace(in, out, VIPS_INTERPRETATION_B_W, nullptr);
    }));
    // Deeper samples keep their top eight bits.
    LX_TRY(step(
        [](VipsImage *in, VipsImage **out) { return vips_cast_uchar(in, out, "shift", TRUE, nullptr); }));
    if (vips_image_hasalpha(image.get())) {
        VipsArrayDouble *white = vips_array_double_newv(1, 255.0);
        const Status flattened = step([&](VipsImage *in, VipsImage **out) {
            return vips_flatten(in, out, "background", white, nullptr);
        });
        vips_area_unref(VIPS_AREA(white));
        LX_TRY(flattened);
    }
    LX_TRY(step([](VipsImage *in, VipsImage **out) { return vips_extract_band(in, out, 0, nullptr); }));
    LX_TRY(step([](VipsImage *in, VipsImage **out) { return vips_cast_uchar(in, out, nullptr); }));
    image = LX_TRY(pulled(image.get()));
    LX_TRY(step([](VipsImage *in, VipsImage **out) { return vips_autorot(in, out, nullptr); }));
    Grey grey;
    grey.width = static_cast<std::uint32_t>(vips_image_get_width(image.get()));
    grey.height = static_cast<std::uint32_t>(vips_image_get_height(image.get()));
    std::size_t size = 0;
    void *memory = vips_image_write_to_memory(image.get(), &size);
    if (!memory)
        return vips_failure("The image cannot be decoded");
    grey.samples.assign(static_cast<const char *>(memory), size);
    g_free(memory);
    if (grey.samples.size() != std::size_t(grey.width) * grey.height)
        return fail("The image cannot be decoded");
    return grey;
}

std::optional<Codec> container(std::string_view bytes) {
    if (!started() || bytes.empty())
        return std::nullopt;
    if (vips_foreign_is_a_buffer("tiffload_buffer", bytes.data(), bytes.size()))
        return Codec::Tiff;
    if (vips_foreign_is_a_buffer("heifload_buffer", bytes.data(), bytes.size()))
        return Codec::Heif;
    return std::nullopt;
}

std::string versions() {
    std::string text = "libvips ";
    text += started() ? vips_version_string() : "unavailable";
    text += " librsvg " + std::to_string(rsvg_major_version) + "." + std::to_string(rsvg_minor_version) +
            "." + std::to_string(rsvg_micro_version);
    text += std::string(" gdk-pixbuf ") + gdk_pixbuf_version;
    return text;
}

// ---- Pictures: whole images decoded into memory.

// `out` is read after the call that fills it: a reference, since arguments are evaluated in no set order.
Result<Image> run(int status, VipsImage *&out, std::string_view what) {
    if (status != 0 || !out) {
        if (out)
            g_object_unref(out);
        return vips_failure(what);
    }
    return Image(out);
}

Result<Image> in_memory(VipsImage *image) {
    VipsImage *copy = vips_image_copy_memory(image);
    if (!copy)
        return vips_failure("The image cannot be decoded");
    return Image(copy);
}

} // namespace

struct Raster {
    explicit Raster(Image held) : image(std::move(held)) {}
    Image image;
};

namespace {

VipsImage *raster_of(const Picture &picture) {
    return picture.pixels->image.get();
}

// The size a loader read from the header, checked before a pixel is decoded.
Status within(VipsImage *header, const DecodeLimits &limits) {
    const std::uint64_t width = static_cast<std::uint64_t>(vips_image_get_width(header));
    const std::uint64_t height = static_cast<std::uint64_t>(vips_image_get_height(header));
    if (width > limits.max_side || height > limits.max_side)
        return fail("The image is larger than the decoder allows");
    const std::uint64_t needed =
        width * height * static_cast<std::uint64_t>(vips_image_get_bands(header)) *
        static_cast<std::uint64_t>(vips_format_sizeof(vips_image_get_format(header)));
    if (needed > limits.max_bytes)
        return fail("The image needs more memory than the decoder allows");
    return {};
}

Result<Picture> decode_whole(std::string_view bytes, Codec codec, const DecodeLimits &limits) {
    if (codec != Codec::Png && codec != Codec::Jpeg && codec != Codec::Webp)
        return fail("No loader for this format");
    auto image = LX_TRY(open(bytes, codec, true));
    VipsImage *header = image.get();
    LX_TRY(within(header, limits));
    const int orientation = int_field(header, VIPS_META_ORIENTATION, 1);
    auto decoded = LX_TRY(pulled(header));
    if (orientation > 1 && orientation <= 8) {
        VipsImage *upright = nullptr;
        auto turned = LX_TRY(run(vips_autorot(decoded.get(), &upright, nullptr), upright,
                                 "The image cannot be turned upright"));
        decoded = LX_TRY(in_memory(turned.get()));
    }
    // The pixels are upright now; a tag left behind would turn them a second time when saved.
    vips_image_remove(decoded.get(), VIPS_META_ORIENTATION);
    Picture picture;
    picture.width = static_cast<std::uint32_t>(vips_image_get_width(decoded.get()));
    picture.height = static_cast<std::uint32_t>(vips_image_get_height(decoded.get()));
    picture.codec = codec;
    picture.pixels = std::make_shared<const Raster>(std::move(decoded));
    return picture;
}

// A JPEG's pixels at up to an eighth of each side, where its decoder scales the transform down:
// every entropy-coded unit, where damage and a cut-off file show, is still read and checked.
// libvips rounds a shrunk side down where the decoder rounds up, so that a side the shrink does not
// divide would leave the last rows unread (and a side under it no image at all): the shrink is one
// that divides both.
Status jpeg_decodes(std::string_view bytes, int width, int height) {
    int shrink = 8;
    while (shrink > 1 && (width % shrink != 0 || height % shrink != 0))
        shrink /= 2;
    if (jpeg_cut_short(bytes))
        return fail("The image cannot be read");
    VipsImage *out = nullptr;
    if (vips_jpegload_buffer(const_cast<char *>(bytes.data()), bytes.size(), &out, "shrink", shrink, "access",
                             VIPS_ACCESS_SEQUENTIAL, "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr) != 0 ||
        !out)
        return vips_failure("The image cannot be read");
    Image image(out);
    return pull(image.get(), nullptr);
}

Result<Header> check_whole(std::string_view bytes, Codec codec, const DecodeLimits &limits) {
    if (codec != Codec::Jpeg) {
        const Picture picture = LX_TRY(decode_whole(bytes, codec, limits));
        Header header;
        header.width = picture.width;
        header.height = picture.height;
        return header;
    }
    auto image = LX_TRY(open(bytes, codec, true));
    LX_TRY(within(image.get(), limits));
    LX_TRY(jpeg_decodes(bytes, vips_image_get_width(image.get()), vips_image_get_height(image.get())));
    Header header;
    header.width = static_cast<std::uint64_t>(vips_image_get_width(image.get()));
    header.height = static_cast<std::uint64_t>(vips_image_get_height(image.get()));
    // Orientations 5 to 8 turn the image a quarter: upright, its sides swap.
    const int orientation = int_field(image.get(), VIPS_META_ORIENTATION, 1);
    if (orientation >= 5 && orientation <= 8)
        std::swap(header.width, header.height);
    return header;
}

// 8-bit sRGB with an alpha band (255 where the image has none).
Result<Image> rgba8(VipsImage *image) {
    VipsImage *out = nullptr;
    auto srgb = LX_TRY(run(vips_colourspace(image, &out, VIPS_INTERPRETATION_sRGB, nullptr), out,
                           "The image cannot be converted"));
    Image current = std::move(srgb);
    if (vips_image_get_format(current.get()) != VIPS_FORMAT_UCHAR) {
        out = nullptr;
        current = LX_TRY(run(vips_cast(current.get(), &out, VIPS_FORMAT_UCHAR, nullptr), out,
                             "The image cannot be converted"));
    }
    if (vips_image_get_bands(current.get()) == 3) {
        out = nullptr;
        current = LX_TRY(run(vips_bandjoin_const1(current.get(), &out, 255, nullptr), out,
                             "The image cannot be converted"));
    }
    if (vips_image_get_bands(current.get()) != 4)
        return fail("The image cannot be converted");
    return current;
}

Result<bool> has_translucency(const Picture &picture) {
    VipsImage *image = raster_of(picture);
    if (!vips_image_hasalpha(image))
        return false;
    auto rgba = LX_TRY(rgba8(image));
    VipsImage *alpha = nullptr;
    auto band =
        LX_TRY(run(vips_extract_band(rgba.get(), &alpha, 3, nullptr), alpha, "The image cannot be read"));
    double lowest = 255;
    if (vips_min(band.get(), &lowest, nullptr) != 0)
        return vips_failure("The image cannot be read");
    return lowest < 255;
}

// Exactly width x height with a Lanczos-3 kernel, alpha premultiplied so that transparent pixels
// lend no colour to their neighbours.
Result<Image> scaled(VipsImage *image, std::uint32_t width, std::uint32_t height) {
    const int from_w = vips_image_get_width(image), from_h = vips_image_get_height(image);
    if (static_cast<std::uint32_t>(from_w) == width && static_cast<std::uint32_t>(from_h) == height) {
        g_object_ref(image);
        return Image(image);
    }
    const VipsBandFormat format = vips_image_get_format(image);
    const bool alpha = vips_image_hasalpha(image);
    Image current;
    VipsImage *out = nullptr;
    if (alpha) {
        current = LX_TRY(run(vips_premultiply(image, &out, nullptr), out, "The image cannot be scaled"));
    } else {
        g_object_ref(image);
        current = Image(image);
    }
    out = nullptr;
    current =
        LX_TRY(run(vips_resize(current.get(), &out, static_cast<double>(width) / from_w, "vscale",
                               static_cast<double>(height) / from_h, "kernel", VIPS_KERNEL_LANCZOS3, nullptr),
                   out, "The image cannot be scaled"));
    if (alpha) {
        out = nullptr;
        current =
            LX_TRY(run(vips_unpremultiply(current.get(), &out, nullptr), out, "The image cannot be scaled"));
    }
    if (vips_image_get_format(current.get()) != format) {
        out = nullptr;
        current =
            LX_TRY(run(vips_cast(current.get(), &out, format, nullptr), out, "The image cannot be scaled"));
    }
    // Rounding of the scale may leave a side one pixel off: the edge pixels are repeated or cut.
    if (static_cast<std::uint32_t>(vips_image_get_width(current.get())) != width ||
        static_cast<std::uint32_t>(vips_image_get_height(current.get())) != height) {
        out = nullptr;
        current = LX_TRY(run(vips_embed(current.get(), &out, 0, 0, static_cast<int>(width),
                                        static_cast<int>(height), "extend", VIPS_EXTEND_COPY, nullptr),
                             out, "The image cannot be scaled"));
    }
    return current;
}

// `buffer` and `length` are read after the saver filled them (references: no set argument order).
Result<std::string> saved(int status, void *&buffer, std::size_t &length, std::string_view what) {
    if (status != 0) {
        g_free(buffer);
        return vips_failure(what);
    }
    std::string bytes(static_cast<const char *>(buffer), length);
    g_free(buffer);
    return bytes;
}

Result<std::string> encode_whole(const Picture &picture, Codec codec, std::uint32_t width,
                                 std::uint32_t height, int quality) {
    auto image = LX_TRY(scaled(raster_of(picture), width, height));
    void *buffer = nullptr;
    std::size_t length = 0;
    switch (codec) {
    case Codec::Png:
        return saved(vips_pngsave_buffer(image.get(), &buffer, &length, nullptr), buffer, length,
                     "The image cannot be written as PNG");
    case Codec::Webp:
        return saved(vips_webpsave_buffer(image.get(), &buffer, &length, "lossless", TRUE, nullptr), buffer,
                     length, "The image cannot be written as WebP");
    case Codec::Jpeg: {
        VipsImage *out = nullptr;
        auto srgb = LX_TRY(run(vips_colourspace(image.get(), &out, VIPS_INTERPRETATION_sRGB, nullptr), out,
                               "The image cannot be converted"));
        Image current = std::move(srgb);
        if (vips_image_hasalpha(current.get())) {
            VipsArrayDouble *white = vips_array_double_newv(1, 255.0);
            out = nullptr;
            auto flat = run(vips_flatten(current.get(), &out, "background", white, nullptr), out,
                            "The image cannot be converted");
            vips_area_unref(VIPS_AREA(white));
            current = LX_TRY(std::move(flat));
        }
        if (vips_image_get_format(current.get()) != VIPS_FORMAT_UCHAR) {
            out = nullptr;
            current = LX_TRY(run(vips_cast(current.get(), &out, VIPS_FORMAT_UCHAR, nullptr), out,
                                 "The image cannot be converted"));
        }
        return saved(vips_jpegsave_buffer(current.get(), &buffer, &length, "Q", quality, nullptr), buffer,
                     length, "The image cannot be written as JPEG");
    }
    default:
        return fail("No writer for this format");
    }
}

Result<std::string> flatten_jpeg(const Picture &picture, std::uint32_t width, std::uint32_t height,
                                 int quality) {
    auto image = LX_TRY(scaled(raster_of(picture), width, height));
    auto rgba = LX_TRY(rgba8(image.get()));
    std::size_t size = 0;
    void *memory = vips_image_write_to_memory(rgba.get(), &size);
    if (!memory)
        return vips_failure("The image cannot be converted");
    const std::size_t pixels = size / 4;
    std::string rgb(pixels * 3, '\0');
    const auto *in = static_cast<const unsigned char *>(memory);
    for (std::size_t i = 0; i < pixels; ++i) {
        const unsigned a = in[4 * i + 3];
        for (int c = 0; c < 3; ++c)
            rgb[3 * i + c] = static_cast<char>((in[4 * i + c] * a + 255 * (255 - a)) / 255);
    }
    g_free(memory);
    VipsImage *flat = vips_image_new_from_memory_copy(rgb.data(), rgb.size(), static_cast<int>(width),
                                                      static_cast<int>(height), 3, VIPS_FORMAT_UCHAR);
    if (!flat)
        return vips_failure("The image cannot be converted");
    Image owned(flat);
    void *buffer = nullptr;
    std::size_t length = 0;
    return saved(vips_jpegsave_buffer(owned.get(), &buffer, &length, "Q", quality, nullptr), buffer, length,
                 "The image cannot be written as JPEG");
}

constexpr Backend BACKEND{header_of, decode_all,       convert_to_png,   thumbnail,    container,
                          versions,  decode_whole,     has_translucency, encode_whole, flatten_jpeg,
                          grey_of,   thumbnail_pixels, check_whole,      started};

} // namespace

} // namespace platform::imaging

extern "C" __attribute__((visibility("default"))) const platform::imaging::Backend *
lanternix_imaging_backend() {
    return &platform::imaging::BACKEND;
}
