#include "project/preview_images.h"

#include "project/held_files.h"
#include "project/project.h"
#include "support/base64.h"

namespace project {

namespace fs = std::filesystem;

std::optional<std::string> raster_type(const fs::path &path) {
    auto ext = extension(path);
    if (!ext)
        return std::nullopt;
    return raster_subtype(*ext);
}

std::optional<std::string> raster_subtype(const std::string &ext) {
    if (ext == "png" || ext == "webp" || ext == "avif" || ext == "gif" || ext == "bmp")
        return ext;
    if (ext == "jpg" || ext == "jpeg")
        return "jpeg";
    if (ext == "ico")
        return "x-icon";
    return std::nullopt;
}

std::string image_data_url(std::string_view subtype, std::string_view bytes) {
    std::string url = "data:image/";
    url += subtype;
    url += ";base64,";
    url += support::base64_encode(bytes);
    return url;
}

Result<std::string> image_data(const fs::path &path, std::string_view subtype) {
    return image_data_url(subtype, LX_TRY(bounded_read(path, IMAGE_LIMIT)));
}

Result<std::string> image_data(const fs::path &root, std::string_view relative, std::string_view subtype) {
    return image_data_url(subtype, LX_TRY(read_file(root, relative, IMAGE_LIMIT)));
}

namespace {

// Lock, root check and path rules, then the image read under the lock. The preview takes only
// the formats every e-mail client draws.
Result<std::string> project_image_data(Workspace &workspace, std::string_view window, std::string_view path,
                                       const std::optional<std::string> &root, bool preview) {
    auto project = LX_TRY(workspace.lock(window));
    auto selected = LX_TRY(selected_for(project.root(), root));
    auto file = LX_TRY(resolve(selected, path));
    auto subtype = raster_type(file);
    if (preview) {
        if (!subtype || *subtype == "bmp" || *subtype == "x-icon")
            return fail("Unsupported preview image");
    } else if (!subtype) {
        return fail("Unsupported project image");
    }
    // Read beneath the folder the window holds: a folder swapped for a link since the path rules
    // looked cannot hand over a picture from elsewhere.
    return image_data(selected, path, *subtype);
}

} // namespace

Result<std::string> preview_asset(Workspace &workspace, std::string_view window, std::string_view path,
                                  const std::optional<std::string> &root) {
    return project_image_data(workspace, window, path, root, true);
}

Result<std::string> project_image(Workspace &workspace, std::string_view window, std::string_view path,
                                  std::string_view root) {
    return project_image_data(workspace, window, path, std::string(root), false);
}

} // namespace project
