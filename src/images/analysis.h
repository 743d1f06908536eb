#pragma once
// Facts about an analysed image that come from its decoder: its size and orientation (or the
// reason they cannot be trusted) and a small PNG thumbnail, each kept in the facts store.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "images/assets.h"
#include "support/json.h"
#include "support/result.h"

namespace platform::imaging {
struct Grey;
}

namespace image_analysis {

namespace fs = std::filesystem;

inline constexpr std::uint64_t PIXEL_LIMIT = 40'000'000;
inline constexpr int THUMBNAIL_SIZE = 320;
inline constexpr std::size_t THUMBNAIL_PNG_LIMIT = 184'320;
inline constexpr std::size_t THUMBNAIL_URL_LIMIT = 262'144;

struct Metadata {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint32_t orientation = 1;
    bool operator==(const Metadata &) const = default;
};
void to_json(support::Json &json, const Metadata &metadata);

// A measurement, or the reason word that stands instead: "Bytes", "Decode", "Format", "Animated",
// "Pixels".
using MetadataOutcome = std::expected<Metadata, std::string>;
support::Json outcome_json(const MetadataOutcome &outcome);
// The outcome of a stored fact, none when it is not one that may be used.
std::optional<MetadataOutcome> outcome_from(const support::Json &json);

// The computation behind the metadata fact: header reads only, never pixels. When the image
// decoder cannot be loaded the error is its text (platform::imaging::UNAVAILABLE), not a reason word.
MetadataOutcome read_metadata(std::string_view bytes);
// The computation behind the thumbnail fact: a PNG data URL or "Decode" / "Bytes".
Result<std::string> make_thumbnail(std::string_view bytes);

// The image decoded upright to grey for the text and code readers: "The image cannot be decoded"
// when no decoder reads its format, else the decoder's error.
Result<platform::imaging::Grey> grey(std::string_view bytes);

// The facts themselves; errors are the facts store's, and the decoder's UNAVAILABLE for metadata
// (no fact is kept then).
Result<MetadataOutcome> metadata(const image_assets::Asset &image, const fs::path &folder, bool persist);
Result<std::string> thumbnail(const image_assets::Asset &image, const fs::path &folder, bool persist);

// The facts folder: "image-facts-v1" in the application cache folder, or that bare name when
// there is none.
fs::path cache_dir();

namespace os_build {
// The system and engine build the facts were made with, read once per process: the kernel
// release and the decoder versions. Never empty; it changes when either does.
const std::string &build();
// The build with the text and code readers' versions and data, for the facts those readers make:
// only they load the readers, which the decoder's own facts never need.
const std::string &with_readers();
} // namespace os_build

namespace native {
std::string os_build();
} // namespace native

} // namespace image_analysis
