#include "screenshots/assets.h"

#include "context/build_info.h"
#include "images/assets.h"
#include "images/import.h"
#include "project/held_files.h"
#include "project/project.h"

namespace screenshot_assets {

namespace fs = std::filesystem;
using support::Json;

namespace {

constexpr std::string_view UNAVAILABLE = "screenshot_image_unavailable";
constexpr std::string_view LIMIT = "screenshot_image_limit";

bool gate_open() {
    for (auto key : {"integrations.enabled", "integrations.cloud.enabled", "integrations.cloud.screenshots",
                     "integrations.cloud.screenshotLocalImages"})
        if (!build_info::enabled(key))
            return false;
    return !build_info::enabled("integrations.cloud.api.enabled") ||
           build_info::enabled("integrations.cloud.api.create");
}

} // namespace

Result<Json> encode(const fs::path &root, std::string_view path, bool reuse) {
    // Read beneath the opened project folder, never by its path again: a folder swapped for a link
    // after the path was checked, or a link put at the image's name, is not read through.
    auto read = project::read_file(root, path, IMAGE_LIMIT);
    if (!read) {
        if (project::held_refusal(read.error()))
            return fail(read.error());
        return fail(std::string(read.error() == "File exceeds the size limit" ? LIMIT : UNAVAILABLE));
    }
    std::optional<std::string> fingerprint;
    std::shared_ptr<const std::string> shared;
    std::string plain = std::move(*read);
    if (reuse) {
        auto asset = image_assets::bytes(std::move(plain));
        if (!asset)
            return fail(std::string(asset.error() == "Bytes" ? LIMIT : UNAVAILABLE));
        fingerprint = (*asset)->fingerprint;
        shared = (*asset)->bytes;
    }
    std::string_view bytes = shared ? std::string_view(*shared) : std::string_view(plain);

    // The contents decide before the name: a PNG called ".svg" goes as a PNG. The signature test's
    // own SVG guess is too loose here; SVG needs the name and the full check.
    std::optional<image_import::Format> format = image_import::format(bytes);
    if (format && format->subtype == "svg+xml")
        format.reset();
    if (!format) {
        const fs::path file(std::string{path});
        auto name = file.filename().string();
        auto dot = name.rfind('.');
        bool svg_name = dot != std::string::npos && name.size() - dot - 1 == 3 &&
                        project::extension(file).value_or("") == "svg";
        if (!svg_name || !svg(bytes))
            return fail(std::string(UNAVAILABLE));
        format = image_import::Format{"svg+xml", "svg"};
    }
    Json reply = Json::object();
    reply["data"] = image_import::data_url(bytes, *format);
    if (fingerprint)
        reply["fingerprint"] = *fingerprint;
    return reply;
}

Result<Json> screenshot_asset(project::Workspace &workspace, std::string_view window, const fs::path &root,
                              std::string_view path) {
    if (!gate_open())
        return fail("screenshot_images_disabled");
    auto project = LX_TRY(workspace.lock(window));
    // Held to the reply: no other project file operation runs while the image is read.
    if (!project.root() || !project::same_path(*project.root(), root))
        return fail("lanternix_workspace_changed");
    if (!gate_open())
        return fail("screenshot_images_disabled");
    LX_TRY(project::resolve(*project.root(), path));
    return encode(*project.root(), path, build_info::enabled("integrations.cloud.screenshotAssetReuse"));
}

} // namespace screenshot_assets
