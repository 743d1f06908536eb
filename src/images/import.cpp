/*
 * Decides which bytes may enter the editor as an image, in what form and under what file name.
 * Delivered bytes pass through check, which finds the format by signature, has the platform's
 * imaging code read size and pixels, and converts to PNG what has no known signature. data_url and
 * decode are the two directions of the text form, while to_json and parse_draft carry a draft
 * through JSON. The gates combine build flags with the window's label. Nothing here keeps state,
 * and refusals are returned as error codes.
 */
#include "images/import.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "context/build_info.h"
#include "support/base64.h"
#include "support/text.h"
#include "support/unicode.h"
#include "support/utf8.h"
#include "windows/labels.h"

namespace image_import {

namespace {

constexpr std::string_view PREFIX = "workspace.assetPreview.import";
constexpr std::string_view INVALID = "image_import_invalid";
constexpr std::string_view TOO_LARGE = "image_import_too_large";

bool starts(std::string_view bytes, std::string_view signature) {
    return bytes.starts_with(signature);
}

} // namespace

// ---- Records

void to_json(support::Json &json, const Import &import) {
    // The page tells the two shapes apart by "kind": an error carries just its reason, an image
    // never carries one.
    json = support::Json::object();
    if (import.kind == Import::Kind::error) {
        json["kind"] = "error";
        json["reason"] = import.reason;
        return;
    }
    json["kind"] = "image";
    json["id"] = import.id;
    json["name"] = import.name;
    json["data"] = import.data;
    json["source"] = import.source;
}

void to_json(support::Json &json, const ImageDraft &draft) {
    json = support::Json::object();
    json["id"] = draft.id;
    json["name"] = draft.name;
    json["data"] = draft.data;
}

// Takes both JSON forms through the same three targets. Fields are tested in the order id, name,
// data, so {"id":"a","name":1} is refused for the type of name before the missing data is noticed.
Result<ImageDraft> parse_draft(std::string_view text) {
    support::RepeatedKeys repeats;
    auto json = LX_TRY(support::parse_json(text, {.repeated_keys = &repeats}));
    ImageDraft draft;
    // Runs parallel to NAMES, and its order is also the order of the array form, so reordering
    // either list would put values in the wrong fields.
    std::array<std::string *, 3> fields{&draft.id, &draft.name, &draft.data};
    constexpr std::array<std::string_view, 3> NAMES{"id", "name", "data"};
    if (json.is_array()) {
        if (json.size() != 3)
            return fail("A draft holds three values");
        for (std::size_t i = 0; i < 3; ++i) {
            if (!json[i].is_string())
                return fail("A draft holds three strings");
            *fields[i] = json[i].get<std::string>();
        }
        return draft;
    }
    if (!json.is_object())
        return fail("A draft is an object");
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string name(NAMES[i]);
        // The parsed object can no longer show that a key came twice, so the parser's list of
        // repeats is searched. Repeats of unknown keys do not refuse the draft.
        for (const auto &repeat : repeats)
            if (repeat.object.empty() && repeat.key == name)
                return fail("duplicate field `" + name + "`");
        if (!json.contains(name))
            return fail("missing field `" + name + "`");
        if (!json[name].is_string())
            return fail("invalid type of field `" + name + "`");
        *fields[i] = json[name].get<std::string>();
    }
    return draft;
}

// ---- Gates

Status require(std::string_view name) {
    // For "clipboard" this needs both "workspace.assetPreview.import.enabled" and
    // "workspace.assetPreview.import.clipboard". The name "enabled" makes both tests read the same
    // flag, which is how context asks for the main switch alone.
    if (!build_info::enabled(std::string(PREFIX) + ".enabled") ||
        !build_info::enabled(std::string(PREFIX) + "." + std::string(name)))
        return fail("image_import_disabled");
    return {};
}

bool is_editor_window(std::string_view label) {
    return window_labels::is_editor_window(label);
}

Status context(shell::App &app, std::string_view label) {
    LX_TRY_VOID(require("enabled"));
    // A wrong or closed window gets the same error as a switched-off import, so callers cannot
    // tell the cases apart.
    if (!is_editor_window(label) || !app.has_window(label))
        return fail("image_import_disabled");
    return {};
}

// ---- Formats

std::optional<Format> format(std::string_view b) {
    if (b.size() >= 8 && starts(b, std::string_view("\x89PNG\r\n\x1a\n", 8)))
        return Format{"png", "png"};
    if (starts(b, "\xff\xd8\xff"))
        return Format{"jpeg", "jpg"};
    if (starts(b, "GIF87a") || starts(b, "GIF89a"))
        return Format{"gif", "gif"};
    // Bytes 4 to 7 hold the file's length and are skipped. The size test must come first, because
    // substr throws when its start lies past the end.
    if (b.size() >= 12 && starts(b, "RIFF") && b.substr(8, 4) == "WEBP")
        return Format{"webp", "webp"};
    if (b.size() >= 12 && (b.substr(4, 8) == "ftypavif" || b.substr(4, 8) == "ftypavis"))
        return Format{"avif", "avif"};
    if (starts(b, "BM"))
        return Format{"bmp", "bmp"};
    // The explicit length matters: a view made from the bare literal would end at its first zero
    // byte, be empty and match every buffer.
    if (starts(b, std::string_view("\0\0\1\0", 4)))
        return Format{"x-icon", "ico"};
    // "<svg" anywhere in well-formed UTF-8 text (leading byte-order marks and blanks change nothing
    // about where it may appear).
    if (!b.empty() && support::is_utf8(b) && support::find_bytes(b, "<svg"))
        return Format{"svg+xml", "svg"};
    return std::nullopt;
}

// Looks up by extension, not subtype. The table covers each format that format() returns, so a new
// format there needs a row here, or it would be read as PNG.
platform::imaging::Codec codec_of(const Format &format) {
    using platform::imaging::Codec;
    static constexpr std::array<std::pair<std::string_view, Codec>, 8> CODECS{{{"png", Codec::Png},
                                                                               {"jpg", Codec::Jpeg},
                                                                               {"gif", Codec::Gif},
                                                                               {"webp", Codec::Webp},
                                                                               {"avif", Codec::Heif},
                                                                               {"bmp", Codec::Bmp},
                                                                               {"ico", Codec::Ico},
                                                                               {"svg", Codec::Svg}}};
    for (const auto &[extension, codec] : CODECS)
        if (extension == format.extension)
            return codec;
    return Codec::Png;
}

std::optional<platform::imaging::Codec> codec_for(std::string_view bytes,
                                                  const std::optional<Format> &found) {
    // The signature wins; the platform is asked about the container only when format() found
    // nothing.
    if (found)
        return codec_of(*found);
    return platform::imaging::detect_container(bytes);
}

std::string data_url(std::string_view bytes, const Format &format) {
    return "data:image/" + std::string(format.subtype) + ";base64," + support::base64_encode(bytes);
}

// The inverse of data_url, strict about the header: JPEG bytes need exactly
// "data:image/jpeg;base64", and "image/jpg" is refused. It looks at signatures only and decodes no
// pixels.
Result<DecodedImage> decode(std::string_view url) {
    const auto comma = url.find(',');
    if (comma == std::string_view::npos)
        return fail(std::string(INVALID));
    const std::string_view header = url.substr(0, comma), body = url.substr(comma + 1);
    // Tested before decoding, so an oversized body costs no second buffer.
    if (body.size() > DATA_URL_LIMIT)
        return fail(std::string(TOO_LARGE));
    // Standard base64 with its padding, nothing else (no blanks, no line breaks).
    if (body.size() % 4 != 0)
        return fail(std::string(INVALID));
    auto bytes = support::base64_decode(body);
    if (!bytes)
        return fail(std::string(INVALID));
    // Still needed after the length test: a body of 89,478,488 characters without padding passes
    // it but decodes to 67,108,866 bytes, two over IMAGE_LIMIT.
    if (bytes->size() > IMAGE_LIMIT)
        return fail(std::string(TOO_LARGE));
    auto found = format(*bytes);
    if (!found || header != "data:image/" + std::string(found->subtype) + ";base64")
        return fail(std::string(INVALID));
    // The extension views a literal, not the buffer, so moving the bytes out first does not
    // disturb it.
    return DecodedImage{std::move(*bytes), std::string(found->extension)};
}

bool is_image_path(std::string_view path) {
    // Wider than what format() knows: TIFF and HEIC files are let in by name here and turned into
    // PNG by check.
    static constexpr std::array<std::string_view, 13> EXTENSIONS = {
        "png", "jpg", "jpeg", "gif", "bmp", "ico", "svg", "tif", "tiff", "webp", "avif", "heic", "heif"};
    const std::string extension = fs::path(path).extension().string();
    // The extension includes its dot, so "photo." yields "." and is refused, as is a bare ".png",
    // which has no extension at all.
    if (extension.size() < 2 || !support::is_utf8(extension))
        return false;
    const std::string lower = support::ascii_lower(std::string_view(extension).substr(1));
    return std::find(EXTENSIONS.begin(), EXTENSIONS.end(), lower) != EXTENSIONS.end();
}

// With the dock flag on, "photo.PNG" is left to the image import; with it off, the open requests
// keep it. "mail.EML" is not kept in either case.
bool keeps_open_request(std::string_view path) {
    if (build_info::enabled(std::string(PREFIX) + ".dock") && is_image_path(path))
        return false;
    const std::string extension = fs::path(path).extension().string();
    return !support::ascii_iequal(extension, ".eml");
}

// ---- Checks

Result<CheckedImage> check(std::string bytes) {
    if (bytes.empty())
        return fail(std::string(INVALID));
    if (bytes.size() > IMAGE_LIMIT)
        return fail(std::string(TOO_LARGE));
    const auto found = format(bytes);
    if (found && found->extension == "svg" && bytes.size() > SVG_LIMIT)
        return fail(std::string(TOO_LARGE));
    // Bytes without a known signature may only be TIFF or HEIF, which are converted to PNG below.
    const auto codec = codec_for(bytes, found);
    if (!codec)
        return fail(std::string(INVALID));
    // The size comes from the header before any pixel is decoded, so a small file that claims a
    // huge picture is refused without allocating for it. Sides are pixels where the desktop's own
    // image class reported points: a high-density PNG is judged by its larger pixel size, slightly
    // more strictly than there.
    auto header = platform::imaging::header(bytes, *codec);
    if (!header)
        return fail(std::string(INVALID));
    const std::uint64_t width = header->width, height = header->height;
    // Testing the sides first bounds the product at 32,768 × 32,768, far inside 64 bits. 10,000 ×
    // 6,400 is exactly 64,000,000 and passes; 8,001 × 8,000 does not. A zero side also answers
    // "too large".
    if (width == 0 || height == 0 || width > SIDE_LIMIT || height > SIDE_LIMIT || width * height > AREA_LIMIT)
        return fail(std::string(TOO_LARGE));
    // The pixels are thrown away; this only proves that they decode. Bytes with a known signature
    // are stored unchanged.
    if (!platform::imaging::decode(bytes, *codec))
        return fail(std::string(INVALID));
    if (!found) {
        auto png = platform::imaging::to_png(bytes, *codec);
        if (!png)
            return fail(std::string(INVALID));
        bytes = std::move(*png);
        // The PNG can be larger than the compressed original, so the limit is applied again.
        if (bytes.size() > IMAGE_LIMIT)
            return fail(std::string(TOO_LARGE));
    }
    // Asked again because converted bytes had no format before; for the others it repeats the
    // first answer.
    const auto stored = format(bytes);
    if (!stored)
        return fail(std::string(INVALID));
    return CheckedImage{std::move(bytes), *stored};
}

// The extension follows the checked bytes, not the old name: "scan.heic" stored as PNG becomes
// "scan.png".
std::string offered_name(const fs::path &name_path, const Format &format) {
    std::string file = name_path.filename().string();
    if (file.empty() || !support::is_utf8(file))
        file = "Image";
    const fs::path name(file);
    std::string stem = name.stem().string();
    if (stem.empty())
        stem = "Image";
    // The first STEM_LIMIT characters, not bytes.
    std::size_t cut = 0;
    for (std::size_t count = 0; cut < stem.size() && count < STEM_LIMIT; ++count)
        support::next_char(stem, cut);
    // The cut lies after a whole character, so a long name stays valid UTF-8.
    stem.resize(cut);
    std::string own = name.extension().string();
    // The empty case is kept apart because substr(1) on an empty string throws.
    own = support::ascii_lower(own.empty() ? own : own.substr(1));
    std::string extension(format.extension);
    // "Photo.JPEG" becomes "Photo.jpeg", keeping the longer spelling; other names of JPEG images
    // end in ".jpg".
    if (extension == "jpg" && own == "jpeg")
        extension = "jpeg";
    return stem + "." + extension;
}

} // namespace image_import
