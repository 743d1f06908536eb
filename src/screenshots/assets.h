#pragma once
// Project images for the cloud screenshot service: a message sent there must carry the images its
// HTML takes from the project folder, so the interface asks for each as a data URL, with the
// image's fingerprint when assets are reused between runs.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "support/json.h"
#include "support/result.h"

namespace project {
class Workspace;
}

namespace screenshot_assets {

// Decimal, not MiB: the service's own limit per image.
inline constexpr std::uint64_t IMAGE_LIMIT = 4'000'000;

// Whether the bytes are an SVG document safe to hand on: well-formed XML whose first element is
// "svg" (any namespace prefix), with no processing instruction and no document type declaration
// anywhere (the XML declaration itself is allowed).
bool svg(std::string_view bytes);

// The image at `path` in the project at `root` (the path rules already checked), read beneath the
// opened project folder, as {"data", "fingerprint"}; the fingerprint only when `reuse`. The type
// comes from the leading bytes (png, jpeg, gif, webp, bmp, x-icon, avif), else from an ".svg" name
// whose bytes pass `svg`. "screenshot_image_unavailable" or "screenshot_image_limit"; a link met on
// the way and a project folder that is gone answer the project's own texts.
Result<support::Json> encode(const std::filesystem::path &root, std::string_view path, bool reuse);

// The command: the window's project must be `root`; `path` is relative to it. Errors as `encode`,
// and "screenshot_images_disabled", "lanternix_workspace_changed", the workspace lock's and
// project::resolve's texts.
Result<support::Json> screenshot_asset(project::Workspace &workspace, std::string_view window,
                                       const std::filesystem::path &root, std::string_view path);

} // namespace screenshot_assets
