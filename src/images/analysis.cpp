/*
 * Turns an image's bytes into two facts: its measurements, or a word for why there are none, and a
 * small PNG as a data URL. Both computations pick a codec from the detected format and read the
 * header before anything else is asked of the decoder; the size rules are applied to that header.
 * The two functions taking an asset wrap these computations in the facts store, handing it a key,
 * a check for values and a function that computes one. The key includes the system and decoder
 * build, so a value made under another build is not taken for a current one.
 */
#include "images/analysis.h"

#include <sys/utsname.h>

#include "context/configuration.h"
#include "images/import.h"
#include "platform/app_paths.h"
#include "platform/imaging.h"
#include "platform/vision.h"
#include "support/base64.h"
#include "support/text.h"
#include "support/unicode.h"
#include "support/utf8.h"

namespace image_analysis {

namespace {

using support::Json;

// Both kinds go into the stored facts' keys: if what a fact holds changes, its kind must change
// too, or older values would be looked up as current.
constexpr std::string_view METADATA_KIND = "metadata-imageio-v1";
constexpr std::string_view THUMBNAIL_KIND = "thumbnail-png-v1";
constexpr std::string_view PNG_URL = "data:image/png;base64,";

// Most significant byte first, as PNG stores lengths. Neither reader checks bounds: the caller
// makes sure that four bytes remain from `at`.
std::uint32_t be32(std::string_view b, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value = value << 8 | static_cast<unsigned char>(b[at + i]);
    return value;
}
std::uint32_t le32(std::string_view b, std::size_t at) {
    std::uint32_t value = 0;
    // Runs 3, 2, 1, 0, so the last byte ends up highest: 2C 01 00 00 gives 300.
    for (std::size_t i = 4; i-- > 0;)
        value = value << 8 | static_cast<unsigned char>(b[at + i]);
    return value;
}

// Walks chunk headers only: an "acTL" chunk makes a PNG animated, an "ANIM" chunk a WebP.
bool animation_chunk(std::string_view b) {
    if (b.size() >= 8 && b.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) {
        // A header needs eight bytes; a file cut short before that ends the walk with nothing
        // found.
        for (std::uint64_t at = 8; at + 8 <= b.size();) {
            if (b.substr(at + 4, 4) == "acTL")
                return true;
            // Length, type and checksum take 12 bytes around the data: a 13-byte IHDR at 8 leads
            // to 33. The 64-bit offset cannot wrap on a length near 2^32, so the walk always
            // advances.
            at += 12 + static_cast<std::uint64_t>(be32(b, at));
        }
    }
    if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") {
        for (std::uint64_t at = 12; at + 8 <= b.size();) {
            if (b.substr(at, 4) == "ANIM")
                return true;
            const std::uint64_t size = le32(b, at + 4);
            // RIFF pads odd chunks to an even length: a size of 5 advances 8 + 5 + 1 = 14.
            at += 8 + size + (size & 1);
        }
    }
    return false;
}

bool is_reason(std::string_view word) {
    return word == "Bytes" || word == "Animated" || word == "Decode" || word == "Format" || word == "Pixels";
}

bool acceptable(const Metadata &m) {
    // The lower bounds come first because height divides next, and the division comes before the
    // product, which could overflow. 8000 by 5000 is exactly the limit and passes.
    return m.width >= 1 && m.height >= 1 && m.width <= PIXEL_LIMIT / m.height &&
           m.width * m.height <= PIXEL_LIMIT && m.orientation >= 1 && m.orientation <= 8;
}

} // namespace

// Found by the JSON library when outcome_json converts a Metadata; outcome_from reads back the
// same three names.
void to_json(Json &json, const Metadata &m) {
    json = Json{{"width", m.width}, {"height", m.height}, {"orientation", m.orientation}};
}

Json outcome_json(const MetadataOutcome &outcome) {
    if (outcome)
        return Json{{"Ok", Json(*outcome)}};
    return Json{{"Err", outcome.error()}};
}

std::optional<MetadataOutcome> outcome_from(const Json &json) {
    // Exactly one member is allowed, so a value holding both "Ok" and "Err" is refused.
    if (!json.is_object() || json.size() != 1)
        return std::nullopt;
    if (json.contains("Err")) {
        const Json &word = json["Err"];
        if (word.is_string() && is_reason(word.get<std::string>()))
            return MetadataOutcome(std::unexpected(word.get<std::string>()));
        return std::nullopt;
    }
    if (!json.contains("Ok") || !json["Ok"].is_object())
        return std::nullopt;
    const Json &ok = json["Ok"];
    for (auto name : {"width", "height", "orientation"})
        if (!ok.contains(name) || !ok[name].is_number_unsigned())
            return std::nullopt;
    // Checked before the cast to 32 bits: 4294967297 would become 1 and pass as a valid
    // orientation.
    if (ok["orientation"].get<std::uint64_t>() > UINT32_MAX)
        return std::nullopt;
    Metadata m{ok["width"].get<std::uint64_t>(), ok["height"].get<std::uint64_t>(),
               static_cast<std::uint32_t>(ok["orientation"].get<std::uint64_t>())};
    if (!acceptable(m))
        return std::nullopt;
    return MetadataOutcome(m);
}

MetadataOutcome read_metadata(std::string_view bytes) {
    using Outcome = MetadataOutcome;
    if (bytes.empty())
        return Outcome(std::unexpected("Decode"));
    if (bytes.size() > image_assets::BYTES_LIMIT)
        return Outcome(std::unexpected("Bytes"));
    // Lowercased so that "<SVG" matches too; the PDF mark counts only at the start, after white
    // space.
    const std::string head = support::ascii_lower(support::lossy_utf8(bytes.substr(0, 1024)));
    if (head.find("<svg") != std::string::npos || support::trim_unicode(head).starts_with("%pdf"))
        return Outcome(std::unexpected("Format"));
    // Only the loaders the import trusts; an SVG whose tag lies past the first kilobyte has none.
    const auto found = image_import::format(bytes);
    if (found && found->extension == "svg")
        return Outcome(std::unexpected("Decode"));
    const auto codec = image_import::codec_for(bytes, found);
    if (!codec)
        return Outcome(std::unexpected("Decode"));
    auto header = platform::imaging::header(bytes, *codec);
    // Passed on unchanged, since metadata() tells it from "Decode" to avoid storing it.
    if (!header && header.error() == platform::imaging::UNAVAILABLE)
        return Outcome(std::unexpected(header.error()));
    if (!header)
        return Outcome(std::unexpected("Decode"));
    // Either sign is enough, so an animation whose header reports a single page is still caught by
    // its chunk.
    if (header->pages > 1 || animation_chunk(bytes))
        return Outcome(std::unexpected("Animated"));
    const std::uint64_t width = header->width, height = header->height;
    if (width == 0 || height == 0)
        return Outcome(std::unexpected("Decode"));
    if (width > PIXEL_LIMIT / height || width * height > PIXEL_LIMIT)
        return Outcome(std::unexpected("Pixels"));
    // Zero or a negative value counts as upright, 1; anything above 8 is refused below.
    const int orientation = header->orientation <= 1 ? 1 : header->orientation;
    if (orientation > 8)
        return Outcome(std::unexpected("Pixels"));
    return Metadata{width, height, static_cast<std::uint32_t>(orientation)};
}

Result<platform::imaging::Grey> grey(std::string_view bytes) {
    const auto codec = image_import::codec_for(bytes, image_import::format(bytes));
    if (!codec)
        return fail("The image cannot be decoded");
    return platform::imaging::grey(bytes, *codec);
}

Result<std::string> make_thumbnail(std::string_view bytes) {
    const auto found = image_import::format(bytes);
    if (bytes.empty() || bytes.size() > image_assets::BYTES_LIMIT || (found && found->extension == "svg"))
        return fail("Decode");
    const auto codec = image_import::codec_for(bytes, found);
    if (!codec)
        return fail("Decode");
    // Callers ask for the metadata first, but a picture too large to analyse is never decoded here.
    auto header = platform::imaging::header(bytes, *codec);
    // Dividing avoids an overflowing product: for 10000 by 4001 the quotient is 9997, so the width
    // is too large.
    if (!header || header->width == 0 || header->height == 0 || header->width > PIXEL_LIMIT / header->height)
        return fail("Decode");
    auto png = platform::imaging::thumbnail_png(bytes, *codec, THUMBNAIL_SIZE);
    if (!png)
        return fail("Decode");
    // A PNG at this limit becomes 245,760 base64 characters, 245,782 with the prefix, which fits
    // the URL limit thumbnail() checks.
    if (png->size() > THUMBNAIL_PNG_LIMIT)
        return fail("Bytes");
    return std::string(PNG_URL) + support::base64_encode(*png);
}

Result<MetadataOutcome> metadata(const image_assets::Asset &image, const fs::path &folder, bool persist) {
    const std::string key = image_assets::fact_key(METADATA_KIND, Json(os_build::build()));
    auto value = LX_TRY(image_assets::facts().get(
        folder, image.fingerprint, key, persist,
        [](const Json &json) { return outcome_from(json).has_value(); },
        [&]() -> Result<Json> {
            auto outcome = read_metadata(*image.bytes);
            // No decoder is no finding about the image: nothing is kept, the caller is told.
            if (!outcome && outcome.error() == platform::imaging::UNAVAILABLE)
                return fail(outcome.error());
            // A reason word is a finding like any other and is returned as a value, so a refused
            // image has a fact too.
            return outcome_json(outcome);
        }));
    auto outcome = outcome_from(value);
    if (!outcome)
        return fail("image_fact_invalid");
    return *outcome;
}

Result<std::string> thumbnail(const image_assets::Asset &image, const fs::path &folder, bool persist) {
    const std::string key =
        image_assets::fact_key(THUMBNAIL_KIND, Json::array({THUMBNAIL_SIZE, os_build::build()}));
    // Unlike the metadata, a failure here is an error and gives the store no value. The size is
    // part of the key, so changing THUMBNAIL_SIZE asks for new thumbnails.
    auto value = LX_TRY(image_assets::facts().get(
        folder, image.fingerprint, key, persist,
        [](const Json &json) {
            // The type is tested first because get_ref throws on anything but a string. Only
            // prefix and length are checked, not the picture.
            return json.is_string() && json.get_ref<const std::string &>().starts_with(PNG_URL) &&
                   json.get_ref<const std::string &>().size() <= THUMBNAIL_URL_LIMIT;
        },
        [&]() -> Result<Json> { return Json(LX_TRY(make_thumbnail(*image.bytes))); }));
    if (!value.is_string())
        return fail("image_fact_invalid");
    return value.get<std::string>();
}

fs::path cache_dir() {
    auto cache = platform::app_cache_dir(context::IDENTIFIER);
    // A relative path, resolved against the process's working directory.
    if (!cache)
        return "image-facts-v1";
    return *cache / "image-facts-v1";
}

namespace os_build {
const std::string &build() {
    static const std::string value = native::os_build();
    return value;
}
const std::string &with_readers() {
    // Built on the first call, so the readers' versions are not asked for until then.
    static const std::string value = build() + " " + platform::vision::versions();
    return value;
}
} // namespace os_build

namespace native {
std::string os_build() {
    std::string text;
    utsname names{};
    if (::uname(&names) == 0)
        text = support::lossy_utf8(names.release);
    // A failed uname leaves the text empty, and "linux" takes its place.
    return (text.empty() ? std::string("linux") : text) + " " + platform::imaging::engine_versions();
}
} // namespace native

} // namespace image_analysis
