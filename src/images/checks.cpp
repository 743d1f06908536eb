#include "images/checks.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

#include "context/build_info.h"
#include "project/project.h"
#include "support/text.h"
#include "support/utf8.h"

namespace checks {

namespace fs = std::filesystem;

void to_json(support::Json &json, const ImageMetadata &metadata) {
    json = support::Json{{"bytes", metadata.bytes}};
}

Result<std::optional<ImageMetadata>> check_image_metadata(project::Workspace &workspace,
                                                          std::string_view window, std::string_view root,
                                                          std::string_view path) {
    if (!build_info::enabled("email.checks.images.localMetadata"))
        return fail("Email check operation is disabled in this build");
    auto project = LX_TRY(workspace.lock(window));
    auto selected = LX_TRY(project::selected_for(*project, fs::path(root)));
    auto file = LX_TRY(project::resolve(selected, path));

    static constexpr std::array<std::string_view, 7> EXTENSIONS{"png",  "jpg",  "jpeg", "gif",
                                                                "webp", "avif", "svg"};
    const std::string extension = file.extension().string();
    if (extension.size() < 2 || !support::is_utf8(extension))
        return std::nullopt;
    const std::string lower = support::ascii_lower(std::string_view(extension).substr(1));
    if (std::find(EXTENSIONS.begin(), EXTENSIONS.end(), lower) == EXTENSIONS.end())
        return std::nullopt;
    std::error_code error;
    const auto status = fs::status(file, error);
    if (error || !fs::is_regular_file(status))
        return std::nullopt;
    const auto size = fs::file_size(file, error);
    if (error)
        return std::nullopt;
    return ImageMetadata{size};
}

} // namespace checks
