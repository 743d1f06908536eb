#pragma once
// Screenshot pixels from the maker's service: the only download of them. Two kinds of URL are
// fetched, with no credential: the viewer page on the MCP host ("/screenshots/view", whose one
// redirect may lead only to the storage host) and an image on the storage host itself.
#include <cstddef>
#include <string>
#include <string_view>

#include "support/result.h"

namespace cloud {

// Bytes of one screenshot (12 MiB); exactly this many are still taken.
inline constexpr std::size_t SCREENSHOT_LIMIT = 12'582'912;

struct Image {
    std::string media_type; // "image/png", "image/jpeg" or "image/webp"
    std::string bytes;
};

// Downloads one screenshot: at most two requests (the URL and one redirect to the storage host),
// a 2xx reply of a PNG, JPEG or WebP type, a body within SCREENSHOT_LIMIT. The errors are fixed
// texts ("Invalid screenshot URL", "Unrecognized screenshot URL", "Unrecognized screenshot
// storage", ...). Blocks for up to two request limits: call it on the blocking pool.
Result<Image> image(std::string_view url);

} // namespace cloud

namespace lanternix_api {

// Whether the text is a URL on the screenshot storage host (https, port 443, no user
// information); its path and query are not looked at.
bool image_url(std::string_view url);

} // namespace lanternix_api
