// The engines behind platform::imaging, built as the module "lanternix-imaging.so": libvips for the
// raster formats, librsvg for SVG sizes, gdk-pixbuf for BMP and ICO. It uses nothing of the core
// but the header-only Result type, so it loads into any of our executables.
//
// libvips runs with its untrusted loaders blocked and its operation cache off: every image here
// comes from outside, and a cache would only keep decoded pixels of images nobody asks for again.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <librsvg/rsvg.h>
#include <vips/vips.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>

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
    // The average pulls every pixel through once in strips, so memory stays a few rows deep.
    double average = 0;
    if (vips_avg(image.get(), &average, nullptr) != 0)
        return vips_failure("The image cannot be decoded");
    return {};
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

Result<std::string> thumbnail(std::string_view bytes, Codec codec, int size) {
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
    Image owned(out);
    return png_of(owned.get());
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

constexpr Backend BACKEND{header_of, decode_all, convert_to_png, thumbnail, container, versions};

} // namespace

} // namespace platform::imaging

extern "C" __attribute__((visibility("default"))) const platform::imaging::Backend *
lanternix_imaging_backend() {
    return &platform::imaging::BACKEND;
}
