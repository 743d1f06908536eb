#pragma once
// Project images as data URLs ("data:image/<subtype>;base64,..."), the form in which images
// cross to the interface: the raster types known by extension and the capped read behind them.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace project {

class Workspace;

// Per image file; a file of exactly this size is still read.
inline constexpr std::uint64_t IMAGE_LIMIT = 67'108'864;

// The data-URL subtype of a raster image, decided by the lower-case extension alone:
// png, jpeg (jpg/jpeg), webp, avif, gif, bmp, x-icon (ico). None for anything else.
std::optional<std::string> raster_type(const std::filesystem::path &path);
// The same for an extension already in lower case.
std::optional<std::string> raster_subtype(const std::string &extension);

// "data:image/" + subtype + ";base64," + the bytes in standard padded base64.
std::string image_data_url(std::string_view subtype, std::string_view bytes);
// The same for the file at `path`.
Result<std::string> image_data(const std::filesystem::path &path, std::string_view subtype);
// The same for the project file at `relative`, read beneath the folder held at `root` and never
// through a link (`read_file`).
Result<std::string> image_data(const std::filesystem::path &root, std::string_view relative,
                               std::string_view subtype);

// An image for the e-mail preview: png, jpeg, webp, avif and gif only ("Unsupported preview image").
Result<std::string> preview_asset(Workspace &workspace, std::string_view window, std::string_view path,
                                  const std::optional<std::string> &root);

// Any raster image of the project ("Unsupported project image").
Result<std::string> project_image(Workspace &workspace, std::string_view window, std::string_view path,
                                  std::string_view root);

} // namespace project
