#include "screenshots/assets.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "context/build_info.h"
#include "images/assets.h"
#include "images/import.h"
#include "project/project.h"
#include "support/fd_io.h"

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

// Without asset reuse: the bytes of a regular file opened without following a link, so a file
// swapped for a link after the path was checked is not read through it.
Result<std::string> read_plain(const fs::path &file) {
    support::Descriptor fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid())
        return fail(std::string(UNAVAILABLE));
    struct stat metadata {};
    if (::fstat(fd.get(), &metadata) != 0 || !S_ISREG(metadata.st_mode))
        return fail(std::string(UNAVAILABLE));
    if (static_cast<std::uint64_t>(metadata.st_size) > IMAGE_LIMIT)
        return fail(std::string(LIMIT));
    auto bytes = support::read_bounded(fd.get(), static_cast<std::uint64_t>(metadata.st_size), IMAGE_LIMIT);
    if (!bytes)
        return fail(std::string(bytes.error() == "File exceeds the size limit" ? LIMIT : UNAVAILABLE));
    return std::move(*bytes);
}

} // namespace

Result<Json> encode(const fs::path &file, bool reuse) {
    struct stat metadata {};
    if (::stat(file.c_str(), &metadata) != 0)
        return fail(std::string(UNAVAILABLE));
    if (static_cast<std::uint64_t>(metadata.st_size) > IMAGE_LIMIT)
        return fail(std::string(LIMIT));

    std::optional<std::string> fingerprint;
    std::shared_ptr<const std::string> shared;
    std::string plain;
    if (reuse) {
        auto asset = image_assets::local(file, IMAGE_LIMIT);
        if (!asset)
            return fail(std::string(asset.error() == "Bytes" ? LIMIT : UNAVAILABLE));
        fingerprint = (*asset)->fingerprint;
        shared = (*asset)->bytes;
    } else {
        plain = LX_TRY(read_plain(file));
    }
    std::string_view bytes = shared ? std::string_view(*shared) : std::string_view(plain);

    // The contents decide before the name: a PNG called ".svg" goes as a PNG. The signature test's
    // own SVG guess is too loose here; SVG needs the name and the full check.
    std::optional<image_import::Format> format = image_import::format(bytes);
    if (format && format->subtype == "svg+xml")
        format.reset();
    if (!format) {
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
    auto file = LX_TRY(project::resolve(*project.root(), path));
    return encode(file, build_info::enabled("integrations.cloud.screenshotAssetReuse"));
}

} // namespace screenshot_assets
