#pragma once
// What the interface attaches to an assistant turn: the task, the selection, findings and check
// results, analysis and preview data, a settings snapshot, the repository position, screenshots
// and project files.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/files.h"
#include "support/json.h"
#include "support/result.h"

namespace chat {
struct Source;
}

namespace chat_context {

// A screenshot of the e-mail attached to the turn.
struct AssistantImage {
    std::string label;      // caption shown to the model
    std::string path;       // project-relative path of the captured source
    std::string sourceHash; // SHA-256 of that source at capture time, 64 hexadecimal digits
    std::string data;       // "data:image/png;base64,..." (or image/jpeg, image/webp)

    // An object with all four members or an array of exactly four strings.
    static Result<AssistantImage> from_json(const support::Json &value,
                                            const support::RepeatedKeys &repeats = {},
                                            std::string_view pointer = "");

    struct Decoded {
        std::string media_type; // "image/png", "image/jpeg" or "image/webp"
        std::string bytes;
    };
    // The image bytes of `data`, checked against the declared kind's signature and the size limits;
    // "chat_invalid_request" otherwise.
    Result<Decoded> decoded() const;
};

// The `assistant` argument of a turn. Every member may be left out; null reads as absent except
// for `images` and `files`, which must be arrays when given.
struct AssistantContext {
    std::optional<std::string> intent;
    std::optional<std::string> selection;
    std::optional<support::Json> finding;
    std::optional<support::Json> checks;
    std::optional<support::Json> analysis;
    std::optional<support::Json> preview;
    std::optional<support::Json> appSettings;
    std::optional<std::string> git;
    std::vector<AssistantImage> images;
    std::vector<chat_files::ContextFile> files;

    // An object of the ten members above, or an array of up to ten values in that order (missing
    // trailing values are empty). Unknown, repeated or wrongly typed members fail the reading.
    // `repeats` and `pointer` locate the value in the parsed argument document (see ContextFile).
    static Result<AssistantContext> from_json(const support::Json &value,
                                              const support::RepeatedKeys &repeats = {},
                                              std::string_view pointer = "");

    // Whether the turn may edit `source` (none: never): a present finding, a `review` member of
    // the checks and, when screenshots are attached, every screenshot must name the source's path
    // and the lower-case SHA-256 of its content; screenshots also need the screenshot-fix feature.
    bool allows_edits(const chat::Source *source) const;

    // The limits and feature gates of a turn's context, for the turn's service (wire name) and
    // source; the first failing check gives the turn's error.
    Status validate(std::string_view service, const chat::Source *source) const;

    // The images of the turn: the screenshots, then the attached image files in file order.
    std::vector<AssistantImage> turn_images() const;

    // The context as shown to the model: members sorted by name, absent ones null, screenshots
    // without their bytes and hashes, files as chat_files::metadata describes them.
    support::Json metadata() const;
};

// The JSON limits of a free-form member: at most 1,000 values (else `too_many`), nothing more than
// 8 levels below the value, strings of at most 16,000 bytes, object keys of at most 200 bytes and
// none of "__proto__", "prototype", "constructor" (else "chat_invalid_request").
Status json_data_with_limit(const support::Json &value, std::string_view too_many);

// A non-empty project-relative path: "/"-separated segments, none empty or beginning with ".",
// no NUL and no backslash.
bool valid_path(std::string_view path);

// Whether `path` holds no NUL and no backslash and every "/"-separated segment passes `segment_ok`
// (the one walk behind the project path rules of the chat).
bool path_segments_pass(std::string_view path, bool (*segment_ok)(std::string_view segment));

// The feature key "integrations.chat.assistant." + suffix must be on, else "chat_disabled".
Status require(std::string_view suffix);

} // namespace chat_context
