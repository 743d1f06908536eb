/*
 * Judges by the file name alone whether a path counts as an image; the file is never opened.
 */
#include "images/image_import.h"

#include <algorithm>
#include <array>
#include <filesystem>

#include "support/text.h"

namespace image_import {

bool is_image_path(std::string_view path) {
    static constexpr std::array<std::string_view, 13> EXTENSIONS = {
        "png", "jpg", "jpeg", "gif", "bmp", "ico", "svg", "tif", "tiff", "webp", "avif", "heic", "heif"};
    const std::string extension = std::filesystem::path(path).extension().string();
    // No extension gives "" and a trailing dot gives "."; both stop here, before the dot is cut
    // off.
    if (extension.size() < 2)
        return false;
    const std::string lower = support::ascii_lower(std::string_view(extension).substr(1));
    return std::find(EXTENSIONS.begin(), EXTENSIONS.end(), lower) != EXTENSIONS.end();
}

} // namespace image_import
