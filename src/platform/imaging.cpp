/*
 * Answers image queries partly by itself and partly through a loaded module. Sizes of BMP and ICO
 * data are read here byte by byte, and signatures are matched here too, so both work with no
 * module present. The other image calls fetch the module's function table and forward their
 * arguments unchanged; without a table they return an error, an empty optional or a fixed text.
 * The header readers also serve each other: the ICO reader asks the PNG reader about embedded
 * images, and the signature test asks the BMP and ICO readers to confirm a weak match.
 */
#include "platform/imaging.h"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/module_loader.h"

namespace platform::imaging {

namespace {

constexpr const char *MODULE = "lanternix-imaging.so";
constexpr const char *ENTRY = "lanternix_imaging_backend";

const Backend *backend() {
    return loaded_backend<Backend>(MODULE, ENTRY);
}

// No bounds check here or in the two readers below: the caller must have checked the size first.
// The casts matter because a plain char may be signed, and a byte of 0xFF would then spread ones
// over the higher bits. Bytes 34 12 (hex) give 0x1234.
std::uint32_t le16(std::string_view b, std::size_t at) {
    return static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8;
}
std::uint32_t le32(std::string_view b, std::size_t at) {
    return le16(b, at) | le16(b, at + 2) << 16;
}
std::uint32_t be32(std::string_view b, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value = value << 8 | static_cast<unsigned char>(b[at + i]);
    return value;
}

constexpr std::string_view PNG_SIGNATURE("\x89PNG\r\n\x1a\n", 8);

} // namespace

std::optional<Header> png_header(std::string_view b) {
    // 24 bytes reach exactly to the end of the height: 8 of signature, 4 of chunk length, 4 of
    // chunk type and 4 for each side. Sides of zero are passed on, not refused.
    if (b.size() < 24 || b.substr(0, 8) != PNG_SIGNATURE || b.substr(12, 4) != "IHDR")
        return std::nullopt;
    Header header;
    header.width = be32(b, 16);
    header.height = be32(b, 20);
    return header;
}

std::optional<Header> bmp_header(std::string_view b) {
    // 18 bytes are just enough to read the info header's size at offset 14, which decides how the
    // sides are stored.
    if (b.size() < 18 || b.substr(0, 2) != "BM")
        return std::nullopt;
    const std::uint32_t info = le32(b, 14);
    Header header;
    if (info == 12) { // OS/2 core header: unsigned 16-bit sides
        if (b.size() < 26)
            return std::nullopt;
        header.width = le16(b, 18);
        header.height = le16(b, 20);
        return header;
    }
    if (info < 16 || b.size() < 26)
        return std::nullopt;
    // Signed sides: a negative height means rows run top-down; a negative width is malformed.
    const auto width = static_cast<std::int32_t>(le32(b, 18));
    // Widened to 64 bits before the sign is dropped below: -2147483648 has no positive counterpart
    // in 32 bits, but here becomes 2147483648.
    const auto height = static_cast<std::int64_t>(static_cast<std::int32_t>(le32(b, 22)));
    if (width < 0)
        return std::nullopt;
    header.width = static_cast<std::uint64_t>(width);
    header.height = static_cast<std::uint64_t>(height < 0 ? -height : height);
    return header;
}

std::optional<Header> ico_header(std::string_view b) {
    if (b.size() < 6 || le16(b, 0) != 0 || le16(b, 2) != 1)
        return std::nullopt;
    const std::size_t count = le16(b, 4);
    // The whole directory, 16 bytes an entry after the 6-byte head, must be present, so the loop
    // can read any entry unchecked. Two entries need 38 bytes.
    if (count == 0 || b.size() < 6 + 16 * count)
        return std::nullopt;
    // The decoder shows the largest entry; an entry that holds a PNG is as large as its own header
    // says, whatever its directory bytes claim (they stop at 256).
    Header best;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t entry = 6 + 16 * i;
        std::uint64_t width = static_cast<unsigned char>(b[entry]);
        std::uint64_t height = static_cast<unsigned char>(b[entry + 1]);
        // A side is stored in one byte, so 256 is written as 0.
        width = width ? width : 256;
        height = height ? height : 256;
        const std::size_t offset = le32(b, entry + 12);
        // An offset past the end leaves the directory's size standing; it also must not reach
        // substr, which would throw.
        if (offset < b.size())
            if (auto png = png_header(b.substr(offset))) {
                width = png->width;
                height = png->height;
            }
        // Starting from 0 x 0, the first entry always replaces the initial value, and of equal
        // areas the later one wins. Two 32-bit sides multiply without overflow in 64 bits.
        if (width * height >= best.width * best.height) {
            best.width = width;
            best.height = height;
        }
    }
    return best;
}

Result<Header> header(std::string_view bytes, Codec codec) {
    // Answered before the module is asked for, so these two formats give their size even when it
    // cannot be loaded.
    if (codec == Codec::Bmp || codec == Codec::Ico) {
        auto read = codec == Codec::Bmp ? bmp_header(bytes) : ico_header(bytes);
        if (!read)
            return fail("Not a readable image header");
        return *read;
    }
    const Backend *engine = backend();
    if (!engine)
        return fail(std::string(UNAVAILABLE));
    return engine->header(bytes, codec);
}

Status decode(std::string_view bytes, Codec codec) {
    const Backend *engine = backend();
    if (!engine)
        return fail(std::string(UNAVAILABLE));
    return engine->decode(bytes, codec);
}

Result<std::string> to_png(std::string_view bytes, Codec codec) {
    const Backend *engine = backend();
    if (!engine)
        return fail(std::string(UNAVAILABLE));
    return engine->to_png(bytes, codec);
}

Result<std::string> thumbnail_png(std::string_view bytes, Codec codec, int size) {
    const Backend *engine = backend();
    if (!engine)
        return fail(std::string(UNAVAILABLE));
    return engine->thumbnail_png(bytes, codec, size);
}

Result<Grey> grey(std::string_view bytes, Codec codec) {
    const Backend *engine = backend();
    if (!engine)
        return fail(std::string(UNAVAILABLE));
    return engine->grey(bytes, codec);
}

Result<Pixels> thumbnail_pixels(std::string_view bytes, Codec codec, int size) {
    const Backend *engine = backend();
    if (!engine)
        return fail(std::string(UNAVAILABLE));
    return engine->thumbnail_pixels(bytes, codec, size);
}

std::optional<Codec> detect_container(std::string_view bytes) {
    const Backend *engine = backend();
    // A module that cannot be loaded looks the same to the caller as bytes that nothing
    // recognised.
    return engine ? engine->detect_container(bytes) : std::nullopt;
}

std::optional<Codec> sniff(std::string_view b) {
    if (b.starts_with(PNG_SIGNATURE))
        return Codec::Png;
    if (b.starts_with("\xff\xd8\xff"))
        return Codec::Jpeg;
    if (b.starts_with("GIF87a") || b.starts_with("GIF89a"))
        return Codec::Gif;
    // RIFF is a container shared with other formats such as WAV, so the form type at offset 8 has
    // to match as well.
    if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP")
        return Codec::Webp;
    if (b.starts_with("II*") && b.size() >= 4 && b[3] == '\0')
        return Codec::Tiff;
    // The explicit length keeps the zero byte in the pattern; as a plain C string it would end
    // after "MM" and match far too much.
    if (b.starts_with(std::string_view("MM\0*", 4)))
        return Codec::Tiff;
    // Two letters are a weak signature: a text starting with "BMW" has them too. The header must
    // also be well formed before the format is named, and the ICO test below does the same.
    if (b.starts_with("BM") && bmp_header(b))
        return Codec::Bmp;
    if (b.starts_with(std::string_view("\0\0\1\0", 4)) && ico_header(b))
        return Codec::Ico;
    return std::nullopt;
}

Result<Picture> decode_picture(std::string_view bytes, Codec codec, const DecodeLimits &limits) {
    const Backend *engine = backend();
    if (!engine)
        return fail(std::string(UNAVAILABLE));
    return engine->decode_picture(bytes, codec, limits);
}

Result<Header> check_picture(std::string_view bytes, Codec codec, const DecodeLimits &limits) {
    const Backend *engine = backend();
    if (!engine)
        return fail(std::string(UNAVAILABLE));
    return engine->check_picture(bytes, codec, limits);
}

Result<bool> translucent(const Picture &picture) {
    const Backend *engine = backend();
    // A picture without pixels, such as a default-constructed one, gets the same error as a
    // missing module, so the engine is never handed a null raster here or in the two encoders
    // below.
    if (!engine || !picture.pixels)
        return fail(std::string(UNAVAILABLE));
    return engine->translucent(picture);
}

Result<std::string> encode_picture(const Picture &picture, Codec codec, std::uint32_t width,
                                   std::uint32_t height, int quality) {
    const Backend *engine = backend();
    if (!engine || !picture.pixels)
        return fail(std::string(UNAVAILABLE));
    return engine->encode_picture(picture, codec, width, height, quality);
}

Result<std::string> flattened_jpeg(const Picture &picture, std::uint32_t width, std::uint32_t height,
                                   int quality) {
    const Backend *engine = backend();
    if (!engine || !picture.pixels)
        return fail(std::string(UNAVAILABLE));
    return engine->flattened_jpeg(picture, width, height, quality);
}

std::string engine_versions() {
    const Backend *engine = backend();
    return engine ? engine->versions() : std::string("unavailable");
}

void start_early() {
    static std::once_flag once;
    // The lambda catches a failed thread start and returns normally, which still counts as the one
    // run: later calls do not try again.
    std::call_once(once, [] {
        try {
            // Joined when the process ends, so that a start still running then is not cut off in
            // the middle of the libraries' set-up.
            static std::jthread starting([] {
                if (const Backend *engine = backend())
                    engine->start();
            });
        } catch (const std::system_error &) {
            // No thread to spare: the first use starts the decoder, as without this call.
        }
    });
}

} // namespace platform::imaging
