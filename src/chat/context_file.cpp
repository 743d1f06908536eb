// Reading one project file the user attaches to the chat.
#include <filesystem>

#include "context/build_info.h"
#include "chat/files.h"
#include "chat/services.h"
#include "project/held_files.h"
#include "project/project.h"
#include "support/base64.h"
#include "support/text.h"
#include "support/utf8.h"

namespace chat_files {
namespace {

constexpr std::uint64_t TEXT_LIMIT = 240000;
constexpr std::uint64_t IMAGE_LIMIT = 4000000;

// The image subtype by the path's last extension (ASCII case folded); none for text.
std::optional<std::string> image_subtype(const std::filesystem::path &path) {
    std::string extension = path.extension().string();
    if (extension.empty())
        return std::nullopt;
    extension = support::ascii_lower(std::string_view(extension).substr(1));
    if (extension == "png")
        return "png";
    if (extension == "jpg" || extension == "jpeg")
        return "jpeg";
    if (extension == "webp")
        return "webp";
    return std::nullopt;
}

} // namespace

Result<ContextFile> chat_context_file(project::Workspace &workspace, std::string_view window,
                                      std::string_view root, std::string_view path) {
    if (!build_info::enabled("integrations.chat.assistant.context.files.enabled"))
        return fail("chat_disabled");
    // The project lock is held until the reply is built, so the file cannot move under the read.
    auto project = LX_TRY(workspace.lock(window));
    const auto &window_root = project.root();
    if (!window_root || !chat::same_root(*window_root, root))
        return fail("chat_workspace_changed");
    if (!valid_file_path(path))
        return fail("chat_file_type");
    auto resolved = LX_TRY(project::resolve(*window_root, path));
    auto subtype = image_subtype(resolved);
    LX_TRY_VOID(require(subtype ? "images" : "text"));

    // Read through the folder the window holds, never through a link: the file the path rules
    // accepted is the one whose bytes go to the model, whatever is swapped on the way meanwhile.
    const std::uint64_t limit = subtype ? IMAGE_LIMIT : TEXT_LIMIT;
    auto bytes = project::read_file(*window_root, path, limit);
    if (!bytes) {
        const std::string &error = bytes.error();
        if (error == project::SYMBOLIC_LINK || error == project::ROOT_UNAVAILABLE)
            return fail(error);
        return fail(error == "File exceeds the size limit" ? "chat_file_limit" : "chat_file_unavailable");
    }

    ContextFile file{std::string(path), std::nullopt, std::nullopt};
    if (subtype) {
        file.data = "data:image/" + *subtype + ";base64," + support::base64_encode(*bytes);
    } else {
        if (!support::is_utf8(*bytes))
            return fail("chat_file_type");
        file.content = std::move(*bytes);
    }
    LX_TRY_VOID(validate_single(file));
    return file;
}

} // namespace chat_files
