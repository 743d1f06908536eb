#include "images/checks.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>

#include "context/build_info.h"
#include "project/held_files.h"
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
    // Looked at beneath the folder the window holds, never through a link, so a folder swapped
    // for one since the path rules looked cannot report a file from elsewhere.
    auto item = project::open_item(selected, path);
    if (!item) {
        if (item.error() == project::SYMBOLIC_LINK || item.error() == project::ROOT_UNAVAILABLE)
            return fail(item.error());
        return std::nullopt;
    }
    struct stat info;
    if (::fstatat(item->folder.get(), item->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    // The path rules refused a link at the name; one that stands there now is refused the same way.
    if (S_ISLNK(info.st_mode))
        return fail(project::SYMBOLIC_LINK);
    if (!S_ISREG(info.st_mode))
        return std::nullopt;
    return ImageMetadata{static_cast<std::uint64_t>(info.st_size)};
}

} // namespace checks
