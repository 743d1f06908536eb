#pragma once
// The e-mail checks' questions about the project's own images that the file system answers.
#include <cstdint>
#include <optional>
#include <string_view>

#include "support/json.h"
#include "support/result.h"

namespace project {
class Workspace;
}

namespace checks {

// The size of a local image.
struct ImageMetadata {
    std::uint64_t bytes = 0;
};
void to_json(support::Json &json, const ImageMetadata &metadata);

// The size of the project file at `path` when it has an image extension and is a regular file;
// none otherwise. One metadata lookup, under the workspace lock.
Result<std::optional<ImageMetadata>> check_image_metadata(project::Workspace &workspace,
                                                          std::string_view window, std::string_view root,
                                                          std::string_view path);

} // namespace checks
