#pragma once
// Project files attached to an assistant turn.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace project {
class Workspace;
}

namespace chat_context {
struct AssistantImage;
}

namespace chat_files {

// One project file picked for the chat: its text in `content`, or an image as a data URL in
// `data`. A valid file carries exactly one of the two (checked with the turn's limits).
struct ContextFile {
    std::string path;
    std::optional<std::string> content;
    std::optional<std::string> data;

    // An object with `path` and optionally `content` and `data` (null allowed), or an array of
    // exactly those three values. `repeats` are the parse's repeated member names and `pointer`
    // the value's place in that document, so a repeated member is refused too.
    static Result<ContextFile> from_json(const support::Json &value,
                                         const support::RepeatedKeys &repeats = {},
                                         std::string_view pointer = "");
    // {path, content when present, data when present}
    support::Json to_json() const;
};

// False for a path over 1,024 bytes, with a NUL or backslash, or with an empty, ".", ".." or
// ".git" (any letter case) segment.
bool valid_file_path(std::string_view path);

// The context-files gate, and with a kind ("text" or "images") that kind's gate: "chat_disabled".
Status require(std::optional<std::string_view> kind = std::nullopt);

// Checks the files attached to a turn and answers the total decoded bytes of the image files.
Result<std::uint64_t> validate(const std::vector<ContextFile> &files);

// The same checks for one file read for the chat (no count check; the per-file totals apply).
Status validate_single(const ContextFile &file);

// An attached image file as one of the turn's images (label and path both the file's path, no
// source hash); none for a text file. The turn's images are the context's own screenshots followed
// by these, in file order.
std::optional<chat_context::AssistantImage> image(const ContextFile &file);

// The files as shown to the model: {content, path} for text, {imageIndex, kind: "image", path}
// for images, numbered from `first_image_index`.
support::Json metadata(const std::vector<ContextFile> &files, std::size_t first_image_index);

// The command `chat_context_file`: one file of the window's project read for the chat, as text or
// as an image data URL, within the context-file limits.
Result<ContextFile> chat_context_file(project::Workspace &workspace, std::string_view window,
                                      std::string_view root, std::string_view path);

} // namespace chat_files
